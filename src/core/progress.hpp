// Progress lines for long work (a history download, walk-forward windows,
// training folds, concepts, pages): a start line saying what and how much, a
// line per unit of work, an end line with the duration. INFO, French, on the
// work's own logger; never part of a tool's result. A program whose standard
// output is the result (orvane-tool) also echoes them on standard error.
//
//     core::Progress p("xlm.backtest.walk_forward", "Walk-forward", "1000 bougies, 10 fenetres");
//     p.step("fenetre", 3, 10, "train 59 / test 39 -> Sharpe OOS 0.42");
//     p.finish("10 fenetres evaluees");
//
// Lines: "Walk-forward: debut (1000 bougies, 10 fenetres)",
// "Walk-forward: fenetre 3/10 train 59 / test 39 -> Sharpe OOS 0.42",
// "Walk-forward: termine en 0.12 s (10 fenetres evaluees)"; a reporter
// destroyed before finish() (the work threw) ends with
// "Walk-forward: interrompu apres 0.12 s".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "core/clock.hpp"

namespace orvane::core {

// Where progress lines are echoed besides the log (orvane-tool: standard
// error); empty: the log only. Thread-safe; the echo is called under a lock,
// one whole line at a time, without its line break.
void set_progress_echo(std::function<void(std::string_view)> echo);

class Progress {
  public:
    // Logs the start line. `amount` may be empty ("{what}: debut").
    Progress(std::string_view logger, std::string what, std::string_view amount,
             Clock* clock = nullptr);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // "{what}: {unit} {index}/{total} {detail}".
    void step(std::string_view unit, std::size_t index, std::size_t total,
              std::string_view detail = {});
    // "{what}: termine en {s} s ({summary})"; only the first call logs.
    void finish(std::string_view summary = {});
    // Seconds since the start line.
    double elapsed_s() const;

  private:
    void line(const std::string& text);

    std::shared_ptr<spdlog::logger> log_;
    std::string what_;
    Clock& clock_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
};

}  // namespace orvane::core
