/*
 * Turns exchange WebSocket messages into MarketState updates and runs one reconnecting connection
 * manager per market. Binance data comes over several connections, one stream each, parsed by
 * BinanceIngest. Coinbase data comes over one connection through CoinbaseFeed, which keeps a full
 * order book from snapshot and l2update messages and builds candles from trades with
 * KlineAggregator. WsManager::run repeats the attempt a subclass provides, racing it against a
 * staleness monitor, and counts failures, backs off and moves the state through CONNECTING, LIVE,
 * DEGRADED and DEAD. A process-wide registry maps market keys to managers and shared options, and
 * starts, stops and revives managers.
 */
#include "market/ws_streams.hpp"

#include <simdjson.h>

#include <cxxabi.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "universe/strategy.hpp"

namespace orvane::market {

namespace ondemand = simdjson::ondemand;
using core::Json;

namespace {

// The logger is fetched once, on the first call, through a function-local static whose
// initialisation the language makes thread-safe; each call returns a copy of the shared pointer.
std::shared_ptr<spdlog::logger> ws_log() {
    static const auto logger = core::get_logger("xlm.market.ws");
    return logger;
}

// Lower-cases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 0x7F, which it leaves unchanged in the C locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A short, printable excerpt of a message for debug lines.
std::string excerpt(std::string_view message) {
    // Example: a 200-byte message gives its first 120 bytes, with newlines and other control bytes
    // turned into spaces, followed by "..."; a 50-byte message comes back whole with no suffix.
    constexpr std::size_t kMax = 120;
    std::string out(message.substr(0, kMax));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (message.size() > kMax) out += "...";
    return out;
}

// ------------------------------------------------------------ JSON helpers

// simdjson reads up to SIMDJSON_PADDING bytes past the text: messages are
// copied into a buffer that always has them.
class PaddedParser {
  public:
    // The buffer only ever grows, so its capacity carries across messages; after the reserve,
    // capacity is at least size plus SIMDJSON_PADDING, and handing capacity to padded_string_view
    // lets the spare bytes act as the padding.
    simdjson::simdjson_result<ondemand::document> iterate(std::string_view text) {
        if (buffer_.capacity() < text.size() + simdjson::SIMDJSON_PADDING)
            buffer_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        buffer_.assign(text.data(), text.size());
        return parser_.iterate(
            simdjson::padded_string_view(buffer_.data(), buffer_.size(), buffer_.capacity()));
    }

  private:
    // One parser is reused for every message, so a document and every string_view read from it are
    // only good until the next iterate call.
    ondemand::parser parser_;
    // Holds the copy of the current message; the parsed document points into it.
    std::string buffer_;
};

// The whole text as a number, as float() reads exchange decimal texts.
bool parse_double(std::string_view text, double& out) {
    // std::from_chars rejects a leading '+', so it is skipped first; the whole text must be
    // consumed. "+2" gives 2, while "1.5x" and "" fail. from_chars also accepts texts such as
    // "nan" and "inf", and callers test isfinite for that reason.
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}

// Unlike parse_double, no '+' is skipped, so "+5" fails; trailing characters also fail the read.
bool parse_int(std::string_view text, std::int64_t& out) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// A decimal text or a JSON number.
bool as_number(ondemand::value& v, double& out) {
    // Strings go through parse_double and JSON numbers through get_double; booleans, null, arrays,
    // objects and type errors all give false.
    ondemand::json_type type;
    if (v.type().get(type)) return false;
    if (type == ondemand::json_type::string) {
        std::string_view s;
        return !v.get_string().get(s) && parse_double(s, out);
    }
    if (type == ondemand::json_type::number) return !v.get_double().get(out);
    return false;
}

// A JSON number with a fraction fails get_int64, so "t": 1.5 is rejected rather than truncated.
bool as_int(ondemand::value& v, std::int64_t& out) {
    ondemand::json_type type;
    if (v.type().get(type)) return false;
    if (type == ondemand::json_type::string) {
        std::string_view s;
        return !v.get_string().get(s) && parse_int(s, out);
    }
    if (type == ondemand::json_type::number) return !v.get_int64().get(out);
    return false;
}

// A missing key and a value that is not a number both give false, and out may then be left
// unchanged; find_field_unordered can look behind the current position, so fields may be asked for
// in any order.
bool number_field(ondemand::object& obj, std::string_view key, double& out) {
    ondemand::value v;
    if (obj.find_field_unordered(key).get(v)) return false;
    return as_number(v, out);
}

// Same as number_field, with as_int's rules.
bool int_field(ondemand::object& obj, std::string_view key, std::int64_t& out) {
    ondemand::value v;
    if (obj.find_field_unordered(key).get(v)) return false;
    return as_int(v, out);
}

// [[price, quantity], ...] as numbers, in the order received.
bool read_levels(ondemand::value& v, std::vector<std::pair<double, double>>& out) {
    // Levels are appended to out, which is not cleared here, so callers clear it first. Each level
    // must be an array with at least two numeric entries; later entries are walked but not parsed.
    // Example: [["0.5","100"],["0.49","20","x"]] gives (0.5,100) and (0.49,20). Any bad level
    // fails the whole read, and levels read before it stay in out.
    ondemand::array levels;
    if (v.get_array().get(levels)) return false;
    for (auto item : levels) {
        ondemand::array pair;
        if (item.get_array().get(pair)) return false;
        double values[2];
        std::size_t n = 0;
        for (auto field : pair) {
            ondemand::value fv;
            if (field.get(fv)) return false;
            if (n < 2 && !as_number(fv, values[n])) return false;
            ++n;
        }
        if (n < 2) return false;
        out.emplace_back(values[0], values[1]);
    }
    return true;
}

// Binance's notice that it is about to close the connection. Looked for only
// in messages that are not market data, so the hot path never pays for it.
bool is_shutdown_notice(std::string_view message) {
    // A plain substring search of the raw text for the quoted key name, with no parsing.
    return message.find("\"serverShutdown\"") != std::string_view::npos;
}

// Used where a required field is missing: such a message is either the shutdown notice or
// something unparsable.
Ingest unparsable_or_notice(std::string_view message) {
    return is_shutdown_notice(message) ? Ingest::ShutdownNotice : Ingest::Unparsable;
}

// A candle record built straight into its object, in the record's key order.
Json candle_record(std::int64_t open_time, std::int64_t close_time, double open, double high,
                   double low, double close, double volume, long long trades) {
    // object_t accepts reserve and emplace_back, so keys are appended in this order with no
    // lookup; the eight keys are distinct, so no duplicate can arise.
    Json j(Json::value_t::object);
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(8);
    o.emplace_back("open_time", open_time);
    o.emplace_back("close_time", close_time);
    o.emplace_back("open", open);
    o.emplace_back("high", high);
    o.emplace_back("low", low);
    o.emplace_back("close", close);
    o.emplace_back("volume", volume);
    o.emplace_back("trades", trades);
    return j;
}

// "WsError", "TimeoutError", ... for the error lines.
std::string kind_of(const std::exception& e) {
    // Demangles the dynamic type name through the Itanium ABI call, falls back to the mangled name
    // when that fails, and keeps what follows the last "::". Example: orvane::net::WsError gives
    // "WsError". The demangled buffer is malloc'ed, hence std::free.
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

// Classifies by rethrowing: a boost system_error with operation_canceled or a
// core::OperationCancelled counts as cancellation, and any other exception does not.
bool is_cancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::system::errc::operation_canceled;
    } catch (const core::OperationCancelled&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Returns the class name and what() for std exceptions; anything else gets a fixed kind
// "Exception" and a fixed text.
std::pair<std::string, std::string> describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return {kind_of(e), e.what()};
    } catch (...) {
    }
    return {"Exception", "erreur inconnue"};
}

// Seconds as the reconnect line shows them: "2", or "0.25" below a second.
std::string seconds_text(core::Clock::Duration d) {
    // Example: 2 s gives "2", 0.25 s gives py_repr(0.25), and 1.5 s also goes through py_repr
    // because it is not whole.
    const double s = std::chrono::duration<double>(d).count();
    if (s == std::floor(s)) return std::to_string(static_cast<long long>(s));
    return core::py_repr(s);
}

std::string strip_slash(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

}  // namespace

// Rejects NaN, infinities, zero or negative prices and a crossed book. Example: bid 0.30 with ask
// 0.29 is invalid, while bid equal to ask is accepted.
bool valid_tick(double bid, double ask) {
    return std::isfinite(bid) && std::isfinite(ask) && bid > 0 && ask > 0 && ask >= bid;
}

// ---------------------------------------------------------------- Binance

struct BinanceIngest::Impl {
    // Keeps only a reference: the MarketState must outlive the ingest.
    explicit Impl(MarketState& s) : state(s) {}
    MarketState& state;
    PaddedParser parser;
    // Scratch vectors reused by depth() so their capacity carries from one message to the next.
    std::vector<std::pair<double, double>> bids, asks;
};

BinanceIngest::BinanceIngest(MarketState& state) : impl_(std::make_unique<Impl>(state)) {}
BinanceIngest::~BinanceIngest() = default;

// The tick price is the mid, e.g. bid 0.30 and ask 0.32 give 0.31. No time is passed, so
// update_tick stamps it with now. A missing "b" or "a" is checked against the shutdown notice;
// prices that fail valid_tick are Ignored, not Unparsable.
Ingest BinanceIngest::book_ticker(std::string_view message) {
    ondemand::document doc;
    ondemand::object obj;
    if (impl_->parser.iterate(message).get(doc) || doc.get_object().get(obj))
        return Ingest::Unparsable;
    double bid = 0, ask = 0;
    if (!number_field(obj, "b", bid) || !number_field(obj, "a", ask))
        return unparsable_or_notice(message);
    if (!valid_tick(bid, ask)) return Ingest::Ignored;
    impl_->state.update_tick((bid + ask) / 2, bid, ask);
    return Ingest::Tick;
}

// Takes the candle either from a "k" object or from the top-level object itself. "t", "T", "o",
// "c", "h", "l" and "v" are required; "i" overrides the stream's timeframe when it is a string;
// "n" and "x" are optional but must have the right type when present. An unknown timeframe is only
// rejected after the full parse, so a well-formed message gives Ignored.
Ingest BinanceIngest::kline(std::string_view message, std::string_view stream_timeframe) {
    ondemand::document doc;
    ondemand::object top;
    if (impl_->parser.iterate(message).get(doc) || doc.get_object().get(top))
        return Ingest::Unparsable;
    ondemand::object inner;
    // The failed lookup of "k" leaves the object's iterator moved, so a bare candle object must be
    // rewound with reset() before its fields are read.
    const bool nested = !top.find_field_unordered("k").get_object().get(inner);
    if (!nested && top.reset().error()) return Ingest::Unparsable;
    ondemand::object& k = nested ? inner : top;

    // Binance's field order (t T s i f L o c h l v n x ...), so that each
    // lookup continues where the previous one stopped.
    std::int64_t open_time = 0, close_time = 0, trades = 0;
    double open = 0, high = 0, low = 0, close = 0, volume = 0;
    // A missing open or close time is checked against the shutdown notice.
    if (!int_field(k, "t", open_time) || !int_field(k, "T", close_time))
        return unparsable_or_notice(message);
    std::string tf(stream_timeframe);
    {
        std::string_view interval;
        ondemand::value v;
        // interval points into the parser buffer and is copied into tf at once, before any later
        // read can reuse that storage.
        if (!k.find_field_unordered("i").get(v) && !v.get_string().get(interval))
            tf.assign(interval);
    }
    if (!number_field(k, "o", open) || !number_field(k, "c", close) ||
        !number_field(k, "h", high) || !number_field(k, "l", low) || !number_field(k, "v", volume))
        return Ingest::Unparsable;
    {
        ondemand::value v;
        // "n" may be absent, in which case trades stays 0; a present but non-integer value fails
        // the message.
        if (!k.find_field_unordered("n").get(v) && !as_int(v, trades)) return Ingest::Unparsable;
    }
    bool closed = false;
    {
        ondemand::value v;
        // get_bool reports an error for a non-boolean "x", which fails the message; an absent "x"
        // leaves the candle open.
        if (!k.find_field_unordered("x").get(v) && v.get_bool().get(closed))
            return Ingest::Unparsable;
    }
    if (!is_timeframe(tf)) return Ingest::Ignored;
    impl_->state.update_kline(
        tf, candle_record(open_time, close_time, open, high, low, close, volume, trades), closed);
    return Ingest::Applied;
}

// The depth endpoint is a combined-stream address, whose messages wrap the book in "data"; a bare
// book is also accepted after a rewind. Both sides are replaced whole and published in the order
// received, with no sorting or merging.
Ingest BinanceIngest::depth(std::string_view message) {
    ondemand::document doc;
    ondemand::object top;
    if (impl_->parser.iterate(message).get(doc) || doc.get_object().get(top))
        return Ingest::Unparsable;
    ondemand::object inner;
    const bool wrapped = !top.find_field_unordered("data").get_object().get(inner);
    if (!wrapped && top.reset().error()) return Ingest::Unparsable;
    ondemand::object& book = wrapped ? inner : top;

    auto& bids = impl_->bids;
    auto& asks = impl_->asks;
    // Cleared because read_levels appends; after a failed read the partial levels stay in these
    // buffers but are never published.
    bids.clear();
    asks.clear();
    ondemand::value v;
    if (book.find_field_unordered("bids").get(v) || !read_levels(v, bids))
        return unparsable_or_notice(message);
    if (book.find_field_unordered("asks").get(v) || !read_levels(v, asks))
        return Ingest::Unparsable;
    // The scratch vectors are lvalues, so update_orderbook's by-value parameters receive copies
    // and the buffers keep their capacity.
    impl_->state.update_orderbook(bids, asks);
    return Ingest::Applied;
}

// ------------------------------------------------------------- aggregator

KlineAggregator::KlineAggregator(std::string symbol, int interval_s)
    : symbol_(std::move(symbol)), interval_s_(interval_s > 0 ? interval_s : 60) {}

Json KlineAggregator::record(const Candle& c) {
    return candle_record(c.open_time, c.close_time, c.open, c.high, c.low, c.close, c.volume,
                         c.trades);
}

Json KlineAggregator::current() const {
    if (!current_) return nullptr;
    return record(*current_);
}

// Puts the trade in bucket floor(timestamp / interval). Example with 60 s: a trade at 125000 ms
// falls in bucket 2, which starts at 120000. A candle is returned only when a trade lands in a
// later bucket: the old candle is returned and the new trade opens a fresh one. Buckets skipped by
// a gap produce no candle, and a trade for an earlier bucket is dropped.
std::optional<Json> KlineAggregator::add_trade(double price, double size,
                                               std::int64_t timestamp_ms) {
    // Widened to 64 bits before the multiply.
    const std::int64_t interval_ms = static_cast<std::int64_t>(interval_s_) * 1000;
    // Whole buckets, also for times before the epoch.
    std::int64_t bucket = timestamp_ms / interval_ms;
    // C++ division truncates toward zero, so a negative remainder steps down one bucket. Example
    // with 60 s: -1 ms gives quotient 0 and remainder -1, hence bucket -1, starting at -60000.
    if (timestamp_ms % interval_ms < 0) --bucket;
    const std::int64_t start_ms = bucket * interval_ms;

    auto fresh = [&] {
        Candle c;
        c.open_time = start_ms;
        c.close_time = start_ms + interval_ms;
        c.open = c.high = c.low = c.close = price;
        c.volume = size;
        c.trades = 1;
        c.last_trade_ms = timestamp_ms;
        return c;
    };

    // The very first trade only opens a candle; nothing has closed yet.
    if (!current_) {
        current_ = fresh();
        return std::nullopt;
    }
    Candle& c = *current_;
    if (start_ms < c.open_time) return std::nullopt;  // late: its candle is already out
    if (start_ms < c.close_time) {
        c.high = std::max(c.high, price);
        c.low = std::min(c.low, price);
        // High, low, volume and count take every in-bucket trade, but close follows only the
        // latest timestamp; of two equal timestamps the later arrival wins, and an out-of-order
        // older trade leaves close alone.
        if (timestamp_ms >= c.last_trade_ms) {
            c.close = price;
            c.last_trade_ms = timestamp_ms;
        }
        c.volume += size;
        ++c.trades;
        return std::nullopt;
    }
    // The closed candle keeps its bucket end as close_time, whatever the time of the trade that
    // closed it.
    Json closed = record(c);
    current_ = fresh();
    return closed;
}

// Trailing whitespace is trimmed and at least a ten-character date is needed. A bare date gets
// "T00:00:00"; any text without a zone gets "+00:00"; a final lower-case 'z' is upper-cased before
// core::parse_iso. An unparsable text gives nullopt.
std::optional<std::int64_t> iso_to_epoch_ms(std::string_view text) {
    std::string t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    if (t.size() < 10) return std::nullopt;
    // A text without zone is UTC here (parse_iso would read it as local).
    bool zoned = false;
    if (t.size() > 10) {
        // The zone search starts at index 11, past the date's own '-' separators and the date/time
        // separator.
        const std::string_view clock_part = std::string_view(t).substr(11);
        zoned = clock_part.find_first_of("Zz+-") != std::string_view::npos;
    } else {
        t += "T00:00:00";
    }
    if (!zoned) t += "+00:00";
    if (t.back() == 'z') t.back() = 'Z';
    const auto tp = core::parse_iso(t);
    if (!tp) return std::nullopt;
    return core::epoch_ms(*tp);
}

// ---------------------------------------------------------------- Coinbase

struct CoinbaseFeed::Impl {
    // One aggregator per kCoinbaseTimeframes entry, in the same order, because match() maps
    // aggregator i back to kCoinbaseTimeframes[i].name.
    Impl(MarketState& s, const std::string& product) : state(s) {
        for (const auto& tf : kCoinbaseTimeframes)
            aggregators.emplace_back(product, tf.seconds);
    }

    MarketState& state;
    PaddedParser parser;
    std::vector<KlineAggregator> aggregators;
    // Bids sorted high to low and asks low to high, so begin() on each side is the best price and
    // publish() can walk from the front.
    std::map<double, double, std::greater<>> bids;
    std::map<double, double> asks;
    // False until a snapshot is applied; l2update is ignored while it is false.
    bool book_initialised = false;

    // An absent "price" leaves 0, which the price > 0 test turns into Ignored. An absent best_bid
    // or best_ask falls back to the price, so a message with only price 0.31 gives a tick with bid
    // = ask = 0.31. A present but non-numeric field fails the message.
    Ingest ticker(ondemand::object& obj) {
        double price = 0;
        ondemand::value v;
        if (!obj.find_field_unordered("price").get(v) && !as_number(v, price))
            return Ingest::Unparsable;
        double bid = price, ask = price;
        if (!obj.find_field_unordered("best_bid").get(v) && !as_number(v, bid))
            return Ingest::Unparsable;
        if (!obj.find_field_unordered("best_ask").get(v) && !as_number(v, ask))
            return Ingest::Unparsable;
        if (!(price > 0) || !std::isfinite(price) || !valid_tick(bid, ask)) return Ingest::Ignored;
        state.update_tick(price, bid, ask);
        return Ingest::Tick;
    }

    // Each trade is fed to every aggregator, and only candles they close reach the state, always
    // marked closed; a candle therefore closes when the first trade of a later bucket arrives.
    // Example with the 60 s aggregator: a trade at 12:00:30 followed by one at 12:01:05 closes the
    // 12:00 to 12:01 candle.
    Ingest match(ondemand::object& obj) {
        double price = 0, size = 0;
        std::string_view time;
        ondemand::value v;
        if (!number_field(obj, "size", size) || !number_field(obj, "price", price))
            return Ingest::Unparsable;
        if (obj.find_field_unordered("time").get(v) || v.get_string().get(time))
            return Ingest::Unparsable;
        const auto ms = iso_to_epoch_ms(time);
        // A non-finite price or size is rejected before any aggregator sees it, so no candle is
        // ever built from NaN.
        if (!ms || !std::isfinite(price) || !std::isfinite(size)) return Ingest::Unparsable;
        for (std::size_t i = 0; i < aggregators.size(); ++i) {
            if (auto closed = aggregators[i].add_trade(price, size, *ms))
                state.update_kline(kCoinbaseTimeframes[i].name, std::move(*closed), true);
        }
        return Ingest::Applied;
    }

    // Both sides are read before the book is cleared, so a malformed snapshot leaves the old book
    // in place. Levels with zero or negative quantity are dropped, and of two levels at one price
    // the later wins.
    Ingest snapshot(ondemand::object& obj) {
        std::vector<std::pair<double, double>> b, a;
        ondemand::value v;
        if (obj.find_field_unordered("bids").get(v) || !read_levels(v, b))
            return Ingest::Unparsable;
        if (obj.find_field_unordered("asks").get(v) || !read_levels(v, a))
            return Ingest::Unparsable;
        bids.clear();
        asks.clear();
        for (const auto& [price, qty] : b)
            if (qty > 0) bids[price] = qty;
        for (const auto& [price, qty] : a)
            if (qty > 0) asks[price] = qty;
        book_initialised = true;
        publish();
        return Ingest::Applied;
    }

    // Updates that arrive before the first snapshot, or after reset_book, are dropped. Any side
    // text other than "buy" counts as an ask; size 0 removes the level and any other size replaces
    // it; entries after the third field are ignored.
    Ingest l2update(ondemand::object& obj) {
        if (!book_initialised) return Ingest::Ignored;
        ondemand::value v;
        ondemand::array changes;
        if (obj.find_field_unordered("changes").get(v) || v.get_array().get(changes))
            return Ingest::Unparsable;
        // Read whole before applying: a malformed change leaves the book as it was.
        struct Change {
            bool buy;
            double price;
            double size;
        };
        std::vector<Change> parsed;
        for (auto item : changes) {
            ondemand::array fields;
            if (item.get_array().get(fields)) return Ingest::Unparsable;
            Change c{};
            std::size_t n = 0;
            for (auto field : fields) {
                ondemand::value fv;
                if (field.get(fv)) return Ingest::Unparsable;
                if (n == 0) {
                    std::string_view side;
                    if (fv.get_string().get(side)) return Ingest::Unparsable;
                    c.buy = side == "buy";
                } else if (n == 1) {
                    if (!as_number(fv, c.price)) return Ingest::Unparsable;
                } else if (n == 2) {
                    if (!as_number(fv, c.size)) return Ingest::Unparsable;
                }
                ++n;
            }
            if (n < 3) return Ingest::Unparsable;
            parsed.push_back(c);
        }
        for (const auto& c : parsed) {
            if (c.buy) {
                if (c.size == 0)
                    bids.erase(c.price);
                else
                    bids[c.price] = c.size;
            } else {
                if (c.size == 0)
                    asks.erase(c.price);
                else
                    asks[c.price] = c.size;
            }
        }
        publish();
        return Ingest::Applied;
    }

    // Publishes up to kDepthLevel levels per side, best first, after every snapshot and every
    // applied l2update.
    void publish() {
        std::vector<std::pair<double, double>> top_bids, top_asks;
        top_bids.reserve(kDepthLevel);
        top_asks.reserve(kDepthLevel);
        for (auto it = bids.begin(); it != bids.end() && top_bids.size() < kDepthLevel; ++it)
            top_bids.emplace_back(it->first, it->second);
        for (auto it = asks.begin(); it != asks.end() && top_asks.size() < kDepthLevel; ++it)
            top_asks.emplace_back(it->first, it->second);
        state.update_orderbook(std::move(top_bids), std::move(top_asks));
    }
};

CoinbaseFeed::CoinbaseFeed(MarketState& state, std::string product_id)
    : product_id_(std::move(product_id)), impl_(std::make_unique<Impl>(state, product_id_)) {}

CoinbaseFeed::~CoinbaseFeed() = default;

// Subscribes the single product to the ticker, matches and level2 channels; the session sends this
// right after each connect.
std::string CoinbaseFeed::subscription() const {
    return Json{{"type", "subscribe"},
                {"product_ids", Json::array({product_id_})},
                {"channels", Json::array({"ticker", "matches", "level2"})}}
        .dump();
}

// Called at the start of each attempt, so a new connection's updates wait for that connection's
// fresh snapshot instead of patching the old book.
void CoinbaseFeed::reset_book() {
    impl_->book_initialised = false;
    impl_->bids.clear();
    impl_->asks.clear();
}

bool CoinbaseFeed::book_initialised() const {
    return impl_->book_initialised;
}

// Reads "type" first, ignores types other than the four handled and messages for other products,
// then dispatches. Any std exception thrown while parsing is logged at debug and reported as
// Unparsable instead of ending the session.
Ingest CoinbaseFeed::on_message(std::string_view message) {
    try {
        ondemand::document doc;
        ondemand::object obj;
        if (impl_->parser.iterate(message).get(doc) || doc.get_object().get(obj))
            return Ingest::Unparsable;
        std::string_view type_view;
        ondemand::value v;
        if (obj.find_field_unordered("type").get(v) || v.get_string().get(type_view))
            return Ingest::Unparsable;
        // Copied: the next string read reuses the parser's buffer.
        const std::string type(type_view);
        if (type != "ticker" && type != "match" && type != "snapshot" && type != "l2update")
            return Ingest::Ignored;
        std::string_view product;
        if (obj.find_field_unordered("product_id").get(v) || v.get_string().get(product))
            return Ingest::Unparsable;
        if (product != product_id_) return Ingest::Ignored;
        if (type == "ticker") return impl_->ticker(obj);
        if (type == "match") return impl_->match(obj);
        if (type == "snapshot") return impl_->snapshot(obj);
        return impl_->l2update(obj);
    } catch (const std::exception& e) {
        ws_log()->debug("Coinbase WS {} message ignore: {}", product_id_, e.what());
        return Ingest::Unparsable;
    }
}

// ----------------------------------------------------------------- managers

WsManager::WsManager(std::shared_ptr<MarketState> state, StreamOptions options)
    : state_(std::move(state)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::real_clock()),
      stop_(std::make_shared<core::StopEvent>()) {
    // A null state is refused here because every method dereferences state_.
    if (!state_) throw std::invalid_argument("WsManager needs a market state");
}

WsManager::~WsManager() = default;

// False before the first start and once the run task has finished.
bool WsManager::running() const {
    return task_.valid() && !task_.done();
}

// Does nothing while running. Each run gets a fresh StopEvent, so a stop already set for an
// earlier run cannot end the new one; failures_ and dead_since_ are reset so a revived manager
// starts from zero.
void WsManager::start(core::Executor ex) {
    if (running()) return;
    stop_ = std::make_shared<core::StopEvent>();
    failures_ = 0;
    dead_since_.reset();
    task_ = core::spawn(std::move(ex), run(stop_), "ws-" + market_key(), "xlm.market.ws");
}

// self keeps the manager alive across the awaits. The task gets stop_wait to end by itself; after
// that it is cancelled and given stop_cancel_wait more. Both waits use the real clock, whatever
// clock the options give, and release() runs in every case.
core::Task<void> WsManager::stop() {
    auto self = shared_from_this();
    stop_->set();
    if (running()) {
        auto joining = core::with_timeout(task_.join(), options_.stop_wait, core::real_clock());
        auto ended = co_await std::move(joining);
        if (!ended) {
            task_.cancel();
            auto again =
                core::with_timeout(task_.join(), options_.stop_cancel_wait, core::real_clock());
            co_await std::move(again);
        }
    }
    release();
}

// Only a manager that is no longer running and whose state is DEAD reports a time; any other
// manager gives nullopt, which revive_dead_ws_managers skips.
std::optional<std::chrono::steady_clock::time_point> WsManager::dead_since() const {
    if (running() || state_->ws_state() != WSState::DEAD) return std::nullopt;
    return dead_since_;
}

// Acts only on the transition to LIVE, resetting the failure count there, so a connection that
// delivers data wipes out earlier failures.
void WsManager::mark_live() {
    if (state_->ws_state() == WSState::LIVE) return;
    state_->set_ws_state(WSState::LIVE);
    failures_ = 0;
}

// Per-exchange message-size limit on top of the shared connection options.
net::WsOptions WsManager::connection_options(std::size_t max_message_bytes) const {
    net::WsOptions o = options_.connection;
    o.max_message_bytes = max_message_bytes;
    return o;
}

// Never returns by itself: it ends by throwing or by being cancelled. While CONNECTING it counts
// periods and throws once first_tick_periods is reached, which fails the attempt; e.g. a 5 s
// period with first_tick_periods 6 gives up after 30 s. While LIVE, a last tick older than
// stale_after_s sets DEGRADED and logs once, since later periods see DEGRADED and skip. DEGRADED
// alone does not end the attempt.
core::Task<void> WsManager::staleness_monitor() {
    const auto period = options_.monitor_period > core::Clock::Duration::zero()
                            ? options_.monitor_period
                            : core::Clock::Duration(std::chrono::seconds(5));
    int waiting_for_first_tick = 0;
    for (;;) {
        auto nap = clock_.sleep_for(period);
        co_await std::move(nap);
        // Still CONNECTING: this attempt has not stored a tick yet.
        if (state_->ws_state() == WSState::CONNECTING) {
            if (options_.first_tick_periods > 0 &&
                ++waiting_for_first_tick >= options_.first_tick_periods) {
                const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
                    period * waiting_for_first_tick);
                ws_log()->warn("WS {}: connecte mais aucun tick depuis {}s — reconnexion",
                               market_key(), waited.count());
                throw std::runtime_error("aucun tick recu en " + std::to_string(waited.count()) +
                                         "s");
            }
            continue;
        }
        if (state_->ws_state() != WSState::LIVE) continue;
        const double last = state_->last_tick_time();
        // No tick yet means no age to judge.
        if (last <= 0) continue;
        const double age = core::epoch_seconds(clock_.now()) - last;
        if (age > options_.stale_after_s) {
            state_->set_ws_state(WSState::DEGRADED);
            log_stale(age);
        }
    }
}

// Each pass marks CONNECTING and awaits one attempt. Cancellation is rethrown so the task ends,
// and a set stop ends the loop. An exception counts as a failure, and so does a clean end when
// clean_end_is_failure() says so. Reaching failures_before_dead sets DEAD and ends the task;
// otherwise the state goes DEGRADED for a back-off sleep that a stop cuts short.
core::Task<void> WsManager::run(std::shared_ptr<core::StopEvent> stop) {
    auto self = shared_from_this();
    // A planned reconnection skips the back-off; a peer that "plans" every
    // connection is treated as failing instead of being hammered.
    std::optional<std::chrono::steady_clock::time_point> last_planned;
    constexpr auto kPlannedSpacing = std::chrono::seconds(60);

    while (!stop->is_set()) {
        state_->set_ws_state(WSState::CONNECTING);
        AttemptEnd end = AttemptEnd::Closed;
        std::exception_ptr failure;
        try {
            auto connection = attempt(stop);
            end = co_await std::move(connection);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancellation must leave the task, otherwise stop()'s cancel would only start another
        // attempt.
        if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
        if (stop->is_set()) break;

        // Example: a planned end 30 s after the previous one skips this branch and is counted as a
        // failure below; one 90 s after reconnects at once without back-off.
        if (!failure && end == AttemptEnd::Planned) {
            const auto now = clock_.steady_now();
            if (!last_planned || now - *last_planned >= kPlannedSpacing) {
                last_planned = now;
                ws_log()->info("WS {}: reconnexion programmee par l'exchange", market_key());
                continue;
            }
        }
        if (failure) {
            ++failures_;
            const auto [kind, text] = describe(failure);
            log_failure(kind, text);
        } else if (clean_end_is_failure() || end == AttemptEnd::Planned) {
            ++failures_;
        }
        // Example: with failures_before_dead 5, the fifth consecutive counted end stops the
        // manager as DEAD until revived.
        if (failures_ >= options_.failures_before_dead) {
            state_->set_ws_state(WSState::DEAD);
            dead_since_ = clock_.steady_now();
            log_dead();
            co_return;
        }
        core::Clock::Duration wait{};
        if (!options_.backoff.empty()) {
            // Indexed by the failure count and capped at the last entry. Example with back-off {1
            // s, 2 s, 5 s}: one failure waits 2 s and four wait 5 s; an uncounted clean end with
            // failures_ 0 waits 1 s.
            const auto i = std::min<std::size_t>(static_cast<std::size_t>(failures_),
                                                 options_.backoff.size() - 1);
            wait = options_.backoff[i];
        }
        state_->set_ws_state(WSState::DEGRADED);
        log_backoff(wait);
        auto pause = core::sleep_or_stop(clock_, wait, *stop);
        // A false result from sleep_or_stop ends the loop instead of reconnecting.
        if (!co_await std::move(pause)) break;
    }
}

// ---------------------------------------------------------------- Binance

namespace {

// Wraps close with the normal-closure code 1000 into a task with a value, the form
// gather_with_deadline takes.
core::Task<std::monostate> close_one(net::WsConnection* connection) {
    auto closing = connection->close(1000);
    co_await std::move(closing);
    co_return std::monostate{};
}

// Closes the connections still open, together, within the close limit; a
// failure only matters at debug level.
core::Task<void> close_all(std::vector<net::WsConnection*> connections) {
    std::vector<core::Task<std::monostate>> closes;
    for (auto* c : connections)
        if (c != nullptr && c->is_open()) closes.push_back(close_one(c));
    if (closes.empty()) co_return;
    auto gathered = core::gather_with_deadline(std::move(closes), net::WsConnection::kCloseLimit,
                                               core::real_clock());
    auto outcomes = co_await std::move(gathered);
    for (const auto& o : outcomes)
        if (!o.ok()) ws_log()->debug("WS fermeture: {}", o.error.empty() ? "timeout" : o.error);
}

}  // namespace

// Built once by attempt() and dropped by release(), so later attempts reuse the same addresses.
struct BinanceWsManager::Endpoints {
    std::string book_ticker;
    std::vector<std::pair<std::string, std::string>> klines;  // timeframe, address
    std::string depth;
};

// state_ is already set by the base constructor when the lower-case symbol is derived from it.
BinanceWsManager::BinanceWsManager(std::shared_ptr<MarketState> state, StreamOptions options)
    : WsManager(std::move(state), std::move(options)), symbol_lower_(lower(state_->symbol())) {}

// The order is relied on by attempt(): book ticker first, then one kline stream per
// kBinanceKlineTimeframes entry, then depth last. For a timeframe "1m" the kline name is
// symbol_lower_ followed by "@kline_1m".
std::vector<std::string> BinanceWsManager::stream_names() const {
    std::vector<std::string> names{symbol_lower_ + "@bookTicker"};
    for (auto tf : kBinanceKlineTimeframes)
        names.push_back(symbol_lower_ + "@kline_" + std::string(tf));
    names.push_back(symbol_lower_ + "@depth" + std::to_string(kDepthLevel) + "@" +
                    std::to_string(kDepthIntervalMs) + "ms");
    return names;
}

void BinanceWsManager::release() {
    endpoints_.reset();
}

// Connects, stores the connection in the caller's slot so attempt() can close it, and reads until
// stop or end of stream. Every message, even an unparsable one, counts as proof of life. A
// shutdown notice marks the end as planned and returns, and any normal return ends attempt()'s
// race.
core::Task<void> BinanceWsManager::consume(StreamKind kind, std::string url, std::string timeframe,
                                           std::unique_ptr<net::WsConnection>* slot,
                                           std::shared_ptr<core::StopEvent> stop, bool* planned) {
    auto connecting =
        net::WsConnection::connect(url, connection_options(options_.binance_max_message_bytes));
    *slot = co_await std::move(connecting);
    net::WsConnection& conn = **slot;
    BinanceIngest ingest(*state_);
    while (!stop->is_set()) {
        auto reading = conn.read();
        auto message = co_await std::move(reading);
        // An empty result means the connection has ended.
        if (!message) break;
        Ingest result = Ingest::Ignored;
        switch (kind) {
            case StreamKind::BookTicker:
                result = ingest.book_ticker(message->data);
                break;
            case StreamKind::Kline:
                result = ingest.kline(message->data, timeframe);
                break;
            case StreamKind::Depth:
                result = ingest.depth(message->data);
                break;
        }
        mark_live();
        if (result == Ingest::Unparsable)
            ws_log()->debug("WS message illisible ignore: {}", excerpt(message->data));
        if (result == Ingest::ShutdownNotice) {
            *planned = true;
            co_return;
        }
    }
    if (stop->is_set()) co_return;
    // A close frame is a stream that closed; anything else is worth a line.
    if (conn.end_kind() != net::WsEnd::ClosedByPeer) throw net::WsError(conn.end_reason());
}

// Once binance_max_connection_age has passed, marks the end as planned and returns, which ends the
// race so attempt() reports Planned and run() reconnects.
core::Task<void> BinanceWsManager::lifetime(bool* planned) {
    auto nap = clock_.sleep_for(options_.binance_max_connection_age);
    co_await std::move(nap);
    *planned = true;
}

// Races one consumer per stream together with the stop event, the staleness monitor and the age
// limit; the first task to finish or throw decides the outcome. On a stop that is not a
// cancellation, the open connections are closed together and Closed is returned. Otherwise an
// exception is rethrown, or Planned or Closed is returned.
core::Task<WsManager::AttemptEnd> BinanceWsManager::attempt(std::shared_ptr<core::StopEvent> stop) {
    if (!endpoints_) {
        const std::string base =
            strip_slash(options_.binance_ws_url.empty() ? core::settings().binance_ws_url
                                                        : options_.binance_ws_url);
        const auto names = stream_names();
        auto e = std::make_shared<Endpoints>();
        e->book_ticker = base + "/ws/" + names.front();
        for (std::size_t i = 0; i < kBinanceKlineTimeframes.size(); ++i)
            e->klines.emplace_back(std::string(kBinanceKlineTimeframes[i]),
                                   base + "/ws/" + names[1 + i]);
        // The book ticker and kline streams use single-stream /ws/ addresses; depth uses the
        // combined /stream form, hence the "data" wrapper handled in depth().
        e->depth = base + "/stream?streams=" + names.back();
        endpoints_ = std::move(e);
    }
    // A local copy of the shared pointer keeps the addresses alive even if release() resets
    // endpoints_ while this attempt is suspended.
    const auto endpoints = endpoints_;
    ws_log()->info("WS connect: book_ticker + {} klines + depth{}", kBinanceKlineTimeframes.size(),
                   kDepthLevel);

    // Slot 0 is the book ticker, 1 depth and 2 + i kline i; these slots and planned live in this
    // frame, which the consumers point into while the race is awaited here.
    std::vector<std::unique_ptr<net::WsConnection>> connections(2 + endpoints->klines.size());
    bool planned = false;
    std::vector<core::Task<void>> tasks;
    tasks.push_back(consume(StreamKind::BookTicker, endpoints->book_ticker, "", &connections[0],
                            stop, &planned));
    tasks.push_back(
        consume(StreamKind::Depth, endpoints->depth, "", &connections[1], stop, &planned));
    for (std::size_t i = 0; i < endpoints->klines.size(); ++i)
        tasks.push_back(consume(StreamKind::Kline, endpoints->klines[i].second,
                                endpoints->klines[i].first, &connections[2 + i], stop, &planned));
    tasks.push_back(stop->wait());
    tasks.push_back(staleness_monitor());
    tasks.push_back(lifetime(&planned));

    std::exception_ptr failure;
    try {
        auto race = core::first_of(std::move(tasks));
        co_await std::move(race);
    } catch (...) {
        failure = std::current_exception();
    }
    // On cancellation the close is skipped and the cancellation is rethrown below.
    if (stop->is_set() && !(failure && is_cancellation(failure))) {
        std::vector<net::WsConnection*> open;
        for (auto& c : connections)
            open.push_back(c.get());
        auto closing = close_all(std::move(open));
        co_await std::move(closing);
        co_return AttemptEnd::Closed;
    }
    if (failure) std::rethrow_exception(failure);
    co_return planned ? AttemptEnd::Planned : AttemptEnd::Closed;
}

void BinanceWsManager::log_failure(const std::string& kind, const std::string& text) {
    // failures_ already includes this failure when this line is written.
    ws_log()->warn("WS erreur: {}: {} (fail #{})", kind, text, failures_);
}

void BinanceWsManager::log_dead() {
    ws_log()->error("WS DEAD après {} échecs consécutifs", failures_);
}

void BinanceWsManager::log_backoff(core::Clock::Duration wait) {
    ws_log()->info("WS reconnexion dans {}s...", seconds_text(wait));
}

void BinanceWsManager::log_stale(double age_s) {
    // The age is truncated to whole seconds.
    ws_log()->warn("Pas de tick depuis {}s — DEGRADED", static_cast<long long>(age_s));
}

// ---------------------------------------------------------------- Coinbase

CoinbaseWsManager::CoinbaseWsManager(std::shared_ptr<MarketState> state, StreamOptions options)
    : WsManager(std::move(state), std::move(options)), feed_(*state_, state_->symbol()) {}

// Connects, stores the connection in the caller's slot, sends the subscription and feeds every
// message to the feed. Only a Tick marks LIVE, so book or trade data alone leaves the state
// CONNECTING and the first-tick limit still applies.
core::Task<void> CoinbaseWsManager::session(std::string url,
                                            std::unique_ptr<net::WsConnection>* slot,
                                            std::shared_ptr<core::StopEvent> stop) {
    auto connecting =
        net::WsConnection::connect(url, connection_options(options_.coinbase_max_message_bytes));
    *slot = co_await std::move(connecting);
    net::WsConnection& conn = **slot;
    auto subscribing = conn.send_text(feed_.subscription());
    co_await std::move(subscribing);
    while (!stop->is_set()) {
        auto reading = conn.read();
        auto message = co_await std::move(reading);
        if (!message) break;
        if (feed_.on_message(message->data) == Ingest::Tick) mark_live();
    }
}

// One connection, raced against the stop event and the staleness monitor, with no age limit. The
// book is reset first so stale levels from an earlier connection are never patched. Only a peer
// close with code 1000 or 1001 is a clean end; any other end of the session becomes a WsError and
// counts as a failure.
core::Task<WsManager::AttemptEnd> CoinbaseWsManager::attempt(
    std::shared_ptr<core::StopEvent> stop) {
    feed_.reset_book();
    const std::string url = options_.coinbase_ws_url.empty() ? core::settings().coinbase_ws_url
                                                             : options_.coinbase_ws_url;
    std::unique_ptr<net::WsConnection> connection;
    std::vector<core::Task<void>> tasks;
    tasks.push_back(session(url, &connection, stop));
    tasks.push_back(stop->wait());
    tasks.push_back(staleness_monitor());

    std::exception_ptr failure;
    try {
        auto race = core::first_of(std::move(tasks));
        co_await std::move(race);
    } catch (...) {
        failure = std::current_exception();
    }
    if (stop->is_set() && !(failure && is_cancellation(failure))) {
        auto closing = close_all({connection.get()});
        co_await std::move(closing);
        co_return AttemptEnd::Closed;
    }
    if (failure) std::rethrow_exception(failure);
    // The feed ended: a normal close frame is a clean end, anything else an
    // error.
    if (connection && connection->end_kind() == net::WsEnd::ClosedByPeer &&
        (connection->close_code() == 1000 || connection->close_code() == 1001))
        co_return AttemptEnd::Closed;
    // With no stored connection there is no end reason to report, so a fixed text is used.
    throw net::WsError(connection ? connection->end_reason() : "connexion perdue");
}

void CoinbaseWsManager::log_failure(const std::string&, const std::string& text) {
    ws_log()->warn("Coinbase WS {} erreur: {} (fail #{})", product_id(), text, failures_);
}

void CoinbaseWsManager::log_dead() {
    ws_log()->error("Coinbase WS {} DEAD", product_id());
}

std::shared_ptr<WsManager> make_ws_manager(std::shared_ptr<MarketState> state,
                                           StreamOptions options) {
    if (!state) throw std::invalid_argument("make_ws_manager needs a market state");
    // Only the exchange text "coinbase" picks the Coinbase manager; every other exchange gets the
    // Binance one.
    if (state->exchange() == "coinbase")
        return std::make_shared<CoinbaseWsManager>(std::move(state), std::move(options));
    return std::make_shared<BinanceWsManager>(std::move(state), std::move(options));
}

// ----------------------------------------------------------------- registry

namespace {

// The mutex guards both the manager map and the shared options.
struct ManagerRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<WsManager>> managers;
    StreamOptions options;
};

ManagerRegistry& registry() {
    static auto* r = new ManagerRegistry();  // managers may outlive static destruction
    return *r;
}

// Catches std exceptions at debug level so one failing stop does not disturb the others being
// gathered.
core::Task<std::monostate> stop_quietly(std::shared_ptr<WsManager> manager) {
    try {
        auto stopping = manager->stop();
        co_await std::move(stopping);
    } catch (const std::exception& e) {
        ws_log()->debug("WS arret {}: {}", manager->market_key(), e.what());
    }
    co_return std::monostate{};
}

// Stops all managers concurrently under one outer deadline built from the current registry
// options; e.g. stop_wait 5 s and stop_cancel_wait 2 s give 7.5 s.
core::Task<void> stop_together(std::vector<std::shared_ptr<WsManager>> managers) {
    if (managers.empty()) co_return;
    const StreamOptions o = stream_options();
    std::vector<core::Task<std::monostate>> stops;
    for (auto& m : managers)
        stops.push_back(stop_quietly(m));
    // Each stop bounds itself; this only guards against the unforeseen.
    const auto limit = o.stop_wait + o.stop_cancel_wait + std::chrono::milliseconds(500);
    auto gathered = core::gather_with_deadline(std::move(stops), limit, core::real_clock());
    co_await std::move(gathered);
}

}  // namespace

// Managers made after this call get the new options; make_ws_manager takes its options by value,
// so a manager already made keeps its own copy.
void set_stream_options(StreamOptions options) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.options = std::move(options);
}

// Returns a copy taken under the lock.
StreamOptions stream_options() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.options;
}

// A null state means get_state()'s default market. One manager per market key: an existing one is
// reused and started again, which does nothing while it runs. start() is called after the lock is
// released.
std::shared_ptr<WsManager> start_ws_manager(core::Executor ex, std::shared_ptr<MarketState> state) {
    if (!state) state = get_state();
    std::shared_ptr<WsManager> manager;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto& slot = r.managers[state->market_key()];
        if (!slot) slot = make_ws_manager(state, r.options);
        manager = slot;
    }
    manager->start(std::move(ex));
    return manager;
}

// Each text is resolved with get_state's key rules, so two texts naming one market give the same
// manager twice in the result.
std::vector<std::shared_ptr<WsManager>> start_ws_managers(core::Executor ex,
                                                          const std::vector<std::string>& markets) {
    std::vector<std::shared_ptr<WsManager>> out;
    out.reserve(markets.size());
    for (const auto& m : markets)
        out.push_back(start_ws_manager(ex, get_state(m)));
    return out;
}

// A null manager stops every manager. Otherwise the registry entry is removed only if it holds
// this very object, so a newer manager under the same key stays; the given manager is stopped in
// any case.
core::Task<void> stop_ws_manager(std::shared_ptr<WsManager> manager) {
    if (!manager) {
        auto all = stop_all_ws_managers();
        co_await std::move(all);
        co_return;
    }
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.managers.find(manager->market_key());
        if (it != r.managers.end() && it->second == manager) r.managers.erase(it);
    }
    auto stopping = manager->stop();
    co_await std::move(stopping);
}

// Takes and clears the whole map under the lock, then stops outside it, so no registry lock is
// held while stops are awaited.
core::Task<void> stop_all_ws_managers() {
    std::vector<std::shared_ptr<WsManager>> managers;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& [key, m] : r.managers)
            managers.push_back(m);
        r.managers.clear();
    }
    auto stopping = stop_together(std::move(managers));
    co_await std::move(stopping);
}

std::shared_ptr<WsManager> find_ws_manager(std::string_view market_key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.managers.find(std::string(market_key));
    return it == r.managers.end() ? nullptr : it->second;
}

// Copies the managers under the lock and checks them outside it. A manager is restarted once dead
// for at least `after`, measured with its own options' clock; e.g. with `after` 300 s a manager
// dead for 120 s is skipped. Returns how many were restarted.
std::size_t revive_dead_ws_managers(core::Executor ex, core::Clock::Duration after) {
    std::vector<std::shared_ptr<WsManager>> managers;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [key, m] : r.managers)
            managers.push_back(m);
    }
    std::size_t revived = 0;
    for (const auto& m : managers) {
        const auto since = m->dead_since();
        if (!since) continue;
        const auto dead_for = m->options_clock().steady_now() - *since;
        if (dead_for < after) continue;
        ws_log()->warn("WS {}: DEAD depuis {}s — redemarrage", m->market_key(),
                       std::chrono::duration_cast<std::chrono::seconds>(dead_for).count());
        m->start(ex);
        ++revived;
    }
    return revived;
}

// Sorted, because std::map iterates in key order.
std::vector<std::string> ws_manager_keys() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> keys;
    for (const auto& [key, m] : r.managers)
        keys.push_back(key);
    return keys;
}

// Keys of the active pairs are deduplicated, keeping first-seen order. A pair counts as Coinbase
// only when its exchange is EXCHANGE_COINBASE and as Binance otherwise. All are started and the
// count plus a one-line summary is returned.
WsServiceStart start_ws_service(core::Executor ex) {
    std::vector<std::string> keys;
    std::size_t binance = 0, coinbase = 0;
    for (const auto& pair : universe::strategy::ACTIVE_PAIRS()) {
        std::string key = pair.key();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        (pair.exchange == universe::strategy::EXCHANGE_COINBASE ? coinbase : binance) += 1;
        keys.push_back(std::move(key));
    }
    start_ws_managers(ex, keys);

    std::string joined;
    for (std::size_t i = 0; i < keys.size(); ++i)
        joined += (i > 0 ? ", " : "") + keys[i];
    WsServiceStart out;
    out.detail = fmt::format("{} paires (binance={}, coinbase={}) — {}", keys.size(), binance,
                             coinbase, joined);
    out.pairs = keys.size();
    return out;
}

// Same as stopping every registered manager.
core::Task<void> stop_ws_service() { return stop_all_ws_managers(); }

}  // namespace orvane::market
