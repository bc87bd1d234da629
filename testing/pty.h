// Runs a program on a pseudo-terminal and answers its questions: each step waits until the
// terminal output (standard output and error together) holds `expect` after the previous
// match, then types `send`. For prompts that behave differently on a terminal.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace yub::testsupport {

struct PtyStep {
  std::string expect;
  std::string send;  // typed as is; end it with "\n" to press Enter
  std::function<void()> before_send = {};  // run once `expect` is seen, before typing
};

struct PtyResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string output;  // everything the terminal showed, "\r\n" as written
  bool timed_out = false;
  size_t steps_done = 0;
};

PtyResult RunInPty(const std::vector<std::string>& argv, const std::vector<PtyStep>& steps,
                   const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace yub::testsupport
