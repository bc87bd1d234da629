/*
 * Holds the state behind one progress bar and turns its numbers into text. Worker code moves the
 * value and sets the marks while a drawing thread reads through the getters. Each getter takes the
 * lock for itself, so two in a row may see different moments. Start and the first mark fix the two
 * ends of the time that Elapsed reports.
 */
#include "addon-tool/progress/tracker.h"

#include <fmt/format.h>

namespace yub::addon::progress {

std::string Units::Format(int64_t value) const {
  // An empty formatter falls back to plain digits, which is what Default relies on.
  std::string number = formatter ? formatter(value) : std::to_string(value);
  return notation_precedes ? notation + number : number + notation;
}

Units Units::Default() { return Units{}; }

Units Units::Bytes() {
  return Units{[](int64_t v) {
    static const char* const kNames[] = {"B", "KB", "MB", "GB", "TB"};
    if (v < 1000 && v > -1000) return fmt::format("{}B", v);
    double d = static_cast<double>(v);
    int unit = 0;
    while ((d >= 1000 || d <= -1000) && unit < 4) d /= 1000, ++unit;
    return fmt::format("{:.2f}{}", d, kNames[unit]);
  }};
}

Tracker::Tracker(std::string message, int64_t total, Units units)
    : message_(std::move(message)), total_(total), units_(std::move(units)) {}

std::string Tracker::Message() const {
  std::lock_guard lock(mu_);
  return message_;
}
void Tracker::UpdateMessage(std::string message) {
  std::lock_guard lock(mu_);
  message_ = std::move(message);
}
int64_t Tracker::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}
void Tracker::UpdateTotal(int64_t total) {
  std::lock_guard lock(mu_);
  total_ = total;
}
int64_t Tracker::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}
void Tracker::SetValue(int64_t value) {
  std::lock_guard lock(mu_);
  value_ = value;
}
void Tracker::Increment(int64_t delta) {
  std::lock_guard lock(mu_);
  value_ += delta;
}
void Tracker::MarkAsDone() {
  std::lock_guard lock(mu_);
  // Marking again, or as errored after done, keeps the first end time, so the elapsed time stays
  // put.
  if (!done_) finished_ = Clock::now();
  done_ = true;
}
void Tracker::MarkAsErrored() {
  std::lock_guard lock(mu_);
  if (!done_) finished_ = Clock::now();
  done_ = errored_ = true;
}
bool Tracker::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}
bool Tracker::IsErrored() const {
  std::lock_guard lock(mu_);
  return errored_;
}
void Tracker::Start(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!started_) started_ = now;
}
Tracker::Clock::duration Tracker::Elapsed(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!started_) return {};
  auto end = finished_ ? *finished_ : now;
  // A tracker marked before Start would end before it began; it reports zero, not a negative
  // duration.
  return end > *started_ ? end - *started_ : Clock::duration{};
}

}  // namespace yub::addon::progress
