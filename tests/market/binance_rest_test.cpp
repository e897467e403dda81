// The Binance REST client against FakeBinance: what reaches the exchange
// (signed bytes, plain decimals, one POST per order), and what the client
// does when the exchange pushes back (time window, rate limits, answers lost
// after an order may have been placed).
#include "market/binance_rest.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "fakes/fake_binance.hpp"
#include "security/keystore.hpp"
#include "support/fake_credential_store.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvane::market {
namespace {

using namespace std::chrono_literals;
using test::BinanceFault;
using test::FakeBinance;
using test::Fault;
using ::testing::HasSubstr;
using Kind = BinanceError::Kind;

// Runs `f`, which must throw BinanceError, and gives the error.
template <class F>
BinanceError error_of(F&& f) {
    // Gives back the caught error for the caller to inspect. Other exception types are not caught
    // here and fail the test by escaping.
    try {
        f();
    } catch (const BinanceError& e) {
        return e;
    }
    // If f returned normally, the test is marked failed and a placeholder error is returned, so
    // the caller's checks still run instead of crashing.
    ADD_FAILURE() << "no BinanceError thrown";
    return BinanceError(Kind::BadAnswer, 0, 0, "none");
}

class BinanceRestTest : public ::testing::Test {
  protected:
    // Builds client options aimed at the fake. A 400 ms order timeout makes hung orders end
    // quickly. lookup_pause is 0 and the clock is stepped, so waits cost no real time.
    // default_hold (60 s) is the hold used when a 429 gives no Retry-After.
    BinanceRestOptions options() {
        BinanceRestOptions o;
        o.base_url = fake.base_url();
        o.api_key = FakeBinance::kApiKey;
        o.api_secret = FakeBinance::kSecret;
        o.read_timeout = 5s;
        o.order_timeout = 400ms;
        o.lookup_pause = 0ms;
        o.default_hold = 60s;
        // Its wall time is three days from the fake's: the server-time offset
        // must be learnt. Both move together, and the client's pauses pass at
        // once.
        o.clock = &clock;
        return o;
    }
    // The skew only matters on the first signed call, which is when the client learns the
    // server-time offset. So setting it after client is built still takes effect.
    BinanceRestTest() {
        fake.set_clock(&clock);
        fake.set_time_skew(72h);
    }
    // 100 XLM at 0.25 (Decimal{25, 2} is 25 × 10^-2), i.e. 25 EUR locked once placed. Each call
    // makes a new client id unless one is given.
    LimitOrderRequest buy(std::string client_id = BinanceRest::new_client_order_id()) const {
        return {"XLMEUR", "BUY", Decimal{100, 0}, Decimal{25, 2}, std::move(client_id)};
    }

    // Declaration order matters: client is built last, from options(), which reads fake's URL and
    // clock's address.
    test::SteppingClock clock;
    FakeBinance fake;
    BinanceRest client{options()};
};

// A client id with ':' and '/' must appear percent-encoded in the body. The fake accepts the
// signature, so the HMAC covered the encoded bytes that were sent. The account then shows 75 free
// and 25 locked from the 25 EUR order.
TEST_F(BinanceRestTest, SignsTheExactPercentEncodedBytesItSends) {
    fake.set_balance("EUR", 100);
    auto placed = client.new_limit_order(buy("a:b/c.d_e-f"));
    EXPECT_EQ(placed["status"], "NEW");
    EXPECT_EQ(placed["clientOrderId"], "a:b/c.d_e-f");

    auto sent = fake.server().last_request("/api/v3/order");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header("x-mbx-apikey"), FakeBinance::kApiKey);
    EXPECT_THAT(sent->body,
                HasSubstr("&quantity=100&price=0.25&newClientOrderId=a%3Ab%2Fc.d_e-f&"));

    auto account = client.account();
    EXPECT_EQ(account["balances"][0],
              test::Json::parse(R"({"asset":"EUR","free":"75.00000000","locked":"25.00000000"})"));
}

// Each refusal keeps Binance's status, code and message. what() reads "Binance API error <status>
// <code>: <message>".
TEST_F(BinanceRestTest, RefusalsCarryBinanceCodeAndText) {
    struct Case {
        const char* name;
        std::string key, secret;
        int status, code;
        std::string what;
    };
    const std::vector<Case> cases = {
        {"wrong secret", FakeBinance::kApiKey, std::string(64, 'x'), 400, -1022,
         "Binance API error 400 -1022: Signature for this request is not valid."},
        {"unknown key", "someone-else", FakeBinance::kSecret, 401, -2015,
         "Binance API error 401 -2015: Invalid API-key, IP, or permissions for action."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.api_key = c.key;
        o.api_secret = c.secret;
        BinanceRest other(o);
        auto e = error_of([&] { other.account(); });
        EXPECT_EQ(e.kind(), Kind::Rejected);
        EXPECT_EQ(e.http_status(), c.status);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.what(), c.what.c_str());
    }

    // A refused order is certainly not placed: nothing to look up.
    auto e = error_of([&] { client.new_limit_order(buy()); });
    EXPECT_EQ(e.kind(), Kind::Rejected);
    EXPECT_STREQ(e.what(),
                 "Binance API error 400 -2010: Account has insufficient balance for requested "
                 "action.");
    EXPECT_EQ(fake.request_count("GET", "/api/v3/order"), 0u);
}

// Clearing the secret is enough to count as having no credentials. The signed call fails before
// any request, the time request included.
TEST_F(BinanceRestTest, WithoutKeysNothingIsSent) {
    auto o = options();
    o.api_secret.clear();
    BinanceRest keyless(o);
    EXPECT_FALSE(keyless.has_credentials());
    EXPECT_EQ(error_of([&] { keyless.account(); }).kind(), Kind::NoCredentials);
    EXPECT_EQ(fake.request_count("*", "*"), 0u);
}

// The first signed call learns the offset; the second reuses it. After the skew changes, the call
// is refused with -1021, the time is read again, and the call is resent, making four account
// requests in all.
TEST_F(BinanceRestTest, ServerTimeIsLearntOnceThenAgainOnlyAfterMinus1021) {
    client.account();
    client.account();
    EXPECT_EQ(fake.request_count("GET", "/api/v3/time"), 1u);

    fake.set_time_skew(1h);  // the exchange's clock jumps: the stored offset is wrong
    client.account();
    EXPECT_EQ(fake.request_count("GET", "/api/v3/time"), 2u);
    EXPECT_EQ(fake.request_count("GET", "/api/v3/account"), 4u);

    // Re-learnt once per call, never in a loop.
    fake.fail_always("GET", "/api/v3/account", BinanceFault::timestamp_outside());
    auto e = error_of([&] { client.account(); });
    EXPECT_EQ(e.code(), -1021);
    EXPECT_EQ(fake.request_count("GET", "/api/v3/account"), 6u);
    EXPECT_EQ(fake.request_count("GET", "/api/v3/time"), 3u);
}

// The first POST is refused for its timestamp, so no order exists yet. Resending it once gives
// exactly one order for two POSTs.
TEST_F(BinanceRestTest, AnOrderRefusedForItsTimestampIsSentAgainOnce) {
    fake.set_balance("EUR", 100);
    fake.fail_next("POST", "/api/v3/order", BinanceFault::timestamp_outside());
    auto placed = client.new_limit_order(buy());
    EXPECT_EQ(placed["status"], "NEW");
    EXPECT_EQ(fake.order_posts(), 2u);
    EXPECT_EQ(fake.orders().size(), 1u);
}

// After a 429 or 418, the client refuses every call locally for the hold. The hold is Retry-After
// when given, and default_hold (60 s) when not. Each case uses a new client so no hold carries
// over, and clear_log restarts the request counts.
TEST_F(BinanceRestTest, RateLimitsHoldEveryCallUntilRetryAfterHasPassed) {
    struct Case {
        const char* name;
        BinanceFault fault;
        std::chrono::seconds hold;
    };
    const std::vector<Case> cases = {
        {"429 with Retry-After", BinanceFault::rate_limited(30), 30s},
        {"418 ban", BinanceFault::ip_banned(120), 120s},
        {"429 without Retry-After", BinanceFault::rate_limited().with_retry_after(std::nullopt),
         60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinanceRest held(options());
        fake.clear_log();
        fake.fail_next("GET", "/api/v3/ticker/price", c.fault);
        EXPECT_EQ(error_of([&] { held.ticker_price("XLMEUR"); }).kind(), Kind::RateLimited);
        EXPECT_EQ(fake.request_count("*", "*"), 1u);

        // Nothing at all goes out during the hold, signed calls included.
        EXPECT_EQ(error_of([&] { held.depth("XLMEUR", 20); }).kind(), Kind::RateLimited);
        clock.advance(c.hold - 1s);
        EXPECT_EQ(error_of([&] { held.account(); }).kind(), Kind::RateLimited);
        EXPECT_EQ(fake.request_count("*", "*"), 1u);

        clock.advance(1s);
        EXPECT_EQ(held.ticker_price("XLMEUR")["price"], "0.25000000");
        EXPECT_EQ(fake.request_count("*", "*"), 2u);
    }
}

// The POST's answer is lost, so the client looks the order up by its client id and never posts
// again. When the fake had placed it, one lookup finds it. When it had not, the lookup's -2013
// becomes a Rejected error naming the id.
TEST_F(BinanceRestTest, AnOrderWhoseOutcomeIsUnknownIsLookedUpAndNeverResent) {
    struct Case {
        const char* name;
        BinanceFault fault;
        bool placed;
    };
    const std::vector<Case> cases = {
        {"hang after placing", BinanceFault::transport(Fault::Hang).after_execution(), true},
        {"connection closed after placing",
         BinanceFault::transport(Fault::CloseWithoutAnswer).after_execution(), true},
        {"body cut after placing", BinanceFault::transport(Fault::TruncatedBody).after_execution(),
         true},
        {"503 after placing", BinanceFault::unknown_status().after_execution(), true},
        {"-1007 after placing",
         BinanceFault::error(408, -1007,
                             "Timeout waiting for response from backend server. Send status "
                             "unknown; execution status unknown.")
             .after_execution(),
         true},
        {"-1006 after placing",
         BinanceFault::error(400, -1006,
                             "An unexpected response was received from the message bus. "
                             "Execution status unknown.")
             .after_execution(),
         true},
        {"hang before placing", BinanceFault::transport(Fault::Hang), false},
        {"502 before placing", BinanceFault::server_error(502), false},
    };
    fake.set_balance("EUR", 10000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_log();
        fake.fail_next("POST", "/api/v3/order", c.fault);
        const auto cid = BinanceRest::new_client_order_id();
        if (c.placed) {
            auto found = client.new_limit_order(buy(cid));
            EXPECT_EQ(found["clientOrderId"], cid);
            EXPECT_EQ(found["status"], "NEW");
            EXPECT_EQ(found["origQty"], "100.00000000");
        } else {
            // clock.paused() sums the time the client has paused, so the difference is the wait
            // spent in this call alone.
            const auto waited = clock.paused();
            auto e = error_of([&] { client.new_limit_order(buy(cid)); });
            EXPECT_EQ(e.kind(), Kind::Rejected);
            EXPECT_EQ(e.code(), -2013);
            EXPECT_THAT(e.what(), HasSubstr(cid));
            // "Does not exist" is believed only once the request's recvWindow
            // (5 s) and the margin (5 s) have passed.
            EXPECT_GE(clock.paused() - waited, 10s);
        }
        EXPECT_EQ(fake.order_posts(), 1u);
        if (c.placed) {
            EXPECT_EQ(fake.request_count("GET", "/api/v3/order"), 1u);
        }
        EXPECT_EQ(fake.order_by_client_id(cid).has_value(), c.placed);
    }
}

// Binance may answer "does not exist" while it is still carrying an order
// out: right after a 5xx that answer must never be read as "not placed" (a
// model told so buys again and doubles the order).
TEST_F(BinanceRestTest, AnOrderNotVisibleYetIsWaitedForNotDeclaredAbsent) {
    fake.set_balance("EUR", 1000);
    fake.fail_next("POST", "/api/v3/order",
                   BinanceFault::unknown_status().visible_after(std::chrono::milliseconds(4000)));
    const auto cid = BinanceRest::new_client_order_id();
    auto found = client.new_limit_order(buy(cid));
    EXPECT_EQ(found["clientOrderId"], cid);
    EXPECT_EQ(fake.order_posts(), 1u);
    // Looked up again and again, spaced, until the order showed up.
    EXPECT_GT(fake.request_count("GET", "/api/v3/order"), 1u);
    for (auto pause : clock.pauses()) EXPECT_GE(pause, 250ms);

    // Lookups that fail for another reason end Unknown, with the warning.
    fake.fail_next("POST", "/api/v3/order", BinanceFault::unknown_status());
    fake.fail_always("GET", "/api/v3/order", BinanceFault::server_error(502));
    auto e = error_of([&] { client.new_limit_order(buy()); });
    EXPECT_EQ(e.kind(), Kind::Unknown);
    EXPECT_THAT(e.what(), HasSubstr("NE PAS RENVOYER"));
    EXPECT_EQ(fake.order_posts(), 2u);
}

// The lookup is tried three times and then given up; the error is Unknown and names the client id
// so the order can be traced.
TEST_F(BinanceRestTest, WhenTheLookupFailsTooTheOutcomeStaysUnknown) {
    fake.set_balance("EUR", 100);
    fake.fail_next("POST", "/api/v3/order",
                   BinanceFault::transport(Fault::CloseWithoutAnswer).after_execution());
    fake.fail_always("GET", "/api/v3/order", BinanceFault::server_error(502));
    const auto cid = BinanceRest::new_client_order_id();
    auto e = error_of([&] { client.new_limit_order(buy(cid)); });
    EXPECT_EQ(e.kind(), Kind::Unknown);
    EXPECT_THAT(e.what(), HasSubstr(cid));
    EXPECT_EQ(fake.order_posts(), 1u);
    EXPECT_EQ(fake.request_count("GET", "/api/v3/order"), 3u);  // lookup_attempts
}

// An OCO sell whose answer is lost after placing is resolved by its list client id, returning the
// list with its two orders.
TEST_F(BinanceRestTest, AnUnknownBracketIsResolvedByItsListClientId) {
    fake.set_balance("XLM", 200);
    const OcoSellRequest bracket{"XLMEUR",      Decimal{100, 0},  Decimal{3, 1},
                                 Decimal{2, 1}, Decimal{1998, 4}, "bracket-1"};
    fake.fail_next("POST", "/api/v3/order/oco",
                   BinanceFault::transport(Fault::CloseWithoutAnswer).after_execution());
    auto list = client.new_oco_sell(bracket);
    EXPECT_EQ(list["listClientOrderId"], "bracket-1");
    EXPECT_EQ(list["orders"].size(), 2u);

    // A 504 before placing: the lookup finds no list, so the result is -2013 Rejected, with only
    // the first list existing.
    fake.fail_next("POST", "/api/v3/order/oco", BinanceFault::server_error(504));
    auto e = error_of([&] {
        client.new_oco_sell({"XLMEUR", Decimal{50, 0}, Decimal{3, 1}, Decimal{2, 1},
                             Decimal{1998, 4}, "bracket-2"});
    });
    EXPECT_EQ(e.kind(), Kind::Rejected);
    EXPECT_EQ(e.code(), -2013);
    EXPECT_EQ(fake.request_count("POST", "/api/v3/order/oco"), 2u);
    EXPECT_EQ(fake.order_lists().size(), 1u);
}

// The server is destroyed when its scope ends, so its URL has no listener. A refused connection
// means the request never left: the outcome is NotSent for a read and for an order, with no
// lookup.
TEST_F(BinanceRestTest, ARequestThatNeverLeftIsNotSent) {
    std::string dead_url;
    {
        test::FakeServer gone;
        dead_url = gone.http_url();
    }
    auto o = options();
    o.base_url = dead_url;
    BinanceRest unreachable(o);
    EXPECT_EQ(error_of([&] { unreachable.ticker_price("XLMEUR"); }).kind(), Kind::NotSent);
    EXPECT_EQ(error_of([&] { unreachable.new_limit_order(buy()); }).kind(), Kind::NotSent);
}

// Decimal{10, 8} is 0.0000001. It goes on the wire with trailing zeros dropped and no exponent,
// and the exchange echoes it back with eight decimals.
TEST_F(BinanceRestTest, DecimalsGoOnTheWireWithoutExponent) {
    fake.set_balance("BTC", 1);
    // 1e-7 BTC: a double printed naively would be "1e-07", which Binance refuses.
    auto placed = client.new_limit_order(
        {"XLMBTC", "BUY", Decimal{1000, 0}, Decimal{10, 8}, BinanceRest::new_client_order_id()});
    EXPECT_EQ(placed["price"], "0.00000010");
    EXPECT_THAT(fake.server().last_request("/api/v3/order")->body, HasSubstr("&price=0.0000001&"));
}

// Filters are parsed from exchangeInfo strings with trailing zeros stripped: "0.00001000" gives
// {1, 5} and "0.10000000" gives {1, 1}. XLMGBP also checks the MIN_NOTIONAL filter type. Each
// symbol is fetched once and then kept, so a second XLMEUR read adds no request, and an unknown
// symbol gives -1121.
TEST_F(BinanceRestTest, FiltersAreReadFromExchangeInfoAndKept) {
    fake.add_symbol({.symbol = "XLMGBP",
                     .base_asset = "XLM",
                     .quote_asset = "GBP",
                     .tick_size = "0.00001000",
                     .step_size = "0.10000000",
                     .min_notional = "10.00000000",
                     .notional_filter = "MIN_NOTIONAL"});
    struct Case {
        std::string symbol;
        Decimal tick, step, min_notional;
        std::string quote;
    };
    const std::vector<Case> cases = {
        {"XLMEUR", {1, 4}, {1, 0}, {5, 0}, "EUR"},
        {"XLMBTC", {1, 8}, {1, 0}, {1, 4}, "BTC"},
        {"XLMGBP", {1, 5}, {1, 1}, {10, 0}, "GBP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        auto f = client.filters(c.symbol);
        EXPECT_EQ(f.base_asset, "XLM");
        EXPECT_EQ(f.quote_asset, c.quote);
        EXPECT_EQ(std::make_pair(f.tick_size.units, f.tick_size.scale),
                  std::make_pair(c.tick.units, c.tick.scale));
        EXPECT_EQ(std::make_pair(f.step_size.units, f.step_size.scale),
                  std::make_pair(c.step.units, c.step.scale));
        EXPECT_EQ(std::make_pair(f.min_notional.units, f.min_notional.scale),
                  std::make_pair(c.min_notional.units, c.min_notional.scale));
    }
    client.filters("XLMEUR");
    EXPECT_EQ(fake.request_count("GET", "/api/v3/exchangeInfo"), 3u);

    auto e = error_of([&] { client.filters("NOPE"); });
    EXPECT_EQ(e.code(), -1121);
}

// ---- exact decimals -----------------------------------------------------------

SymbolFilters with_units(Decimal tick, Decimal step) {
    // Only the tick and step are set; the other filter fields keep their defaults.
    SymbolFilters f;
    f.tick_size = tick;
    f.step_size = step;
    return f;
}

TEST(SymbolFiltersTest, PricesRoundToTheNearestTickOfTheSymbol) {
    const auto eur = with_units({1, 4}, {1, 0});
    const auto btc = with_units({1, 8}, {1, 0});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const SymbolFilters& f;
        double price;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {eur, 0.25, "0.25"},
        {eur, 0.123456, "0.1235"},
        {eur, 0.12345, "0.1235"},  // the value meant, not its binary neighbour
        {eur, 0.12344999, "0.1234"},
        {eur, 123456.78915, "123456.7892"},
        {eur, 0.00005, "0.0001"},
        {eur, 0.0000499, std::nullopt},  // zero ticks
        {btc, 0.0000029, "0.0000029"},   // 5 decimals would make this 0
        {btc, 0.000002945, "0.00000295"},
        {btc, 1.234e-6, "0.00000123"},
        {btc, 5e-9, "0.00000001"},
        {btc, 4e-9, std::nullopt},
        {eur, 1e-300, std::nullopt},
        {eur, 0.0, std::nullopt},
        {eur, -0.25, std::nullopt},
        {eur, nan, std::nullopt},
        {eur, inf, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.price);
        auto d = c.f.price_to_tick(c.price);
        ASSERT_EQ(d.has_value(), c.text.has_value());
        if (d) {
            EXPECT_EQ(d->text(), *c.text);
        }
    }
}

// Quantities are floored to whole steps. With step 0.5, 1.7 gives 1.5, and 99.9 gives 99 at step
// 1. Unlike prices, zero is a valid result ("0"). Negative, NaN and absurdly large inputs give no
// value.
TEST(SymbolFiltersTest, QuantitiesFloorToTheStepOfTheSymbol) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Decimal step;
        double quantity;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {{1, 0}, 99.9, "99"},  // 100 XLM bought, 0.1 XLM fee: 99 can be sold
        {{1, 0}, 100.0, "100"},       {{1, 0}, 0.999, "0"},          {{1, 3}, 1.23456, "1.234"},
        {{1, 3}, 2.0, "2"},           {{1, 5}, 0.000129, "0.00012"}, {{5, 1}, 1.7, "1.5"},
        {{1, 0}, 0.0, "0"},           {{1, 0}, -1.0, std::nullopt},  {{1, 0}, nan, std::nullopt},
        {{1, 0}, 1e30, std::nullopt},  // beyond any real quantity
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quantity);
        auto d = with_units({1, 4}, c.step).floor_to_step(c.quantity);
        ASSERT_EQ(d.has_value(), c.text.has_value());
        if (d) {
            EXPECT_EQ(d->text(), *c.text);
        }
    }
}

// A Decimal is units × 10^-scale, written with no exponent and no trailing zeros: {100, 2} is "1"
// and {250000, 6} is "0.25".
TEST(DecimalTest, TextIsPlainWithoutExponent) {
    EXPECT_EQ((Decimal{1, 8}.text()), "0.00000001");
    EXPECT_EQ((Decimal{12345, 8}.text()), "0.00012345");
    EXPECT_EQ((Decimal{100, 2}.text()), "1");
    EXPECT_EQ((Decimal{250000, 6}.text()), "0.25");
    EXPECT_EQ((Decimal{1, 8}.to_double()), 1e-8);
}

// 32000 ids from 8 threads must all be distinct, at most 36 characters, start with "orv" and use
// only the characters Binance allows.
TEST(BinanceClientIdTest, UniqueAcrossThreadsAndWithinBinanceRules) {
    constexpr int kThreads = 8, kEach = 4000;
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < kEach; ++i)
                mine.push_back(BinanceRest::new_client_order_id());
            std::lock_guard lock(mutex);
            ids.insert(mine.begin(), mine.end());
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
    // Binance's rule: ^[\.A-Z\:/a-z0-9_-]{1,36}$
    auto allowed = [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == ':' || c == '/' || c == '_' || c == '-';
    };
    for (const auto& id : ids) {
        ASSERT_TRUE(id.size() <= 36 && id.starts_with("orv") &&
                    std::all_of(id.begin(), id.end(), allowed))
            << id;
    }
}

// ---- settings -----------------------------------------------------------------

class BinanceOptionsTest : public ::testing::Test {
  protected:
    // Installs settings whose live URL ends with a slash, and a keyring backend over the shared
    // fake store. The libsodium backend throws, so any lookup must go through the keyring.
    // TearDown puts the OS factories back for later tests.
    void SetUp() override {
        core::Settings s;
        s.agent_dir = dir_.path();
        s.binance_api_url = "https://api.binance.com/";
        core::install_settings(s);
        security::BackendFactories f;
        f.keyring = [this]() -> std::unique_ptr<security::Backend> {
            return std::make_unique<security::KeyringBackend>(
                std::make_unique<test::FakeCredentialStore>(keyring_));
        };
        f.libsodium = []() -> std::unique_ptr<security::Backend> {
            throw security::KeyStoreError("not in this test");
        };
        security::install_backend_factories(f);
    }
    void TearDown() override {
        security::install_backend_factories(security::os_backend_factories());
    }
    void keep(const std::string& name, const std::string& value) {
        keyring_->entries[{"orvane-agent", name}] = value;
    }

    test::TempDir dir_{"orvane-binance"};
    std::shared_ptr<test::FakeCredentialStore::State> keyring_ =
        std::make_shared<test::FakeCredentialStore::State>();
    // BINANCE_API_KEY is set so the test can show the keystore wins over it. The other variables
    // are cleared so the host environment cannot leak in.
    test::ScopedEnv backend_{"ORVANE_KEYSTORE_BACKEND", "keyring"};
    test::ScopedEnv live_key_{"BINANCE_API_KEY", "env-live-key"};
    test::ScopedEnv live_secret_{"BINANCE_SECRET", std::nullopt};
    test::ScopedEnv test_url_{"BINANCE_TESTNET_API_URL", std::nullopt};
    test::ScopedEnv test_key_{"BINANCE_TESTNET_API_KEY", std::nullopt};
    test::ScopedEnv test_secret_{"BINANCE_TESTNET_SECRET", std::nullopt};
    test::ScopedEnv testnet_flag_{"BINANCE_TESTNET", std::nullopt};
};

TEST_F(BinanceOptionsTest, EachNetworkTakesItsOwnKeysAndAddress) {
    keep("BINANCE_API_KEY", "live-key");
    keep("BINANCE_SECRET", "live-secret");

    // The trailing slash of the live URL is trimmed, and the keystore values win over the
    // environment's key.
    auto live = binance_options_from_environment(false);
    EXPECT_EQ(live.base_url, "https://api.binance.com");
    EXPECT_EQ(live.api_key, "live-key");  // the keystore before the environment
    EXPECT_EQ(live.api_secret, "live-secret");
    EXPECT_FALSE(live.testnet);

    // No test-network pair: live keys never go to the test network...
    auto without = binance_options_from_environment(true);
    EXPECT_EQ(without.base_url, "https://testnet.binance.vision");
    EXPECT_EQ(without.api_key, "");
    EXPECT_TRUE(without.testnet);
    // ...unless the user declared the main pair a test-network pair.
    {
        test::ScopedEnv declared("BINANCE_TESTNET", "True");
        EXPECT_EQ(binance_options_from_environment(true).api_key, "live-key");
    }

    // The testnet URL loses its trailing slash too, and the testnet pair from the environment is
    // used in place of the live pair.
    test::ScopedEnv url("BINANCE_TESTNET_API_URL", "https://testnet.example.org/");
    test::ScopedEnv key("BINANCE_TESTNET_API_KEY", "test-key");
    test::ScopedEnv secret("BINANCE_TESTNET_SECRET", "test-secret");
    auto testnet = binance_options_from_environment(true);
    EXPECT_EQ(testnet.base_url, "https://testnet.example.org");
    EXPECT_EQ(testnet.api_key, "test-key");
    EXPECT_EQ(testnet.api_secret, "test-secret");
}

}  // namespace
}  // namespace orvane::market
