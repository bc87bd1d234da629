// Starts programs for tests: run to completion with captured output, or keep one
// running in the background (a daemon under test) and stop it later.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace yub::testsupport {

struct RunResult {
  int exit_code = -1;  // exit status, or 128 + signal when killed
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::string stdin_data;
  std::map<std::string, std::string> env;  // added to (or overriding) the inherited environment
  std::vector<std::string> unset_env;
  std::string cwd;
  // A limit for hung programs only: some runs wait about a minute by design, longer on a loaded machine.
  std::chrono::milliseconds timeout{180000};
};

// Runs argv[0] (a path, or a name looked up in PATH) and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Path of a built program, e.g. Bin("yub-keeper").
std::string Bin(const std::string& name);
// Path below the source tree.
std::string Source(const std::string& rel);
// Path below the build folder, e.g. BuildDir("testing/middleware-standin.jar").
std::string BuildDir(const std::string& rel);

// A program left running; stdout and stderr go to files so the test can read them while it runs.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Background();  // SIGKILL if still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends sig and waits up to timeout; returns the exit code (128 + signal when killed), or nullopt.
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;
  // Polls Out()+Err() until it contains text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_, dir_;
};

// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// size bytes that differ along the text (a fixed pseudo-random run), cheap to make.
std::string PatternBytes(std::size_t size);

// Polls pred every 20 ms until it holds or timeout passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts{0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

}  // namespace yub::testsupport
