// The real programs against FakeBinance: orvane-tool run_full_cycle (one
// active pair, then the three default pairs) and orvane-cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "fakes/fake_binance.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::analysis::run_cycle::test {
namespace {

using namespace std::chrono_literals;
using core::Json;
using ::testing::ElementsAre;

// Runs the built orvane-tool and orvane-cycle programs as child processes against a FakeBinance
// exchange, in a temporary agent directory that keeps state across the runs of one test. SetUp
// gives every symbol the same rising 1h and 4h candles and sets the account balances; run()
// assembles the command line and the environment, including the active pair list, and waits up to
// 90 seconds. The test checks that cycle numbers keep counting across separate processes and that
// the one-pair and three-pair layouts differ. keys_of lists a record's keys in their stored order.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> out;
    for (const auto& item : record.items())
        out.push_back(item.key());
    return out;
}

class CycleProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each symbol gets 60 closes rising from 0.24 by 0.0002, ending at 0.2518, on both
        // timeframes, so every pair a multi-pair run reads has candles.
        for (const char* sym : {"XLMEUR", "XLMUSDT", "XLMUSDC"}) {
            std::vector<double> closes;
            for (int i = 0; i < 60; ++i)
                closes.push_back(0.24 + 0.0002 * i);
            binance_.set_klines_from_closes(sym, "1h", closes);
            binance_.set_klines_from_closes(sym, "4h", closes);
        }
        // Only XLMEUR gets an explicit price here; the balances of 40 EUR and 300 XLM are what the
        // portfolio block reports.
        binance_.set_price("XLMEUR", 0.25);
        binance_.set_balance("EUR", 40);
        binance_.set_balance("XLM", 300);
    }

    core::ProcessResult run(const std::string& program, std::vector<std::string> args,
                            const std::string& pairs) {
        core::ProcessOptions p;
        // argv starts with the built program's path, and the test's arguments are moved in after
        // it.
        p.argv = {orvane::test::program_path(program).string()};
        for (auto& a : args)
            p.argv.push_back(std::move(a));
        // The child takes its agent directory, the fake exchange's address and credentials, the
        // keystore settings and the pair list from the environment, with Redis turned off.
        p.extra_env = {{"ORVANE_AGENT_DIR", dir_.path().string()},
                       {"BINANCE_API_URL", binance_.base_url()},
                       {"BINANCE_API_KEY", orvane::test::FakeBinance::kApiKey},
                       {"BINANCE_SECRET", orvane::test::FakeBinance::kSecret},
                       {"ORVANE_KEYSTORE_BACKEND", "libsodium"},
                       {"ORVANE_KEYSTORE_PASSPHRASE", "test-pass"},
                       {"REDIS_ENABLED", "false"},
                       {"ORVANE_ACTIVE_PAIRS", pairs}};
        p.timeout = 90s;
        return core::run_process(p);
    }

    // One directory per test: state written by one run, such as the cycle counter, is read by the
    // next.
    orvane::test::TempDir dir_{"orvane-cycle-program"};
    orvane::test::FakeBinance binance_;
};

TEST_F(CycleProgramTest, RunFullCycleFromTheShell) {
    const auto mono = run("orvane-tool", {"run_full_cycle"}, "binance:XLMEUR");
    ASSERT_EQ(mono.exit_code, 0) << mono.stdout_text << mono.stderr_text;
    const Json one = Json::parse(mono.stdout_text);
    // First cycle in a fresh directory; the portfolio shows the fake account's 300 XLM.
    EXPECT_EQ(one["cycle"], 1);
    EXPECT_EQ(one["market"]["prix"], 0.25);
    EXPECT_EQ(one["portfolio"]["base_quantity"], 300.0);
    // The start-up wiring plugs the real advanced analysis into the cycle.
    EXPECT_TRUE(one["analysis"].contains("advanced_score")) << one["analysis"].dump();
    EXPECT_TRUE(one["scoring"].contains("final_score"));
    // A single active pair gives the flat layout without a pairs map.
    EXPECT_FALSE(one.contains("pairs"));

    // No ORVANE_ACTIVE_PAIRS: the three default pairs, the next cycle number.
    const auto multi = run("orvane-tool", {"run_full_cycle"}, "");
    ASSERT_EQ(multi.exit_code, 0) << multi.stdout_text << multi.stderr_text;
    const Json three = Json::parse(multi.stdout_text);
    EXPECT_EQ(three["cycle"], 2);
    // The first pair is primary, and the top-level market is a copy of its block (0.25), while the
    // USDT pair keeps its own 0.27.
    EXPECT_EQ(three["primary_pair"], "binance:XLMEUR");
    EXPECT_THAT(keys_of(three["pairs"]),
                ElementsAre("binance:XLMEUR", "binance:XLMUSDT", "binance:XLMUSDC"));
    EXPECT_EQ(three["pairs"]["binance:XLMUSDT"]["market"]["prix"], 0.27);
    EXPECT_EQ(three["market"]["prix"], 0.25);

    // orvane-cycle shares the same state directory, so its quick cycle continues the count at 3.
    const auto quick = run("orvane-cycle", {"quick"}, "binance:XLMEUR");
    ASSERT_EQ(quick.exit_code, 0) << quick.stderr_text;
    const Json q = Json::parse(quick.stdout_text);
    EXPECT_EQ(q["cycle"], 3);
    EXPECT_EQ(q["type"], "QUICK");
    // An unknown command still prints parseable JSON with the error.
    EXPECT_EQ(Json::parse(run("orvane-cycle", {"vendre"}, "").stdout_text)["error"],
              "Unknown command: vendre");
}

}  // namespace
}  // namespace orvane::analysis::run_cycle::test
