// A one-line console progress bar, redrawn in place on a terminal stream. One thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace yub::image_pusher::pkg::utils {

class ProgressBar {
 public:
  ProgressBar(std::string title, std::size_t total, std::FILE* out);
  // Advances by one; false when the bar could not be drawn.
  bool Add();
  // Ends the line of the bar.
  void Finish();

 private:
  bool Draw();
  std::string title_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::FILE* out_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
  bool terminal_;
};

}  // namespace yub::image_pusher::pkg::utils
