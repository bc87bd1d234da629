/*
 * Draws a one-line progress bar on one thread while the calling thread polls for readiness. The
 * two share an atomic step count and an atomic stop flag; the painter only reads them, and the
 * poller advances the count. The bar shows polls made, not real progress of the start. Closing
 * text is written only after the painter has been joined, so no frame can land behind it.
 */
#include "admin-tool/cli/cmd/start_progress.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace yub::admin::cmd {
namespace {

// Larger units appear only once reached, and then the smaller ones stay even at zero: 59 gives
// "59s", 75 gives "1m15s" and 3600 gives "1h0m0s".
std::string Elapsed(std::chrono::seconds s) {
  long long n = s.count();
  std::string text;
  if (n >= 3600) text += std::to_string(n / 3600) + "h";
  if (n >= 60) text += std::to_string(n / 60 % 60) + "m";
  text += std::to_string(n % 60) + "s";
  return text;
}

}  // namespace

std::string ProgressLine(int done, std::chrono::seconds elapsed) {
  done = std::clamp(done, 0, kProgressSteps);
  // Integer division rounds down: 50 steps fill 50 * 70 / 99 = 35 cells, drawn as 34 '=' and the
  // head. One step fills 0 cells, so the bar is still empty while the percentage reads 1%.
  int filled = done * kProgressWidth / kProgressSteps;
  std::string bar;
  if (done == kProgressSteps) {
    bar.assign(kProgressWidth, '=');
  } else if (filled > 0) {
    bar.assign(filled - 1, '=');
    bar += '>';
  }
  bar.append(kProgressWidth - bar.size(), '-');
  std::string elapsed_text = Elapsed(elapsed);
  // Pads to five characters so the bar does not shift as the time grows; longer texts such as
  // "1h0m0s" still widen the line.
  if (elapsed_text.size() < 5) elapsed_text.insert(0, 5 - elapsed_text.size(), ' ');
  char pct[16];
  std::snprintf(pct, sizeof pct, "%3.f%%", 100.0 * done / kProgressSteps);
  return "Start YUB Service:  " + elapsed_text + " [" + bar + "] " + pct;
}

bool RunStartProgress(const std::function<std::optional<bool>()>& ready, std::ostream& out,
                      ProgressTiming timing) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::mutex out_mu;
  std::string last;
  auto draw = [&] {
    std::string line = ProgressLine(done.load(), std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin));
    std::lock_guard lock(out_mu);
    if (line == last) return;  // an unchanged line needs no redraw
    out << "\r" << line << std::flush;
    last = line;
  };
  std::thread painter([&] {
    while (!stop.load()) {
      draw();
      std::this_thread::sleep_for(timing.redraw);
    }
  });
  // Every way out stops the painter first.
  struct StopPainter {
    std::atomic<bool>& stop;
    std::thread& painter;
    ~StopPainter() {
      // Needed on the early return, since destroying a joinable std::thread ends the program.
      // After finish the thread is already joined, hence the test.
      stop = true;
      if (painter.joinable()) painter.join();
    }
  } stop_painter{stop, painter};
  auto finish = [&] {
    stop = true;
    painter.join();
    draw();
    out << "\n";
  };
  // The limit is tested only here, so a slow poll can overrun it. At the default pause of one
  // second, 99 steps just fit in the 100 seconds.
  while (Clock::now() - begin < timing.limit) {
    std::optional<bool> is_ready = ready();
    if (!is_ready) return false;
    if (*is_ready) {
      // Runs the remaining steps quickly instead of jumping: after two unready polls, 97 steps at
      // 10 ms take about a second.
      while (done.load() < kProgressSteps) {
        ++done;
        std::this_thread::sleep_for(timing.redraw);
      }
      finish();
      out << "Started YUB middleware successfully!\n" << std::flush;
      return true;
    }
    if (done.load() < kProgressSteps) ++done;
    std::this_thread::sleep_for(timing.pause);
  }
  finish();
  out << "Timed out, please refer the log file under /opt/halvek/zomi/log to get more detail!\n"
         "Or check if the jvmargs is valid(yub jvmargs show)\n"
      << std::flush;
  return false;
}

}  // namespace yub::admin::cmd
