// The canonical records of the default Binance toolkit (market data,
// advanced data, candles, sentiment, portfolio, fees): what the tools, the
// cycle and the adapters read. Exchange failures reach the caller.
#pragma once

#include <string_view>

#include "market/binance_tools.hpp"

namespace orvane::market::binance_tools {

Json get_market_data(std::string_view symbol = {});
Json get_advanced_data(std::string_view symbol = {});
Json get_candles(std::string_view interval = "1h", int limit = 10, std::string_view symbol = {});
Json get_sentiment(std::string_view symbol = {});
Json get_portfolio(std::string_view symbol = {});
Json get_fee_info(std::string_view symbol = {});

}  // namespace orvane::market::binance_tools
