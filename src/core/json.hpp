// JSON and UTF-8 helpers shared by every component that writes documents,
// tool results or operator texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::core {

// Insertion-ordered objects: documents are written back with their keys in
// the order they were read or built, as Python dicts keep them.
using Json = nlohmann::ordered_json;

// nlohmann's dump that never throws on invalid UTF-8: bad bytes become
// U+FFFD; non-ASCII text is kept as UTF-8. NaN and infinities are written as
// null. Numbers use nlohmann's shortest form, which is not always Python's
// (use dumps_py where the text must match Python's).
std::string dump_safe(const Json& value, int indent = -1);

// Byte-for-byte Python json.dumps(value, indent=indent,
// ensure_ascii=ensure_ascii): separators ", " and ": " without indent, ","
// and newlines with it (a negative indent acts as 0, as in Python); floats
// as repr(); NaN, Infinity and -Infinity written as Python writes them;
// "\uXXXX" escapes with lower-case hex and surrogate pairs. Invalid UTF-8 in
// a string (which a Python str cannot hold) is written as U+FFFD.
std::string dumps_py(const Json& value, std::optional<int> indent = std::nullopt,
                     bool ensure_ascii = true);

// str(value) as Python writes it for the values a message shows: integers
// without a fraction, floats as repr(), strings bare; anything else as its
// JSON text.
std::string py_str(const Json& value);

// Parses JSON, also the files older tools wrote with bare NaN, Infinity and
// -Infinity tokens: those read as null. Any other error gives nullopt; never
// throws.
std::optional<Json> parse_tolerant(std::string_view text);

// The value made fit for strict JSON: every non-finite float, at any depth,
// becomes null. Everything else is kept as is.
Json json_safe(const Json& value);
// A date-time becomes its local ISO text (iso_local_py).
Json json_safe(std::chrono::system_clock::time_point tp);
// A numeric series becomes an array, non-finite values as null.
Json json_safe(const std::vector<double>& values);

// ASCII-only text for channels that mangle anything else: em and en dashes
// -> "-", right single quotation mark -> "'", curly double quotes -> '"',
// every other non-ASCII code point -> "?". Invalid UTF-8 counts as Python's
// decode(errors="replace") counts it: one "?" per maximal invalid sequence.
std::string sanitize_text(std::string_view text);
// Text arguments must not fall into the Json overload.
inline std::string sanitize_text(const std::string& text) {
    return sanitize_text(std::string_view(text));
}
inline std::string sanitize_text(const char* text) {
    return sanitize_text(std::string_view(text));
}
// A string is sanitised as is; any other value is first written with
// dump_safe.
std::string sanitize_text(const Json& value);

// The first max_code_points code points (Python's s[:n]); never cuts a
// multi-byte sequence. Bytes are copied unchanged; an invalid sequence counts
// as one code point, as above.
std::string utf8_prefix(std::string_view text, std::size_t max_code_points);
// The number of code points, counted as utf8_prefix counts them.
std::size_t utf8_length(std::string_view text);
// bytes.decode("utf-8", errors="replace") written back as UTF-8.
std::string utf8_valid_or_replace(std::string_view text);

// Python's str methods on UTF-8 text, for texts compared or shown the way
// they always were. Case changes follow the Unicode tables (accented Latin,
// Greek, Cyrillic: "É" <-> "é"), with Python's special cases "ß".upper() ==
// "SS" and "İ".lower() == "i̇". Invalid bytes are copied unchanged.
std::string utf8_lower(std::string_view text);
// s[:1].upper() + s[1:].
std::string utf8_upper_first(std::string_view text);
// str.isspace() of one code point.
bool is_unicode_space(char32_t code_point);
// str.strip(): Unicode white space off both ends.
std::string utf8_strip(std::string_view text);
// " ".join(s.split()): runs of Unicode white space become one blank, ends
// trimmed.
std::string utf8_collapse_spaces(std::string_view text);

}  // namespace orvane::core
