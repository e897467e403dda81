/*
 * Tests the settings layer: parsing .env text, loading it into the process environment, typed
 * environment readers, the Settings snapshot and its base URL checks, and how the agent directory
 * is resolved. ScopedEnv sets or clears a variable for the scope of a test and TempDir supplies a
 * scratch directory. The dotenv tests cover quoting, comments, escapes and ${VAR} expansion. The
 * URL tests show that plain http and ws schemes are accepted only for loopback hosts. The agent
 * directory tests show that the root, the home directory and its parents are refused, including
 * when they are reached through .. or a symlink.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace orvane::core;
using orvane::test::ScopedEnv;
using orvane::test::TempDir;

TEST(SettingsDotenv, ParsesTheFormsCommonReadersAccept) {
    ScopedEnv home("ORVANE_TEST_HOME", std::string("/home/op"));
    struct Case {
        const char* line;
        const char* key;
        const char* expected;
    };
    // Single quotes keep # and $ literal, double quotes process backslash escapes, and a comment
    // needs a blank before the '#'.
    const Case cases[] = {
        {"A=plain", "A", "plain"},
        {"export B=exported", "B", "exported"},
        {"C = spaced  ", "C", "spaced"},
        {"D='single # not a comment $X'", "D", "single # not a comment $X"},
        {"E=\"double\\nline\"", "E", "double\nline"},
        {"F=value # trailing comment", "F", "value"},
        {"G=pass#word", "G", "pass#word"},  // '#' without a blank before it is data
        {"H=${ORVANE_TEST_HOME}/agent", "H", "/home/op/agent"},
        {"I=${ORVANE_TEST_MISSING:-fallback}", "I", "fallback"},
        {"J=\"cost \\$5\"", "J", "cost $5"},
        {"K=", "K", ""},
        {"L=\"a=b\"", "L", "a=b"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_dotenv(c.line);
        // The line is streamed into the failure message so a failing case can be found in the
        // table.
        ASSERT_TRUE(parsed.count(c.key)) << c.line;
        EXPECT_EQ(parsed[c.key], c.expected) << c.line;
    }
}

TEST(SettingsDotenv, SkipsCommentsMalformedLinesAndSpansQuotedLines) {
    // The PEM value spans three lines inside double quotes, the unclosed quote must not swallow
    // AFTER, the CRLF ending must be stripped, and REF expands a key defined earlier in the same
    // text.
    auto parsed = parse_dotenv(
        "# comment\n"
        "\n"
        "not a pair\n"
        "PEM=\"-----BEGIN-----\nabc\n-----END-----\"\n"
        "UNCLOSED='oops\n"
        "AFTER=ok\r\n"
        "REF=${AFTER}-x\n");
    EXPECT_EQ(parsed["PEM"], "-----BEGIN-----\nabc\n-----END-----");
    EXPECT_EQ(parsed["AFTER"], "ok");
    EXPECT_EQ(parsed["REF"], "ok-x");
    // A line without '=' produces no key at all, not even its first word.
    EXPECT_FALSE(parsed.count("not"));
}

TEST(SettingsDotenv, LoadKeepsVariablesAlreadySetAndIgnoresAMissingFile) {
    TempDir dir;
    dir.write(".env", "ORVANE_T_KEEP=from_file\nORVANE_T_NEW=from_file\n");
    ScopedEnv keep("ORVANE_T_KEEP", std::string("from_env"));
    ScopedEnv fresh("ORVANE_T_NEW", std::nullopt);
    // The count is 1 because ORVANE_T_KEEP was already set and is left as is; the nullopt
    // ScopedEnv leaves ORVANE_T_NEW free to take the file's value.
    EXPECT_EQ(load_dotenv(dir / ".env"), 1);
    EXPECT_EQ(env("ORVANE_T_KEEP"), "from_env");
    EXPECT_EQ(env("ORVANE_T_NEW"), "from_file");
    // A missing file counts as zero variables and is not an error.
    EXPECT_EQ(load_dotenv(dir / "absent.env"), 0);
}

TEST(SettingsEnv, TypedReadersFallBackOnJunk) {
    // " Yes " is read as true despite its blanks and case, while "12abc" is rejected as a whole
    // rather than read as 12, so the fallback 7 is returned.
    ScopedEnv a("ORVANE_T_BOOL", std::string(" Yes "));
    ScopedEnv b("ORVANE_T_INT", std::string("12abc"));
    ScopedEnv c("ORVANE_T_DBL", std::string("0.25"));
    EXPECT_TRUE(env_bool("ORVANE_T_BOOL", false));
    EXPECT_EQ(env_int("ORVANE_T_INT", 7), 7);
    EXPECT_DOUBLE_EQ(env_double("ORVANE_T_DBL", 0), 0.25);
    EXPECT_TRUE(env_bool("ORVANE_T_ABSENT", true));
}

TEST(SettingsSnapshot, BaseAddressesDefaultToRealHostsAndAcceptLoopbackOverrides) {
    TempDir dir;
    ScopedEnv api("BINANCE_API_URL", std::string("http://127.0.0.1:18080"));
    ScopedEnv ws("BINANCE_WS_URL", std::nullopt);
    // Only BINANCE_API_URL is overridden; the cleared WS variable falls back to the default wss
    // host.
    auto s = Settings::from_environment(dir.path());
    EXPECT_EQ(s.binance_api_url, "http://127.0.0.1:18080");
    EXPECT_EQ(s.binance_ws_url, "wss://stream.binance.com:9443");
    EXPECT_EQ(s.agent_dir, dir.path());
}

TEST(SettingsSnapshot, PlainSchemesAreRefusedForNonLoopbackHosts) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://api.binance.com", true}, {"wss://stream.binance.com:9443", true},
        {"http://localhost:8000", true},   {"ws://127.0.0.5:9000/ws", true},
        {"http://[::1]:8000", true},       {"http://api.binance.com", false},
        {"ws://10.0.0.2:9000", false},     {"http://127.evil.com", false},
        {"ftp://127.0.0.1/", false},       {"not a url", false},
    };
    for (const auto& c : cases) {
        if (c.ok)
            EXPECT_NO_THROW(check_base_url("X_URL", c.url)) << c.url;
        else
            EXPECT_THROW(check_base_url("X_URL", c.url), ConfigError) << c.url;
    }
}

TEST(SettingsAgentDir, ComesFromTheVariableAndIsCreated) {
    TempDir dir;
    auto wanted = dir.path() / "nested" / "agent";
    // The nested path does not exist beforehand, so resolve_agent_dir must create the missing
    // parents.
    ScopedEnv e("ORVANE_AGENT_DIR", wanted.string());
    EXPECT_EQ(resolve_agent_dir(), wanted);
    EXPECT_TRUE(std::filesystem::is_directory(wanted));
}

TEST(SettingsAgentDir, RefusesTheRootTheHomeDirectoryAndItsParents) {
    TempDir dir;
    const auto home = dir.path() / "home" / "op";
    std::filesystem::create_directories(home);
    // The symlink case shows that paths are compared after the link is resolved, not as written.
    std::filesystem::create_symlink(home, dir.path() / "link-to-home");
    ScopedEnv h("HOME", home.string());
    struct Case {
        std::string agent_dir;
        bool refused;
    };
    const Case cases[] = {
        {"/", true},
        {home.string(), true},
        {home.string() + "/", true},
        {(home / ".." / "op").string(), true},
        {(dir.path() / "home").string(), true},
        {dir.path().string(), true},
        {(dir.path() / "link-to-home").string(), true},
        {(home / ".orvane").string(), false},
        {(dir.path() / "home" / "other").string(), false},
    };
    for (const auto& c : cases) {
        ScopedEnv e("ORVANE_AGENT_DIR", c.agent_dir);
        if (!c.refused) {
            EXPECT_NO_THROW(resolve_agent_dir()) << c.agent_dir;
            continue;
        }
        try {
            resolve_agent_dir();
            ADD_FAILURE() << "accepted " << c.agent_dir;
        } catch (const ConfigError& err) {
            // Each refusal has to name ORVANE_AGENT_DIR so the operator knows which setting to
            // change.
            EXPECT_NE(std::string(err.what()).find("ORVANE_AGENT_DIR"), std::string::npos);
        }
    }
    // The current directory is the default, and is checked the same way.
    ScopedEnv unset("ORVANE_AGENT_DIR", std::nullopt);
    const auto before = std::filesystem::current_path();
    // With the variable cleared, the current directory is what gets resolved, so moving it to home
    // must be refused.
    std::filesystem::current_path(home);
    EXPECT_THROW(resolve_agent_dir(), ConfigError);
    // The original working directory is restored so that later tests do not run inside the
    // temporary directory.
    std::filesystem::current_path(before);
}
