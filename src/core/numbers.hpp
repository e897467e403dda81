// Number texts and rounding that reproduce Python's, digit for digit.
//
// The operator-facing messages, the JSON the model reads and the files other
// tools parse were all defined by what Python printed, so these functions
// follow CPython exactly rather than "close enough" C++ formatting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::core {

// repr(float): shortest text that reads back to the same double; fixed
// notation for decimal exponents in [-4, 16), otherwise "1e-05" / "1.5e+16".
// "nan" for every NaN (Python drops the sign), "inf", "-inf", "-0.0".
std::string py_repr(double x);

// round(x, ndigits): correctly rounded from the exact binary value, ties to
// even, so round(2.675, 2) == 2.67 (2.675 is stored as 2.67499999...).
// NaN and infinities come back unchanged. Where Python raises OverflowError
// (the rounded value exceeds the double range) this returns +-inf.
double py_round(double x, int ndigits);

// round(x) with no digits: nearest integer, ties to even (round(0.5) == 0).
// Throws std::domain_error for NaN and std::overflow_error for infinities or
// results outside long long, as Python raises for the first two.
long long py_round_int(double x);

// f"{x:.{d}f}". Small negatives keep their sign ("-0.00"), as Python prints.
std::string fixed(double x, int decimals);
// f"{x:+.{d}f}": "+0.00", "-0.00", "+nan", "+inf".
std::string signed_fixed(double x, int decimals);
// f"{n:,}": "1,234,567".
std::string thousands(long long n);
// f"{x:,.{d}f}": "1,234.50".
std::string thousands_fixed(double x, int decimals);
// f"{x:.{d}%}": the fraction is multiplied by 100 in double first, exactly
// like Python, then printed with d decimals and a "%".
std::string percent_fixed(double fraction, int decimals);

// The shortest round-trip digits written without an exponent and without
// trailing zeros (1e-05 -> "0.00001", 100.0 -> "100"). Exchanges reject
// exponents in quantities and prices. Zero of either sign is "0"; NaN and
// infinities give "nan", "inf", "-inf".
std::string plain_decimal(double x);

// An integer count of 10^-scale units written exactly, trailing zeros
// dropped: (12345, 4) -> "1.2345", (-5, 2) -> "-0.05", (100, 2) -> "1".
// A negative scale multiplies: (5, -2) -> "500".
std::string plain_decimal(long long units, int scale);

// Exact decimal text -> (units, scale) with value = units * 10^-scale, so
// tick sizes never pass through a double. Trailing fractional zeros are
// dropped and scale is never negative: "0.00100000" -> (1, 3),
// "123" -> (123, 0), "1e-3" -> (1, 3), "1.5e2" -> (150, 0), "-0" -> (0, 0).
// Surrounding ASCII whitespace is allowed. Anything else, including values
// whose units overflow long long, gives nullopt.
std::optional<std::pair<long long, int>> parse_decimal(std::string_view text);

// Strict whole-text float parse accepting what Python's float() accepts
// (ASCII whitespace around it, a sign, "inf"/"infinity"/"nan" in any case,
// "1e5", "1.", ".5", single underscores between digits) and nothing else.
// Overflow gives +-inf and underflow 0.0, as in Python.
std::optional<double> parse_number(std::string_view text);

// Python's sum() of xs[from, to): left to right, so means computed from it
// match the reference figures digit for digit.
double sum_range(const std::vector<double>& xs, std::size_t from, std::size_t to);

}  // namespace orvane::core
