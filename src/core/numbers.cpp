#include "core/numbers.hpp"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace orvane::core {

namespace {

// Shortest round-trip digits of a finite double: x = 0.d1d2...dn * 10^point,
// i.e. `point` is where the decimal point goes relative to the digits.
struct ShortestDigits {
    bool negative = false;
    std::string digits;  // no leading zeros, except "0" for zero
    int point = 0;
};

ShortestDigits shortest_digits(double x) {
    // Scientific form gives the digits and the exponent unambiguously.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    ShortestDigits out;
    if (!text.empty() && text.front() == '-') {
        out.negative = true;
        text.remove_prefix(1);
    }
    auto e_pos = text.find('e');
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') out.digits.push_back(c);
    }
    int exponent = 0;
    auto exp_text = text.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    out.point = exponent + 1;
    return out;
}

// Digits placed around the decimal point without exponent; `point` as above.
std::string place_point(const std::string& digits, int point, bool keep_dot_zero) {
    const int n = static_cast<int>(digits.size());
    std::string out;
    if (point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out = digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        if (keep_dot_zero) out += ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string printf_fixed(double x, int decimals) {
    if (decimals < 0) decimals = 0;
    int len = std::snprintf(nullptr, 0, "%.*f", decimals, x);
    std::string out(static_cast<std::size_t>(len), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, x);
    return out;
}

// Python prints non-finite values without decimals and never signs a NaN
// unless asked with "+".
std::optional<std::string> non_finite_text(double x, bool plus_sign) {
    if (std::isnan(x)) return std::string(plus_sign ? "+nan" : "nan");
    if (std::isinf(x)) {
        if (x < 0) return std::string("-inf");
        return std::string(plus_sign ? "+inf" : "inf");
    }
    return std::nullopt;
}

// Inserts "," every three digits of the integer part of a plain number text.
std::string group_thousands(std::string_view text) {
    std::string sign;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        sign = text.front();
        text.remove_prefix(1);
    }
    auto int_end = text.find('.');
    if (int_end == std::string_view::npos) int_end = text.size();
    std::string out = sign;
    for (std::size_t i = 0; i < int_end; ++i) {
        if (i > 0 && (int_end - i) % 3 == 0) out += ',';
        out += text[i];
    }
    out += text.substr(int_end);
    return out;
}

// The C library's correctly rounded strtod, immune to whatever LC_NUMERIC the
// process may have set.
double strtod_c(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

bool is_py_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view strip_py_space(std::string_view text) {
    while (!text.empty() && is_py_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_py_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Reads digits with single underscores between them (Python's digitpart),
// appending the digits to `out`. Returns false when no digit was read or an
// underscore is misplaced.
bool read_digit_part(std::string_view text, std::size_t& pos, std::string& out) {
    if (pos >= text.size() || !is_digit(text[pos])) return false;
    out += text[pos++];
    while (pos < text.size()) {
        if (is_digit(text[pos])) {
            out += text[pos++];
        } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
            ++pos;
        } else {
            break;
        }
    }
    return true;
}

}  // namespace

std::string py_repr(double x) {
    if (auto special = non_finite_text(x, false)) return *special;
    ShortestDigits d = shortest_digits(x);
    std::string out = d.negative ? "-" : "";
    const int exponent = d.point - 1;
    if (exponent >= -4 && exponent < 16) {
        out += place_point(d.digits, d.point, true);
        return out;
    }
    out += d.digits.front();
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_buf;
    return out;
}

double py_round(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    // Beyond these bounds every double is already a multiple of 10^-ndigits,
    // or rounds to zero; CPython short-circuits the same way.
    constexpr int kMaxDigits = 323;
    constexpr int kMinDigits = -308;
    if (ndigits > kMaxDigits) return x;
    if (ndigits < kMinDigits) return 0.0 * x;

    if (ndigits >= 0) {
        // glibc's printf rounds the exact binary value to nearest, ties to
        // even; reading that text back is what CPython's dtoa route amounts to.
        return strtod_c(printf_fixed(x, ndigits));
    }

    // Rounding to tens, hundreds...: printf cannot do it directly, and
    // rounding to an integer first would round twice (149.5 -> 150 -> 200
    // instead of 100). Round the exact integer digits, with the fraction
    // kept only as a "something beyond" flag.
    const int k = -ndigits;
    double int_part = 0.0;
    const double frac = std::modf(std::fabs(x), &int_part);
    std::string digits = printf_fixed(int_part, 0);
    const bool beyond = frac != 0.0;
    if (static_cast<int>(digits.size()) < k) {
        digits.insert(0, static_cast<std::size_t>(k) - digits.size(), '0');
    }
    std::string kept = digits.substr(0, digits.size() - static_cast<std::size_t>(k));
    std::string dropped = digits.substr(digits.size() - static_cast<std::size_t>(k));
    if (kept.empty()) kept = "0";
    std::string half = "5" + std::string(static_cast<std::size_t>(k - 1), '0');
    int cmp = dropped.compare(half);
    bool up =
        cmp > 0 || (cmp == 0 && beyond) || (cmp == 0 && !beyond && ((kept.back() - '0') % 2 == 1));
    if (up) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') {
            kept[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        if (i < 0) {
            kept.insert(0, "1");
        } else {
            ++kept[static_cast<std::size_t>(i)];
        }
    }
    std::string text = (std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(k);
    return strtod_c(text);
}

long long py_round_int(double x) {
    if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
    if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
        throw std::overflow_error("rounded value does not fit a 64-bit integer");
    }
    return static_cast<long long>(r);
}

std::string fixed(double x, int decimals) {
    if (auto special = non_finite_text(x, false)) return *special;
    return printf_fixed(x, decimals);
}

std::string signed_fixed(double x, int decimals) {
    if (auto special = non_finite_text(x, true)) return *special;
    std::string out = printf_fixed(x, decimals);
    if (out.front() != '-') out.insert(0, "+");
    return out;
}

std::string thousands(long long n) {
    // Through the unsigned magnitude so LLONG_MIN is not negated.
    unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string text = std::to_string(magnitude);
    if (n < 0) text.insert(0, "-");
    return group_thousands(text);
}

std::string thousands_fixed(double x, int decimals) {
    if (auto special = non_finite_text(x, false)) return *special;
    return group_thousands(printf_fixed(x, decimals));
}

std::string percent_fixed(double fraction, int decimals) {
    return fixed(fraction * 100.0, decimals) + "%";
}

std::string plain_decimal(double x) {
    if (auto special = non_finite_text(x, false)) return *special;
    if (x == 0.0) return "0";
    ShortestDigits d = shortest_digits(x);
    return (d.negative ? "-" : "") + place_point(d.digits, d.point, false);
}

std::string plain_decimal(long long units, int scale) {
    unsigned long long magnitude = units < 0 ? 0ULL - static_cast<unsigned long long>(units)
                                             : static_cast<unsigned long long>(units);
    std::string digits = std::to_string(magnitude);
    if (magnitude == 0) return "0";
    // Drop trailing zeros of the fraction before placing the point.
    while (scale > 0 && digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        --scale;
    }
    const int point = static_cast<int>(digits.size()) - scale;
    return (units < 0 ? "-" : "") + place_point(digits, point, false);
}

std::optional<std::pair<long long, int>> parse_decimal(std::string_view text) {
    text = strip_py_space(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::string digits;
    std::size_t int_digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        digits += text[pos++];
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && is_digit(text[pos])) {
            digits += text[pos++];
            ++frac_digits;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            exp_negative = text[pos] == '-';
            ++pos;
        }
        if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
        while (pos < text.size() && is_digit(text[pos])) {
            // Saturate: beyond a few thousand nothing fits a long long anyway.
            if (exponent < 1'000'000) exponent = exponent * 10 + (text[pos] - '0');
            ++pos;
        }
        if (exp_negative) exponent = -exponent;
    }
    if (pos != text.size()) return std::nullopt;

    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::make_pair(0LL, 0);
    digits.erase(0, first);
    long long scale = static_cast<long long>(frac_digits) - exponent;
    while (scale > 0 && digits.back() == '0') {
        digits.pop_back();
        --scale;
    }
    if (scale < 0) {
        if (scale < -40) return std::nullopt;  // certainly overflows
        digits.append(static_cast<std::size_t>(-scale), '0');
        scale = 0;
    }
    if (scale > std::numeric_limits<int>::max()) return std::nullopt;
    // Accumulate negatively so that LLONG_MIN itself is representable.
    long long units = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(units, 10LL, &units) ||
            __builtin_sub_overflow(units, static_cast<long long>(c - '0'), &units)) {
            return std::nullopt;
        }
    }
    if (!negative) {
        if (units == std::numeric_limits<long long>::min()) return std::nullopt;
        units = -units;
    }
    return std::make_pair(units, static_cast<int>(scale));
}

std::optional<double> parse_number(std::string_view text) {
    text = strip_py_space(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const std::string_view word = text.substr(pos);
    if (iequals(word, "inf") || iequals(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (iequals(word, "nan")) {
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    }

    std::string clean = negative ? "-" : "";
    const bool has_int = read_digit_part(text, pos, clean);
    bool has_frac = false;
    if (pos < text.size() && text[pos] == '.') {
        clean += '.';
        ++pos;
        has_frac = read_digit_part(text, pos, clean);
    }
    if (!has_int && !has_frac) return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        clean += 'e';
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
        if (!read_digit_part(text, pos, clean)) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    // Out-of-range texts give +-HUGE_VAL or a (signed) zero, as Python does.
    return strtod_c(clean);
}

double sum_range(const std::vector<double>& xs, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i)
        s += xs[i];
    return s;
}

}  // namespace orvane::core
