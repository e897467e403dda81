/*
 * Grades a backtest result, optionally with a walk-forward report, on five scores between 0 and 1,
 * checks ten red flags and turns both into a deploy, refine or abandon verdict with a French
 * rationale and recommendations. Data flows from inputs_of into the five scorers and
 * evaluate_flags, and review_backtest combines their results; format_report_markdown renders the
 * finished report. The index of each entry in kFlags is shared with evaluate_flags and
 * review_backtest, so that table's order is load-bearing. The reading helpers build the structs
 * from JSON and reject missing, unexpected or wrongly typed fields with std::invalid_argument.
 * backtest_review_tool chains parsing, review and rendering behind one SDK tool.
 */
#include "backtest/expert_review.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "core/numbers.hpp"
#include "core/runtime.hpp"

namespace orvane::backtest {

namespace {

// A rounded score at or above this counts as passing, both in the verdict count and in the
// markdown check mark.
constexpr double kPass = 0.6;

double infinity() { return std::numeric_limits<double>::infinity(); }

// The figures every scorer reads: copied from the result, plus two values derived by inputs_of.
struct Inputs {
    long long n = 0;
    double win_rate = 0, avg_win = 0, avg_loss = 0, sharpe = 0, drawdown_pct = 0,
           profit_factor = 0;
    // Percent gained per trade on average; 0 when there are no trades.
    double expectancy = 0;
    // Average win over average loss; infinity when the average loss is not positive.
    double r_multiple = 0;
};

Inputs inputs_of(const BacktestResult& r) {
    Inputs in;
    in.n = r.n_trades;
    in.win_rate = r.win_rate;
    in.avg_win = r.avg_win_pct;
    in.avg_loss = r.avg_loss_pct;
    in.sharpe = r.sharpe_ratio;
    in.drawdown_pct = r.max_drawdown_pct;
    in.profit_factor = r.profit_factor;
    // Example: win_rate 0.55, avg_win 2, avg_loss 1.5 gives 1.1 - 0.675 = 0.425.
    in.expectancy =
        in.n == 0 ? 0.0 : in.win_rate * in.avg_win - (1.0 - in.win_rate) * in.avg_loss;
    // An infinite R-multiple reaches every robustness tier and never trips r_multiple_faible,
    // because infinity < 1.5 is false.
    in.r_multiple = in.avg_loss > 0 ? in.avg_win / in.avg_loss : infinity();
    return in;
}

// Linear between half of min_trades (score 0) and twice min_trades (score 1). Example: min_trades
// 30 and 45 trades give ratio 1.5, so (1.5 - 0.5) / 1.5 = 0.667. The max with 1 keeps a zero or
// negative min_trades from dividing by zero.
double sample_size_score(const Inputs& in, const ReviewOptions& o) {
    if (in.n <= 0) return 0.0;
    const double ratio = static_cast<double>(in.n) / static_cast<double>(std::max(1LL, o.min_trades));
    if (ratio >= 2) return 1.0;
    if (ratio <= 0.5) return 0.0;
    return (ratio - 0.5) / 1.5;
}

// Half the score comes from expectancy tiers and half from profit-factor tiers, so the min only
// guards the sum. The 0.001 floor means even a zero minimum needs expectancy of at least 0.002 for
// the top tier. Example: expectancy 0.425 against min 0.2 gives 0.5, and profit factor 1.3 adds
// 0.25, total 0.75.
double expectancy_score(const Inputs& in, const ReviewOptions& o) {
    const double m = std::max(o.min_expectancy, 0.001);
    double s = 0;
    if (in.expectancy >= 2 * m) s += 0.5;
    else if (in.expectancy >= m) s += 0.3;
    else if (in.expectancy > 0) s += 0.1;
    const double pf = in.profit_factor;
    if (pf >= 2) s += 0.5;
    else if (pf >= 1.5) s += 0.4;
    else if (pf >= 1.2) s += 0.25;
    else if (pf >= 1.0) s += 0.1;
    return std::min(1.0, s);
}

// Drawdown is measured as a share of the allowed drawdown: drawdown_pct is in percent,
// max_drawdown_allowed a fraction. Example: 12% against 0.2 gives d = 0.6, score 0.6. A
// non-positive allowance treats d as 1, giving 0.4, and no drawdown at all gives 1.
double risk_score(const Inputs& in, const ReviewOptions& o) {
    if (in.drawdown_pct <= 0) return 1.0;
    const double d = o.max_drawdown_allowed > 0
                         ? in.drawdown_pct / 100.0 / o.max_drawdown_allowed
                         : 1.0;
    double s;
    if (d <= 0.25) s = 1.0;
    else if (d <= 0.5) s = 0.8;
    else if (d <= 0.75) s = 0.6;
    else if (d <= 1.0) s = 0.4;
    else s = 0.0;
    // Bonus for low drawdown paired with a strong profit factor: 0.8 becomes 0.9.
    if (in.profit_factor > 1.5 && d <= 0.5) s = std::min(1.0, s + 0.1);
    return s;
}

// Mean in-sample Sharpe of the report's windows; 0 without windows (a report
// that evaluated nothing has no in-sample figure to divide by).
double mean_in_sample_sharpe(const WalkForwardReport& r) {
    if (r.windows.empty()) return 0.0;
    double sum = 0;
    for (const auto& w : r.windows) sum += w.in_sample_sharpe;
    return sum / static_cast<double>(r.windows.size());
}

// With a report, the weights are 0.4 for a low PBO, 0.3 for OOS Sharpe holding up against the
// in-sample mean (a ratio of 1.5 or more earns the full share) and 0.3 for the DSR. Example: pbo
// 0.2, IS 1.5, OOS 1.2, dsr 0.9 give 0.32 + 0.16 + 0.27 = 0.75. Without a report, only Sharpe and
// R-multiple tiers count, which caps the score at 0.7.
double robustness_score(const Inputs& in, const std::optional<WalkForwardReport>& wf) {
    double s = 0;
    if (wf) {
        s += 0.4 * std::max(0.0, 1.0 - wf->pbo);
        const double s_is = mean_in_sample_sharpe(*wf);
        const double s_oos = wf->avg_oos_sharpe;
        if (s_is > 0 && s_oos > 0) s += 0.3 * std::min(1.0, (s_oos / s_is) / 1.5);
        else if (s_oos > 0) s += 0.15;
        s += 0.3 * std::min(1.0, wf->dsr);
    } else {
        if (in.sharpe >= 2) s += 0.4;
        else if (in.sharpe >= 1) s += 0.3;
        else if (in.sharpe >= 0.5) s += 0.2;
        else if (in.sharpe > 0) s += 0.1;
        if (in.r_multiple >= 2.5) s += 0.3;
        else if (in.r_multiple >= 1.5) s += 0.2;
        else if (in.r_multiple >= 1.0) s += 0.1;
    }
    return std::min(1.0, s);
}

// Truthiness in the Python manner: null and any other kind are false.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Scores how far the backtest appears to model costs, judged from the trade and metadata shapes.
// "modelled" is true when metadata merely has a slippage_modelise key (whatever its value), or
// when some trade object has at least five keys and one of the listed keys. Example: modelled with
// 5 bps expected, a fee key and 6 keys per trade give 0.5 + 0.2 + 0.15 = 0.85.
double execution_score(const BacktestResult& r, const ReviewOptions& o) {
    const Json& trades = r.trades;
    const Json& meta = r.metadata;
    const bool meta_obj = meta.is_object();
    bool modelled = meta_obj && meta.contains("slippage_modelise");
    bool any_fee = false;
    std::size_t key_total = 0, count = 0;
    if (trades.is_array()) {
        for (const auto& t : trades) {
            // Non-object items are counted too, so they pull the average key count down.
            ++count;
            if (!t.is_object()) continue;
            key_total += t.size();
            if (t.contains("fee")) any_fee = true;
            if (t.size() >= 5 && (t.contains("entry_price") || t.contains("pnl_pct") ||
                                  t.contains("fee") || t.contains("slippage")))
                modelled = true;
        }
    }
    double s = 0;
    if (modelled) {
        if (o.expected_slippage_bps >= 10) s += 0.6;
        else if (o.expected_slippage_bps >= 5) s += 0.5;
        else s += 0.3;
    } else {
        s += 0.1;
    }
    if (any_fee) s += 0.2;
    if (count > 0) {
        const double avg = static_cast<double>(key_total) / static_cast<double>(count);
        if (avg >= 8) s += 0.2;
        else if (avg >= 5) s += 0.15;
    }
    // This small bonus needs a truthy value, unlike the key-only test behind "modelled".
    if (meta_obj && ((meta.contains("costs_modeled") && truthy(meta["costs_modeled"])) ||
                     (meta.contains("slippage_modelise") && truthy(meta["slippage_modelise"]))))
        s += 0.05;
    return std::min(1.0, s);
}

// One red-flag kind: its name, severity and the recommendation added when it is detected.
struct FlagRule {
    const char* name;
    RedFlagSeverity severity;
    const char* recommendation;
};

// The position of each entry is the index passed to add() in evaluate_flags and used again to pick
// recommendations, so entries must not be reordered independently of those calls.
constexpr FlagRule kFlags[] = {
    {"trop_peu_de_trades", RedFlagSeverity::Critical,
     "Elargir la periode de backtest ou le nombre de paires pour augmenter le nombre de trades "
     "et la significativite statistique."},
    {"drawdown_excessif", RedFlagSeverity::Critical,
     "Reduire le risque par trade (position sizing plus conservateur) ou ajouter un stop-loss "
     "plus serre."},
    {"sharpe_insuffisant", RedFlagSeverity::Critical,
     "Revoir la strategie pour ameliorer le ratio rendement/risque. Envisager d'ajouter un "
     "filtre de regime de marche."},
    {"expectancy_negative", RedFlagSeverity::Critical,
     "L'expectancy negative signifie que la strategie perd de l'argent en moyenne par trade. "
     "Revoir les signaux d'entree/sortie."},
    {"pbo_eleve", RedFlagSeverity::Critical,
     "Risque eleve d'overfitting. Simplifier la strategie (moins de parametres), elargir la "
     "periode de test, ou utiliser des parametres plus robustes."},
    {"degradation_oos", RedFlagSeverity::Warning,
     "La performance out-of-sample est significativement degradee. C'est un signe classique "
     "d'overfitting. Re-optimiser avec moins de degres de liberte."},
    {"overtrading", RedFlagSeverity::Warning,
     "Trop de trades avec un Sharpe faible: les couts de transaction mangent probablement les "
     "gains. Reduire la frequence de trading."},
    {"profit_factor_faible", RedFlagSeverity::Warning,
     "Profit factor < 1.5: ameliorer le ratio gain/perte en ajustant les take-profits ou en "
     "filtrant mieux les entrees."},
    {"r_multiple_faible", RedFlagSeverity::Warning,
     "R-multiple < 1.5: les gains moyens ne couvrent pas suffisamment les pertes. Chercher a "
     "laisser courir les gains (trailing stop)."},
    {"slippage_non_modelise", RedFlagSeverity::Info,
     "Modeliser le slippage et les frais de trading dans le backtest pour une evaluation plus "
     "realiste de la performance."},
};

// Returns all ten flags in kFlags order, each with detected true or false, so callers can match a
// flag to its rule by position. Descriptions are built even for undetected flags.
std::vector<RedFlag> evaluate_flags(const BacktestResult& r, const Inputs& in,
                                    const std::optional<WalkForwardReport>& wf,
                                    const ReviewOptions& o) {
    const std::string n_text = std::to_string(in.n);
    // Cost keys are looked for on any trade object; a non-empty trades list with none of them, and
    // no slippage_modelise key in metadata, sets flag 9.
    bool any_cost_key = false;
    bool any_trade = false;
    if (r.trades.is_array()) {
        for (const auto& t : r.trades) {
            any_trade = true;
            if (t.is_object() && (t.contains("slippage") || t.contains("fee"))) any_cost_key = true;
        }
    }
    const bool meta_slippage = r.metadata.is_object() && r.metadata.contains("slippage_modelise");

    std::vector<RedFlag> flags;
    auto add = [&](std::size_t k, bool detected, std::string description) {
        flags.push_back(RedFlag{kFlags[k].name, kFlags[k].severity, std::move(description), detected});
    };
    add(0, in.n < o.min_trades,
        "n_trades=" + n_text + " < min_trades=" + std::to_string(o.min_trades) +
            ": echantillon insuffisant");
    // Percent against fraction: a drawdown of 25% with 0.2 allowed compares 0.25 > 0.2 and is
    // detected.
    add(1, in.drawdown_pct / 100.0 > o.max_drawdown_allowed,
        "max_drawdown=" + core::fixed(in.drawdown_pct, 1) + "% > max_allowed=" +
            core::fixed(o.max_drawdown_allowed * 100, 0) + "%");
    // The checks that read Sharpe, expectancy, profit factor or R-multiple require trades, so an
    // empty result raises none of them.
    add(2, in.sharpe < o.min_sharpe && in.n > 0,
        "sharpe=" + core::fixed(in.sharpe, 2) + " < min_sharpe=" + core::py_repr(o.min_sharpe));
    add(3, in.expectancy < o.min_expectancy && in.n > 0,
        "expectancy=" + core::fixed(in.expectancy, 2) + "% < min=" +
            core::py_repr(o.min_expectancy) + "%: espece de gain negatif");
    add(4, wf && wf->pbo > 0.5, "PBO > 0.5: probabilite d'overfitting superieure a 50%");
    bool degraded = false;
    if (wf) {
        const double s_is = mean_in_sample_sharpe(*wf);
        // Example: in-sample mean 2 and OOS 0.8 < 1.0 is detected. Without windows the mean is 0,
        // so this flag stays off.
        degraded = s_is > 0 && wf->avg_oos_sharpe < 0.5 * s_is;
    }
    add(5, degraded, "Sharpe OOS < 50% du Sharpe IS: signal d'overfitting");
    add(6, in.n > 1000 && in.sharpe < 1.0,
        "n_trades=" + n_text + " > 1000 mais sharpe=" + core::fixed(in.sharpe, 2) +
            " < 1.0: sur-trading probable");
    add(7, in.profit_factor < 1.5 && in.n > 0,
        "profit_factor=" + core::fixed(in.profit_factor, 2) +
            " < 1.5: ratio gain/perte insuffisant");
    // The lower bound leaves out a zero average win and a negative R-multiple.
    add(8, in.r_multiple > 0 && in.r_multiple < 1.5 && in.n > 0,
        "R-multiple=" + core::fixed(in.r_multiple, 2) +
            " < 1.5: les gains moyens ne couvrent pas assez les pertes");
    add(9, any_trade && !any_cost_key && !meta_slippage,
        "Slippage non explicitement modelise dans les trades");
    return flags;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The trailing return covers a value outside the enumerators.
std::string verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Deploy: return "deploy";
        case Verdict::Refine: return "refine";
        case Verdict::Abandon: return "abandon";
    }
    return "abandon";
}

std::string severity_name(RedFlagSeverity s) {
    switch (s) {
        case RedFlagSeverity::Critical: return "critical";
        case RedFlagSeverity::Warning: return "warning";
        case RedFlagSeverity::Info: return "info";
    }
    return "info";
}

Json RedFlag::to_dict() const {
    Json d = Json::object();
    d["name"] = name;
    d["severity"] = severity_name(severity);
    d["description"] = description;
    d["detected"] = detected;
    return d;
}

Json ExpertReviewReport::to_dict() const {
    Json d = Json::object();
    d["verdict"] = verdict_name(verdict);
    d["rationale"] = rationale;
    Json s = Json::object();
    for (const auto& [k, v] : scores) s[k] = v;
    d["scores"] = std::move(s);
    Json flags = Json::array();
    for (const auto& f : red_flags) flags.push_back(f.to_dict());
    d["red_flags"] = std::move(flags);
    d["recommendations"] = recommendations;
    return d;
}

// Scores are rounded to four places before they are stored, while the flags are judged on the
// unrounded inputs.
ExpertReviewReport review_backtest(const BacktestResult& result,
                                   const std::optional<WalkForwardReport>& wf_report,
                                   const ReviewOptions& options) {
    const Inputs in = inputs_of(result);
    ExpertReviewReport report;
    report.scores = {
        {"sample_size", core::py_round(sample_size_score(in, options), 4)},
        {"expectancy", core::py_round(expectancy_score(in, options), 4)},
        {"risk", core::py_round(risk_score(in, options), 4)},
        {"robustness", core::py_round(robustness_score(in, wf_report), 4)},
        {"execution", core::py_round(execution_score(result, options), 4)},
    };
    const auto all_flags = evaluate_flags(result, in, wf_report, options);

    std::vector<std::string> critical, warnings;
    for (const auto& f : all_flags) {
        if (!f.detected) continue;
        report.red_flags.push_back(f);
        if (f.severity == RedFlagSeverity::Critical) critical.push_back(f.name);
        if (f.severity == RedFlagSeverity::Warning) warnings.push_back(f.name);
    }
    // Counted on the rounded scores, as shown.
    int scores_ok = 0;
    // A raw 0.59996 rounds to 0.6 and therefore passes.
    for (const auto& [_, v] : report.scores)
        if (v >= kPass) ++scores_ok;
    const std::string ok = std::to_string(scores_ok);

    std::vector<std::string> parts;
    // Any detected critical flag forces abandon whatever the scores, so five passing scores with a
    // critical flag still abandon. Example: four passing scores with warnings only give refine,
    // listing those warnings.
    if (scores_ok == 5 && critical.empty()) {
        report.verdict = Verdict::Deploy;
        parts.push_back("Tous les criteres 5D >= 0.6 et aucun red flag CRITICAL.");
        parts.push_back(ok + "/5 dimensions passent le seuil de 0.6.");
    } else if (scores_ok >= 3 && critical.empty()) {
        report.verdict = Verdict::Refine;
        parts.push_back(ok + "/5 dimensions >= 0.6.");
        if (!warnings.empty()) parts.push_back("Warnings: " + join(warnings, ", ") + ".");
        parts.push_back("Strategie prometteuse mais necessite des ajustements.");
    } else {
        report.verdict = Verdict::Abandon;
        parts.push_back("Seulement " + ok + "/5 dimensions >= 0.6.");
        if (!critical.empty()) parts.push_back("Red flags CRITICAL: " + join(critical, ", ") + ".");
        parts.push_back("Strategie fondamentalement fragile.");
    }
    std::vector<std::string> score_texts;
    // Scores appear in the order in which report.scores iterates.
    for (const auto& [k, v] : report.scores) score_texts.push_back(k + "=" + core::fixed(v, 2));
    parts.push_back("Scores: " + join(score_texts, ", ") + ".");
    report.rationale = join(parts, " ");

    // Flag recommendations come first, in kFlags order, then the score-based extras; the positive
    // line is added only when nothing else was.
    for (std::size_t k = 0; k < all_flags.size(); ++k)
        if (all_flags[k].detected) report.recommendations.push_back(kFlags[k].recommendation);
    // Linear lookup by name, returning 0 when the name is absent.
    auto score = [&](const char* name) {
        for (const auto& [k, v] : report.scores)
            if (k == name) return v;
        return 0.0;
    };
    if (score("sample_size") < 0.4)
        report.recommendations.push_back(
            "[CRITIQUE] Echantillon insuffisant: elargir la periode de test.");
    if (score("robustness") < 0.3)
        report.recommendations.push_back(
            "[IMPORTANT] Robustesse faible: lancer un walk-forward complet avec au moins 10 "
            "splits pour evaluer la stabilite de la strategie.");
    if (score("execution") < 0.3)
        report.recommendations.push_back(
            "[IMPORTANT] Realisme d'execution faible: inclure slippage, fees, et latence dans le "
            "modele de backtest.");
    if (report.recommendations.empty())
        report.recommendations.push_back(
            "Strategie solide. Proceder au paper trading pour validation finale.");
    return report;
}

std::string format_report_markdown(const ExpertReviewReport& report) {
    // Kept when the verdict matches no enumerator.
    const char* emoji = "❓";
    switch (report.verdict) {
        case Verdict::Deploy: emoji = "✅"; break;
        case Verdict::Refine: emoji = "🔄"; break;
        case Verdict::Abandon: emoji = "❌"; break;
    }
    std::vector<std::string> lines;
    lines.push_back(std::string("# Backtest Expert Review — Verdict: ") + emoji + " " +
                    upper(verdict_name(report.verdict)));
    lines.push_back("");
    lines.push_back("**Rationale:** " + report.rationale);
    lines.push_back("");
    lines.push_back("## Scores 5D");
    lines.push_back("");
    lines.push_back("| Dimension | Score | Barre |");
    lines.push_back("|-----------|-------|-------|");
    for (const auto& [dim, score] : report.scores) {
        // Twenty cells, with floor(score * 20) filled: 0.75 fills 15 and leaves 5 empty. The clamp
        // keeps scores outside [0, 1] inside the bar.
        const int full = std::clamp(static_cast<int>(std::floor(score * 20)), 0, 20);
        std::string bar;
        for (int i = 0; i < full; ++i) bar += "█";
        for (int i = full; i < 20; ++i) bar += "░";
        lines.push_back("| " + dim + " | " + bar + " " + core::fixed(score, 2) + " | " +
                        (score >= kPass ? "✅" : "❌") + " |");
    }
    lines.push_back("");
    if (!report.red_flags.empty()) {
        lines.push_back("## Red Flags detectes");
        lines.push_back("");
        for (const auto& f : report.red_flags) {
            const char* icon = "⚪";
            switch (f.severity) {
                case RedFlagSeverity::Critical: icon = "🔴"; break;
                case RedFlagSeverity::Warning: icon = "🟡"; break;
                case RedFlagSeverity::Info: icon = "🔵"; break;
            }
            lines.push_back(std::string("- ") + icon + " **[" + upper(severity_name(f.severity)) +
                            "]** " + f.name + ": " + f.description);
        }
        lines.push_back("");
    } else {
        lines.push_back("## Red Flags");
        lines.push_back("");
        lines.push_back("Aucun red flag detecte.");
        lines.push_back("");
    }
    lines.push_back("## Recommandations");
    lines.push_back("");
    for (std::size_t i = 0; i < report.recommendations.size(); ++i)
        lines.push_back(std::to_string(i + 1) + ". " + report.recommendations[i]);
    lines.push_back("");
    // The final empty line makes the text end with a newline.
    return join(lines, "\n");
}

// ================================================================ reading

namespace {

// The message reads "<record>: champ <field> <why>"; the helpers below depend on this never
// returning.
[[noreturn]] void bad_field(const std::string& record, const std::string& field,
                            const std::string& why) {
    throw std::invalid_argument(record + ": champ " + field + " " + why);
}

// The keys of `d` are exactly `required` plus some of `optional`.
void check_keys(const Json& d, const std::string& record, const std::vector<std::string>& required,
                const std::vector<std::string>& optional = {}) {
    // Missing keys are reported before unexpected ones.
    if (!d.is_object()) throw std::invalid_argument(record + ": objet attendu");
    for (const auto& k : required)
        if (!d.contains(k)) bad_field(record, k, "manquant");
    for (const auto& [k, _] : d.items()) {
        if (std::find(required.begin(), required.end(), k) == required.end() &&
            std::find(optional.begin(), optional.end(), k) == optional.end())
            bad_field(record, k, "inattendu");
    }
}

double number_field(const Json& d, const std::string& record, const std::string& key) {
    const Json& v = d.at(key);
    // Booleans are rejected explicitly, so true cannot pass as 1.
    if (!v.is_number() || v.is_boolean()) bad_field(record, key, "doit etre un nombre");
    return v.get<double>();
}

// Accepts integers that fit in long long, and floats that are whole and below 9e15 in magnitude:
// 42.0 reads as 42, while 42.5, NaN and infinities fail.
long long integer_field(const Json& d, const std::string& record, const std::string& key) {
    const Json& v = d.at(key);
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
            bad_field(record, key, "hors limites");
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        const double x = v.get<double>();
        if (std::isfinite(x) && std::floor(x) == x && std::fabs(x) < 9e15)
            return static_cast<long long>(x);
    }
    bad_field(record, key, "doit etre un entier");
}

std::string string_field(const Json& d, const std::string& record, const std::string& key) {
    const Json& v = d.at(key);
    if (!v.is_string()) bad_field(record, key, "doit etre un texte");
    return v.get<std::string>();
}

// The envelope writes a non-finite number as null; "inf"/"Infinity" as sent
// by hand read the same.
double profit_factor_field(const Json& d, const std::string& record) {
    const Json& v = d.at("profit_factor");
    if (v.is_null()) return infinity();
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        // Case-folded, so "INF" and "Infinity" both read as positive infinity. Any other string,
        // including a negative infinity, is rejected.
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == "inf" || s == "infinity" || s == "+inf" || s == "+infinity") return infinity();
        bad_field(record, "profit_factor", "doit etre un nombre");
    }
    return number_field(d, record, "profit_factor");
}

WalkForwardWindow window_from_dict(const Json& d, std::size_t i) {
    // The window's index is put into error messages, e.g. "wf_report.windows[3]".
    const std::string record = "wf_report.windows[" + std::to_string(i) + "]";
    // All seven keys are required, and no others are allowed.
    check_keys(d, record,
               {"train_start", "train_end", "test_start", "test_end", "in_sample_sharpe",
                "out_of_sample_sharpe", "oos_return_pct"});
    WalkForwardWindow w;
    w.train_start = string_field(d, record, "train_start");
    w.train_end = string_field(d, record, "train_end");
    w.test_start = string_field(d, record, "test_start");
    w.test_end = string_field(d, record, "test_end");
    w.in_sample_sharpe = number_field(d, record, "in_sample_sharpe");
    w.out_of_sample_sharpe = number_field(d, record, "out_of_sample_sharpe");
    w.oos_return_pct = number_field(d, record, "oos_return_pct");
    return w;
}

}  // namespace

BacktestResult backtest_result_from_dict(const Json& d) {
    const std::string record = "result";
    // Nine keys are required; trades and metadata are optional. When they are absent those members
    // keep their defaults, and the execution score and flag 9 treat such members as holding no
    // trades and no metadata object.
    check_keys(d, record,
               {"n_trades", "total_return_pct", "sharpe_ratio", "max_drawdown_pct", "win_rate",
                "avg_win_pct", "avg_loss_pct", "profit_factor", "equity_curve"},
               {"trades", "metadata"});
    BacktestResult r;
    r.n_trades = integer_field(d, record, "n_trades");
    r.total_return_pct = number_field(d, record, "total_return_pct");
    r.sharpe_ratio = number_field(d, record, "sharpe_ratio");
    r.max_drawdown_pct = number_field(d, record, "max_drawdown_pct");
    r.win_rate = number_field(d, record, "win_rate");
    r.avg_win_pct = number_field(d, record, "avg_win_pct");
    r.avg_loss_pct = number_field(d, record, "avg_loss_pct");
    r.profit_factor = profit_factor_field(d, record);
    const Json& curve = d.at("equity_curve");
    if (!curve.is_array()) bad_field(record, "equity_curve", "doit etre une liste de nombres");
    // Every curve entry must be a non-boolean number; a single bad entry rejects the whole record.
    for (const auto& v : curve) {
        if (!v.is_number() || v.is_boolean())
            bad_field(record, "equity_curve", "doit etre une liste de nombres");
        r.equity_curve.push_back(v.get<double>());
    }
    if (d.contains("trades")) {
        if (!d["trades"].is_array()) bad_field(record, "trades", "doit etre une liste");
        r.trades = d["trades"];
    }
    if (d.contains("metadata")) {
        if (!d["metadata"].is_object()) bad_field(record, "metadata", "doit etre un objet");
        r.metadata = d["metadata"];
    }
    return r;
}

WalkForwardReport walk_forward_report_from_dict(const Json& d) {
    const std::string record = "wf_report";
    // All ten keys are required. Windows are parsed in order and checked before any of the scalar
    // fields.
    check_keys(d, record,
               {"n_splits", "train_size", "test_size", "windows", "avg_oos_sharpe",
                "avg_oos_return_pct", "dsr", "pbo", "overfit_warning", "rationale"});
    WalkForwardReport r;
    r.n_splits = integer_field(d, record, "n_splits");
    r.train_size = integer_field(d, record, "train_size");
    r.test_size = integer_field(d, record, "test_size");
    const Json& windows = d.at("windows");
    if (!windows.is_array()) bad_field(record, "windows", "doit etre une liste");
    for (std::size_t i = 0; i < windows.size(); ++i) r.windows.push_back(window_from_dict(windows[i], i));
    r.avg_oos_sharpe = number_field(d, record, "avg_oos_sharpe");
    r.avg_oos_return_pct = number_field(d, record, "avg_oos_return_pct");
    r.dsr = number_field(d, record, "dsr");
    r.pbo = number_field(d, record, "pbo");
    // Only a JSON boolean is accepted here, not a truthy number or string.
    if (!d.at("overfit_warning").is_boolean()) bad_field(record, "overfit_warning", "doit etre un booleen");
    r.overfit_warning = d["overfit_warning"].get<bool>();
    r.rationale = string_field(d, record, "rationale");
    return r;
}

// The schema marks only result as required. The handler checks for it again before parsing, and a
// null wf_report counts as absent. Parsing, review and rendering run inside the closure given to
// core::run_sync, whose result is awaited and passed through core::mcp_result.
core::SdkTool backtest_review_tool() {
    Json props = Json::object();
    props["result"] = core::schema_prop("object", "BacktestResult depuis run_backtest ou walk_forward_v2");
    props["wf_report"] = core::schema_prop(
        "object", "Optionnel : WalkForwardReport depuis walk_forward_v2 (pour le critere robustness)");
    return core::tool(
        "backtest_review",
        "Audit qualitatif/quantitatif d'un backtest. Scoring 5D (sample_size, expectancy, risk, "
        "robustness, execution), detection de 10 red flags automatises, verdict "
        "DEPLOY/REFINE/ABANDON. Prend un JSON avec un BacktestResult et optionnellement un "
        "WalkForwardReport. Retourne un rapport markdown.",
        core::object_schema(std::move(props), {"result"}),
        [](Json args) -> core::Task<Json> {
            auto work = core::run_sync([args = std::move(args)]() -> Json {
                if (!args.is_object() || !args.contains("result"))
                    throw std::invalid_argument("Parametre result manquant");
                const BacktestResult result = backtest_result_from_dict(args["result"]);
                std::optional<WalkForwardReport> wf;
                if (args.contains("wf_report") && !args["wf_report"].is_null())
                    wf = walk_forward_report_from_dict(args["wf_report"]);
                // Reviewed with default ReviewOptions; the tool's arguments cannot change the
                // thresholds.
                const ExpertReviewReport report = review_backtest(result, wf);
                Json out = Json::object();
                out["verdict"] = verdict_name(report.verdict);
                out["rationale"] = report.rationale;
                Json scores = Json::object();
                for (const auto& [k, v] : report.scores) scores[k] = v;
                out["scores"] = std::move(scores);
                // Counts only detected flags, since report.red_flags holds nothing else; the
                // listed flags therefore omit the detected field.
                out["n_red_flags"] = report.red_flags.size();
                Json flags = Json::array();
                for (const auto& f : report.red_flags)
                    flags.push_back(Json{{"name", f.name},
                                         {"severity", severity_name(f.severity)},
                                         {"description", f.description}});
                out["red_flags"] = std::move(flags);
                out["recommendations"] = report.recommendations;
                out["markdown"] = format_report_markdown(report);
                return out;
            });
            Json record = co_await std::move(work);
            co_return core::mcp_result(record);
        });
}

}  // namespace orvane::backtest
