/*
 * Runs a program on a pseudo-terminal and plays a script of expected texts and replies against it.
 * The loop first looks for the current step's text in the output gathered so far and sends its
 * reply; it reads more when there is no match. steps_done shows how far the script got before the
 * program closed the terminal or time ran out.
 */
#include "testing/pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace yub::testsupport {

PtyResult RunInPty(const std::vector<std::string>& argv, const std::vector<PtyStep>& steps,
                   const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds timeout) {
  PtyResult result;
  int master = -1;
  struct winsize ws{24, 120, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return result;
  if (pid == 0) {
    // Set in the child, so the parent's environment stays as it is and a PATH given here also
    // steers execvp.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t matched_at = 0;
  bool open = true;
  while (open) {
    if (result.steps_done < steps.size()) {
      const auto& step = steps[result.steps_done];
      // The search starts after the previous match, so two steps expecting "Password: " need two
      // prompts: the first match at 0 moves the start to 10.
      size_t at = result.output.find(step.expect, matched_at);
      if (at != std::string::npos) {
        matched_at = at + step.expect.size();
        if (step.before_send) step.before_send();
        (void)!::write(master, step.send.data(), step.send.size());
        ++result.steps_done;
        // Output already read may hold the next step's text too, so that is tried before polling
        // again.
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      char buf[4096];
      ssize_t got = ::read(master, buf, sizeof buf);
      if (got > 0)
        result.output.append(buf, got);
      else
        open = false;  // EIO once the child has closed the terminal
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace yub::testsupport
