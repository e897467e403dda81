// One process-wide logging configuration. Every logger, whenever it was
// created, writes through the same set of sinks, so a logger taken before the
// daemon configured logging still ends up in agent.log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace orvane::core {

// The named logger ("daemon", "ZAR_EZIRO", "xlm.market.ws", ...), created on
// first use. Thread-safe.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

// Daemon form: "2026-01-31 14:05:09,123 | INFO | daemon | message", to a
// rotating agent.log (rotation at `max_bytes`, `backups` kept as agent.log.1
// ... agent.log.N) and to standard output. Replaces any earlier configuration.
void configure_daemon_logging(const std::filesystem::path& agent_dir,
                              std::size_t max_bytes = 10485760, int backups = 5);

// Stand-alone form: "2026-01-31 14:05:09,123 | INFO | message", appended to
// agent.log without rotation and to standard output. Does nothing when
// logging was configured before.
void configure_standalone_logging(const std::filesystem::path& agent_dir);

bool logging_configured();

// Drops every sink (tests, and the end of the process).
void reset_logging();

// Sets the threshold of every logger (INFO by default).
void set_log_level(spdlog::level::level_enum level);

// Upper-case level names as the log lines show them: DEBUG, INFO, WARNING,
// ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// A file sink that rotates like the classic size-based handlers: when a record
// would take the file past max_bytes, base.N-1 -> base.N ... base -> base.1
// (the oldest beyond `backups` is deleted) and a fresh base file begins.
// When the file cannot be opened again (at rotation or later), the record is
// dropped from the file, standard error says so once, and the next record
// tries again. Only the first open, at construction, throws.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups);
    ~RotatingFileSink() override;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void open();
    // open() without throwing; false when the file is still unavailable.
    bool reopen();
    void rotate();

    std::filesystem::path path_;
    std::size_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
    bool reopen_failing_ = false;
};

// Records every line logged while it is alive (tests).
class LogCapture {
  public:
    struct Record {
        std::string logger;
        spdlog::level::level_enum level;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // True when some record's message contains `needle` (and, when given,
    // comes from that logger).
    bool contains(std::string_view needle, std::string_view logger = {}) const;
    std::size_t count(std::string_view needle) const;
    void clear();

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace orvane::core
