#include "core/progress.hpp"

#include <mutex>

#include "core/logging.hpp"
#include "core/numbers.hpp"

namespace orvane::core {

namespace {

std::mutex& echo_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& echo_slot() {
    static std::function<void(std::string_view)> echo;
    return echo;
}

}  // namespace

void set_progress_echo(std::function<void(std::string_view)> echo) {
    std::lock_guard lock(echo_mutex());
    echo_slot() = std::move(echo);
}

Progress::Progress(std::string_view logger, std::string what, std::string_view amount,
                   Clock* clock)
    : log_(get_logger(logger)),
      what_(std::move(what)),
      clock_(clock ? *clock : real_clock()),
      start_(clock_.steady_now()) {
    line(what_ + ": debut" + (amount.empty() ? std::string() : " (" + std::string(amount) + ")"));
}

Progress::~Progress() {
    if (finished_) return;
    try {
        line(what_ + ": interrompu apres " + fixed(elapsed_s(), 2) + " s");
    } catch (...) {
    }
}

void Progress::step(std::string_view unit, std::size_t index, std::size_t total,
                    std::string_view detail) {
    std::string text = what_ + ": " + std::string(unit) + " " + std::to_string(index) + "/" +
                       std::to_string(total);
    if (!detail.empty()) text += " " + std::string(detail);
    line(text);
}

void Progress::finish(std::string_view summary) {
    if (finished_) return;
    finished_ = true;
    std::string text = what_ + ": termine en " + fixed(elapsed_s(), 2) + " s";
    if (!summary.empty()) text += " (" + std::string(summary) + ")";
    line(text);
}

double Progress::elapsed_s() const {
    return std::chrono::duration<double>(clock_.steady_now() - start_).count();
}

void Progress::line(const std::string& text) {
    log_->info("{}", text);
    std::lock_guard lock(echo_mutex());
    if (echo_slot()) echo_slot()(text);
}

}  // namespace orvane::core
