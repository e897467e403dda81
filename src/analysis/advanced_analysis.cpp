/*
 * Computes the advanced analysis of one symbol, XLMEUR by default: an ATR-based position size,
 * candlestick patterns over the latest hourly candles, a risk check against fixed limits, and
 * detection of large trades in the recent trade tape, merged into one score. Settings live in a
 * single mutex-guarded options slot that each public call copies once at its start, so a later
 * set_options does not change a call already running. SharedReads starts the account and price
 * reads on worker threads as a call begins, and every part takes them against one common deadline.
 * full_analysis runs the four parts on their own threads, waits for each up to that same deadline,
 * merges their records with a score and caches the result, which the full_analysis tool serves for
 * XLMEUR.
 */
#include "analysis/advanced_analysis.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "cache/cache.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/runtime.hpp"
#include "core/thread_call.hpp"
#include "core/time.hpp"
#include "market/binance_rest.hpp"
#include "market/state.hpp"
#include "store/db.hpp"

namespace orvane::analysis::advanced_analysis {

using market::binance_tools::BalanceSnapshot;
using market::binance_tools::BinanceToolkit;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto instance = core::get_logger("xlm.analysis");
    return instance;
}

// One mutex for the options slot below: every read or write of the slot goes through set_options,
// update_options or current_options while holding it.
std::mutex& options_mutex() {
    static std::mutex m;
    return m;
}
// Function-local static, so the slot starts as a default-built AnalysisOptions on first use and
// needs no separate initialisation order.
AnalysisOptions& options_slot() {
    static AnalysisOptions o;
    return o;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A missing or empty symbol means XLMEUR; any other is upper-cased, so "xlmeur" and "XLMEUR" name
// the same market and the same cache keys.
std::string symbol_of(const std::optional<std::string>& symbol) {
    return symbol && !symbol->empty() ? upper(*symbol) : "XLMEUR";
}

// An injected toolkit wins; with none, every call shares the process-wide default toolkit.
std::shared_ptr<BinanceToolkit> toolkit_of(const AnalysisOptions& o) {
    return o.toolkit ? o.toolkit : market::binance_tools::default_toolkit();
}

// An injected balances function replaces the toolkit's cached balance read entirely, so tests can
// supply a snapshot without any exchange.
BalanceSnapshot balances_of(const AnalysisOptions& o) {
    return o.balances ? o.balances() : toolkit_of(o)->get_balances_cached();
}

// The injected clock, when set, decides what "today" is for the daily counts in the risk check;
// otherwise the real clock is used.
core::Clock& clock_of(const AnalysisOptions& o) {
    return o.clock ? *o.clock : core::real_clock();
}

// Exchange numbers come as text, stored ones as text or numbers. NaN for
// anything unreadable.
double num(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_number(v.get_ref<const std::string&>()).value_or(NAN);
    return NAN;
}
// A non-object, a missing key and an unreadable value all give NaN, so callers test with isfinite
// rather than checking presence.
double num_field(const Json& obj, const char* key) {
    if (!obj.is_object()) return NAN;
    const auto it = obj.find(key);
    return it == obj.end() ? NAN : num(*it);
}
std::string text_field(const Json& obj, const char* key) {
    if (!obj.is_object()) return "";
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Throws unless the cached ticker price is finite and above 0, so a zero price can never reach the
// value or ratio arithmetic that uses it.
double price_of(BinanceToolkit& toolkit, const std::string& symbol) {
    const double p = num_field(toolkit.get_ticker_cached(symbol), "price");
    if (!(p > 0) || !std::isfinite(p)) throw std::runtime_error("Prix " + symbol + " illisible");
    return p;
}

// The account and price reads of one analysis, started side by side as it
// begins and shared by its parts: each is made once however many parts use
// it, and no part waits for one read before starting the next. Copies share
// the reads; a read still running at the deadline is abandoned.
class SharedReads {
  public:
    // Both ThreadCalls start working at construction, before any part asks for them. The options
    // object and the toolkit pointer are captured by value, so the reads stay valid even if the
    // caller's copies are gone.
    SharedReads(const AnalysisOptions& o, const std::shared_ptr<BinanceToolkit>& toolkit,
                const std::string& symbol, bool balances, bool price,
                std::chrono::steady_clock::time_point deadline)
        : deadline_(deadline), wait_(o.part_wait) {
        if (balances)
            balances_ = std::make_shared<core::ThreadCall<BalanceSnapshot>>(
                [o] { return balances_of(o); });
        if (price)
            price_ = std::make_shared<core::ThreadCall<double>>(
                [toolkit, symbol] { return price_of(*toolkit, symbol); });
    }

    // What the read threw is rethrown; a read past the deadline throws.
    BalanceSnapshot balances() const { return take(balances_, "Soldes"); }
    // Each call of balances() or price() waits on the same ThreadCall, so the exchange is read
    // once however many parts ask.
    double price() const { return take(price_, "Prix"); }

  private:
    template <class T>
    T take(const std::shared_ptr<core::ThreadCall<T>>& read, const char* what) const {
        // Asking for a read the constructor was told not to start is a programming error, reported
        // as logic_error rather than as a missing answer.
        if (!read) throw std::logic_error(std::string(what) + ": lecture non demandee");
        // An empty optional means the deadline passed with the read still running; the thread is
        // abandoned and the message reports the configured wait in seconds, for example 2500 ms
        // gives 2.5s.
        auto r = read->get(deadline_);
        if (!r)
            throw std::runtime_error(std::string(what) + ": pas de reponse apres " +
                                     core::py_repr(static_cast<double>(wait_.count()) / 1000) + "s");
        return std::move(*r);
    }

    std::shared_ptr<core::ThreadCall<BalanceSnapshot>> balances_;
    std::shared_ptr<core::ThreadCall<double>> price_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds wait_;
};

// Fixed once per call, so all parts and reads of one analysis share the same absolute limit
// instead of each getting a fresh part_wait.
std::chrono::steady_clock::time_point deadline_of(const AnalysisOptions& o) {
    return std::chrono::steady_clock::now() + o.part_wait;
}

// The starting capital the drawdown is measured against. A stored value
// that is not a number above 0 would divide by zero or poison every ratio.
double capital_initial(const Json& memory) {
    // A missing key or a non-object memory uses the default capital silently; only a value that is
    // present but not a finite number above 0 is logged.
    const auto it = memory.is_object() ? memory.find("capital_initial") : memory.end();
    if (it == memory.end()) return store::db::kDefaultCapital;
    const double v = num(*it);
    if (std::isfinite(v) && v > 0) return v;
    log()->warn("capital_initial illisible ({}): {} retenu", core::dump_safe(*it),
                store::db::kDefaultCapital);
    return store::db::kDefaultCapital;
}

struct Candle {
    double open = 0, high = 0, low = 0, close = 0, volume = 0;
};

// Raw candle rows, unreadable ones left out.
std::vector<Candle> candles_of(const Json& rows) {
    std::vector<Candle> out;
    if (!rows.is_array()) return out;
    for (const Json& row : rows) {
        // Fields 1 to 5 of each row are read as open, high, low, close and volume; field 0 is
        // never read. A row with any unreadable one of these five is dropped whole, so a candle
        // never carries NaN.
        if (!row.is_array() || row.size() < 6) continue;
        Candle c{num(row[1]), num(row[2]), num(row[3]), num(row[4]), num(row[5])};
        if (std::isfinite(c.open) && std::isfinite(c.high) && std::isfinite(c.low) &&
            std::isfinite(c.close) && std::isfinite(c.volume))
            out.push_back(c);
    }
    return out;
}

Json error_record(const std::string& text) {
    Json e = Json::object();
    e["error"] = text;
    return e;
}

// ---------------------------------------------------------------- patterns

struct PatternInfo {
    const char* name;
    int strength;
    const char* description;
};
// The strength of each pattern is what patterns_of adds to the bullish or bearish score; for
// example a hammer plus a bullish engulfing gives a bullish score of 7 + 8 = 15.
constexpr PatternInfo kDoji{"DOJI", 6, "Indecision. Possible retournement."};
constexpr PatternInfo kHammer{"HAMMER", 7,
                              "Hammer: rejet du prix bas. Signal d'achat si en bas de range."};
constexpr PatternInfo kInvertedHammer{"INVERTED_HAMMER", 5,
                                      "Inverted Hammer: test du prix haut rejete."};
constexpr PatternInfo kBullishEngulfing{"BULLISH_ENGULFING", 8,
                                        "Engulfing haussier: renversement fort. Signal d'achat."};
constexpr PatternInfo kBearishEngulfing{"BEARISH_ENGULFING", 8,
                                        "Engulfing baissier: renversement fort. Signal de vente."};
constexpr PatternInfo kMorningStar{"MORNING_STAR", 9,
                                   "Morning Star: retournement haussier fort apres baisse."};
constexpr PatternInfo kEveningStar{"EVENING_STAR", 9,
                                   "Evening Star: retournement baissier fort apres hausse."};

// Every pattern is reported with position "recent", because patterns_of only records the ones
// found among the latest candles.
Json pattern(const PatternInfo& p, const char* signal) {
    Json r = Json::object();
    r["pattern"] = p.name;
    r["position"] = "recent";
    r["signal"] = signal;
    r["strength"] = p.strength;
    r["description"] = p.description;
    return r;
}

double body_of(const Candle& c) {
    return std::fabs(c.close - c.open);
}

// ---------------------------------------------------------------- risk

struct Trade {
    std::string action, symbol, timestamp;
    double price = NAN, amount = NAN;
};

// Trades come from the stored memory's "trades" array in stored order, which the FIFO pairing
// below relies on. A trade without a symbol is assigned to default_symbol.
std::vector<Trade> trades_of(const Json& memory, const std::string& default_symbol) {
    std::vector<Trade> out;
    const auto it = memory.is_object() ? memory.find("trades") : memory.end();
    if (it == memory.end() || !it->is_array()) return out;
    for (const Json& t : *it) {
        Trade trade;
        trade.action = text_field(t, "action");
        // Anything other than an exact "BUY" or "SELL" is dropped, so lower-case or unknown
        // actions count neither for pairing nor for trades per day.
        if (trade.action != "BUY" && trade.action != "SELL") continue;
        const std::string symbol = text_field(t, "symbol");
        trade.symbol = symbol.empty() ? default_symbol : upper(symbol);
        trade.timestamp = text_field(t, "timestamp");
        trade.price = num_field(t, "price");
        trade.amount = num_field(t, "amount_eur");
        out.push_back(std::move(trade));
    }
    return out;
}

// Today's realised result: each SELL takes the oldest BUY of its symbol.
double realised_today(const std::vector<Trade>& trades, const std::string& today) {
    // Open buys are queued per symbol, so a sale of one pair never consumes a purchase of another.
    struct Buy {
        double price, amount;
    };
    std::map<std::string, std::deque<Buy>> open;
    double result = 0;
    for (const Trade& t : trades) {
        if (t.action == "BUY") {
            if (std::isfinite(t.price) && std::isfinite(t.amount))
                open[t.symbol].push_back({t.price, t.amount});
            continue;
        }
        // A sale with no usable price is skipped before it touches the queue, so it leaves the
        // oldest buy open for the next readable sale.
        if (!std::isfinite(t.price) || !(t.price > 0)) continue;
        auto& queue = open[t.symbol];
        if (queue.empty()) continue;
        const Buy buy = queue.front();
        queue.pop_front();
        // Pairing runs over the whole history, but only sales whose timestamp text starts with
        // today's date add to the result. Example: a buy at 0.40 for 50 EUR and a sale today at
        // 0.38 add (0.38 - 0.40) / 0.40 * 50 = -2.5 EUR.
        if (buy.price > 0 && t.timestamp.starts_with(today))
            result += (t.price - buy.price) / buy.price * buy.amount;
    }
    return result;
}

// Losing sells at the end of the FIFO-paired sequence.
int consecutive_losses(const Json& memory) {
    std::map<std::string, std::deque<double>> open;
    int streak = 0;
    // The default symbol here is always XLMEUR whatever symbol the check is for; unlike
    // realised_today, buys need only a finite price, since the amount is not used.
    for (const Trade& t : trades_of(memory, "XLMEUR")) {
        if (!std::isfinite(t.price)) continue;
        if (t.action == "BUY") {
            open[t.symbol].push_back(t.price);
            continue;
        }
        if (!(t.price > 0)) continue;
        auto& queue = open[t.symbol];
        if (queue.empty()) continue;
        const double bought = queue.front();
        queue.pop_front();
        // Any sale at or above its buy price resets the streak, so only losses after the last
        // non-losing sale count. Example: loss, win, loss, loss gives 2.
        streak = t.price < bought ? streak + 1 : 0;
    }
    return streak;
}

Json alert(const char* level, const char* rule, std::string message, const char* action) {
    Json a = Json::object();
    a["level"] = level;
    a["rule"] = rule;
    a["message"] = std::move(message);
    a["action"] = action;
    return a;
}

// Best bid and ask: the live book when the market's stream is up, else the
// cached 5-level depth. Zeros when neither can be read.
std::pair<double, double> best_prices(BinanceToolkit& toolkit, const std::string& symbol) {
    try {
        // The live book is used only when the toolkit allows live state and the symbol's stream
        // reports live. If that book has no usable first level on both sides, control falls
        // through to the cached depth.
        if (toolkit.options().use_live_state) {
            if (auto state = market::find_state(symbol); state && state->is_live()) {
                const Json book = state->get_orderbook();
                const Json* bids = book.contains("bids") ? &book["bids"] : nullptr;
                const Json* asks = book.contains("asks") ? &book["asks"] : nullptr;
                if (bids && asks && bids->is_array() && asks->is_array() && !bids->empty() &&
                    !asks->empty() && (*bids)[0].is_array() && (*asks)[0].is_array() &&
                    !(*bids)[0].empty() && !(*asks)[0].empty())
                    return {num((*bids)[0][0]), num((*asks)[0][0])};
            }
        }
        // Same key layout as the toolkit's own depth cache, keyed by prefix, lower-cased symbol
        // and depth 5, and the fetched depth is stored with a lifetime of 5.
        const std::string key = toolkit.options().cache_prefix + "orderbook:" + lower(symbol) + ":5";
        Json depth = cache::cache_get(key);
        if (!depth.is_object()) {
            depth = toolkit.client()->depth(symbol, 5);
            cache::cache_set(key, depth, 5);
        }
        const Json& bids = depth.at("bids");
        const Json& asks = depth.at("asks");
        // An empty side gives zeros, which the risk check turns into a spread of 0 and so no
        // spread alert.
        if (bids.empty() || asks.empty()) return {0, 0};
        return {num(bids.at(0).at(0)), num(asks.at(0).at(0))};
    } catch (const std::exception& e) {
        log()->debug("Carnet {} illisible: {}", symbol, e.what());
        return {0, 0};
    }
}

// Echoes the limit constants in every risk record, so a reader sees which thresholds the alerts
// were measured against.
Json limits_record() {
    Json l = Json::object();
    l["max_drawdown_pct"] = kMaxDrawdownPct;
    l["daily_loss_limit_pct"] = kDailyLossLimitPct;
    l["max_position_pct"] = kMaxPositionPct;
    l["min_reserve_eur"] = kMinReserveEur;
    l["max_consecutive_losses"] = kMaxConsecutiveLosses;
    l["max_trades_per_day"] = kMaxTradesPerDay;
    return l;
}

}  // namespace

// ================================================================== options

void set_options(AnalysisOptions options) {
    std::lock_guard lock(options_mutex());
    options_slot() = std::move(options);
}

// The edit runs under the lock, so a read-modify-write of one field cannot interleave with another
// writer; the edit must not call back into these functions, or it would lock the mutex twice.
void update_options(const std::function<void(AnalysisOptions&)>& edit) {
    std::lock_guard lock(options_mutex());
    edit(options_slot());
}

// Returns a copy, so a caller keeps a consistent set of options for its whole run even if they are
// replaced meanwhile.
AnalysisOptions current_options() {
    std::lock_guard lock(options_mutex());
    return options_slot();
}

// ====================================================================== ATR

namespace {

Json atr_with(const AnalysisOptions& o, const std::string& sym, int period,
              const SharedReads& reads) {
    // The period is held to 1..500. Five extra candles are requested beyond the period, and at
    // least period + 1 readable candles are needed, because each true range needs the previous
    // close.
    period = std::clamp(period, 1, 500);
    auto toolkit = toolkit_of(o);
    const auto candles = candles_of(toolkit->get_klines_cached(sym, "1h", period + 5));
    if (candles.size() < static_cast<std::size_t>(period) + 1) return error_record(kAtrError);

    std::vector<double> ranges;
    // The true range of each candle is the largest of its own high-low span and the gaps from the
    // previous close to its high and to its low; the first candle only supplies a previous close.
    for (std::size_t i = 1; i < candles.size(); ++i) {
        const Candle& c = candles[i];
        const double previous = candles[i - 1].close;
        ranges.push_back(std::max({c.high - c.low, std::fabs(c.high - previous),
                                   std::fabs(c.low - previous)}));
    }
    // The seed is the plain mean of the first `period` ranges; each later range is blended in with
    // weight 1/period. Example with period 14: 19 candles give 18 ranges, a mean over 14 of them,
    // then 4 smoothing steps.
    double atr = core::sum_range(ranges, 0, static_cast<std::size_t>(period)) / period;
    for (std::size_t i = static_cast<std::size_t>(period); i < ranges.size(); ++i)
        atr = (atr * (period - 1) + ranges[i]) / period;

    const double price = candles.back().close;
    if (!(price > 0)) return error_record(kAtrError);
    // ATR is expressed as a percentage of the last close, and the class is picked from that
    // rounded value with strict thresholds. Example: an ATR of 0.004 at a price of 0.40 is 1.0%,
    // which is not above 1.0, so it is MOYENNE with modifier 1.0.
    const double atr_pct = core::py_round(atr / price * 100, 3);
    const char* regime = "TRES_BASSE";
    double modifier = 1.5;
    if (atr_pct > 2.0) {
        regime = "TRES_HAUTE";
        modifier = 0.5;
    } else if (atr_pct > 1.0) {
        regime = "HAUTE";
        modifier = 0.7;
    } else if (atr_pct > 0.5) {
        regime = "MOYENNE";
        modifier = 1.0;
    } else if (atr_pct > 0.2) {
        regime = "BASSE";
        modifier = 1.2;
    }

    // If the balances cannot be read or are past the deadline, a capital of 100 is assumed, so the
    // ATR record still comes back, only sized on that figure.
    double capital = 100.0;
    try {
        const BalanceSnapshot snap = reads.balances();
        capital = snap.total("EUR") + snap.total("XLM") * price;
    } catch (const std::exception& e) {
        log()->warn("ATR: soldes illisibles ({}), capital 100 retenu", e.what());
    }
    // 2% of capital is risked per trade, and the size is that risk divided by ATR, times the
    // price. Example: capital 200, risk 4, ATR 0.005, price 0.40 gives 320; with modifier 1.2 that
    // is 384, which the 95% cap brings down to 190.
    const double risk = capital * 0.02;
    const double size = atr > 0 ? core::py_round(risk / atr * price, 2) : 0.0;
    // The class modifier scales the size, the cap bounds the result: in a
    // very calm market a capped size times 1.5 would exceed the account.
    const double recommended = core::py_round(std::min(size * modifier, capital * 0.95), 2);

    Json r = Json::object();
    r["atr_14"] = core::py_round(atr, 6);
    r["atr_pct"] = atr_pct;
    r["volatility_regime"] = regime;
    r["recommended_position_eur"] = recommended;
    r["size_modifier"] = modifier;
    r["risk_per_trade_eur"] = core::py_round(risk, 2);
    r["capital_total"] = core::py_round(capital, 2);
    return core::json_safe(r);
}

}  // namespace

Json calc_atr(int period, const std::optional<std::string>& symbol) {
    const AnalysisOptions o = current_options();
    const std::string sym = symbol_of(symbol);
    return atr_with(o, sym, period, SharedReads(o, toolkit_of(o), sym, true, false, deadline_of(o)));
}

// ================================================================= patterns

std::string net_signal(long long bullish, long long bearish) {
    // The winning side must lead by more than 3 points of strength. Example: bullish 8 and bearish
    // 5 gives NEUTRAL, since 8 is not above 5 + 3; bullish 9 against 5 gives BULLISH.
    if (bullish > bearish + 3) return "BULLISH";
    if (bearish > bullish + 3) return "BEARISH";
    return "NEUTRAL";
}

Json patterns_of(const Json& rows) {
    auto all = candles_of(rows);
    if (all.empty()) throw std::runtime_error("Aucune bougie 1h pour les patterns");
    // Only the last ten readable candles are scanned, and fewer when fewer are available; index i
    // counts from the oldest of them.
    const std::vector<Candle> cs(all.size() > 10 ? all.end() - 10 : all.begin(), all.end());
    const std::size_t n = cs.size();

    Json patterns = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const Candle& c = cs[i];
        const double range = c.high - c.low;
        if (!(range > 0)) continue;
        const double body = body_of(c);
        const double upper_shadow = c.high - std::max(c.open, c.close);
        const double lower_shadow = std::min(c.open, c.close) - c.low;
        const double ratio = body / range;
        // Only the last three candles of the window are examined for most patterns, and a doji
        // only among the last two, so older formations never add to the score.
        const bool recent = i + 3 >= n;
        const bool rising = c.close > c.open;

        if (ratio < 0.1 && i + 2 >= n) patterns.push_back(pattern(kDoji, "REVERSAL"));
        if (ratio < 0.35 && lower_shadow > 2 * body && upper_shadow < 0.5 * body && recent)
            patterns.push_back(pattern(kHammer, "BULLISH"));
        if (ratio < 0.35 && upper_shadow > 2 * body && lower_shadow < 0.5 * body && recent)
            patterns.push_back(pattern(kInvertedHammer, rising ? "BULLISH" : "BEARISH"));
        if (i >= 1 && recent) {
            const Candle& p = cs[i - 1];
            const double previous_body = body_of(p);
            const bool previous_rising = p.close > p.open;
            // An engulfing candle must reverse the previous candle's direction, have a body more
            // than 1.2 times larger, and open and close beyond the previous body on the reversing
            // side.
            if (!previous_rising && rising && body > 1.2 * previous_body && c.open <= p.close &&
                c.close >= p.open)
                patterns.push_back(pattern(kBullishEngulfing, "BULLISH"));
            if (previous_rising && !rising && body > 1.2 * previous_body && c.open >= p.close &&
                c.close <= p.open)
                patterns.push_back(pattern(kBearishEngulfing, "BEARISH"));
        }
        if (i >= 2 && recent) {
            const Candle& c1 = cs[i - 2];
            const double b1 = body_of(c1), b2 = body_of(cs[i - 1]);
            // Star check over three candles: the middle body must be under 30% of the first body
            // and the last body over half of it; the first candle's direction and the last one's
            // decide morning or evening.
            if (b1 > 0 && b2 < 0.3 * b1 && body > 0.5 * b1) {
                if (c1.close < c1.open && rising)
                    patterns.push_back(pattern(kMorningStar, "BULLISH"));
                if (c1.close > c1.open && c.close < c.open)
                    patterns.push_back(pattern(kEveningStar, "BEARISH"));
            }
        }
    }

    // The scores sum the strengths of every pattern found, so several candles showing the same
    // pattern count once each.
    long long bullish = 0, bearish = 0;
    for (const Json& p : patterns) {
        if (p["signal"] == "BULLISH") bullish += p["strength"].get<long long>();
        if (p["signal"] == "BEARISH") bearish += p["strength"].get<long long>();
    }
    // all.back() is also the newest candle of the scanned window, so the reported candle is the
    // one the patterns end on.
    const Candle& last = all.back();
    Json last_candle = Json::object();
    last_candle["open"] = last.open;
    last_candle["high"] = last.high;
    last_candle["low"] = last.low;
    last_candle["close"] = last.close;
    last_candle["volume"] = last.volume;

    Json r = Json::object();
    r["patterns"] = std::move(patterns);
    r["bullish_score"] = bullish;
    r["bearish_score"] = bearish;
    r["net_signal"] = net_signal(bullish, bearish);
    r["last_candle"] = std::move(last_candle);
    return r;
}

Json detect_patterns(const std::optional<std::string>& symbol) {
    const AnalysisOptions o = current_options();
    // Ten hourly candles are requested, so the pattern window is at most what this read returns; a
    // read with no readable candle makes patterns_of throw.
    return patterns_of(toolkit_of(o)->get_klines_cached(symbol_of(symbol), "1h", 10));
}

// =============================================================== risk check

namespace {

Json risk_with(const AnalysisOptions& o, const std::string& sym, const SharedReads& reads) {
    auto toolkit = toolkit_of(o);
    // Stored memory supplies both the starting capital and the trade history; it is read on this
    // thread while the balance and price reads run elsewhere.
    const Json memory = store::db::load_memory();
    const double initial = capital_initial(memory);
    // The book is read while the account and price reads run.
    const auto [bid, ask] = best_prices(*toolkit, sym);
    const BalanceSnapshot snap = reads.balances();
    const double price = reads.price();

    const double eur_free = snap.get("EUR");
    const double xlm_value = snap.total("XLM") * price;
    const double total = snap.total("EUR") + xlm_value;
    // The result against the starting capital; drawdown is its loss side only. Example: initial
    // 100 and total 92 give a pnl of -8% and a drawdown of 8.
    const double pnl = (total - initial) / initial * 100;
    const double drawdown = pnl < 0 ? -pnl : 0.0;
    // "today" is the local date of the chosen clock, matched by string prefix against stored
    // timestamps, so those timestamps must begin with the same YYYY-MM-DD form.
    const std::string today = core::format_local(clock_of(o).now(), "%Y-%m-%d");

    bool allowed = true;
    Json alerts = Json::array();
    if (drawdown >= kMaxDrawdownPct) {
        alerts.push_back(alert("CRITICAL", "MAX_DRAWDOWN",
                               "Drawdown " + core::fixed(drawdown, 1) +
                                   "% depasse limite 8.0%! STOP TRADING.",
                               "STOP"));
        allowed = false;
    }
    const auto trades = trades_of(memory, sym);
    // A realised gain today makes loss_pct negative, so it can never trip the daily limit.
    const double loss_pct = -realised_today(trades, today) / initial * 100;
    if (loss_pct >= kDailyLossLimitPct) {
        alerts.push_back(alert("CRITICAL", "DAILY_LOSS_LIMIT",
                               "Perte du jour " + core::fixed(loss_pct, 1) +
                                   "% >= limite 3.0%. STOP TRADING aujourd'hui.",
                               "STOP_TODAY"));
        allowed = false;
    }
    // With no total value the position share is taken as 0 rather than dividing by zero.
    const double position_pct = total > 0 ? xlm_value / total * 100 : 0.0;
    if (position_pct > kMaxPositionPct)
        alerts.push_back(alert("WARNING", "MAX_POSITION",
                               "Position XLM " + core::fixed(position_pct, 1) +
                                   "% depasse 95.0%. Reduire.",
                               "REDUCE_POSITION"));
    // The reserve test uses free EUR only, while the total above counts held EUR as well.
    if (eur_free < kMinReserveEur)
        alerts.push_back(alert("WARNING", "MIN_RESERVE",
                               "Reserve EUR " + core::fixed(eur_free, 2) +
                                   " sous minimum 2.0. Pas d'achat possible.",
                               "NO_BUY"));
    long long trades_today = 0;
    // Counts every buy and sell of any symbol in the memory dated today, not only those of the
    // checked symbol.
    for (const Trade& t : trades)
        if (t.timestamp.starts_with(today)) ++trades_today;
    if (trades_today >= kMaxTradesPerDay) {
        alerts.push_back(alert("WARNING", "MAX_TRADES_DAY",
                               std::to_string(trades_today) + " trades aujourd'hui. Limite 10 atteinte.",
                               "STOP_TODAY"));
        allowed = false;
    }
    const int losses = consecutive_losses(memory);
    double size_reduction = 1.0;
    if (losses >= kMaxConsecutiveLosses) {
        size_reduction = 0.5;
        alerts.push_back(alert("WARNING", "CONSECUTIVE_LOSSES",
                               std::to_string(losses) + " pertes consecutives. Taille reduite a 50%.",
                               "REDUCE_SIZE"));
    }
    // Spread as a percentage of the bid, rounded to three places. Example: bid 0.4000 and ask
    // 0.4010 give 0.25%, below the 0.5 alert level.
    const double spread =
        std::isfinite(bid) && std::isfinite(ask) && bid > 0 ? core::py_round((ask - bid) / bid * 100, 3) : 0.0;
    if (spread > 0.5)
        alerts.push_back(alert("WARNING", "HIGH_SPREAD",
                               "Spread " + core::py_repr(spread) + "% trop eleve. Risque de slippage.",
                               "WAIT"));

    Json metrics = Json::object();
    metrics["capital_total"] = core::py_round(total, 2);
    metrics["pnl_pct"] = core::py_round(pnl, 2);
    metrics["drawdown_pct"] = core::py_round(drawdown, 2);
    metrics["position_pct"] = core::py_round(position_pct, 1);
    metrics["eur_reserve"] = core::py_round(eur_free, 2);
    metrics["trades_today"] = trades_today;
    metrics["spread_pct"] = spread;
    metrics["best_bid"] = std::isfinite(bid) ? bid : 0.0;
    metrics["best_ask"] = std::isfinite(ask) ? ask : 0.0;
    metrics["size_reduction"] = size_reduction;

    Json r = Json::object();
    r["trading_allowed"] = allowed;
    r["alerts"] = std::move(alerts);
    r["risk_metrics"] = std::move(metrics);
    r["limits"] = limits_record();
    return core::json_safe(r);
}

}  // namespace

Json check_risk(const std::optional<std::string>& symbol) {
    const AnalysisOptions o = current_options();
    const std::string sym = symbol_of(symbol);
    return risk_with(o, sym, SharedReads(o, toolkit_of(o), sym, true, true, deadline_of(o)));
}

// =================================================================== whales

namespace {

// A threshold counts as given only when finite and above 0; any other value falls back to the
// capital-based threshold.
bool threshold_given(const std::optional<double>& min_eur) {
    return min_eur && std::isfinite(*min_eur) && *min_eur > 0;
}

Json whales_with(const AnalysisOptions& o, const std::string& sym, std::optional<double> min_eur,
                 const SharedReads& reads) {
    auto toolkit = toolkit_of(o);

    // The last 1000 trades are cached under a key per prefix and lower-cased symbol with a
    // lifetime of 5, so repeated scans within it reuse one fetch.
    const std::string key = toolkit->options().cache_prefix + "trades:recent:" + lower(sym) + ":1000";
    Json trades = cache::cache_get(key);
    if (!trades.is_array()) {
        trades = toolkit->client()->trades(sym, 1000);
        cache::cache_set(key, trades, 5);
    }

    double threshold = 0;
    if (threshold_given(min_eur)) {
        threshold = *min_eur;
    } else {
        double capital = 100.0;
        try {
            const double initial = capital_initial(store::db::load_memory());
            const BalanceSnapshot snap = reads.balances();
            // The larger of the stored starting capital and the current account value is used, so
            // a shrunken account does not lower the threshold below the start.
            capital = std::max(initial, snap.total("EUR") + snap.total("XLM") * reads.price());
        } catch (const std::exception& e) {
            log()->warn("Whales: capital illisible ({}), 100 retenu", e.what());
        }
        // Five times the capital with a floor of 500. Example: a capital of 150 gives 750, while
        // 80, or the fallback 100, gives 500.
        threshold = std::max(capital * 5, 500.0);
    }

    double volume = 0, bought = 0, sold = 0;
    std::vector<Json> whales;
    if (trades.is_array()) {
        for (const Json& t : trades) {
            const double price = num_field(t, "price");
            const double qty = num_field(t, "qty");
            if (!std::isfinite(price) || !std::isfinite(qty)) continue;
            const double value = qty * price;
            volume += value;
            if (value < threshold) continue;
            // A trade whose buyer was the maker is counted as a sale; a missing or non-boolean
            // flag counts as a buy.
            const bool maker = t.contains("isBuyerMaker") && t["isBuyerMaker"].is_boolean() &&
                               t["isBuyerMaker"].get<bool>();
            const char* side = maker ? "SELL" : "BUY";
            (maker ? sold : bought) += value;
            Json w = Json::object();
            w["value_eur"] = core::py_round(value, 2);
            w["qty_xlm"] = core::py_round(qty, 2);
            w["price"] = price;
            w["side"] = side;
            w["time"] = t.contains("time") ? t["time"] : Json(nullptr);
            whales.push_back(std::move(w));
        }
    }

    // Pressure needs at least two large trades and one side above 1.5 times the other. Example:
    // 1000 bought against 1600 sold is sell pressure, since 1600 exceeds 1500.
    const auto count = static_cast<long long>(whales.size());
    std::string signal = "NO_WHALES \u2014 Pas de gros trades detectes";
    int boost = 0;
    if (sold > 1.5 * bought && count >= 2) {
        signal = "WHALE_SELL_PRESSURE \u2014 Whales vendent massivement";
        boost = 3;
    } else if (bought > 1.5 * sold && count >= 2) {
        signal = "WHALE_BUY_PRESSURE \u2014 Whales achetent massivement";
        boost = 3;
    } else if (count > 0) {
        const Json& last = whales.back();
        signal = "WHALE_DETECTED \u2014 Dernier gros trade: " + last["side"].get<std::string>() + " " +
                 core::py_repr(last["value_eur"].get<double>()) + " EUR";
        boost = 1;
    }
    Json recent = Json::array();
    // Only the five most recent large trades are listed, while the count and totals cover all of
    // them.
    for (std::size_t i = whales.size() > 5 ? whales.size() - 5 : 0; i < whales.size(); ++i)
        recent.push_back(whales[i]);

    Json r = Json::object();
    r["whale_trades"] = std::move(recent);
    r["total_whale_count"] = count;
    r["whale_buy_eur"] = core::py_round(bought, 2);
    r["whale_sell_eur"] = core::py_round(sold, 2);
    r["whale_pct_of_volume"] = volume > 0 ? core::py_round((bought + sold) / volume * 100, 1) : 0.0;
    r["total_volume_eur"] = core::py_round(volume, 2);
    r["signal"] = signal;
    r["confidence_boost"] = boost;
    r["threshold_eur"] = core::py_round(threshold, 2);
    return core::json_safe(r);
}

}  // namespace

Json detect_whales(std::optional<double> min_eur, const std::optional<std::string>& symbol) {
    const AnalysisOptions o = current_options();
    const std::string sym = symbol_of(symbol);
    const bool capital_needed = !threshold_given(min_eur);
    return whales_with(o, sym, min_eur,
                       SharedReads(o, toolkit_of(o), sym, capital_needed, capital_needed,
                                   deadline_of(o)));
}

// ================================================================= combined

long long advanced_score(const Json& atr, const Json& patterns, const Json& whales) {
    // Patterns give plus or minus 2, large trades plus or minus their boost, and the volatility
    // class plus or minus 1, so the score runs from -6 to +6.
    long long score = 0;
    const std::string net = text_field(patterns, "net_signal");
    if (net == "BULLISH") score += 2;
    if (net == "BEARISH") score -= 2;
    const std::string signal = text_field(whales, "signal");
    const double boost = num_field(whales, "confidence_boost");
    if (std::isfinite(boost)) {
        // The side is found by substring, so WHALE_DETECTED with a last BUY counts +1, and
        // NO_WHALES, containing neither word, adds nothing.
        if (signal.find("BUY") != std::string::npos)
            score += static_cast<long long>(boost);
        else if (signal.find("SELL") != std::string::npos)
            score -= static_cast<long long>(boost);
    }
    // Only the two extreme classes move the score; HAUTE, MOYENNE and BASSE add nothing.
    const std::string regime = text_field(atr, "volatility_regime");
    if (regime == "TRES_BASSE") score += 1;
    if (regime == "TRES_HAUTE") score -= 1;
    return score;
}

Json full_analysis(const std::optional<std::string>& symbol) {
    const AnalysisOptions o = current_options();
    const std::string sym = symbol_of(symbol);
    // The cache key carries the account prefix and the symbol, so accounts never share a cached
    // analysis; a hit returns the stored record without any new read.
    const std::string key = o.account_prefix + "analysis:full:" + lower(sym);
    if (Json cached = cache::cache_get(key); cached.is_object()) return cached;

    // Every outside read starts now: the account and the price once for
    // the parts that share them, each part's own read on its thread.
    const auto deadline = deadline_of(o);
    // The reads are captured by value in three parts; the copies share the same two ThreadCalls,
    // so the account and price are fetched once.
    const SharedReads reads(o, toolkit_of(o), sym, true, true, deadline);
    using Part = core::ThreadCall<Json>;
    Part atr([o, sym, reads] { return atr_with(o, sym, 14, reads); });
    // This part goes through detect_patterns, which takes the options afresh instead of using the
    // copy held here, and needs neither shared read.
    Part patterns([sym] { return detect_patterns(sym); });
    Part risk([o, sym, reads] { return risk_with(o, sym, reads); });
    Part whales([o, sym, reads] { return whales_with(o, sym, std::nullopt, reads); });
    // All parts are waited on against the one deadline fixed before they started, so the total
    // wait stays near part_wait rather than four times it.
    const auto take = [&](Part& part, const char* name) -> Json {
        std::optional<Json> r;
        try {
            r = part.get(deadline);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(name) + ": " + e.what());
        }
        // A part that throws or misses the deadline fails the whole analysis with the part's name
        // in the message, and nothing is cached.
        if (!r)
            throw std::runtime_error(
                std::string(name) + ": pas de reponse apres " +
                core::py_repr(static_cast<double>(o.part_wait.count()) / 1000) + "s");
        return std::move(*r);
    };
    Json atr_record = take(atr, "calc_atr");
    Json pattern_record = take(patterns, "detect_patterns");
    Json risk_record = take(risk, "check_risk");
    Json whale_record = take(whales, "detect_whales");

    // An ATR error record is kept in the output but left out of the summary and the score, so a
    // short candle history costs only the volatility point.
    const bool atr_ok = !atr_record.contains("error");
    Json summary = Json::object();
    summary["volatility"] = atr_ok ? atr_record.value("volatility_regime", "?") : "?";
    summary["patterns_signal"] = pattern_record.value("net_signal", "NEUTRAL");
    summary["risk_ok"] = risk_record.value("trading_allowed", false);
    summary["whale_signal"] = whale_record.value("signal", "");
    summary["recommended_position_eur"] =
        atr_ok && atr_record.contains("recommended_position_eur")
            ? atr_record["recommended_position_eur"]
            : Json(0);

    const long long score =
        advanced_score(atr_ok ? atr_record : Json::object(), pattern_record, whale_record);

    Json r = Json::object();
    r["symbol"] = sym;
    r["atr"] = std::move(atr_record);
    r["candlestick_patterns"] = std::move(pattern_record);
    r["risk_check"] = std::move(risk_record);
    r["whale_detection"] = std::move(whale_record);
    r["advanced_score"] = score;
    r["summary"] = std::move(summary);
    r = core::json_safe(r);
    // Only complete analyses are cached, for a lifetime of 30, so repeated calls within that span
    // return the same record.
    cache::cache_set(key, r, 30);
    return r;
}

// ===================================================================== tool

namespace {

// The arguments are ignored and the symbol is always XLMEUR; the blocking analysis runs through
// run_sync so the coroutine's thread is not held while it waits.
core::Task<Json> run_full_analysis_tool(Json) {
    auto work = core::run_sync([] { return full_analysis(std::string("XLMEUR")); });
    Json record = co_await std::move(work);
    co_return core::mcp_result(record);
}

}  // namespace

// Registers the tool under the name full_analysis with no parameters, wrapping each call in
// run_full_analysis_tool.
core::SdkTool full_analysis_tool() {
    return core::tool("full_analysis", "Analyse avancee: ATR, patterns, risk check, whales",
                      core::NO_PARAMS(),
                      [](Json args) { return run_full_analysis_tool(std::move(args)); });
}

}  // namespace orvane::analysis::advanced_analysis
