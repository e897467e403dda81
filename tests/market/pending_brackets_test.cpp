// Brackets whose outcome is unknown or still owed: one bracket per entry
// whatever the answers lost, entries given up before they can protect coins
// bought for another position, the exchange's minimum enforced before
// sending, and a pending list that one bad entry (or a damaged file) never
// turns into lost brackets or a blind rewrite.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/time.hpp"
#include "market/binance_orders.hpp"
#include "toolkit_fixture.hpp"

namespace orvane::market::binance_tools::test {
namespace {

using orvane::test::BinanceFault;
using orvane::test::FakeOrder;
using orvane::test::FakeSymbol;
using orvane::test::Fault;
using orvane::test::FillMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class PendingBrackets : public ToolkitTest {
  protected:
    fs::path pending_path() const { return agent_.path() / "pending_brackets.json"; }
    void write_pending(const Json& list) {
        std::ofstream(pending_path()) << list.dump(2);
    }
    std::string read_pending_file() const {
        std::ifstream in(pending_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<FakeOrder> bracket_legs() {
        std::vector<FakeOrder> legs;
        for (const auto& o : fake_.orders())
            if (o.order_list_id >= 0) legs.push_back(o);
        return legs;
    }
    // A filled entry of 100 XLM at 0.25 (fee taken in XLM: 99.9 received)
    // and the pending record a lost bracket would have left for it.
    Json filled_entry(const std::string& created_at) {
        fake_.set_fill_mode(FillMode::Fill);
        fake_.set_balance("EUR", fake_.balance("EUR").free + 25);
        const Json r = toolkit().buy_xlm(25, std::nullopt, "XLMEUR");
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        const FakeOrder o = fake_.orders().back();
        return Json{{"symbol", "XLMEUR"},
                    {"testnet", false},
                    {"entry_client_order_id", o.client_order_id},
                    {"entry_order_id", o.order_id},
                    {"take_profit", 0.3},
                    {"stop_loss", 0.2},
                    {"created_at", created_at},
                    {"attempts", 0},
                    {"last_error", "bracket refuse"},
                    {"oco_client_id", nullptr},
                    {"oco_outcome_unknown", false}};
    }
    std::string now_text() const { return core::iso_local_py(clock_.now()); }
};

// ------------------------------------------------------------ unknown bracket

// The bracket's answer is lost and its look-up fails too: the bracket may
// stand on the book. The entry keeps its list id and the retry looks it up
// first instead of placing a second one.
TEST_F(PendingBrackets, ABracketOfUnknownOutcomeIsLookedUpNeverPlacedTwice) {
    fake_.set_fill_mode(FillMode::Fill);
    fake_.set_balance("EUR", 100);
    fake_.fail_next("POST", "/api/v3/order/oco",
                    BinanceFault::transport(Fault::CloseWithoutAnswer).after_execution());
    fake_.fail_next("GET", "/api/v3/orderList", BinanceFault::server_error());
    const Json r = toolkit().buy_xlm_with_oco(25, std::nullopt, 0.3, 0.2, "XLMEUR");
    EXPECT_EQ(r["oco_placed"], false);
    EXPECT_EQ(r["oco_pending"], true);
    EXPECT_EQ(r.value("oco_outcome_unknown", false), true);
    EXPECT_THAT(r["warning"].get<std::string>(), HasSubstr("NE PAS le renvoyer"));
    ASSERT_EQ(fake_.order_lists().size(), 1u);
    const std::string placed_id = fake_.order_lists()[0].list_client_order_id;

    const Json pending = pending_brackets();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["oco_client_id"], placed_id);
    EXPECT_EQ(pending[0]["oco_outcome_unknown"], true);

    const Json retried = toolkit().retry_pending_brackets();
    EXPECT_EQ(retried["placed"].size(), 1u) << retried.dump();
    EXPECT_EQ(fake_.order_lists().size(), 1u);
    EXPECT_EQ(fake_.request_count("POST", "/api/v3/order/oco"), 1u);
    EXPECT_TRUE(pending_brackets().empty());
}

TEST_F(PendingBrackets, ABracketAloneOfUnknownOutcomeIsReportedNotToBeResent) {
    fake_.set_balance("XLM", 100);
    fake_.fail_next("POST", "/api/v3/order/oco",
                    BinanceFault::transport(Fault::CloseWithoutAnswer).after_execution());
    fake_.fail_next("GET", "/api/v3/orderList", BinanceFault::server_error());
    const Json r = toolkit().place_oco_sell(50, 0.3, 0.2, "XLMEUR");
    ASSERT_EQ(r.size(), 1u) << r.dump();
    const std::string text = r.value("error", "");
    EXPECT_THAT(text, HasSubstr("NE PAS RENVOYER"));
    ASSERT_EQ(fake_.order_lists().size(), 1u);
    EXPECT_THAT(text, HasSubstr(fake_.order_lists()[0].list_client_order_id));
}

// ------------------------------------------------------- minimum notional

// quantity x price under the symbol's minimum is refused before anything is
// sent; a bracket that could never meet it refuses its entry rather than
// leaving coins unprotected for good.
TEST_F(PendingBrackets, TheMinimumNotionalIsEnforcedBeforeSending) {
    FakeSymbol s;
    s.symbol = "XLMEUR";
    s.base_asset = "XLM";
    s.quote_asset = "EUR";
    s.min_notional = "10.00000000";
    fake_.add_symbol(s);
    fake_.set_balance("EUR", 100);
    fake_.set_balance("XLM", 30);
    struct Case {
        const char* what;
        std::function<Json()> order;
    };
    const Case cases[] = {
        {"buy of 8", [&] { return toolkit().buy_xlm(8, std::nullopt, "XLMEUR"); }},
        {"sell of 30 x 0.25", [&] { return toolkit().sell_xlm(100, std::nullopt, "XLMEUR"); }},
        {"bracket of 30 at 0.1998",
         [&] { return toolkit().place_oco_sell(30, 0.3, 0.2, "XLMEUR"); }},
        // 42 XLM (10.5 EUR) clears the minimum, the 41 left after the fee
        // at the stop-limit price does not.
        {"entry whose bracket cannot exist",
         [&] { return toolkit().buy_xlm_with_oco(10.5, std::nullopt, 0.3, 0.2, "XLMEUR"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.order().dump(), R"({"error":"Quantite trop faible"})");
    }
    EXPECT_EQ(fake_.order_posts(), 0u);
    EXPECT_EQ(fake_.request_count("POST", "/api/v3/order/oco"), 0u);
    EXPECT_TRUE(pending_brackets().empty());
    EXPECT_EQ(toolkit().buy_xlm(10, std::nullopt, "XLMEUR").value("status", ""), "success");
}

// ------------------------------------------------------------ expiry

// An entry is given up, with an alert, when its bracket keeps failing, when
// it is old, or when its coins may be gone: an old take-profit and stop
// must never land on coins bought for another position.
TEST_F(PendingBrackets, EntriesThatCanNoLongerBeProtectedSafelyAreDroppedWithAnAlert) {
    struct Case {
        const char* what;
        std::function<Json()> entry;
        std::string reason;
    };
    const Case cases[] = {
        {"too many attempts",
         [this] {
             Json e = filled_entry(now_text());
             e["attempts"] = 30;
             return e;
         },
         "30 tentatives"},
        {"older than a day",
         [this] {
             return filled_entry(core::iso_local_py(clock_.now() - std::chrono::hours(25)));
         },
         "plus de 24 h"},
        {"coins no longer free",
         [this] {
             Json e = filled_entry(now_text());
             fake_.set_balance("XLM", 50);
             return e;
         },
         "inferieur a la quantite"},
        {"a sale journaled since the entry",
         [this] {
             Json e = filled_entry(now_text());
             clock_.advance(std::chrono::seconds(1));
             store::db::append_trade(Json{{"timestamp", now_text()},
                                          {"action", "SELL"},
                                          {"price", 0.26},
                                          {"amount_eur", 20},
                                          {"confidence", 6},
                                          {"symbol", "XLMEUR"}});
             return e;
         },
         "vente de XLMEUR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.set_balance("XLM", 0);
        const Json entry = c.entry();
        write_pending(Json::array({entry}));
        core::LogCapture logs;
        const Json r = toolkit().retry_pending_brackets();
        EXPECT_EQ(r["removed"], 1) << r.dump();
        EXPECT_TRUE(pending_brackets().empty());
        EXPECT_TRUE(bracket_legs().empty());
        EXPECT_TRUE(logs.contains("ALERTE")) << c.what;
        EXPECT_TRUE(logs.contains(c.reason)) << c.what;
    }
    EXPECT_EQ(fake_.request_count("POST", "/api/v3/order/oco"), 0u);
}

// --------------------------------------------------- damaged entries, file

TEST_F(PendingBrackets, OneUnreadableEntryNeverStopsTheOthers) {
    Json valid = filled_entry(now_text());
    valid["attempts"] = "x";  // read as 0, not a type error
    const Json nameless = Json{{"take_profit", 0.3}};
    write_pending(Json::array({nameless, valid, 42}));

    core::LogCapture logs;
    const Json r = toolkit().retry_pending_brackets();
    EXPECT_EQ(r["placed"].size(), 1u) << r.dump();
    EXPECT_EQ(bracket_legs().size(), 2u);
    EXPECT_TRUE(pending_brackets().empty());
    EXPECT_TRUE(logs.contains("Bracket en attente illisible"));

    std::ifstream kept(agent_.path() / "pending_brackets.unreadable.json");
    const Json aside = Json::parse(kept);
    EXPECT_EQ(aside, Json::array({nameless, 42}));
    // Logged once: they left the list.
    core::LogCapture again;
    toolkit().retry_pending_brackets();
    EXPECT_FALSE(again.contains("illisible"));
}

// A list file that holds something else is never written over: every change
// fails loudly, and an entry still unprotected says it was not recorded.
TEST_F(PendingBrackets, AFileThatIsNotAListIsLeftAsItIsAndEveryChangeFails) {
    const std::string odd = R"({"ceci": "n'est pas une liste"})";
    std::ofstream(pending_path()) << odd;
    EXPECT_THROW(toolkit().retry_pending_brackets(), std::exception);

    fake_.set_balance("EUR", 100);
    const Json r = toolkit().buy_xlm_with_oco(25, std::nullopt, 0.3, 0.2, "XLMEUR");
    EXPECT_EQ(r["oco_pending"], true);
    EXPECT_THAT(r["warning"].get<std::string>(), HasSubstr("reprise NON enregistree"));
    EXPECT_EQ(read_pending_file(), odd);

    // Unparsable: moved aside, then a fresh list.
    std::ofstream(pending_path()) << "[{\"symbol\": \"XLM";
    EXPECT_NO_THROW(toolkit().retry_pending_brackets());
    bool moved = false;
    for (const auto& f : fs::directory_iterator(agent_.path()))
        moved |= f.path().filename().string().starts_with("pending_brackets.json.corrupt-");
    EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace orvane::market::binance_tools::test
