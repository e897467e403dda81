// Expected texts were produced by CPython 3.11 (json.dumps and
// bytes.decode("utf-8", "replace")).
#include "core/json.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

using namespace std::string_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Json sample_document() {
    Json doc = Json::parse(R"({"a": 1, "b": [1, 2.5, "x"], "c": {}, "d": [], "e": null,
        "f": true, "g": -0.0, "h": 1e-05, "i": 100.0, "j": 1e16,
        "k": 18446744073709551615, "l": -9223372036854775808,
        "m": [[]], "n": {"z": false, "a": [{}]}})");
    return doc;
}

TEST(JsonDumpsPy, LayoutMatchesPython) {
    const Json doc = sample_document();
    // Floats as repr() ("-0.0", "1e-05", "100.0", "1e+16"), both 64-bit
    // integer extremes exact, keys in insertion order ("z" before "a").
    EXPECT_EQ(dumps_py(doc),
              R"({"a": 1, "b": [1, 2.5, "x"], "c": {}, "d": [], "e": null, "f": true, )"
              R"("g": -0.0, "h": 1e-05, "i": 100.0, "j": 1e+16, "k": 18446744073709551615, )"
              R"("l": -9223372036854775808, "m": [[]], "n": {"z": false, "a": [{}]}})");
    // With indent the item separator loses its space; empty containers stay
    // on one line.
    EXPECT_EQ(dumps_py(doc, 2),
              "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"c\": {},\n"
              "  \"d\": [],\n  \"e\": null,\n  \"f\": true,\n  \"g\": -0.0,\n  \"h\": 1e-05,\n"
              "  \"i\": 100.0,\n  \"j\": 1e+16,\n  \"k\": 18446744073709551615,\n"
              "  \"l\": -9223372036854775808,\n  \"m\": [\n    []\n  ],\n  \"n\": {\n"
              "    \"z\": false,\n    \"a\": [\n      {}\n    ]\n  }\n}");
    EXPECT_EQ(dumps_py(Json::parse("[1, [2, [3]]]"), 4),
              "[\n    1,\n    [\n        2,\n        [\n            3\n        ]\n    ]\n]");
    // indent=0 (and a negative one) still breaks lines, without spaces.
    EXPECT_EQ(dumps_py(Json::parse(R"({"a": [1, {"b": 2}]})"), 0),
              "{\n\"a\": [\n1,\n{\n\"b\": 2\n}\n]\n}");
    EXPECT_EQ(dumps_py(Json::parse(R"({"a": [1]})"), -3), "{\n\"a\": [\n1\n]\n}");
}

TEST(JsonDumpsPy, NonFiniteAndShortestFloats) {
    const Json values = {kNaN, kInf, -kInf, 0.1 + 0.2, 1e22, 123456789012345678.0};
    EXPECT_EQ(dumps_py(values),
              "[NaN, Infinity, -Infinity, 0.30000000000000004, 1e+22, 1.2345678901234568e+17]");
}

// What a message shows for a value: integers without a fraction, floats as
// repr(), text bare.
TEST(JsonPyStr, WritesValuesAsPythonStr) {
    const std::pair<Json, std::string> cases[] = {
        {Json(20), "20"},
        {Json(-3), "-3"},
        {Json(18446744073709551615u), "18446744073709551615"},
        {Json(0.1), "0.1"},
        {Json(20.0), "20.0"},
        {Json(1e-05), "1e-05"},
        {Json("XLMEUR"), "XLMEUR"},
        {Json(true), "true"},
        {Json(nullptr), "null"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(py_str(value), text) << value.dump();
}

TEST(JsonDumpsPy, StringEscapes) {
    const std::string text = "quote\" back\\ nl\n cr\r tab\t bs\b ff\f nul\0 us\x1f del\x7f é € 😀"s;
    Json doc = Json::object();
    doc[text] = text;
    // ensure_ascii: everything outside ' '..'~' as \uXXXX, lower-case hex,
    // astral characters as surrogate pairs; DEL is escaped too.
    const std::string ascii =
        R"("quote\" back\\ nl\n cr\r tab\t bs\b ff\f nul\u0000 us\u001f del\u007f )"
        R"(\u00e9 \u20ac \ud83d\ude00")";
    EXPECT_EQ(dumps_py(doc), "{" + ascii + ": " + ascii + "}");
    // Without it only controls, quote and backslash are escaped.
    const std::string utf8 =
        "\"quote\\\" back\\\\ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\x7f é € 😀\"";
    EXPECT_EQ(dumps_py(doc, std::nullopt, false), "{" + utf8 + ": " + utf8 + "}");

    // Bytes a Python str could not hold are written as U+FFFD, one per
    // maximal invalid sequence (the cut-off "\342\200" is one).
    const Json invalid = "a\377b\342\200";
    EXPECT_EQ(dumps_py(invalid), R"("a\ufffdb\ufffd")");
    EXPECT_EQ(dumps_py(invalid, std::nullopt, false), "\"a\uFFFDb\uFFFD\"");
}

TEST(JsonDumpSafe, NeverThrowsAndKeepsUtf8) {
    EXPECT_EQ(dump_safe(Json("a\377b")), "\"a\uFFFDb\"");
    EXPECT_EQ(dump_safe(Json{{"k", "é"}}), R"({"k":"é"})");
    EXPECT_EQ(dump_safe(Json{{"k", kNaN}}, 2), "{\n  \"k\": null\n}");
}

TEST(JsonParseTolerant, ReadsBareNonFiniteTokensAsNull) {
    auto parsed = parse_tolerant(
        R"({"a": NaN, "b": [Infinity,-Infinity, 1.5], "c": "NaN, -Infinity stay text",)"
        R"( "d": "quote \" NaN"})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, Json::parse(R"({"a": null, "b": [null, null, 1.5],)"
                                   R"( "c": "NaN, -Infinity stay text", "d": "quote \" NaN"})"));
    // Keys keep the file's order.
    EXPECT_EQ(parse_tolerant(R"({"z": 1, "a": 2})")->begin().key(), "z");

    const std::string rejected[] = {
        "",        "   ",    "{",      "{'a': 1}", "[1,]",           "[1] 2",
        "nan",     "[-NaN]", "[NaNa]", "[inf]",    "[1, Infinityx]", "\"\377\"",
        "[1e400]",  // Python reads inf here; no older tool ever wrote it
    };
    for (const auto& text : rejected)
        EXPECT_FALSE(parse_tolerant(text).has_value()) << text;
}

TEST(JsonSafe, ReplacesNonFiniteAtAnyDepth) {
    Json value = Json::object();
    value["a"] = kNaN;
    value["b"] = {1.0, kInf, Json{{"c", -kInf}}};
    value["d"] = "NaN";
    value["e"] = 2;
    const Json safe = json_safe(value);
    EXPECT_EQ(dumps_py(safe), R"({"a": null, "b": [1.0, null, {"c": null}], "d": "NaN", "e": 2})");

    EXPECT_EQ(dumps_py(json_safe(std::vector<double>{0.5, kNaN, -kInf})), "[0.5, null, null]");

    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> saved =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto tp =
        std::chrono::system_clock::time_point(std::chrono::microseconds(1769864709123456));
    EXPECT_EQ(json_safe(tp), "2026-01-31T13:05:09.123456");
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(JsonSanitizeText, AsciiOnlyPerCodePoint) {
    const struct {
        std::string in;
        const char* expected;
    } cases[] = {
        {"DONNEES LIVE — Samedi", "DONNEES LIVE - Samedi"},
        {"prix “bas” – l’achat", "prix \"bas\" - l'achat"},
        {"Réduire à 50 %", "R?duire ? 50 %"},
        {"tab\tnl\n", "tab\tnl\n"},
        // One "?" per character, whatever its length in bytes.
        {"😀€", "??"},
        // Invalid UTF-8: one "?" per maximal invalid sequence, so a cut-off
        // em dash is one character and an encoded surrogate is three.
        {"\377", "?"},
        {"\342\200A", "?A"},
        {"a\303", "a?"},
        {"\355\240\200", "???"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_text(c.in), c.expected) << c.in;

    EXPECT_EQ(sanitize_text(Json("é—")), "?-");
    EXPECT_EQ(sanitize_text(Json{{"k", "é—"}}), R"({"k":"?-"})");
    EXPECT_EQ(sanitize_text(Json(3.5)), "3.5");
    EXPECT_EQ(sanitize_text(Json(nullptr)), "null");
}

TEST(JsonUtf8, CountsAndCutsByCodePoint) {
    const struct {
        std::string in;
        std::size_t n;
        std::string prefix;
        std::size_t length;
    } cases[] = {
        {"héllo", 2, "hé", 5},
        {"€€€", 2, "€€", 3},
        {"😀x", 1, "😀", 2},
        {"ab", 10, "ab", 2},
        {"", 3, "", 0},
        {"abc", 0, "", 3},
        // Invalid bytes count as Python counts the replaced text, and are
        // kept whole.
        {"a\342\202b", 2, "a\342\202", 3},
        {"\300\257x", 1, "\300", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_prefix(c.in, c.n), c.prefix) << c.in;
        EXPECT_EQ(utf8_length(c.in), c.length) << c.in;
    }
}

TEST(JsonUtf8, ReplacesLikePythonDecode) {
    const std::string R = "\uFFFD";
    const struct {
        std::string in;
        std::string expected;
    } cases[] = {
        {"ok é", "ok é"},
        {"€\200", "€" + R},
        {"😀\377", "😀" + R},
        // Truncated sequences are one error each...
        {"\342\200A", R + "A"},
        {"\360\237\230", R},
        // ...but bytes that could never start or continue a valid sequence
        // (overlongs, surrogates, above U+10FFFF) are one error per byte.
        {"\300\257", R + R},
        {"\340\200\200", R + R + R},
        {"\360\200\200", R + R + R},
        {"\355\240\200", R + R + R},
        {"\364\220\200\200", R + R + R + R},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_valid_or_replace(c.in), c.expected) << c.in;
}

}  // namespace
}  // namespace orvane::core
