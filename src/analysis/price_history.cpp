/*
 * Reads, caches and writes a JSON file holding candles for one symbol, split by interval.
 * parse_history reads the text with simdjson's on-demand parser and accepts numbers or numeric
 * strings. Missing open, high, low or volume values are filled from the close, each interval is
 * put in time order, and truncated text or text with more after the document is rejected.
 * load_history keeps one cache entry for the whole process, guarded by a mutex and keyed on path,
 * modification time and size, so a file is parsed again only when it changes. build_history_file
 * adds closed candles from paged kline requests to what the file already holds and rewrites it;
 * history_cli reads arguments and runs it, printing progress to the error stream.
 */
#include "analysis/price_history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <simdjson.h>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "market/binance_rest.hpp"

namespace orvane::analysis::price_history {

namespace fs = std::filesystem;
namespace ondemand = simdjson::ondemand;

namespace {

// The logger is looked up once, on the first call, through a function-local static, and every
// later call shares it.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = core::get_logger("xlm.analysis");
    return logger;
}

// Rows may carry numbers as strings, so strings go through core::parse_number; any other type
// gives NaN so callers can test isfinite.
double number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return core::parse_number(v.get_ref<const std::string&>()).value_or(NAN);
    return NAN;
}

// ------------------------------------------------------------ file parsing

bool read_number(ondemand::value v, double& out) {
    ondemand::json_type type;
    if (v.type().get(type)) return false;
    if (type == ondemand::json_type::number) return !v.get_double().get(out);
    if (type == ondemand::json_type::string) {
        std::string_view s;
        if (v.get_string().get(s)) return false;
        auto d = core::parse_number(s);
        if (!d) return false;
        out = *d;
        return true;
    }
    return false;
}

bool read_time(ondemand::value v, std::int64_t& out) {
    double d = 0;
    // The 9e15 bound keeps the value inside the range where a double holds integers exactly (about
    // 2^53), so the cast to int64 is defined and exact.
    if (!read_number(v, d) || !std::isfinite(d) || std::fabs(d) > 9e15) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

// One interval's candles; false when the record is not one.
bool read_candles(ondemand::value record, std::vector<Candle>& out) {
    // A structural error anywhere fails the whole record, while a row lacking a time or close is
    // only skipped; keys other than "candles" are ignored.
    ondemand::object obj;
    if (record.get_object().get(obj)) return false;
    for (auto field : obj) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        if (key != "candles") continue;
        ondemand::array rows;
        if (field.value().get_array().get(rows)) return false;
        for (auto item : rows) {
            ondemand::object c;
            if (item.get_object().get(c)) return false;
            Candle candle;
            bool has_ts = false, has_close = false;
            // NaN marks a field as absent so the defaults below can tell a missing value from a
            // real one.
            double high = NAN, low = NAN, open = NAN, volume = 0;
            for (auto f : c) {
                std::string_view k;
                if (f.unescaped_key().get(k)) return false;
                ondemand::value v;
                if (f.value().get(v)) return false;
                // If a row repeats a key, the last occurrence decides.
                if (k == "ts") has_ts = read_time(v, candle.ts);
                else if (k == "close") has_close = read_number(v, candle.close);
                else if (k == "open") read_number(v, open);
                else if (k == "high") read_number(v, high);
                else if (k == "low") read_number(v, low);
                else if (k == "volume") read_number(v, volume);
            }
            // A candle without time or close is no candle; the other fields
            // default to the close.
            if (!has_ts || !has_close || !std::isfinite(candle.close)) continue;
            // A row with only ts and close 0.1 gets open, high and low 0.1 and volume 0; with open
            // 0.2 and close 0.1, high becomes 0.2 and low 0.1.
            candle.open = std::isfinite(open) ? open : candle.close;
            candle.high = std::isfinite(high) ? high : std::max(candle.open, candle.close);
            candle.low = std::isfinite(low) ? low : std::min(candle.open, candle.close);
            candle.volume = std::isfinite(volume) ? volume : 0.0;
            out.push_back(candle);
        }
    }
    return true;
}

// ------------------------------------------------------------ the cache

struct FileVersion {
    // Modification time plus size stand for the file's identity in the cache comparisons.
    fs::file_time_type mtime{};
    std::uintmax_t size = 0;
    bool operator==(const FileVersion&) const = default;
};

struct CacheEntry {
    fs::path path;
    std::optional<FileVersion> version;  // of what `history` was read from
    std::shared_ptr<const History> history;
    // Holds the version already warned about, so an unreadable file is logged as a warning once
    // per version instead of on every call.
    std::optional<FileVersion> reported;  // the unreadable version last logged
};

// One mutex and one entry: alternating between two paths discards and reparses each time.
std::mutex g_cache_mutex;
CacheEntry g_cache;

// Any filesystem error, including a missing file, gives nullopt.
std::optional<FileVersion> version_of(const fs::path& path) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return FileVersion{mtime, size};
}

// ------------------------------------------------------------ writing

void append_number(std::string& out, double x) {
    // Non-finite values are written as null; on reading, null fails read_number, so a null close
    // drops the candle and other fields fall back to their defaults.
    out += std::isfinite(x) ? core::py_repr(x) : std::string("null");
}

// Intervals come out in map key order, one candle per line, with roughly 96 bytes reserved per
// candle.
std::string history_text(const std::string& symbol, const std::string& updated_at,
                         const std::map<std::string, std::vector<Candle>, std::less<>>& intervals) {
    std::string out;
    std::size_t n = 0;
    for (const auto& [_, c] : intervals) n += c.size();
    out.reserve(96 * n + 256);
    out += "{\"symbol\": \"" + symbol + "\", \"updated_at\": \"" + updated_at +
           "\", \"intervals\": {";
    bool first_interval = true;
    for (const auto& [interval, candles] : intervals) {
        if (!first_interval) out += ", ";
        first_interval = false;
        out += "\"" + interval + "\": {\"candles\": [";
        for (std::size_t i = 0; i < candles.size(); ++i) {
            const Candle& c = candles[i];
            out += i ? ",\n" : "\n";
            out += "{\"ts\": " + std::to_string(c.ts) + ", \"open\": ";
            append_number(out, c.open);
            out += ", \"high\": ";
            append_number(out, c.high);
            out += ", \"low\": ";
            append_number(out, c.low);
            out += ", \"close\": ";
            append_number(out, c.close);
            out += ", \"volume\": ";
            append_number(out, c.volume);
            out += "}";
        }
        out += "]}";
    }
    out += "}}\n";
    return out;
}

}  // namespace

// ------------------------------------------------------------ candles

std::int64_t interval_ms(std::string_view interval) {
    // "15m" gives 15 × 60,000 = 900,000; "1M" counts as 30 days, 2,592,000,000. A single
    // character, a non-numeric prefix, zero or a negative count, or an unknown unit gives 0.
    if (interval.size() < 2) return 0;
    std::int64_t n = 0;
    const auto unit = interval.back();
    const auto digits = interval.substr(0, interval.size() - 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The pointer check requires every character before the unit to be a digit, so "1x5m" is
    // rejected.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || n <= 0) return 0;
    switch (unit) {
        case 's': return n * 1000;
        case 'm': return n * 60'000;
        case 'h': return n * 3'600'000;
        case 'd': return n * 86'400'000;
        case 'w': return n * 604'800'000;
        case 'M': return n * 2'592'000'000;
        default: return 0;
    }
}

// Rows are arrays of open time, open, high, low, close and volume (extra entries ignored);
// non-arrays and rows shorter than 6 are skipped, and the same defaults as the file reader apply.
std::vector<Candle> candles_from_rows(const Json& rows) {
    std::vector<Candle> out;
    if (!rows.is_array()) return out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        if (!row.is_array() || row.size() < 6) continue;
        const double ts = number_of(row[0]);
        Candle c;
        c.open = number_of(row[1]);
        c.high = number_of(row[2]);
        c.low = number_of(row[3]);
        c.close = number_of(row[4]);
        c.volume = number_of(row[5]);
        if (!std::isfinite(ts) || !std::isfinite(c.close)) continue;
        c.ts = static_cast<std::int64_t>(ts);
        if (!std::isfinite(c.open)) c.open = c.close;
        if (!std::isfinite(c.high)) c.high = std::max(c.open, c.close);
        if (!std::isfinite(c.low)) c.low = std::min(c.open, c.close);
        if (!std::isfinite(c.volume)) c.volume = 0.0;
        out.push_back(c);
    }
    return out;
}

std::vector<double> closes_of(const std::vector<Candle>& candles) {
    std::vector<double> out;
    out.reserve(candles.size());
    for (const auto& c : candles) out.push_back(c.close);
    return out;
}

// Weekday is shifted so Monday is 0: tm_wday 1 gives 0 and Sunday's 0 gives 6. localtime_r uses
// the process time zone.
LocalSlot local_slot(std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_hour, (tm.tm_wday + 6) % 7};
}

const std::vector<Candle>& History::candles(std::string_view interval) const {
    // An unknown interval returns a reference to a static empty vector, valid for the whole
    // program.
    static const std::vector<Candle> kNone;
    const auto it = intervals.find(interval);
    return it == intervals.end() ? kNone : it->second;
}

// ------------------------------------------------------------ the file

std::optional<History> parse_history(std::string_view text) {
    // simdjson needs padding after the input, hence the padded copy of the text.
    simdjson::padded_string padded(text);
    ondemand::parser parser;
    ondemand::document doc;
    if (parser.iterate(padded).get(doc)) return std::nullopt;
    ondemand::object root;
    if (doc.get_object().get(root)) return std::nullopt;
    History h;
    bool has_intervals = false;
    // Only "intervals" is read; if it appears twice, the later one replaces intervals with the
    // same name.
    for (auto field : root) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return std::nullopt;
        if (key != "intervals") continue;
        ondemand::object intervals;
        if (field.value().get_object().get(intervals)) return std::nullopt;
        has_intervals = true;
        for (auto iv : intervals) {
            std::string_view name;
            if (iv.unescaped_key().get(name)) return std::nullopt;
            ondemand::value record;
            if (iv.value().get(record)) return std::nullopt;
            std::vector<Candle> candles;
            if (!read_candles(record, candles)) return std::nullopt;
            // Empty intervals are left out, which candles() answers the same way as a missing one.
            if (candles.empty()) continue;
            // Time order is what every reader relies on.
            if (!std::is_sorted(candles.begin(), candles.end(),
                                [](const Candle& a, const Candle& b) { return a.ts < b.ts; }))
                std::stable_sort(candles.begin(), candles.end(),
                                 [](const Candle& a, const Candle& b) { return a.ts < b.ts; });
            // stable_sort keeps file order among equal times; duplicates are not removed.
            h.intervals[std::string(name)] = std::move(candles);
        }
    }
    // The whole text must have been read: a truncated file, or one with
    // more after its document, is no history.
    const char* rest = nullptr;
    // The on-demand parser reads lazily, so the end is checked only after iterating; OUT_OF_BOUNDS
    // means the reader stopped exactly at the end of the text.
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    // A root without an "intervals" key is rejected, but "intervals": {} is accepted as an empty
    // history.
    if (!has_intervals) return std::nullopt;
    return h;
}

// A different path resets the entry, including the version already warned about.
std::shared_ptr<const History> load_history(const fs::path& path) {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache.path != path) g_cache = CacheEntry{path, std::nullopt, nullptr, std::nullopt};
    const auto version = version_of(path);
    // A vanished file drops the cached history, so a later file is parsed afresh.
    if (!version) {
        g_cache.version.reset();
        g_cache.history.reset();
        return nullptr;
    }
    // For an unchanged version the cached pointer is returned even when it is null, so an
    // unreadable file is not parsed again until it changes.
    if (g_cache.version == version) return g_cache.history;

    std::shared_ptr<const History> parsed;
    // Read or parse exceptions are only logged at debug level and otherwise count as an unreadable
    // file.
    try {
        const auto text = core::read_text(path);
        if (text) {
            auto h = parse_history(*text);
            if (h) parsed = std::make_shared<const History>(std::move(*h));
        }
    } catch (const std::exception& e) {
        log()->debug("{} illisible: {}", path.string(), e.what());
    }
    if (!parsed && g_cache.reported != version) {
        log()->warn("{} illisible (JSON invalide ou sans 'intervals'): historique ignore",
                    path.string());
        g_cache.reported = version;
    }
    g_cache.version = version;
    g_cache.history = parsed;
    return parsed;
}

// The default file lives in the settings' agent directory.
std::shared_ptr<const History> load_history() {
    return load_history(core::settings().agent_dir / kFileName);
}

// ------------------------------------------------------------ builder

Json build_history_file(const fs::path& path, market::BinanceRest& client,
                        const BuildOptions& options) {
    // An injected clock lets the current time be fixed; null uses the real clock.
    core::Clock& clock = options.clock ? *options.clock : core::real_clock();
    std::map<std::string, std::vector<Candle>, std::less<>> intervals;
    // A missing file starts empty; an existing but unreadable one stops the build before anything
    // is written.
    if (auto text = core::read_text(path)) {
        auto existing = parse_history(*text);
        if (!existing)
            throw std::runtime_error(path.string() +
                                     " existe mais n'est pas un historique lisible: rien n'est "
                                     "ecrit par-dessus");
        intervals = std::move(existing->intervals);
    }
    const std::int64_t now = core::epoch_ms(clock.now());
    // The page size is clamped to 1..1000 rows per request.
    const int page = std::clamp(options.page, 1, 1000);
    Json summary = Json::object();
    for (const auto interval_view : kIntervals) {
        const std::string interval(interval_view);
        const std::int64_t step = interval_ms(interval);
        auto& candles = intervals[interval];
        // Starting fresh, the start is floored to a step boundary: with 1h steps and now minus
        // days landing at 10:37, fetching starts at 10:00. Otherwise it starts one step after the
        // last stored candle.
        std::int64_t start = candles.empty()
                                 ? (now - static_cast<std::int64_t>(options.days) * 86'400'000) /
                                       step * step
                                 : candles.back().ts + step;
        std::size_t added = 0;
        // Fetching continues only while at least one whole candle can have closed before now.
        while (start + step <= now) {
            const Json rows = client.klines(options.symbol, interval, page, start);
            const auto fetched = candles_from_rows(rows);
            // If nothing is added, the progress callback gets the time just before start.
            std::int64_t newest = start - step;
            for (const auto& c : fetched) {
                // Only closed candles, each once, in time order.
                if (c.ts + step > now || c.ts < start) continue;
                if (!candles.empty() && c.ts <= candles.back().ts) continue;
                candles.push_back(c);
                newest = c.ts;
                ++added;
            }
            if (options.progress) options.progress(interval, candles.size(), newest);
            // A short or empty page means nothing newer is available.
            if (fetched.empty() || static_cast<int>(fetched.size()) < page) break;
            const std::int64_t next = fetched.back().ts + step;
            // Stops the loop if the server answers with candles that do not move past start.
            if (next <= start) break;
            start = next;
        }
        summary[interval] = Json{{"added", added}, {"total", candles.size()}};
        // An interval with no candles is kept out of the file but still reported with zero counts
        // in the summary.
        if (candles.empty()) intervals.erase(interval);
    }
    // The whole file is rewritten on each run, refreshing updated_at even when no candle was
    // added.
    core::atomic_write(path, history_text(options.symbol, core::iso_local_py(clock.now()),
                                          intervals));
    return summary;
}

// Exit codes: 0 on success, 1 when the build throws, 2 for bad arguments. An unknown argument, or
// a flag given without a value, prints the usage line.
int history_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    BuildOptions options;
    fs::path path = core::settings().agent_dir / kFileName;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--days" || a == "--file") && i + 1 < args.size()) {
            const std::string& v = args[++i];
            if (a == "--file") {
                path = v;
                continue;
            }
            const auto d = core::parse_number(v);
            // Days must lie in 1..3650; a fraction is truncated, so 2.7 gives 2.
            if (!d || *d < 1 || *d > 3650) {
                err << "--days: nombre de jours entre 1 et 3650 attendu\n";
                return 2;
            }
            options.days = static_cast<int>(*d);
            continue;
        }
        err << "usage: orvane-history [--days N] [--file CHEMIN]\n";
        return 2;
    }
    // Progress goes to the error stream, leaving the output stream for the JSON summary alone.
    options.progress = [&err](const std::string& interval, std::size_t total,
                              std::int64_t newest_ms) {
        std::string when = "-";
        // If the time cannot be formatted, the line shows "-".
        try {
            when = core::format_local(core::from_epoch_ms(newest_ms), "%Y-%m-%d %H:%M");
        } catch (const std::exception&) {
        }
        err << interval << ": " << total << " bougies (jusqu'a " << when << ")\n";
        err.flush();
    };
    try {
        market::BinanceRestOptions o;
        o.base_url = core::settings().binance_api_url;
        while (o.base_url.ends_with('/')) o.base_url.pop_back();
        market::BinanceRest client(o);
        const Json summary = build_history_file(path, client, options);
        out << core::dumps_py(summary, 2) << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << "orvane-history: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace orvane::analysis::price_history
