#include "core/files.hpp"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
  protected:
    test::TempDir dir_{"orvane-files"};
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNothingBehind) {
    const fs::path target = dir_ / "state.json";
    atomic_write(target, "first version, longer than the second");
    // Binary-safe and larger than one read buffer.
    std::string big(200000, 'x');
    big[100] = '\0';
    big.back() = '\xff';
    atomic_write(target, big);
    EXPECT_EQ(read_text(target), big);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});

    atomic_write(target, "");
    EXPECT_EQ(read_text(target), "");
}

TEST_F(FilesTest, AtomicWriteModes) {
    const mode_t old_umask = ::umask(0);
    const fs::path secret = dir_ / "keys.enc";
    const fs::path plain = dir_ / "plain.json";

    // Even with an empty umask, secrets are never readable by others.
    atomic_write(secret, "s3cret", true);
    EXPECT_EQ(mode_of(secret), 0600u);

    atomic_write(plain, "{}");
    EXPECT_EQ(mode_of(plain), 0666u);
    // Rewriting keeps the mode the file had, whether narrower or not.
    ::chmod(plain.c_str(), 0640);
    atomic_write(plain, "{\"a\": 1}");
    EXPECT_EQ(mode_of(plain), 0640u);
    atomic_write(secret, "rotated");
    EXPECT_EQ(mode_of(secret), 0600u);
    ::umask(old_umask);
}

TEST_F(FilesTest, AtomicWriteFailuresNameThePathAndCleanUp) {
    const fs::path in_missing_dir = dir_ / "no-such-dir" / "state.json";
    try {
        atomic_write(in_missing_dir, "x");
        FAIL() << "expected an error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), in_missing_dir);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }

    // The temporary is fully written before the rename fails: it must go.
    const fs::path a_directory = dir_ / "taken";
    fs::create_directory(a_directory);
    EXPECT_THROW(atomic_write(a_directory, "x"), std::system_error);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, WriteInPlaceKeepsTheInode) {
    const fs::path target = dir_ / "cache_stats.json";
    write_text_in_place(target, "a much longer first content");
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    write_text_in_place(target, "short");
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_text(target), "short");

    EXPECT_THROW(write_text_in_place(dir_ / "no-such-dir" / "x", "x"), fs::filesystem_error);
}

TEST_F(FilesTest, ReadTextTellsMissingFromEmptyAndFromErrors) {
    EXPECT_EQ(read_text(dir_ / "absent"), std::nullopt);
    dir_.write("empty", "");
    EXPECT_EQ(read_text(dir_ / "empty"), "");
    fs::create_directory(dir_ / "sub");
    EXPECT_THROW(read_text(dir_ / "sub"), fs::filesystem_error);
}

TEST_F(FilesTest, JsonWritersKeepUtf8AndIndentByTwo) {
    Json doc = Json::object();
    doc["prix"] = "0,15 €";
    doc["note"] = "hausse — forte";
    const std::string expected = "{\n  \"prix\": \"0,15 €\",\n  \"note\": \"hausse — forte\"\n}";

    write_json_atomic(dir_ / "a.json", doc);
    EXPECT_EQ(dir_.read("a.json"), expected);
    write_json_in_place(dir_ / "b.json", doc);
    EXPECT_EQ(dir_.read("b.json"), expected);
}

// Captures what load_json_state reports, restoring any logger of that name.
class CapturedFilesLog {
  public:
    CapturedFilesLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
        previous_ = spdlog::get("xlm.files");
        spdlog::drop("xlm.files");
        spdlog::register_logger(std::make_shared<spdlog::logger>("xlm.files", sink_));
    }
    ~CapturedFilesLog() {
        spdlog::drop("xlm.files");
        if (previous_) spdlog::register_logger(previous_);
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

class FilesLoadJsonState : public FilesTest {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
        ::setenv("TZ", "Europe/Paris", 1);
        ::tzset();
    }
    void TearDown() override {
        if (old_tz_) {
            ::setenv("TZ", old_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // 2026-01-31 14:05:09 in Paris.
    const std::chrono::system_clock::time_point now_{std::chrono::seconds(1769864709)};
    std::optional<std::string> old_tz_;
};

TEST_F(FilesLoadJsonState, MissingAndValidFiles) {
    EXPECT_EQ(load_json_state(dir_ / "absent.json", now_).status, JsonLoad::Missing);

    // Older tools wrote bare NaN; it loads as null.
    dir_.write("ok.json", R"({"last_cycle": 12, "pnl": NaN})");
    JsonLoad ok = load_json_state(dir_ / "ok.json", now_);
    EXPECT_EQ(ok.status, JsonLoad::Ok);
    EXPECT_EQ(ok.value, Json::parse(R"({"last_cycle": 12, "pnl": null})"));
    EXPECT_TRUE(ok.moved_to.empty());
}

TEST_F(FilesLoadJsonState, CorruptFilesAreMovedAsideNeverLost) {
    CapturedFilesLog log;
    const fs::path state = dir_ / "agent_state.json";

    dir_.write("agent_state.json", R"({"last_cycle": 12, "trunc)");
    JsonLoad first = load_json_state(state, now_);
    EXPECT_EQ(first.status, JsonLoad::Corrupt);
    EXPECT_TRUE(first.value.is_null());
    EXPECT_EQ(first.moved_to, dir_ / "agent_state.json.corrupt-20260131-140509");
    EXPECT_EQ(dir_.read("agent_state.json.corrupt-20260131-140509"),
              R"({"last_cycle": 12, "trunc)");
    EXPECT_FALSE(fs::exists(state));

    // A second bad file in the same second must not replace the first copy.
    dir_.write("agent_state.json", "");
    JsonLoad second = load_json_state(state, now_);
    EXPECT_EQ(second.status, JsonLoad::Corrupt);
    EXPECT_EQ(second.moved_to, dir_ / "agent_state.json.corrupt-20260131-140509-1");
    EXPECT_EQ(dir_.read("agent_state.json.corrupt-20260131-140509"),
              R"({"last_cycle": 12, "trunc)");

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("warning"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("agent_state.json.corrupt-20260131-140509"), std::string::npos);
}

}  // namespace
}  // namespace orvane::core
