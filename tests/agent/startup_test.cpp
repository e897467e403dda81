// One agent directory, one trading mode: paper trades must never feed a live
// agent's journal, memory and sizing.
#include "agent/startup.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace orvane::agent {
namespace {

using exchanges::TradeMode;
using ::testing::HasSubstr;

class TradeModeRecord : public ::testing::Test {
  protected:
    TradeModeRecord() { store::db::open_default_store(dir_ / "trading.db"); }
    ~TradeModeRecord() override { store::db::reset_default_store(); }

    std::string refusal(TradeMode mode) {
        try {
            check_trade_mode(dir_.path(), mode);
        } catch (const StartupRefused& e) {
            return e.what();
        }
        return "";
    }

    test::TempDir dir_{"orvane-startup"};
};

TEST_F(TradeModeRecord, TheFirstStartRecordsItsModeAndAnotherModeIsRefused) {
    EXPECT_EQ(refusal(TradeMode::Paper), "");
    EXPECT_EQ(store::db::load_state()[kTradeModeKey], "paper");
    EXPECT_EQ(refusal(TradeMode::Paper), "");

    const std::string live = refusal(TradeMode::Live);
    EXPECT_THAT(live, HasSubstr("sert au mode PAPER"));
    EXPECT_THAT(live, HasSubstr("demarrage en mode LIVE refuse"));
    EXPECT_THAT(live, HasSubstr("ORVANE_AGENT_DIR"));
    EXPECT_THAT(refusal(TradeMode::Testnet), HasSubstr("mode TESTNET refuse"));
    EXPECT_EQ(store::db::load_state()[kTradeModeKey], "paper");
}

// A directory from before the mode was recorded: its paper ledger tells.
TEST_F(TradeModeRecord, AnUnrecordedDirectoryWithAPaperLedgerIsAPaperOne) {
    std::ofstream(dir_ / "paper_ledger.json") << "{}";
    EXPECT_THAT(refusal(TradeMode::Live), HasSubstr("sert au mode PAPER"));
    EXPECT_EQ(refusal(TradeMode::Paper), "");
}

}  // namespace
}  // namespace orvane::agent
