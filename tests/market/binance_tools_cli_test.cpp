// The command line and the process-wide default toolkit it works on.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolkit_fixture.hpp"

namespace orvane::market::binance_tools::test {
namespace {

using ::testing::StartsWith;

class Cli : public ToolkitTest {
  protected:
    // Each test makes its own toolkit_ the process-wide default, so the command line talks to the
    // fake exchange. The destructor installs null so that no later test inherits a toolkit that is
    // about to be destroyed.
    Cli() { install_default_toolkit(toolkit_); }
    ~Cli() override { install_default_toolkit(nullptr); }

    // Runs the command line with the given arguments and captures what it prints. It returns the
    // exit status paired with that text, so a case can be compared in one expression.
    std::pair<int, std::string> run(std::vector<std::string> args) {
        std::ostringstream out;
        const int status = binance_tools_cli(args, out);
        return {status, out.str()};
    }
};

TEST_F(Cli, NoCommandPrintsUsageAndFails) {
    auto [status, out] = run({});
    // A missing command is the only case here with a nonzero status. An unknown command or a
    // failed call still exits 0 and prints an error map.
    EXPECT_EQ(status, 1);
    EXPECT_THAT(out, StartsWith("Usage: orvane-binance-tools"));
}

TEST_F(Cli, UnknownCommandAndFailuresAreErrorMaps) {
    EXPECT_EQ(run({"get_everything"}),
              std::make_pair(
                  0, std::string("{\n  \"error\": \"Commande inconnue: get_everything\"\n}\n")));

    // Every GET on the account route now fails with 401, so sell_xlm's failure reaches the printed
    // record as the error text.
    fake_.fail_always("GET", "/api/v3/account",
                      orvane::test::BinanceFault::error(
                          401, -2015, "Invalid API-key, IP, or permissions for action."));
    auto [status, out] = run({"sell_xlm", "50"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Json::parse(out)["error"],
              "Binance API error 401 -2015: Invalid API-key, IP, or permissions for action.");
}

TEST_F(Cli, CommandsPrintTheirRecordIndented) {
    // Three closes are loaded but only two are asked for. A count of 2 shows that the limit
    // argument was honoured.
    fake_.set_klines_from_closes("XLMEUR", "4h", {0.25, 0.26, 0.27});
    auto [status, out] = run({"get_candles", "4h", "2"});
    EXPECT_EQ(status, 0);
    const Json r = Json::parse(out);
    EXPECT_EQ(r["interval"], "4h");
    EXPECT_EQ(r["count"], 2);
    EXPECT_THAT(out, StartsWith("{\n  \"candles\": [\n"));

    fake_.set_balance("EUR", 20);
    EXPECT_EQ(Json::parse(run({"buy_xlm", "10"}).second)["xlm_achete"], 40);
    EXPECT_EQ(Json::parse(run({"get_fees"}).second)["fee_rate_pct"], 0.1);
}

TEST_F(Cli, TestnetSwitchOnlyActsOnAChange) {
    // Testnet starts off. Setting the value it already has must leave the installed default
    // toolkit as it was, while real changes flip the flag both ways.
    EXPECT_FALSE(is_testnet());
    set_testnet(false);
    EXPECT_EQ(default_toolkit(), toolkit_);  // unchanged, nothing rebuilt
    set_testnet(true);
    EXPECT_TRUE(is_testnet());
    set_testnet(false);
    EXPECT_FALSE(is_testnet());
}

}  // namespace
}  // namespace orvane::market::binance_tools::test
