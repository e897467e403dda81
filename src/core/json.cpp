/*
 * Decodes UTF-8 one sequence at a time with decode_at, which drives every text helper here: the
 * Python-style encoder, the ASCII sanitiser, the prefix and length counts, the replacement decoder
 * and the case and white-space functions. dumps_py walks the Json tree recursively through
 * write_py, escaping strings as Python's encoder does, while dump_safe and py_str rely on
 * nlohmann's dump. parse_tolerant rewrites bare non-finite tokens to null before a strict parse
 * that does not throw. Case changes use one C.UTF-8 locale, created on first use and kept for the
 * rest of the process.
 */
#include "core/json.hpp"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <utility>

#include "core/numbers.hpp"
#include "core/time.hpp"

namespace orvane::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Callers always advance by length, which is at least 1, so every byte is consumed exactly once,
// even in invalid input.
struct Decoded {
    char32_t code_point;  // kReplacement when !valid
    std::size_t length;   // bytes consumed, at least 1
    bool valid;
};

// One UTF-8 sequence at `i`. Invalid input is consumed by "maximal subpart"
// (Unicode's recommended practice, and what Python's decoder does): the
// longest prefix of a well-formed sequence counts as one error, so
// "\xE2\x80A" is one error followed by "A".
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; 0xF5 and
    // above would pass U+10FFFF, so both fall to the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Stray continuation bytes (0x80..0xBF) and the excluded lead bytes each count as a
        // one-byte error.
        return {kReplacement, 1, false};
    }
    // Only the second byte has the narrowed range: "\xE0\x9F\x80" fails at k=1 (0x9F < 0xA0) and
    // returns length 1, so the next call starts at \x9F, which is another one-byte error.
    for (std::size_t k = 1; k <= need; ++k) {
        // Text ending mid-sequence makes the k bytes seen so far one error: "\xE2\x80" at the end
        // returns length 2.
        if (i + k >= s.size()) return {kReplacement, k, false};
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        // The byte that breaks the sequence is not consumed, so in "\xE2\x80A" the error has
        // length 2 and "A" starts the next decode.
        if (b < min || b > max) return {kReplacement, k, false};
        // Each continuation adds six bits: "\xC3\xA9" gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// Picks the byte count from the value's range: 0xE9 becomes 0xC3 0xA9 (0xC0 | 3, then 0x80 |
// 0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

// Python's encoder escapes: the short forms first, then \u00XX for other
// control characters; with ensure_ascii everything outside ' '..'~' too.
void append_py_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_at(s, i);
        i += d.length;
        const char32_t c = d.code_point;
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            append_u_escape(out, c);
        } else if (!ensure_ascii || c < 0x7F) {
            append_utf8(out, c);
        } else if (c < 0x10000) {
            append_u_escape(out, c);
        } else {
            // Above the BMP a surrogate pair is written: U+1F600 gives v = 0xF600, a high unit of
            // 0xD800 | 0x3D = 0xD83D and a low unit of 0xDC00 | 0x200 = 0xDE00.
            const char32_t v = c - 0x10000;
            append_u_escape(out, 0xD800 | (v >> 10));
            append_u_escape(out, 0xDC00 | (v & 0x3FF));
        }
    }
    out += '"';
}

// The non-finite cases are bare tokens, which strict JSON rejects; parse_tolerant reads them back
// as null.
std::string py_float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return py_repr(x);
}

// Recursive; level is the nesting depth, and when indent is set each newline is followed by indent
// * level blanks.
void write_py(std::string& out, const Json& v, std::optional<int> indent, int level,
              bool ensure_ascii) {
    const auto newline = [&](int depth) {
        out += '\n';
        // A negative indent is clamped to 0, so every item still gets its own line, just without
        // blanks.
        out.append(static_cast<std::size_t>(std::max(0, *indent) * depth), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        // Kept apart from the signed case so that values above 2^63 - 1 never print negative.
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += py_float_text(v.get<double>());
            return;
        case Json::value_t::string:
            append_py_string(out, v.get_ref<const std::string&>(), ensure_ascii);
            return;
        case Json::value_t::array: {
            // Empty containers are written bare, with no newline even when indented.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                // With indent the separator is a bare "," because a newline follows it; without
                // indent it is ", ".
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) newline(level + 1);
                write_py(out, item, indent, level + 1, ensure_ascii);
            }
            // The closing bracket goes on its own line at the parent's depth.
            if (indent) newline(level);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // Keys are escaped like any string and come out in the object's stored order, never
            // sorted.
            for (const auto& [key, item] : v.items()) {
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) newline(level + 1);
                append_py_string(out, key, ensure_ascii);
                out += ": ";
                write_py(out, item, indent, level + 1, ensure_ascii);
            }
            if (indent) newline(level);
            out += '}';
            return;
        }
        case Json::value_t::binary: {
            // Python has no such value; bytes are written as a list of ints.
            Json as_list = Json::array();
            for (auto b : v.get_binary())
                as_list.push_back(b);
            // Passed at the same level, so the list is indented exactly as the binary value would
            // have been.
            write_py(out, as_list, indent, level, ensure_ascii);
            return;
        }
        // The parser's discarded marker has no text of its own and is written as null.
        case Json::value_t::discarded:
            out += "null";
            return;
    }
}

// substr stops at the end of s, so a token cut off by the end of the text never matches.
bool starts_with_at(std::string_view s, std::size_t i, std::string_view word) {
    return s.substr(i, word.size()) == word;
}

}  // namespace

std::string dump_safe(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dumps_py(const Json& value, std::optional<int> indent, bool ensure_ascii) {
    std::string out;
    write_py(out, value, indent, 0, ensure_ascii);
    return out;
}

std::string py_str(const Json& value) {
    // Unsigned first: nlohmann counts unsigned numbers as integers too, and
    // one above 2^63 read as long long would print negative.
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_float()) return py_repr(value.get<double>());
    if (value.is_string()) return value.get<std::string>();
    // Booleans, null and containers fall through to their JSON text, so true prints as "true" and
    // null as "null".
    return dump_safe(value);
}

std::optional<Json> parse_tolerant(std::string_view text) {
    try {
        // Rewrite the bare non-finite tokens outside strings to null; inside
        // strings they are ordinary text. Anything else that is not JSON stays
        // invalid after the rewrite, so the strict parser still rejects it.
        std::string rewritten;
        rewritten.reserve(text.size());
        bool in_string = false;
        // One pass that tracks only whether the scan is inside a string literal.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                rewritten += c;
                // An escaped character is copied together with its backslash, so \" does not end
                // the string.
                if (c == '\\' && i + 1 < text.size()) {
                    rewritten += text[++i];
                } else if (c == '"') {
                    in_string = false;
                }
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (starts_with_at(text, i, "NaN")) {
                rewritten += "null";
                i += 2;
                continue;
            } else if (starts_with_at(text, i, "Infinity")) {
                rewritten += "null";
                i += 7;
                continue;
            } else if (starts_with_at(text, i, "-Infinity")) {
                rewritten += "null";
                i += 8;
                continue;
            }
            rewritten += c;
        }
        // Without exceptions a syntax error yields a discarded value, which is checked on the next
        // line.
        Json parsed = Json::parse(rewritten, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    } catch (...) {
        return std::nullopt;
    }
}

// Containers are rebuilt recursively; every other type, integers and strings included, is returned
// unchanged.
Json json_safe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            return std::isfinite(value.get<double>()) ? value : Json(nullptr);
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& item : value)
                out.push_back(json_safe(item));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (const auto& [key, item] : value.items())
                out[key] = json_safe(item);
            return out;
        }
        default:
            return value;
    }
}

Json json_safe(std::chrono::system_clock::time_point tp) {
    return iso_local_py(tp);
}

Json json_safe(const std::vector<double>& values) {
    Json out = Json::array();
    for (double v : values)
        out.push_back(std::isfinite(v) ? Json(v) : Json(nullptr));
    return out;
}

// Each decode step emits exactly one byte, so "\xE2\x80A" becomes "?A" and "é" becomes "?".
std::string sanitize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        i += d.length;
        switch (d.code_point) {
            case 0x2013:
            case 0x2014:
                out += '-';
                break;
            case 0x2019:
                out += '\'';
                break;
            case 0x201C:
            case 0x201D:
                out += '"';
                break;
            default:
                out += d.code_point < 0x80 ? static_cast<char>(d.code_point) : '?';
                break;
        }
    }
    return out;
}

std::string sanitize_text(const Json& value) {
    if (value.is_string()) return sanitize_text(value.get_ref<const std::string&>());
    // dump_safe gives valid UTF-8 with non-ASCII kept, which then goes through the same mapping.
    return sanitize_text(std::string_view(dump_safe(value)));
}

// Stops after max_code_points decodes or at the end of the text; as each decode takes a whole
// sequence, end never falls inside one. With "é!" and 1, the result is the two bytes of é.
std::string utf8_prefix(std::string_view text, std::size_t max_code_points) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < max_code_points && end < text.size(); ++n) {
        end += decode_at(text, end).length;
    }
    return std::string(text.substr(0, end));
}

// Uses the same stepping as utf8_prefix, so utf8_prefix(s, utf8_length(s)) returns all of s.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n)
        i += decode_at(text, i).length;
    return n;
}

std::string utf8_valid_or_replace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        // A valid sequence is copied as its original bytes; each invalid one, whatever its length,
        // becomes one U+FFFD (EF BF BD).
        if (d.valid) {
            out.append(text.substr(i, d.length));
        } else {
            append_utf8(out, kReplacement);
        }
        i += d.length;
    }
    return out;
}

}  // namespace orvane::core

// ------------------------------------------------------------ str methods

namespace orvane::core {

namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode case tables; without
// it only ASCII letters change case.
locale_t unicode_ctype() {
    // Made once and never freed; if C.UTF-8 cannot be created the locale is null, and the case
    // helpers then leave non-ASCII code points unchanged.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t lower_of(char32_t cp) {
    // ASCII letters are handled directly, so that case never uses the locale.
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    const locale_t loc = unicode_ctype();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

char32_t upper_of(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    const locale_t loc = unicode_ctype();
    return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
}

// Byte range [begin, end) of the text without white space at either end.
std::pair<std::size_t, std::size_t> unspaced_range(std::string_view text) {
    // begin starts at size as a "nothing found yet" mark, and end tracks the byte after the last
    // non-space sequence: " a b " gives [1, 4).
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        // Invalid bytes count as non-space, so they are kept.
        if (!(d.valid && is_unicode_space(d.code_point))) {
            if (begin == text.size()) begin = i;
            end = i + d.length;
        }
        i += d.length;
    }
    // Text that is empty or all white space gives the empty range.
    if (begin == text.size()) return {0, 0};
    return {begin, end};
}

}  // namespace

std::string utf8_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (!d.valid) {
            // Invalid bytes are copied as they are, not replaced.
            out.append(text.substr(i, d.length));
        } else if (d.code_point == 0x130) {
            out += "i\xCC\x87";  // İ -> i + combining dot above
        } else {
            append_utf8(out, lower_of(d.code_point));
        }
        i += d.length;
    }
    return out;
}

std::string utf8_upper_first(std::string_view text) {
    if (text.empty()) return {};
    const Decoded d = decode_at(text, 0);
    std::string out;
    out.reserve(text.size() + 1);
    if (!d.valid)
        out.append(text.substr(0, d.length));
    else if (d.code_point == 0xDF)
        out += "SS";
    else
        append_utf8(out, upper_of(d.code_point));
    out.append(text.substr(d.length));
    return out;
}

bool is_unicode_space(char32_t cp) {
    // At or below 0x20 the spaces are the blank, tab through carriage return (0x09..0x0D) and the
    // separators 0x1C..0x1F.
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string utf8_strip(std::string_view text) {
    const auto [begin, end] = unspaced_range(text);
    return std::string(text.substr(begin, end - begin));
}

std::string utf8_collapse_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        // A blank is only pending once something has been written, so leading white space
        // vanishes; trailing white space is dropped because nothing after it writes the blank. "
        // a  b " gives "a b".
        if (d.valid && is_unicode_space(d.code_point)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

}  // namespace orvane::core
