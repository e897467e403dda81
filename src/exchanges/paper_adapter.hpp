// Simulated execution: the whole path signal -> order -> outcome without real
// capital and without order keys. Market reads go to the wrapped (real)
// adapter; orders, balances and the portfolio live in a ledger file,
// paper_ledger.json of the agent directory. Results have the shapes of the
// real records plus `paper` true, so callers need no special case. An order
// fills at once and whole at the market's price when its limit crosses the
// market, and is refused otherwise: no resting orders, partial fills or
// slippage.
//
// Ledger rules kept here:
// - Load -> change -> save runs under one lock per ledger file, shared by
//   every paper adapter of the process that uses that file, so concurrent
//   orders never lose a fill. Market reads for the price happen before it.
// - A ledger that does not parse is moved aside ("<name>.corrupt-<time>")
//   before a fresh one is written; it is never silently overwritten.
// - Saves are atomic and durable (written, fsynced, renamed), so a crash
//   leaves the old ledger or the new one, never half of one.
// - A sell never takes more than the free balance: quantities round down.
// - Order ids stay unique even for several fills in one millisecond.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "exchanges/base.hpp"

namespace orvane::exchanges {

struct PaperOptions {
    // Starting balance of every quote asset in a fresh ledger.
    double starting_quote = 100.0;
    // Empty: paper_ledger.json in the agent directory.
    std::filesystem::path ledger_path;
    // Time stamps of trades and order ids. Null: the real clock.
    core::Clock* clock = nullptr;
};

class PaperAdapter final : public ExchangeAdapter {
  public:
    static constexpr double kFeePct = 0.1;
    static constexpr std::size_t kMaxTrades = 200;
    static constexpr double kReserve = 2.0;
    static constexpr double kMinBuy = 5.0;

    explicit PaperAdapter(std::shared_ptr<ExchangeAdapter> wrapped, PaperOptions options = {});

    const std::filesystem::path& ledger_path() const { return ledger_path_; }
    const std::shared_ptr<ExchangeAdapter>& wrapped() const { return wrapped_; }

    // The wrapped adapter's name ("binance" when it has none).
    std::string name() const override;
    std::vector<std::string> symbols() const override;
    std::string default_symbol() const override;
    std::string normalize_symbol(std::string_view symbol) const override;
    std::pair<std::string, std::string> split_symbol(std::string_view symbol) const override;

    // Real data from the wrapped adapter.
    Json get_market_data(std::string_view symbol = {}) override;
    Json get_advanced_data(std::string_view symbol = {}) override;
    Json get_candles(std::string_view interval = "1h", int limit = 12,
                     std::string_view symbol = {}) override;
    Json get_sentiment(std::string_view symbol = {}) override;

    // The simulated account valued at the real price (0 when it cannot be
    // read). Creates the ledger when missing.
    Json get_portfolio(std::string_view symbol = {}) override;
    // Fixed 0.1 % rates, no exchange call.
    Json get_fee_info(std::string_view symbol = {}) override;

    // Simulated fills at the market's price (the ask for a buy, the bid for
    // a sell) when the limit, rounded to 5 decimals, crosses it or is
    // absent. Refusals are error records with `paper` true and leave the
    // ledger file as it was: "Prix indisponible (paper)", "Ordre paper non
    // execute: limite ...", "Solde paper insuffisant: 3.00 EUR", "Quantité
    // trop faible (paper)", "Aucune position paper à vendre".
    // A ledger that cannot be read or written is thrown.
    Json buy(double amount_quote, std::optional<double> limit_price = std::nullopt,
             std::string_view symbol = {}) override;
    Json sell(double percent, std::optional<double> limit_price = std::nullopt,
              std::string_view symbol = {}) override;
    // The buy, then `tp` and `sl` stored on the position (the simulation never
    // triggers them), in one ledger change.
    Json buy_with_oco(double amount_quote, std::optional<double> entry_price,
                      std::optional<double> take_profit, std::optional<double> stop_loss,
                      std::string_view symbol = {}) override;

  private:
    double current_price(const std::string& symbol);
    // (bid, ask): the live book's best prices when the market's live state is
    // healthy, else the current price for both.
    std::pair<double, double> best_prices(const std::string& symbol);
    // A paper order does not rest on the book: a limit that does not cross
    // the market (a buy under the ask, a sell above the bid) is refused, and
    // one that does fills at the market's price, as it would on the exchange.
    struct Fill {
        double price = 0;
        Json refusal;  // null when the order fills
    };
    Fill fill_price(bool buy, std::optional<double> limit_price, const std::string& symbol);
    Json load() const;
    void save(Json& ledger) const;
    double balance(Json& ledger, const std::string& asset) const;
    Json fill_buy(Json& ledger, double amount_quote, double price, const std::string& symbol);
    std::string next_order_id() const;

    std::shared_ptr<ExchangeAdapter> wrapped_;
    double starting_quote_;
    std::filesystem::path ledger_path_;
    core::Clock* clock_;
    std::shared_ptr<std::mutex> ledger_mutex_;  // shared by every adapter on this file
};

}  // namespace orvane::exchanges
