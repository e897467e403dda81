/*
 * Simulates trading on a JSON ledger file while taking market data from a wrapped real adapter.
 * Reads and symbol handling are forwarded to that adapter unchanged. Portfolio and order calls
 * hold LedgerLock (a per-file mutex, then a file lock), load the ledger, change balances,
 * positions and trades, and save atomically. Fills use the market state's bid and ask when that
 * state is safe to trade, and otherwise the wrapped adapter's last price. A limit that does not
 * cross the market is refused, never left resting.
 */
#include "exchanges/paper_adapter.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>

#include "core/file_lock.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "market/state.hpp"

namespace fs = std::filesystem;

namespace orvane::exchanges {

namespace {

using core::py_round;

auto log() {
    return core::get_logger("xlm.exchanges");
}

// Every PaperAdapter in the process gets the same mutex for the same file, even when the paths are
// spelled differently ("dir/../paper_ledger.json"). When canonicalizing fails, the absolute,
// lexically normal path is used as the key instead. Entries are never removed.
std::shared_ptr<std::mutex> mutex_for(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> by_file;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) key = fs::absolute(path).lexically_normal();
    std::lock_guard lock(registry_mutex);
    auto& slot = by_file[key.string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// The ledger's lock: the in-process one, then the one shared with other
// processes (orvane-tool writes the same file).
class LedgerLock {
  public:
    // Members are built in declaration order, so the mutex is taken before the file lock and
    // released after it.
    LedgerLock(std::mutex& in_process, const fs::path& ledger)
        : in_process_(in_process), file_(prepared(ledger)) {}

  private:
    // The lock file sits next to the ledger, so its directory must exist before the lock is
    // created.
    static fs::path prepared(const fs::path& ledger) {
        const fs::path dir = ledger.parent_path();
        if (!dir.empty()) fs::create_directories(dir);
        return core::FileLock::beside(ledger);
    }
    std::lock_guard<std::mutex> in_process_;
    core::FileLock file_;
};

// Null, strings and any other non-number read as 0.
double number(const Json& v) {
    return v.is_number() ? v.get<double>() : 0.0;
}

std::string price_text(double x) {
    return core::py_repr(x);
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

Json refusal(const std::string& text) {
    return Json{{"error", text}, {"paper", true}};
}

// The largest multiple of 10^-decimals not above x: a sell rounded to the
// nearest unit could ask for more than the account holds.
double round_down(double x, int decimals) {
    // With x = 12.34567 and 4 decimals, rounding gives 12.3457, which is above x, so one step is
    // taken off to give 12.3456.
    const double r = py_round(x, decimals);
    if (r <= x) return r;
    return py_round(r - std::pow(10.0, -decimals), decimals);
}

// Whole units as an integer, as the buy results and trade entries show them.
Json whole(double units) {
    // Casting truncates toward zero; values at or above the limit stay doubles.
    if (units < 9e15) return Json(static_cast<long long>(units));
    return Json(units);
}

// Why a parsed document is not a ledger; empty when it is one.
std::string shape_problem(const Json& doc) {
    // A missing key is accepted, because load fills it from the fresh ledger; only a key that is
    // present with the wrong type is a problem, e.g. {"trades": {}}.
    if (!doc.is_object()) return "le document n'est pas un objet JSON";
    // `is` is a pointer to one of Json's type-test member functions.
    const auto bad = [&doc](const char* key, bool (Json::*is)() const noexcept) {
        const auto it = doc.find(key);
        return it != doc.end() && !((*it).*is)();
    };
    if (bad("starting_quote", &Json::is_number)) return "starting_quote n'est pas un nombre";
    if (bad("balances", &Json::is_object)) return "balances n'est pas un objet";
    if (bad("positions", &Json::is_object)) return "positions n'est pas un objet";
    if (bad("trades", &Json::is_array)) return "trades n'est pas une liste";
    return {};
}

// Renames the damaged ledger to "<name>.corrupt-<YYYYmmdd-HHMMSS>[-n]"
// without replacing anything. Runs under the ledger lock, and only this
// process names such files, so checking before renaming is enough.
void move_aside(const fs::path& path, std::chrono::system_clock::time_point now) {
    const std::string base =
        path.filename().string() + ".corrupt-" + core::format_local(now, "%Y%m%d-%H%M%S");
    for (int n = 0; n < 1000; ++n) {
        const fs::path candidate =
            path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        std::error_code ec;
        // A candidate whose existence cannot be checked is treated as taken, so nothing is ever
        // replaced.
        if (fs::exists(candidate, ec) || ec) continue;
        fs::rename(path, candidate, ec);
        if (ec) {
            throw std::runtime_error("paper_ledger.json invalide, mise de cote impossible (" +
                                     ec.message() + "): aucun ordre paper");
        }
        log()->warn("paper_ledger.json invalide mis de cote: {}", candidate.string());
        return;
    }
    throw std::runtime_error(
        "paper_ledger.json invalide, mise de cote impossible: aucun ordre paper");
}

}  // namespace

PaperAdapter::PaperAdapter(std::shared_ptr<ExchangeAdapter> wrapped, PaperOptions options)
    : wrapped_(std::move(wrapped)),
      starting_quote_(options.starting_quote),
      ledger_path_(options.ledger_path.empty() ? core::settings().agent_dir / "paper_ledger.json"
                                               : options.ledger_path),
      clock_(options.clock ? options.clock : &core::real_clock()),
      ledger_mutex_(mutex_for(ledger_path_)) {
    // Checked after the member initializers, which have already resolved the ledger path, the
    // clock and the mutex.
    if (!wrapped_) throw std::invalid_argument("PaperAdapter: adaptateur reel manquant");
}

// ------------------------------------------------------------ delegated

std::string PaperAdapter::name() const {
    std::string n = wrapped_->name();
    // A wrapped adapter with an empty name is reported as binance.
    return n.empty() ? "binance" : n;
}
std::vector<std::string> PaperAdapter::symbols() const {
    return wrapped_->symbols();
}
std::string PaperAdapter::default_symbol() const {
    return wrapped_->default_symbol();
}
std::string PaperAdapter::normalize_symbol(std::string_view symbol) const {
    return wrapped_->normalize_symbol(symbol);
}
std::pair<std::string, std::string> PaperAdapter::split_symbol(std::string_view symbol) const {
    return wrapped_->split_symbol(symbol);
}
Json PaperAdapter::get_market_data(std::string_view symbol) {
    return wrapped_->get_market_data(symbol);
}
Json PaperAdapter::get_advanced_data(std::string_view symbol) {
    return wrapped_->get_advanced_data(symbol);
}
Json PaperAdapter::get_candles(std::string_view interval, int limit, std::string_view symbol) {
    return wrapped_->get_candles(interval, limit, symbol);
}
Json PaperAdapter::get_sentiment(std::string_view symbol) {
    return wrapped_->get_sentiment(symbol);
}

// ------------------------------------------------------------ ledger

Json PaperAdapter::load() const {
    // A fresh ledger starts with this adapter's starting_quote and no balances, positions or
    // trades.
    Json fresh = Json::object();
    fresh["starting_quote"] = starting_quote_;
    fresh["balances"] = Json::object();
    fresh["positions"] = Json::object();
    fresh["trades"] = Json::array();

    const std::optional<std::string> text = core::read_text(ledger_path_);
    // With no file text, the fresh ledger is returned without writing anything; the first save
    // creates the file.
    if (!text) return fresh;

    Json doc;
    std::string problem;
    try {
        doc = Json::parse(*text);
    } catch (const Json::exception& e) {
        // Files written by older tools may hold bare NaN tokens.
        if (auto tolerant = core::parse_tolerant(*text)) {
            doc = std::move(*tolerant);
        } else {
            // The error text is kept only when the tolerant parse also fails.
            problem = e.what();
        }
    }
    if (problem.empty()) problem = shape_problem(doc);
    if (!problem.empty()) {
        log()->warn("paper_ledger.json invalide ({}) — réinitialisation", problem);
        // The damaged file is moved aside before the fresh ledger is used, so the next save cannot
        // overwrite it. If moving fails, the throw leaves load, and the caller's order or read
        // fails.
        move_aside(ledger_path_, clock_->now());
        return fresh;
    }
    // Keys the file lacks are taken from the fresh ledger; a file without starting_quote gets this
    // adapter's value.
    for (auto it = fresh.begin(); it != fresh.end(); ++it) {
        if (!doc.contains(it.key())) doc[it.key()] = it.value();
    }
    return doc;
}

void PaperAdapter::save(Json& ledger) const {
    Json& trades = ledger["trades"];
    // With N trades over kMaxTrades, the oldest N - kMaxTrades are dropped. This changes the
    // caller's ledger too.
    if (trades.size() > kMaxTrades) {
        trades.erase(trades.begin(),
                     trades.begin() + static_cast<std::ptrdiff_t>(trades.size() - kMaxTrades));
    }
    for (auto& value : ledger["balances"]) {
        if (value.is_number()) value = py_round(value.get<double>(), 8);
    }
    const fs::path dir = ledger_path_.parent_path();
    if (!dir.empty()) fs::create_directories(dir);
    core::write_json_atomic(ledger_path_, ledger, 2);
}

// A missing asset is created on first use: XLM starts at 0, and any other asset starts at
// starting_quote. Each quote currency therefore gets its own starting capital the first time it is
// touched.
double PaperAdapter::balance(Json& ledger, const std::string& asset) const {
    Json& balances = ledger["balances"];
    auto it = balances.find(asset);
    if (it == balances.end()) {
        const double start = upper(asset) == "XLM" ? 0.0 : number(ledger["starting_quote"]);
        balances[asset] = start;
        return start;
    }
    return number(*it);
}

// ------------------------------------------------------------ prices, ids

double PaperAdapter::current_price(const std::string& symbol) {
    // "prix" is tried before "price". Any exception or missing key gives 0, which fill_price
    // treats as no price.
    try {
        const Json data = wrapped_->get_market_data(symbol);
        if (data.is_object()) {
            if (data.contains("prix")) return number(data["prix"]);
            if (data.contains("price")) return number(data["price"]);
        }
    } catch (const std::exception& e) {
        log()->warn("Prix paper indisponible pour {}: {}", symbol, e.what());
    }
    return 0.0;
}

std::pair<double, double> PaperAdapter::best_prices(const std::string& symbol) {
    // Bid and ask are used only when both are finite, bid is positive and ask is not below bid;
    // otherwise the last price serves as both.
    if (auto state = market::find_state(symbol, name()); state && state->is_safe_to_trade()) {
        const Json tick = state->get_tick();
        const double bid = tick.is_object() ? number(tick.value("bid", Json(0))) : 0;
        const double ask = tick.is_object() ? number(tick.value("ask", Json(0))) : 0;
        if (std::isfinite(bid) && std::isfinite(ask) && bid > 0 && ask >= bid) return {bid, ask};
    }
    const double last = current_price(symbol);
    return {last, last};
}

PaperAdapter::Fill PaperAdapter::fill_price(bool buy, std::optional<double> limit_price,
                                            const std::string& symbol) {
    const auto [bid, ask] = best_prices(symbol);
    // A buy pays the ask and a sell receives the bid. A limit only decides whether the order
    // fills: with ask 0.30, a buy limited at 0.31 fills at 0.30, and one limited at 0.29 is
    // refused.
    const double market = buy ? ask : bid;
    if (!std::isfinite(market) || market <= 0) return {0, refusal("Prix indisponible (paper)")};
    if (!limit_price) return {market, nullptr};
    // The limit is rounded to 5 decimals before the comparison.
    const double limit = py_round(*limit_price, 5);
    if (!std::isfinite(limit) || limit <= 0) return {0, refusal("Prix indisponible (paper)")};
    if (buy ? limit >= market : limit <= market) return {market, nullptr};
    return {0, refusal(std::string("Ordre paper non execute: limite ") + price_text(limit) +
                       (buy ? " sous le prix vendeur " : " au-dessus du prix acheteur ") +
                       price_text(market) +
                       "; un ordre paper ne reste pas dans le carnet (il s'execute au prix du "
                       "marche quand sa limite le croise)")};
}

std::string PaperAdapter::next_order_id() const {
    // Milliseconds of the fill, moved past the last id handed out: several
    // fills in one millisecond still get distinct ids.
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = core::epoch_ms(clock_->now());
    std::int64_t prev = last.load();
    std::int64_t id = 0;
    do {
        id = std::max(now, prev + 1);
    } while (!last.compare_exchange_weak(prev, id));
    return "paper-" + std::to_string(id);
}

// ------------------------------------------------------------ account

Json PaperAdapter::get_portfolio(std::string_view symbol) {
    const std::string sym = normalize_symbol(symbol);
    const auto [base, quote] = split_symbol(sym);
    // The price is read before the lock, so the ledger lock is not held during the wrapped
    // adapter's call.
    const double price = current_price(sym);

    double quote_free = 0, base_free = 0, starting = 0;
    {
        const LedgerLock lock(*ledger_mutex_, ledger_path_);
        Json ledger = load();
        quote_free = balance(ledger, quote);
        base_free = balance(ledger, base);
        starting = number(ledger["starting_quote"]);
        // Saving on a read keeps the balances that balance() just created, and applies the trade
        // cap and rounding.
        save(ledger);
    }

    // With 100 quote free, 50 XLM at 0.30 and a starting_quote of 100: base value 15, total 115,
    // PnL 15, PnL 15%.
    const double base_value = py_round(base_free * price, 2);
    const double total = py_round(quote_free + base_value, 2);
    const double pnl = py_round(total - starting, 2);
    // A starting_quote of 0 gives a PnL percentage of 0 rather than a division by zero.
    const double pnl_pct = starting != 0 ? py_round(pnl / starting * 100, 2) : 0.0;

    Json r = Json::object();
    r["symbol"] = sym;
    r["base_asset"] = base;
    r["quote_asset"] = quote;
    r["base_quantity"] = py_round(base_free, 4);
    r["base_value_quote"] = base_value;
    r["quote_disponible"] = py_round(quote_free, 2);
    r["total_quote"] = total;
    r["price"] = price;
    r["pnl_quote"] = pnl;
    r["pnl_pct"] = pnl_pct;
    r["paper"] = true;
    r["exchange"] = name();
    // These duplicate keys are filled only for EUR pairs; the usable capital keeps kReserve back
    // and is never negative.
    if (quote == "EUR") {
        r["eur_disponible"] = py_round(quote_free, 2);
        r["xlm_quantite"] = py_round(base_free, 4);
        r["xlm_prix"] = price;
        r["xlm_valeur_eur"] = base_value;
        r["total_eur"] = total;
        r["pnl_eur"] = pnl;
        r["capital_utilisable_eur"] = py_round(std::max(0.0, quote_free - kReserve), 2);
    }
    return r;
}

// The symbol is ignored: every pair reports the same simulated rates.
Json PaperAdapter::get_fee_info(std::string_view) {
    Json r = Json::object();
    r["fee_rate_pct"] = kFeePct;
    r["maker_rate_pct"] = kFeePct;
    r["taker_rate_pct"] = kFeePct;
    r["bnb_discount_active"] = false;
    r["account_type"] = "PAPER";
    r["fee_note"] = "Paper trading — frais simulés " + core::py_repr(kFeePct) + "%";
    return r;
}

// ------------------------------------------------------------ orders

Json PaperAdapter::fill_buy(Json& ledger, double requested, double price,
                            const std::string& symbol) {
    const auto [base, quote] = split_symbol(symbol);
    const double quote_free = balance(ledger, quote);
    // The spend is capped at the free quote minus kReserve, and never goes below 0. With 50
    // requested and 30 free, at most 30 - kReserve is spent.
    const double amount = std::max(0.0, std::min(requested, quote_free - kReserve));
    if (amount < kMinBuy) {
        return refusal("Solde paper insuffisant: " + core::fixed(quote_free, 2) + " " + quote);
    }
    // Only whole units are bought: 10 quote at 0.30 gives 33.33, so 33 units for a gross of 9.90.
    const double units = std::floor(amount / price);
    if (units < 1) return refusal("Quantité trop faible (paper)");

    const double gross = py_round(units * price, 2);
    const double fee = py_round(gross * kFeePct / 100, 4);
    // The fee is taken from the XLM received; the quote pays the gross only.
    const double received = py_round(units * (1 - kFeePct / 100), 4);
    const double base_free = balance(ledger, base);
    // The quote is debited the gross of the whole units, not the amount allowed, so the rounding
    // remainder stays in the balance.
    ledger["balances"][quote] = quote_free - gross;
    ledger["balances"][base] = base_free + received;

    Json& positions = ledger["positions"];
    if (!positions.contains(symbol) || !positions[symbol].is_object()) {
        positions[symbol] = Json{{"base_qty", 0.0}, {"avg_price", 0.0}};
    }
    Json& position = positions[symbol];
    const double old_qty = number(position.value("base_qty", Json(0.0)));
    const double old_avg = number(position.value("avg_price", Json(0.0)));
    const double new_qty = old_qty + received;
    // This is a weighted average over received quantities: 100 at 0.30 plus 50 at 0.36 gives 48 /
    // 150 = 0.32.
    position["avg_price"] =
        new_qty > 0 ? py_round((old_avg * old_qty + price * received) / new_qty, 5) : price;
    position["base_qty"] = py_round(new_qty, 4);

    Json trade = Json::object();
    trade["ts"] = core::epoch_seconds(clock_->now());
    trade["side"] = "BUY";
    trade["symbol"] = symbol;
    // The trade entry and `xlm_achete` record the units before the fee; `xlm_after_fee` is what
    // was credited.
    trade["qty"] = whole(units);
    trade["price"] = price;
    ledger["trades"].push_back(std::move(trade));

    Json r = Json::object();
    r["status"] = "success";
    r["action"] = "BUY";
    r["type"] = "LIMIT-PAPER";
    r["symbol"] = symbol;
    r["quote_asset"] = quote;
    r["xlm_achete"] = whole(units);
    r["xlm_after_fee"] = received;
    // Both prices are the fill price: paper orders always fill at the market.
    r["prix_limite"] = price;
    r["prix_marche"] = price;
    r["montant_quote"] = gross;
    r["fee_quote"] = fee;
    r["order_id"] = next_order_id();
    r["paper"] = true;
    if (quote == "EUR") r["montant_eur"] = gross;
    return r;
}

Json PaperAdapter::buy(double amount_quote, std::optional<double> limit_price,
                       std::string_view symbol) {
    if (!std::isfinite(amount_quote)) throw std::invalid_argument("montant paper invalide");
    const std::string sym = normalize_symbol(symbol);
    const Fill fill = fill_price(true, limit_price, sym);
    // A price refusal returns before the lock is taken, so the ledger is not read or written.
    if (!fill.refusal.is_null()) return fill.refusal;

    const LedgerLock lock(*ledger_mutex_, ledger_path_);
    Json ledger = load();
    Json r = fill_buy(ledger, amount_quote, fill.price, sym);
    // On a refusal nothing is saved, so balances that balance() created in memory are dropped.
    if (!r.contains("error")) save(ledger);
    return r;
}

Json PaperAdapter::buy_with_oco(double amount_quote, std::optional<double> entry_price,
                                std::optional<double> take_profit, std::optional<double> stop_loss,
                                std::string_view symbol) {
    if (!std::isfinite(amount_quote)) throw std::invalid_argument("montant paper invalide");
    const std::string sym = normalize_symbol(symbol);
    const Fill fill = fill_price(true, entry_price, sym);
    if (!fill.refusal.is_null()) return fill.refusal;

    const LedgerLock lock(*ledger_mutex_, ledger_path_);
    Json ledger = load();
    Json r = fill_buy(ledger, amount_quote, fill.price, sym);
    if (r.contains("error")) return r;
    Json& position = ledger["positions"][sym];
    // Take-profit and stop-loss are only recorded on the position's entry, as null when absent;
    // the fill itself is the same as buy's.
    position["tp"] = take_profit ? Json(*take_profit) : Json();
    position["sl"] = stop_loss ? Json(*stop_loss) : Json();
    save(ledger);
    r["action"] = "BUY_OCO";
    r["oco_placed"] = true;
    return r;
}

Json PaperAdapter::sell(double percent, std::optional<double> limit_price,
                        std::string_view symbol) {
    // NaN is refused, while infinities are clamped. The percentage is truncated, then held within
    // 1..100: 0.5 becomes 1, 150 becomes 100, and -inf becomes 1.
    if (std::isnan(percent)) throw std::invalid_argument("pourcentage paper invalide");
    const std::string sym = normalize_symbol(symbol);
    const auto [base, quote] = split_symbol(sym);
    const Fill fill = fill_price(false, limit_price, sym);
    if (!fill.refusal.is_null()) return fill.refusal;
    const double* price = &fill.price;
    const int pct = static_cast<int>(std::clamp(std::trunc(percent), 1.0, 100.0));

    const LedgerLock lock(*ledger_mutex_, ledger_path_);
    Json ledger = load();
    const double base_free = balance(ledger, base);
    // All of it is exactly the balance: x * 100 / 100 may come out a hair
    // above or below it.
    const double wanted = pct == 100 ? base_free : base_free * pct / 100;
    // With 123.45678 XLM and pct 50, 61.72839 is rounded down to 61.7283, so the sale never
    // exceeds the holding.
    const double qty = round_down(wanted, 4);
    // Written as !(qty > 0) so that NaN is refused too.
    if (!(qty > 0)) return refusal("Aucune position paper à vendre");

    const double gross = py_round(qty * *price, 2);
    const double fee = py_round(gross * kFeePct / 100, 4);
    // The fee is taken from the proceeds; the quote is credited the net amount.
    const double net = py_round(gross - fee, 2);
    const double quote_free = balance(ledger, quote);
    ledger["balances"][base] = std::max(0.0, base_free - qty);
    ledger["balances"][quote] = quote_free + net;

    Json& positions = ledger["positions"];
    // The position is tracked apart from the balance. It shrinks by the sold quantity and is
    // removed at zero; a sale with no position entry still debits the balance.
    if (auto it = positions.find(sym); it != positions.end() && it->is_object()) {
        const double left =
            std::max(0.0, py_round(number(it->value("base_qty", Json(0.0))) - qty, 4));
        if (left <= 0) {
            positions.erase(sym);
        } else {
            (*it)["base_qty"] = left;
        }
    }

    Json trade = Json::object();
    trade["ts"] = core::epoch_seconds(clock_->now());
    trade["side"] = "SELL";
    trade["symbol"] = sym;
    // Unlike a buy, the sold quantity is stored with its four decimals, not as whole units.
    trade["qty"] = qty;
    trade["price"] = *price;
    ledger["trades"].push_back(std::move(trade));
    save(ledger);

    Json r = Json::object();
    r["status"] = "success";
    r["action"] = "SELL";
    r["type"] = "LIMIT-PAPER";
    r["symbol"] = sym;
    r["quote_asset"] = quote;
    r["xlm_vendu"] = qty;
    r["prix_limite"] = *price;
    r["prix_marche"] = *price;
    r["montant_quote_net"] = net;
    r["fee_quote"] = fee;
    r["order_id"] = next_order_id();
    r["paper"] = true;
    if (quote == "EUR") r["montant_eur_net"] = net;
    return r;
}

}  // namespace orvane::exchanges
