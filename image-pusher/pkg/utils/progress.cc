#include "image-pusher/pkg/utils/progress.h"

#include <fmt/format.h>
#include <unistd.h>

namespace yub::image_pusher::pkg::utils {

ProgressBar::ProgressBar(std::string title, std::size_t total, std::FILE* out)
    : title_(std::move(title)), total_(total), out_(out), terminal_(::isatty(::fileno(out)) == 1) {}

bool ProgressBar::Add() {
  ++done_;
  // A bar is for a console: off a terminal nothing is drawn.
  if (!terminal_) return true;
  // Redraw at most ten times a second, and always at the end.
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && done_ < total_ && now - last_ < std::chrono::milliseconds(100)) return true;
  last_ = now;
  return Draw();
}

bool ProgressBar::Draw() {
  constexpr std::size_t kWidth = 40;
  std::size_t filled = total_ ? done_ * kWidth / total_ : kWidth;
  if (filled > kWidth) filled = kWidth;
  std::size_t percent = total_ ? done_ * 100 / total_ : 100;
  std::string line = fmt::format("\r{} {:3}% [{}{}] ({}/{})", title_, percent, std::string(filled, '='),
                                 std::string(kWidth - filled, ' '), done_, total_);
  drawn_ = true;
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return false;
  return std::fflush(out_) == 0;
}

void ProgressBar::Finish() {
  if (!terminal_) return;
  if (!drawn_) Draw();
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace yub::image_pusher::pkg::utils
