// Binance behind the common adapter interface: a thin layer over one
// BinanceToolkit that fixes the symbol form and tags every record with the
// exchange it came from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchanges/base.hpp"

namespace orvane::market::binance_tools {
class BinanceToolkit;
}

namespace orvane::exchanges {

class BinanceAdapter final : public ExchangeAdapter {
  public:
    static constexpr const char* kName = "binance";
    static constexpr const char* kDefaultSymbol = "XLMEUR";

    // With a null toolkit the adapter works through the process's default
    // toolkit, looked up at each call: the live adapter and every direct use
    // of binance_tools then share one client, one set of process copies and
    // one order lock per account.
    explicit BinanceAdapter(std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit = nullptr);

    // An adapter on its own test-network toolkit: its own client with the
    // test-network address and keys of binance_options_from_environment(true)
    // (live keys are never sent there), no live market state, "testnet:"
    // cache keys. The process's default toolkit is left as it is. Throws
    // AdapterError when that address is the live one or the test network
    // does not answer, so a "testnet" request can never end up trading live.
    static std::shared_ptr<BinanceAdapter> make_testnet();

    // The toolkit the operations use now.
    std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit() const;

    std::string name() const override;
    // XLMEUR, XLMUSDT, XLMUSDC, XLMFDUSD, XLMTRY, XLMJPY, XLMBTC, XLMETH.
    std::vector<std::string> symbols() const override;
    std::string default_symbol() const override;
    // Empty -> XLMEUR; upper case; every "-" removed ("xlm-usdc" -> XLMUSDC).
    std::string normalize_symbol(std::string_view symbol) const override;
    // ("XLM", rest) for a symbol starting with XLM, else (first three, rest).
    std::pair<std::string, std::string> split_symbol(std::string_view symbol) const override;

    Json get_market_data(std::string_view symbol = {}) override;
    Json get_advanced_data(std::string_view symbol = {}) override;
    Json get_candles(std::string_view interval = "1h", int limit = 12,
                     std::string_view symbol = {}) override;
    Json get_sentiment(std::string_view symbol = {}) override;
    Json get_portfolio(std::string_view symbol = {}) override;
    Json get_fee_info(std::string_view symbol = {}) override;
    Json buy(double amount_quote, std::optional<double> limit_price = std::nullopt,
             std::string_view symbol = {}) override;
    Json sell(double percent, std::optional<double> limit_price = std::nullopt,
              std::string_view symbol = {}) override;
    Json buy_with_oco(double amount_quote, std::optional<double> entry_price,
                      std::optional<double> take_profit, std::optional<double> stop_loss,
                      std::string_view symbol = {}) override;

  private:
    std::shared_ptr<market::binance_tools::BinanceToolkit> toolkit_;
};

}  // namespace orvane::exchanges
