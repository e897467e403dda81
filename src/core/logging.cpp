/*
 * Keeps one process-wide registry whose distributing sink every named logger writes into, so
 * installing or replacing sinks later reaches loggers that already exist. The configure functions
 * build the file and standard-output sinks, give them a formatter, and hand them to install_sinks,
 * which swaps only the output sinks and leaves any LogCapture sinks attached. RotatingFileSink
 * appends formatted records to agent.log, renames backups when a size limit would be passed, and
 * retries opening the file on each record after a failure. LogCapture adds a memory sink to the
 * same distributor while it lives and hands out copies of what it collected.
 */
#include "core/logging.hpp"
#include "core/logging_file.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unordered_map>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvane::core {

namespace {

// Level names in the form operators know from the logs, not spdlog's own.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    // Writes the text from level_name, so trace and debug records both show as DEBUG.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        auto name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool with_logger_name) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelFlag>('*');
    // %* is the LevelFlag registered just above; %e gives milliseconds after a comma, e.g.
    // "14:05:09,123".
    f->set_pattern(with_logger_name ? "%Y-%m-%d %H:%M:%S,%e | %* | %n | %v"
                                    : "%Y-%m-%d %H:%M:%S,%e | %* | %v");
    return f;
}

// Shared by all loggers under one mutex; output_sinks remembers which sinks install_sinks added so
// that a later call removes those and not the capture sinks.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    spdlog::level::level_enum level = spdlog::level::info;
    bool configured = false;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> output_sinks;  // excluding captures
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives static destructors that still log
    return *r;
}

void install_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Only the previously installed output sinks leave the distributor; a live LogCapture sink
    // stays attached across reconfiguration.
    for (auto& old : r.output_sinks)
        r.dist->remove_sink(old);
    r.output_sinks = sinks;
    for (auto& s : sinks)
        r.dist->add_sink(s);
    // An empty list marks logging as unconfigured, which is how reset_logging lets the standalone
    // and file-only forms configure again.
    r.configured = !sinks.empty();
}

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(std::string(name));
    if (it != r.loggers.end()) return it->second;
    // Every logger writes to the shared distributor rather than to its own sinks, so sinks
    // installed after this call still receive its records.
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.dist);
    // A new logger starts at the current registry level, not spdlog's default.
    logger->set_level(r.level);
    // Every record reaches the file at once, as operators tail agent.log and
    // the process may be killed at any moment; the volume is a few lines a
    // minute.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(name), logger);
    return logger;
}

void set_log_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    // Existing loggers are updated too, and the stored level covers loggers created afterwards.
    for (auto& [_, l] : r.loggers)
        l->set_level(level);
}

void configure_daemon_logging(const std::filesystem::path& agent_dir, std::size_t max_bytes,
                              int backups) {
    std::filesystem::create_directories(agent_dir);
    auto file = std::make_shared<RotatingFileSink>(agent_dir / "agent.log", max_bytes, backups);
    file->set_formatter(make_formatter(true));
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter(true));
    // Unlike the other two configure functions, this installs even when logging is already
    // configured, replacing the earlier sinks.
    install_sinks({file, out});
    // Resets the threshold to info even if set_log_level chose another level before.
    set_log_level(spdlog::level::info);
}

void configure_standalone_logging(const std::filesystem::path& agent_dir) {
    if (logging_configured()) return;
    std::filesystem::create_directories(agent_dir);
    // No rotation: max_bytes 0 never rotates.
    auto file = std::make_shared<RotatingFileSink>(agent_dir / "agent.log", 0, 0);
    file->set_formatter(make_formatter(false));
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter(false));
    install_sinks({file, out});
    set_log_level(spdlog::level::info);
}

void configure_file_only_logging(const std::filesystem::path& agent_dir) {
    if (logging_configured()) return;
    std::filesystem::create_directories(agent_dir);
    auto file = std::make_shared<RotatingFileSink>(agent_dir / "agent.log", 0, 0);
    file->set_formatter(make_formatter(false));
    install_sinks({file});
    set_log_level(spdlog::level::info);
}

bool logging_configured() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.configured;
}

void reset_logging() {
    install_sinks({});
}

// ------------------------------------------------------------ rotating sink

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open();
}

RotatingFileSink::~RotatingFileSink() {
    if (file_) std::fclose(file_);
}

void RotatingFileSink::open() {
    // Append mode keeps earlier records; a failure throws, which the constructor lets through and
    // reopen catches.
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
    std::error_code ec;
    auto sz = std::filesystem::file_size(path_, ec);
    // The size starts from what is already on disk, so the rotation check counts earlier content;
    // it falls back to 0 if the size cannot be read.
    size_ = ec ? 0 : static_cast<std::size_t>(sz);
}

bool RotatingFileSink::reopen() {
    try {
        open();
    } catch (const std::exception& e) {
        // Once per failure: every record tries again, standard output still
        // gets them meanwhile.
        if (!reopen_failing_)
            std::fprintf(stderr,
                         "%s: reouverture impossible (%s); nouvel essai a chaque enregistrement\n",
                         path_.c_str(), e.what());
        reopen_failing_ = true;
        return false;
    }
    if (reopen_failing_) std::fprintf(stderr, "%s: rouvert, la journalisation reprend\n", path_.c_str());
    reopen_failing_ = false;
    return true;
}

void RotatingFileSink::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    auto backup = [&](int i) {
        return std::filesystem::path(path_.string() + "." + std::to_string(i));
    };
    // With backups 3: agent.log.3 is removed, .2 becomes .3, .1 becomes .2, then agent.log becomes
    // .1. Errors are collected in ec and ignored, so a missing backup does not stop the shift.
    if (backups_ > 0) {
        std::filesystem::remove(backup(backups_), ec);
        for (int i = backups_ - 1; i >= 1; --i) {
            if (std::filesystem::exists(backup(i), ec))
                std::filesystem::rename(backup(i), backup(i + 1), ec);
        }
        std::filesystem::rename(path_, backup(1), ec);
    } else {
        // With no backups kept, the current file is deleted and a fresh one begins.
        std::filesystem::remove(path_, ec);
    }
    // If this fails, file_ stays null and the next sink_it_ call retries.
    reopen();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // An empty file is never rotated, so an oversized record cannot leave an
    // empty backup behind.
    if (file_ && max_bytes_ > 0 && size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
    // A reopen that failed (at rotation, or a directory gone for a moment)
    // is tried again here rather than logging nowhere for good.
    if (!file_ && !reopen()) return;
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    // size_ grows by the formatted length, which the next record's rotation check relies on.
    size_ += formatted.size();
}

void RotatingFileSink::flush_() {
    // spdlog calls this after every record because get_logger sets flush_on at the lowest level.
    if (file_) std::fflush(file_);
}

// ------------------------------------------------------------------ capture

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Record> records;
    // Exposes base_sink's mutex, which is already held while sink_it_ appends, so readers can lock
    // the same one.
    std::mutex& mutex_ref() { return mutex_; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Added directly to the distributor and not to output_sinks, so install_sinks and
    // reset_logging leave it in place.
    r.dist->add_sink(sink_);
}

LogCapture::~LogCapture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.dist->remove_sink(sink_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
    // base_sink's mutex guards `records`.
    std::lock_guard lock(sink_->mutex_ref());
    // Returns a copy, so contains and count search without holding the sink's lock.
    return sink_->records;
}

bool LogCapture::contains(std::string_view needle, std::string_view logger) const {
    for (const auto& r : records())
        if (r.message.find(needle) != std::string::npos && (logger.empty() || r.logger == logger))
            return true;
    return false;
}

std::size_t LogCapture::count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& r : records())
        if (r.message.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex_ref());
    sink_->records.clear();
}

}  // namespace orvane::core
