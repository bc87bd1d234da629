// The console progress-bar renderer: holds trackers and redraws all of them, one line each, at a
// fixed period on a drawing task of its own. Every redraw after the first moves the cursor back
// up over the previous frame with ANSI control sequences, whether or not the output is a terminal.
// Thread-safe: trackers may be added and the output changed while the loop runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "addon-tool/progress/tracker.h"

namespace yub::addon::progress {

struct WriterStyle {
  bool auto_stop = true;  // the loop ends once every tracker is done
  int tracker_length = 15;
  int message_length = 60;  // messages padded or cut to this; 0 leaves the message out
  std::chrono::milliseconds update_frequency{250};
  std::string separator = " ";
  std::chrono::seconds time_precision{1};
  bool show_eta = true;
  bool show_percentage = true;
  bool show_speed = true;
  bool show_time = true;
  bool show_value = true;
};

class Writer {
 public:
  // Receives each frame's text; empty discards the drawing.
  using Sink = std::function<void(std::string_view)>;

  explicit Writer(WriterStyle style = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void SetOutput(Sink sink);
  void SetStyle(const WriterStyle& style);
  WriterStyle Style() const;
  // Trackers are drawn in the order they were added.
  void AppendTracker(std::shared_ptr<Tracker> tracker);
  void AppendTrackers(const std::vector<std::shared_ptr<Tracker>>& trackers);

  // Starts the drawing loop unless it runs; a loop that ended by itself is started again.
  void Render();
  // Ends the loop after one last frame and waits for it.
  void Stop();
  // Waits for a loop that is ending by itself (every tracker done); returns at once otherwise.
  void WaitIfAllDone();
  // Redraws at once instead of at the next period.
  void Wake();
  bool IsRendering() const;

  // Draws one frame now (the loop calls this; tests may too).
  void Draw();
  // The line of one tracker, as Draw writes it (without control sequences).
  std::string Line(const Tracker& tracker, Tracker::Clock::time_point now) const;

 private:
  void Loop();
  bool AllDone() const;  // mu_ held

  mutable std::mutex mu_;
  std::condition_variable cv_;
  WriterStyle style_;
  Sink sink_;
  std::vector<std::shared_ptr<Tracker>> trackers_;
  std::size_t drawn_lines_ = 0;
  uint64_t frames_ = 0;
  bool stop_ = false;
  bool wake_ = false;
  bool running_ = false;
  std::mutex control_mu_;  // Render, Stop and the waits: owns thread_
  std::thread thread_;
  std::mutex draw_mu_;  // one frame at a time
};

// "1h2m3s" style, rounded to the precision.
std::string FormatDuration(std::chrono::nanoseconds d, std::chrono::seconds precision);

}  // namespace yub::addon::progress
