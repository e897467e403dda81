/*
 * Turns a trade journal and market inputs into position-size advice. compute_trade_stats pairs
 * each SELL with the oldest open BUY of the same symbol, first in first out, and turns each closed
 * pair into a return. From the latest `lookback` returns it derives the win rate, average win,
 * average loss and a Sharpe ratio. kelly_fractional turns those statistics into a capped fraction
 * of equity. atr_position_size sizes a position so that a move of one stop distance costs a fixed
 * share of equity. combine_sizing scales both results by confidence and keeps the smaller positive
 * one.
 */
#include "risk/sizing.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::risk {
namespace {

// Below this many closed returns, compute_trade_stats returns only the count and kelly_fractional
// returns 0.
constexpr int kMinClosedTrades = 10;

auto log() {
    return core::get_logger("xlm.risk");
}

// The fields of a trade record the statistics read, found in one pass over
// its keys (a journal holds thousands of records of a dozen keys each).
struct TradeFields {
    const Json* action = nullptr;
    const Json* symbol = nullptr;
    const Json* price = nullptr;
    const Json* amount = nullptr;
};

// Keys are sorted by length first, so only keys of 5, 6 or 10 characters are compared as text. The
// pointers point into `trade` and stay usable only while that JSON is alive and unchanged.
TradeFields fields_of(const Json& trade) {
    TradeFields f;
    for (auto it = trade.begin(); it != trade.end(); ++it) {
        const std::string_view k = it.key();
        switch (k.size()) {
            case 5:
                if (k == "price") f.price = &*it;
                break;
            case 6:
                if (k == "action")
                    f.action = &*it;
                else if (k == "symbol")
                    f.symbol = &*it;
                break;
            case 10:
                if (k == "amount_eur") f.amount = &*it;
                break;
            default:
                break;
        }
    }
    return f;
}

// A readable finite number; nothing when absent, unreadable or not finite.
std::optional<double> finite_number(const Json* v) {
    if (v == nullptr) return std::nullopt;
    const auto n = read_number(*v);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}

// Trades without a symbol pair only with each other: they share the empty
// key, which no real (non-empty) symbol can take.
std::string symbol_key(const Json* symbol) {
    // A non-string symbol is keyed by its JSON text. Only ASCII lowercase letters are upper-cased,
    // so "xlm/eur" and "XLM/EUR" share one queue.
    if (symbol == nullptr || symbol->is_null()) return {};
    std::string s = symbol->is_string() ? symbol->get<std::string>() : symbol->dump();
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TradeStats default_stats(int n_trades) {
    TradeStats s;
    s.n_trades = n_trades;
    return s;
}

double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace

// Numeric text is parsed by core::parse_number. Booleans, null, arrays and objects give nothing.
std::optional<double> read_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_number(v.get_ref<const std::string&>());
    return std::nullopt;
}

Json TradeStats::to_json() const {
    Json j = Json::object();
    j["n_trades"] = n_trades;
    j["win_rate"] = win_rate;
    j["avg_win_pct"] = avg_win_pct;
    j["avg_loss_pct"] = avg_loss_pct;
    j["sharpe"] = sharpe;
    return j;
}

Json AtrSize::to_json() const {
    Json j = Json::object();
    j["position_eur"] = position_eur;
    j["quantity_base"] = quantity_base;
    j["effective_risk_eur"] = effective_risk_eur;
    j["effective_risk_pct"] = effective_risk_pct;
    j["leverage"] = leverage;
    return j;
}

Json CombinedSizing::to_json() const {
    Json j = Json::object();
    j["recommended_eur"] = recommended_eur;
    j["kelly_eur"] = kelly_eur;
    j["atr_eur"] = atr_eur;
    j["limiting_factor"] = limiting_factor;
    return j;
}

TradeStats compute_trade_stats(const Json& trades, int lookback) {
    struct Entry {
        TradeFields fields;
        bool buy;
    };
    std::vector<Entry> kept;
    // A non-array journal keeps no entries and ends in default_stats(0). Each entry holds pointers
    // into `trades`.
    if (trades.is_array()) {
        kept.reserve(trades.size());
        for (const auto& t : trades) {
            if (!t.is_object()) continue;
            const TradeFields f = fields_of(t);
            if (f.action == nullptr || !f.action->is_string()) continue;
            const auto& action = f.action->get_ref<const std::string&>();
            if (action == "BUY" || action == "SELL") kept.push_back({f, action == "BUY"});
        }
    }
    // Fewer than two BUY or SELL records cannot close a pair.
    if (kept.size() < 2) return default_stats(0);

    // One first-in first-out queue of BUYs per symbol key: the queue's BUYs
    // and the index of its oldest one still open.
    struct Queue {
        std::vector<const TradeFields*> buys;
        std::size_t head = 0;
    };
    std::unordered_map<std::string, Queue> open_buys;
    std::vector<double> returns;
    // Journals run in stretches of one market: the previous trade's queue is
    // reused while the symbol text is the same.
    const Json* last_symbol = nullptr;
    Queue* last_queue = nullptr;
    for (const Entry& e : kept) {
        const Json* symbol = e.fields.symbol;
        // The fast path compares raw text only. Symbols that differ only in case still reach the
        // same queue through symbol_key. The cached pointer stays valid because unordered_map
        // keeps element references valid when later inserts rehash it.
        const bool same =
            last_queue != nullptr && symbol != nullptr && last_symbol != nullptr &&
            symbol->is_string() && last_symbol->is_string() &&
            symbol->get_ref<const std::string&>() == last_symbol->get_ref<const std::string&>();
        if (!same) last_queue = &open_buys[symbol_key(symbol)];
        last_symbol = symbol;
        Queue& q = *last_queue;
        if (e.buy) {
            // This points into `kept`, which is never resized after it is filled, so the pointer
            // stays valid.
            q.buys.push_back(&e.fields);
            continue;
        }
        if (q.head == q.buys.size()) continue;  // SELL without an earlier BUY
        // The BUY is used up even when the pair is skipped below for an unusable price or amount,
        // so it is never paired with a later SELL.
        const TradeFields& buy = *q.buys[q.head++];
        const auto buy_price = finite_number(buy.price);
        const auto sell_price = finite_number(e.fields.price);
        const auto amount = finite_number(buy.amount);
        if (!buy_price || !sell_price || !amount) continue;
        // The amount only gates the pair and does not weight the return. For example, a buy at
        // 0.10 and a sell at 0.11 give a return of 0.1.
        if (*buy_price > 0 && *amount > 0)
            returns.push_back((*sell_price - *buy_price) / *buy_price);
    }

    if (static_cast<int>(returns.size()) < kMinClosedTrades)
        return default_stats(static_cast<int>(returns.size()));
    // A lookback of 0 or below counts as 1. A lookback under 10 leaves n_trades under 10, and
    // kelly_fractional then returns 0.
    const std::size_t keep =
        std::min<std::size_t>(returns.size(), static_cast<std::size_t>(std::max(lookback, 1)));
    const std::vector<double> r(returns.end() - static_cast<std::ptrdiff_t>(keep), returns.end());

    double wins_sum = 0, losses_sum = 0, total = 0;
    int wins = 0, losses = 0;
    for (double x : r) {
        total += x;
        if (x > 0) {
            wins_sum += x;
            ++wins;
        } else if (x < 0) {
            losses_sum += -x;
            ++losses;
        }
    }
    const double count = static_cast<double>(r.size());
    const double mean = total / count;
    // Identical returns have no deviation; the rounding of their mean must
    // not turn into a huge Sharpe ratio.
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    double sq = 0;
    for (double x : r)
        sq += (x - mean) * (x - mean);
    // Sample deviation with n-1. When one return is kept, lo equals hi, so the zero divisor is
    // never reached.
    const double sd = *lo == *hi ? 0.0 : std::sqrt(sq / (count - 1));

    TradeStats s;
    s.n_trades = static_cast<int>(r.size());
    s.win_rate = core::py_round(wins / count, 4);
    // A default of 0.02 stands in when there are no wins, or no losses.
    s.avg_win_pct = core::py_round(wins > 0 ? wins_sum / wins : 0.02, 6);
    s.avg_loss_pct = core::py_round(losses > 0 ? losses_sum / losses : 0.02, 6);
    // For example, a mean of 0.01 with a deviation of 0.02 gives 0.5 * sqrt(252), about 7.9373.
    s.sharpe = core::py_round(sd > 0 ? mean / sd * std::sqrt(252.0) : 0.0, 4);
    return s;
}

double kelly_fractional(const TradeStats& stats, double max_fraction, double kelly_multiplier) {
    if (stats.n_trades < kMinClosedTrades) {
        log()->info("Moins de 10 trades fermes, Kelly desactive (retourne 0)");
        return 0.0;
    }
    // b is the payoff ratio. For example, win rate 0.6 with an average win of 0.04 and an average
    // loss of 0.02 gives b = 2, an edge of 0.8 and a full Kelly of 0.4. A multiplier of 0.25 then
    // gives 0.1, before the max_fraction cap.
    const double b = stats.avg_loss_pct > 0 ? stats.avg_win_pct / stats.avg_loss_pct : 0.0;
    if (!(b > 0)) return 0.0;
    const double p = stats.win_rate;
    const double edge = p * b - (1.0 - p);
    if (!(edge > 0)) {
        log()->info("Kelly: edge negatif ({}), pas de position recommandee", core::fixed(edge, 4));
        return 0.0;
    }
    const double full = edge / b;
    // This only logs. The cap is applied by the min below either way.
    if (full > 0.5)
        log()->warn("Kelly anormalement eleve ({}%), cap a max_fraction={}%",
                    core::fixed(full * 100.0, 2), core::fixed(max_fraction * 100.0, 0));
    const double fraction = std::min(full * kelly_multiplier, max_fraction);
    // A multiplier or max_fraction of 0 or below lands here and gives 0.
    if (!(fraction > 0)) return 0.0;
    return core::py_round(fraction, 6);
}

AtrSize atr_position_size(double equity_eur, double risk_per_trade_pct, double entry,
                          double stop_distance) {
    AtrSize out;
    // Any unusable input returns the default-constructed AtrSize.
    if (!(equity_eur > 0) || !(entry > 0) || !(stop_distance > 0) || !std::isfinite(equity_eur) ||
        !std::isfinite(entry) || !std::isfinite(stop_distance) ||
        !std::isfinite(risk_per_trade_pct))
        return out;
    // For example, equity 1000, risk 0.01, entry 0.5 and stop 0.02 give a risk of 10, a quantity
    // of 500 and a position of 250.
    const double risk = equity_eur * risk_per_trade_pct;
    const double quantity = risk / stop_distance;
    out.position_eur = core::py_round(quantity * entry, 2);
    out.quantity_base = core::py_round(quantity, 2);
    out.effective_risk_eur = core::py_round(risk, 2);
    out.effective_risk_pct = core::py_round(risk_per_trade_pct, 6);
    out.leverage = 1.0;
    return out;
}

CombinedSizing combine_sizing(double kelly, const AtrSize& atr_size, double equity_eur,
                              double confidence_multiplier) {
    CombinedSizing c;
    // Turns a NaN or infinite product from the inputs into 0, so that it falls through to "none"
    // or the other size.
    c.kelly_eur = finite_or_zero(core::py_round(equity_eur * kelly * confidence_multiplier, 2));
    c.atr_eur = finite_or_zero(core::py_round(atr_size.position_eur * confidence_multiplier, 2));
    const bool kelly_pos = c.kelly_eur > 0, atr_pos = c.atr_eur > 0;
    if (!kelly_pos && atr_pos) {
        c.limiting_factor = "atr_only";
        c.recommended_eur = c.atr_eur;
    } else if (kelly_pos && !atr_pos) {
        c.limiting_factor = "kelly_only";
        c.recommended_eur = c.kelly_eur;
    } else if (!kelly_pos && !atr_pos) {
        c.limiting_factor = "none";
        c.recommended_eur = 0.0;
    } else if (c.kelly_eur <= c.atr_eur) {
        c.limiting_factor = "kelly";
        c.recommended_eur = c.kelly_eur;
    } else {
        c.limiting_factor = "atr";
        c.recommended_eur = c.atr_eur;
    }
    c.recommended_eur = core::py_round(c.recommended_eur, 2);
    // A confidence below 1 replaces the label, so the result no longer shows which of Kelly or ATR
    // was smaller.
    if (confidence_multiplier < 1.0 && c.limiting_factor != "none")
        c.limiting_factor = "confidence";
    return c;
}

}  // namespace orvane::risk
