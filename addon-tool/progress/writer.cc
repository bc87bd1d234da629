/*
 * Redraws a block of progress lines in place. Render starts a thread whose loop calls Draw, which
 * copies the trackers and the sink under mu_, builds the text through Line and passes the whole
 * frame on with mu_ released. Appending, Wake and Stop set flags under mu_ and signal the loop's
 * wait. Locks nest in one order: control_mu_ or draw_mu_, then mu_, then a tracker's own.
 */
#include "addon-tool/progress/writer.h"

#include <cstdio>

#include <fmt/format.h>

namespace yub::addon::progress {

namespace {

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted, so a two-byte letter counts
  // as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `count` code points of s.
std::string_view Prefix(std::string_view s, std::size_t count) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where the next code point starts, so no multi-byte character is split.
      if (n == count) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

// The width must be at least 1, or w - 1 would wrap; Line checks that. At width 60, 70 letters
// become 59 plus the "~".
std::string FitMessage(const std::string& message, int width) {
  std::size_t w = static_cast<std::size_t>(width);
  std::size_t n = CodePoints(message);
  if (n > w) return std::string(Prefix(message, w - 1)) + "~";
  return message + std::string(w - n, ' ');
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d, std::chrono::seconds precision) {
  using namespace std::chrono;
  auto p = precision.count() > 0 ? precision : seconds(1);
  // Adding half the precision first makes the integer division round halves up: 12.5 s at a
  // precision of 5 s gives (12500 + 2500) / 5000 * 5 = 15.
  int64_t s = (duration_cast<milliseconds>(d).count() + p.count() * 500) / (p.count() * 1000) *
              p.count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

Writer::Writer(WriterStyle style) : style_(std::move(style)) {}

// Destroying a joinable std::thread terminates the program, so the loop is joined first. It may
// draw one more frame, so whatever the sink refers to must still be alive here.
Writer::~Writer() { Stop(); }

void Writer::SetOutput(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Writer::SetStyle(const WriterStyle& style) {
  std::lock_guard lock(mu_);
  style_ = style;
}

WriterStyle Writer::Style() const {
  std::lock_guard lock(mu_);
  return style_;
}

void Writer::AppendTracker(std::shared_ptr<Tracker> tracker) { AppendTrackers({std::move(tracker)}); }

void Writer::AppendTrackers(const std::vector<std::shared_ptr<Tracker>>& trackers) {
  auto now = Tracker::Clock::now();
  std::lock_guard lock(mu_);
  for (const auto& t : trackers) {
    t->Start(now);
    trackers_.push_back(t);
  }
  wake_ = true;
  cv_.notify_all();
}

void Writer::Render() {
  std::lock_guard control(control_mu_);
  {
    std::lock_guard lock(mu_);
    if (running_) return;
  }
  if (thread_.joinable()) thread_.join();  // the previous loop ended by itself
  std::lock_guard lock(mu_);
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void Writer::Stop() {
  std::lock_guard control(control_mu_);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Writer::WaitIfAllDone() {
  std::lock_guard control(control_mu_);
  {
    std::lock_guard lock(mu_);
    if (!AllDone()) return;
    wake_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Writer::Wake() {
  std::lock_guard lock(mu_);
  wake_ = true;
  cv_.notify_all();
}

bool Writer::IsRendering() const {
  std::lock_guard lock(mu_);
  return running_;
}

// True for an empty list: with auto_stop on, a loop started before the first append ends at once,
// so add trackers before Render.
bool Writer::AllDone() const {
  for (const auto& t : trackers_) {
    if (!t->IsDone()) return false;
  }
  return true;
}

void Writer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Decided before drawing, so one more frame follows the last mark or the stop request and
    // shows the final state.
    bool finished = stop_ || (style_.auto_stop && AllDone());
    // Draw and Line lock mu_ themselves, and std::mutex is not recursive.
    lock.unlock();
    Draw();
    lock.lock();
    if (finished) break;
    // The flags are tested before sleeping, so a signal sent while Draw ran is not lost.
    cv_.wait_for(lock, style_.update_frequency, [this] { return stop_ || wake_; });
    wake_ = false;
  }
  running_ = false;
}

std::string Writer::Line(const Tracker& t, Tracker::Clock::time_point now) const {
  WriterStyle style;
  uint64_t frame;
  {
    std::lock_guard lock(mu_);
    style = style_;
    frame = frames_;
  }
  const int64_t total = t.Total();
  const int64_t value = t.Value();
  const bool done = t.IsDone();
  const bool errored = t.IsErrored();
  const auto elapsed = t.Elapsed(now);
  const std::string& sep = style.separator;
  const std::size_t len = static_cast<std::size_t>(style.tracker_length);

  std::string line;
  if (style.message_length > 0) line = FitMessage(t.Message(), style.message_length) + sep;

  std::string bar(len, '.');
  if (total > 0) {
    double ratio = value <= 0 ? 0 : value >= total ? 1 : static_cast<double>(value) / total;
    // The cell count is truncated: of 15 cells, 4 of 10 fills 6 and 1 of 2 fills 7.
    bar.replace(0, static_cast<std::size_t>(ratio * len), static_cast<std::size_t>(ratio * len), '#');
  } else if (done && !errored) {
    bar.assign(len, '#');
  } else if (!done && len >= 3) {
    // A three-character block bouncing between the ends.
    std::size_t span = len - 3;
    std::size_t pos = span == 0 ? 0 : frame % (2 * span);
    // With 15 cells the span is 12 and a cycle takes 24 frames; frame 13 gives 24 - 13 = 11, on
    // the way back.
    if (pos > span) pos = 2 * span - pos;
    bar.replace(pos, 3, "<#>");
  }
  line += "[" + bar + "]";

  const auto& units = t.GetUnits();
  if (style.show_percentage) {
    if (total > 0) {
      char buf[32];
      double pct = 100.0 * static_cast<double>(value) / static_cast<double>(total);
      std::snprintf(buf, sizeof buf, "%4.1f%%", pct);
      line += sep + buf;
    } else {
      line += sep + "     ";
    }
  }
  if (style.show_value) {
    line += sep + "(" + units.Format(value);
    if (total > 0) line += "/" + units.Format(total);
    line += ")";
  }
  if (done) line += sep + (errored ? "fail!" : "done!");
  if (style.show_time) {
    line += sep + (done ? "in " : "") + FormatDuration(elapsed, style.time_precision);
  }
  if (!done && style.show_eta && total > 0 && value > 0 && value < total) {
    auto left = elapsed * (total - value) / value;
    line += sep + "~" + FormatDuration(left, style.time_precision) + " left";
  }
  if (!done && style.show_speed) {
    double secs = std::chrono::duration<double>(elapsed).count();
    // Just after the start the elapsed time is about zero, so the speed is left out instead of
    // dividing by it.
    if (secs >= 0.001) line += sep + units.Format(static_cast<int64_t>(value / secs)) + "/s";
  }
  return line;
}

void Writer::Draw() {
  // Held through the sink call, so frames arrive whole and in order; a sink must therefore not
  // call Draw.
  std::lock_guard draw_lock(draw_mu_);
  std::vector<std::shared_ptr<Tracker>> trackers;
  Sink sink;
  std::size_t previous;
  {
    std::lock_guard lock(mu_);
    trackers = trackers_;
    sink = sink_;
    previous = drawn_lines_;
  }
  auto now = Tracker::Clock::now();
  std::string frame;
  // The previous frame ended in a newline, so going up by its line count lands at the start of its
  // first line. Zero is skipped because terminals read a count of 0 as 1.
  if (previous > 0) frame += fmt::format("\x1b[{}A", previous);
  for (const auto& t : trackers) frame += "\x1b[K" + Line(*t, now) + "\n";
  {
    std::lock_guard lock(mu_);
    // Counts the copied list, since trackers_ may have grown while the frame was built.
    drawn_lines_ = trackers.size();
    ++frames_;
  }
  if (sink && !frame.empty()) sink(frame);
}

}  // namespace yub::addon::progress
