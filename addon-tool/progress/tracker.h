// A tracker: what one progress bar shows (message, total, current value, units, done and error
// marks). Shared between the task that does the work and the drawing task; every field is guarded
// by the tracker's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace yub::addon::progress {

// How values print: a number formatter and a notation before or after the number.
struct Units {
  std::function<std::string(int64_t)> formatter;
  std::string notation;
  bool notation_precedes = false;

  std::string Format(int64_t value) const;
  static Units Default();  // plain numbers
  static Units Bytes();    // B, KB, MB, GB, TB
};

class Tracker {
 public:
  using Clock = std::chrono::steady_clock;

  // Total 0 means indeterminate: a moving indicator instead of a percentage.
  Tracker(std::string message, int64_t total, Units units = Units::Default());

  std::string Message() const;
  void UpdateMessage(std::string message);
  int64_t Total() const;
  void UpdateTotal(int64_t total);
  int64_t Value() const;
  void SetValue(int64_t value);
  void Increment(int64_t delta);
  void MarkAsDone();
  void MarkAsErrored();
  bool IsDone() const;  // true also when errored
  bool IsErrored() const;
  const Units& GetUnits() const { return units_; }

  // The clock starts when the renderer takes the tracker; elapsed stops when it is done.
  void Start(Clock::time_point now);
  Clock::duration Elapsed(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::string message_;
  int64_t total_;
  int64_t value_ = 0;
  bool done_ = false;
  bool errored_ = false;
  std::optional<Clock::time_point> started_;
  std::optional<Clock::time_point> finished_;
  const Units units_;
};

}  // namespace yub::addon::progress
