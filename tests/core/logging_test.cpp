/*
 * Checks the log setup: configure_daemon_logging writes "date time,ms | LEVEL | logger | message"
 * lines to agent.log in the given directory and drops debug records. configure_standalone_logging
 * leaves out the logger name and has no effect once logging is already configured. Size-based
 * rotation shifts agent.log into numbered backups, and a reopen that fails during rotation is
 * retried on later records, with one stderr report when it fails and one when it recovers. Each
 * test logs into its own TempDir and resets the global setup on exit. LogCapture also sees records
 * from loggers obtained before it existed.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"

using namespace orvane::core;
using orvane::test::TempDir;

namespace {
// Calls reset_logging on scope exit, so one test's configuration never reaches the next; it is
// declared after the TempDir, so it is destroyed first and the log files are released before the
// directory is removed.
struct ResetLogging {
    ~ResetLogging() { reset_logging(); }
};
}  // namespace

TEST(Logging, DaemonLineFormWithUpperCaseLevelNames) {
    TempDir dir;
    ResetLogging reset;
    configure_daemon_logging(dir.path());
    auto log = get_logger("daemon");
    log->info("Orvane Agent daemon v6.2.0 starting (PID 42)");
    log->warn("attention");
    get_logger("xlm.market.ws")->error("perdu");
    // This level is below the default threshold, so the record must not appear; the line count
    // below relies on it.
    get_logger("ZAR_EZIRO")->debug("invisible at INFO");
    // Both loggers are flushed before the file is read, since records may still be buffered.
    log->flush();
    get_logger("xlm.market.ws")->flush();
    std::string text = dir.read("agent.log");
    std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \| (INFO|WARNING|ERROR) \| [\w.]+ \| .*)");
    std::istringstream in(text);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++n;
    }
    // Three records: the info, the warn shown as WARNING, and the error; the debug one was
    // dropped.
    EXPECT_EQ(n, 3);
    EXPECT_NE(text.find("| INFO | daemon | Orvane Agent daemon v6.2.0 starting (PID 42)"),
              std::string::npos);
    EXPECT_NE(text.find("| WARNING | daemon | attention"), std::string::npos);
    EXPECT_NE(text.find("| ERROR | xlm.market.ws | perdu"), std::string::npos);
}

TEST(Logging, StandaloneFormHasNoLoggerNameAndNeverOverridesTheDaemon) {
    TempDir dir;
    ResetLogging reset;
    configure_standalone_logging(dir.path());
    get_logger("ZAR_EZIRO")->info("seul");
    get_logger("ZAR_EZIRO")->flush();
    EXPECT_NE(dir.read("agent.log").find(" | INFO | seul"), std::string::npos);

    TempDir other;
    configure_daemon_logging(other.path());
    configure_standalone_logging(dir.path());  // no effect: already configured
    get_logger("ZAR_EZIRO")->info("daemon form");
    get_logger("ZAR_EZIRO")->flush();
    // The record went to the daemon directory with its logger name, not to the standalone one.
    EXPECT_NE(other.read("agent.log").find("| INFO | ZAR_EZIRO | daemon form"), std::string::npos);
}

TEST(Logging, RotationKeepsFiveNumberedBackups) {
    TempDir dir;
    ResetLogging reset;
    // Small limit so a few records rotate; each line is well over 100 bytes.
    configure_daemon_logging(dir.path(), 300, 5);
    auto log = get_logger("daemon");
    for (int i = 0; i < 40; ++i)
        log->info("record {:03} {}", i, std::string(100, 'x'));
    log->flush();
    // With a 300-byte limit and lines over 100 bytes, 40 records fill far more than six files, so
    // the whole backup chain is in use.
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(std::filesystem::exists(dir / ("agent.log." + std::to_string(i)))) << i;
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.6"));
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.1.log"));
    // The newest record is in agent.log, older ones further up the chain.
    EXPECT_NE(dir.read("agent.log").find("record 039"), std::string::npos);
    // Record 000 has been pushed past the fifth backup and discarded.
    EXPECT_EQ(dir.read("agent.log.5").find("record 000"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_LE(std::filesystem::file_size(entry.path()), 300u) << entry.path();
}

// A reopen that failed at rotation once left the process logging nowhere
// for the rest of its life.
TEST(Logging, AFailedReopenIsRetriedOnTheNextRecord) {
    TempDir dir;
    ResetLogging reset;
    const auto agent_dir = dir.path() / "agent";
    configure_daemon_logging(agent_dir, 300, 2);
    auto log = get_logger("daemon");
    log->info("avant {}", std::string(100, 'a'));

    // The directory disappears for a moment: the rotation cannot reopen.
    std::filesystem::remove_all(agent_dir);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) log->info("pendant {} {}", i, std::string(100, 'b'));
    std::filesystem::create_directories(agent_dir);
    log->info("apres");
    log->info("encore");
    log->flush();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(std::filesystem::exists(agent_dir / "agent.log"));
    const std::string text = dir.read("agent/agent.log");
    EXPECT_NE(text.find("| INFO | daemon | apres"), std::string::npos) << text;
    EXPECT_NE(text.find("| INFO | daemon | encore"), std::string::npos) << text;
    const auto said = err.find("reouverture impossible");
    EXPECT_NE(said, std::string::npos) << err;
    EXPECT_EQ(err.find("reouverture impossible", said + 1), std::string::npos) << err;  // once
    EXPECT_NE(err.find("rouvert"), std::string::npos) << err;
}

TEST(Logging, CaptureSeesLoggersCreatedBeforeIt) {
    auto early = get_logger("xlm.test.early");
    LogCapture capture;
    early->warn("Cloud sync erreur: {}", "refused");
    EXPECT_TRUE(capture.contains("Cloud sync erreur: refused", "xlm.test.early"));
    EXPECT_EQ(capture.count("Cloud sync"), 1u);
}
