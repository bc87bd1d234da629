// The start progress of the service commands: a bar of 99 steps redrawn in place by a
// background task while the command's thread polls the keeper once a second.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace yub::admin::cmd {

inline constexpr int kProgressSteps = 99;
inline constexpr int kProgressWidth = 70;

// One line of the display: "Start YUB Service:  <elapsed> [<bar>] <percent>%".
std::string ProgressLine(int done, std::chrono::seconds elapsed);

struct ProgressTiming {
  std::chrono::milliseconds limit{100000};  // of the whole wait, tested before each poll
  std::chrono::milliseconds pause{1000};    // between two polls
  std::chrono::milliseconds redraw{10};
};

// Polls `ready` until it answers true or the limit has passed, drawing on out, and prints the
// closing text. Answers whether the middleware became ready. A poll that fails (nullopt, its
// caller has reported why) stops the display at once without a closing text, answering false.
bool RunStartProgress(const std::function<std::optional<bool>()>& ready, std::ostream& out,
                      ProgressTiming timing = {});

}  // namespace yub::admin::cmd
