// Expected texts below were produced by CPython 3.11 (repr, round, format).
#include "core/numbers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TextCase {
    double x;
    const char* expected;
};

struct DigitsCase {
    double x;
    int digits;
    const char* expected;
};

TEST(NumbersPyRepr, MatchesPythonRepr) {
    const TextCase cases[] = {
        {0.1305, "0.1305"},
        {0.25, "0.25"},
        {100.0, "100.0"},
        // Fixed notation runs from exponent -4 up to 15 inclusive.
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {2.5e-05, "2.5e-05"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1e-100, "1e-100"},
        // Shortest round-trip digits, not %.17g noise or %g truncation.
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {-1234.5678, "-1234.5678"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0.0"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "nan"},
        // Python drops the sign of a NaN.
        {-kNaN, "nan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(py_repr(c.x), c.expected) << c.expected;
}

TEST(NumbersPyRound, MatchesPythonRound) {
    // Compared through repr so that the sign of a zero result is checked too.
    const DigitsCase cases[] = {
        // The stored binary value decides, not the decimal literal:
        // 2.675 is 2.67499999999999982236431605997495353221893310546875.
        {2.675, 2, "2.67"},
        {-2.675, 2, "-2.67"},
        {1.005, 2, "1.0"},
        {0.285, 2, "0.28"},
        {0.045, 2, "0.04"},
        {4.35, 1, "4.3"},
        {0.15, 1, "0.1"},
        {0.35, 1, "0.3"},
        // Exact binary ties go to the even digit.
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {0.25, 1, "0.2"},
        {0.5, 0, "0.0"},
        {1.5, 0, "2.0"},
        {2.5, 0, "2.0"},
        // A negative value rounding to zero keeps its sign.
        {-0.5, 0, "-0.0"},
        {-0.001, 2, "-0.0"},
        // Negative digits. 149.5 must not round twice (149.5 -> 150 -> 200).
        {149.5, -2, "100.0"},
        {150.0, -2, "200.0"},
        {250.0, -2, "200.0"},
        {-40.0, -2, "-0.0"},
        {-60.0, -2, "-100.0"},
        {999.5, -3, "1000.0"},
        {1234.5678, -1, "1230.0"},
        {1234567.891, -6, "1000000.0"},
        {1.0000000000000002e16, -1, "1e+16"},
        // Representation noise goes away at 15 digits.
        {0.1 + 0.2, 15, "0.3"},
        {2.0000000000000004, 15, "2.0"},
        {1e300, 2, "1e+300"},
        // Out-of-range digit counts: identity above, signed zero below.
        {5e-324, 400, "5e-324"},
        {123.456, -400, "0.0"},
        {-123.456, -400, "-0.0"},
        {kInf, 2, "inf"},
        {kNaN, 2, "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_repr(py_round(c.x, c.digits)), c.expected)
            << "round(" << py_repr(c.x) << ", " << c.digits << ")";
    }
    // Python raises OverflowError here; the rounded value is 2e308.
    EXPECT_EQ(py_round(1.7976931348623157e308, -308), kInf);
}

TEST(NumbersPyRound, RoundToIntegerTiesToEven) {
    const struct {
        double x;
        long long expected;
    } cases[] = {
        {0.5, 0},
        {1.5, 2},
        {2.5, 2},
        {-0.5, 0},
        {-1.5, -2},
        {-2.5, -2},
        {2.6, 3},
        {-2.6, -3},
        // floor(x + 0.5) gets these two wrong: the addition itself rounds.
        {0.49999999999999994, 0},
        {4503599627370497.0, 4503599627370497LL},
        {-4503599627370497.0, -4503599627370497LL},
        {9.223372036854775e18, 9223372036854774784LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(py_round_int(c.x), c.expected) << py_repr(c.x);

    EXPECT_THROW(py_round_int(kNaN), std::domain_error);
    EXPECT_THROW(py_round_int(kInf), std::overflow_error);
    EXPECT_THROW(py_round_int(9.3e18), std::overflow_error);
    EXPECT_EQ(py_round_int(-9223372036854775808.0), std::numeric_limits<long long>::min());
}

TEST(NumbersFormat, FixedAndSignedFixed) {
    const DigitsCase fixed_cases[] = {
        {0.0, 4, "0.0000"},  // "$0.0000"
        {0.153, 6, "0.153000"},
        {12.3456, 4, "12.3456"},
        {2.675, 2, "2.67"},
        {-1.005, 2, "-1.00"},
        // Python keeps the minus of a value that rounds to zero.
        {-0.004, 2, "-0.00"},
        {-0.0, 2, "-0.00"},
        {1e-07, 3, "0.000"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {1e22, 1, "10000000000000000000000.0"},
        {kNaN, 2, "nan"},
        {-kNaN, 2, "nan"},
        {-kInf, 2, "-inf"},
    };
    for (const auto& c : fixed_cases) {
        EXPECT_EQ(fixed(c.x, c.digits), c.expected) << py_repr(c.x) << " ." << c.digits;
    }

    const DigitsCase signed_cases[] = {
        {0.0, 2, "+0.00"},  // a flat position's PnL
        {-0.001, 2, "-0.00"},
        {-0.0, 2, "-0.00"},
        {3.14159, 2, "+3.14"},
        {-2.675, 2, "-2.67"},
        // 0.005 is stored just above the tie, 0.015 just below.
        {0.005, 2, "+0.01"},
        {0.015, 2, "+0.01"},
        {1234.5, 1, "+1234.5"},
        {kNaN, 2, "+nan"},
        {kInf, 2, "+inf"},
        {-kInf, 2, "-inf"},
    };
    for (const auto& c : signed_cases) {
        EXPECT_EQ(signed_fixed(c.x, c.digits), c.expected) << py_repr(c.x) << " ." << c.digits;
    }
}

TEST(NumbersFormat, ThousandsSeparators) {
    const struct {
        long long n;
        const char* expected;
    } int_cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1000, "-1,000"},
        {-999999, "-999,999"},
        {1234567, "1,234,567"},
        {std::numeric_limits<long long>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : int_cases)
        EXPECT_EQ(thousands(c.n), c.expected);

    const DigitsCase fixed_cases[] = {
        {1234567.891, 2, "1,234,567.89"},
        // Rounding carries into a new group of digits.
        {999.999, 2, "1,000.00"},
        {-999.995, 2, "-1,000.00"},
        {-1234.5, 0, "-1,234"},
        {123456.0, 0, "123,456"},
        {0.5, 2, "0.50"},
        {100.0, 2, "100.00"},
        {-0.001, 2, "-0.00"},
        {1e22, 0, "10,000,000,000,000,000,000,000"},
        {kInf, 2, "inf"},
    };
    for (const auto& c : fixed_cases) {
        EXPECT_EQ(thousands_fixed(c.x, c.digits), c.expected) << py_repr(c.x);
    }
}

TEST(NumbersFormat, PercentMultipliesInDoubleFirst) {
    const DigitsCase cases[] = {
        {-0.0007, 2, "-0.07%"},
        {0.0007, 2, "0.07%"},
        {0.6, 0, "60%"},
        {0.25, 1, "25.0%"},
        {1.0, 2, "100.00%"},
        {-0.0, 1, "-0.0%"},
        // 0.125 * 100 is exactly 12.5: tie to even.
        {0.125, 0, "12%"},
        {0.135, 0, "14%"},
        // Python rounds x * 100 (a double), not the exact percentage:
        // 0.0065 * 100 gives 0.65000000000000002 -> 0.7 although 0.0065 is
        // stored below 0.0065; 0.0015 * 100 gives 0.14999999999999999 -> 0.1
        // although 0.0015 is stored above 0.0015.
        {0.0065, 1, "0.7%"},
        {0.0015, 1, "0.1%"},
        {0.575, 1, "57.5%"},
        {kNaN, 1, "nan%"},
        {kInf, 0, "inf%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_fixed(c.x, c.digits), c.expected) << py_repr(c.x) << " ." << c.digits;
    }
}

TEST(NumbersPlainDecimal, NeverUsesAnExponent) {
    const TextCase cases[] = {
        {1e-05, "0.00001"},
        {-2.5e-07, "-0.00000025"},
        {100.0, "100"},
        {0.1305, "0.1305"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.5e16, "15000000000000000"},
        {1e22, "10000000000000000000000"},
        {0.0, "0"},
        {-0.0, "0"},
        {kInf, "inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain_decimal(c.x), c.expected) << py_repr(c.x);
}

TEST(NumbersPlainDecimal, ScaledUnitsAreExact) {
    const struct {
        long long units;
        int scale;
        const char* expected;
    } cases[] = {
        {12345, 4, "1.2345"},
        {-5, 2, "-0.05"},
        {100, 2, "1"},
        {150, 2, "1.5"},
        {0, 8, "0"},
        {7, 0, "7"},
        {5, -2, "500"},
        {1, 18, "0.000000000000000001"},
        // Beyond double precision: exact digits are the point of this form.
        {123456789012345678LL, 8, "1234567890.12345678"},
        {std::numeric_limits<long long>::min(), 2, "-92233720368547758.08"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_decimal(c.units, c.scale), c.expected) << c.units << "e-" << c.scale;
    }
}

TEST(NumbersParseDecimal, ReadsExchangeSteps) {
    using Result = std::optional<std::pair<long long, int>>;
    const struct {
        const char* text;
        Result expected;
    } cases[] = {
        {"0.00100000", Result({1, 3})},
        {"123", Result({123, 0})},
        {"100", Result({100, 0})},
        {"1e-3", Result({1, 3})},
        {"1E+3", Result({1000, 0})},
        {"1.5e2", Result({150, 0})},
        {"  7.50 ", Result({75, 1})},
        {"-0.05", Result({-5, 2})},
        {".5", Result({5, 1})},
        {"5.", Result({5, 0})},
        {"-0", Result({0, 0})},
        {"0.0", Result({0, 0})},
        {"0.000000000000000001", Result({1, 18})},
        {"9223372036854775807", Result({9223372036854775807LL, 0})},
        {"-9223372036854775808", Result({std::numeric_limits<long long>::min(), 0})},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_decimal(c.text), c.expected) << c.text;
}

TEST(NumbersParseNumber, AcceptsExactlyWhatPythonFloatAccepts) {
    const struct {
        const char* text;
        double expected;
    } accepted[] = {
        {"0.25", 0.25},
        {"  1e5 ", 1e5},
        {"\t\n42\r\v\f", 42.0},
        {"+3", 3.0},
        {"-3.5", -3.5},
        {"1.", 1.0},
        {".5", 0.5},
        {"00012", 12.0},
        {"1E-3", 0.001},
        {"1_000.5", 1000.5},
        {"1e1_0", 1e10},
        // Correctly rounded, including halfway and subnormal inputs.
        {"9007199254740993", 9007199254740992.0},
        {"2.4703282292062328e-324", 5e-324},
        {"1.7976931348623158e308", 1.7976931348623157e308},
        // Out of range saturates instead of failing.
        {"1.7976931348623159e308", kInf},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"inf", kInf},
        {"-Infinity", -kInf},
    };
    for (const auto& c : accepted) {
        auto got = parse_number(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
    EXPECT_TRUE(std::signbit(*parse_number("-1e-400")));
    EXPECT_TRUE(std::isnan(*parse_number("nAn")));

    // Each of these raises ValueError in Python.
    // Each of these raises ValueError in Python; "\0341" is a file separator
    // control before the 1, which str.strip() would drop but float() does not.
    const char* rejected[] = {"",     "  ",   ".",    "1e",   "e5",     "1_",      "_1",
                              "1__0", "1_.5", "1._5", "0x10", "nan(1)", "infinit", "1.5.2",
                              "1,5",  "--1",  "+-1",  "1e+",  "12abc",  "1 2",     "\0341",
                              "1d5",  "+",    ".e1",  "1e1.5"};
    for (const char* text : rejected)
        EXPECT_FALSE(parse_number(text).has_value()) << text;
}

}  // namespace
}  // namespace orvane::core
