/*
 * Starts each child in a process group of its own with its three standard streams replaced.
 * RunProgram feeds and drains pipes in one poll loop and then reaps the child; Background sends
 * the output to files in a temporary folder and is polled later. In Background, status_ is set
 * when Running reaps the child, and from then on the other methods neither signal nor wait for
 * that pid, which the system may have reused.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace yub::testsupport {
namespace {

std::vector<std::string> BuildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set.
  for (const auto& name : opts.unset_env) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Forks and execs; the child's stdin/stdout/stderr become the given fds.
pid_t Spawn(const std::vector<std::string>& argv, const RunOptions& opts, int in_fd, int out_fd,
            int err_fd) {
  // Built before the fork, since the child of a program with threads should not allocate. The
  // pointers lead into argv and env, which must stay unchanged until the exec.
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // A stray copy of another child's pipe end would keep its reader from seeing end of file.
    // Descriptors 0 to 2 are the fresh copies, which stay open across the exec.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // A failed chdir or exec shows up as exit code 127, not as an exception in the parent.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Once the child has its copies, the parent must close its own: with a write end still open
  // here, the reads below would never reach end of file.
  pid_t pid = Spawn(argv, opts, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  RunResult r;
  size_t written = 0;
  int in_w = in[1];
  // Closing at once gives the child end of file on stdin. Otherwise the pipe is made non-blocking,
  // so a child that is slow to read its input cannot stall the draining of its output.
  if (opts.stdin_data.empty()) {
    ::close(in_w);
    in_w = -1;
  } else {
    ::fcntl(in_w, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The negative pid kills the whole group, so a shell's children die with it. Output read so
    // far is kept.
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_w >= 0) fds[n++] = {in_w, POLLOUT, 0};
    int rc = ::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 100)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // A hangup counts as an event too: the read then returns 0 and marks that stream closed.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w) {
        ssize_t w = ::write(in_w, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = opts.stdin_data.size();
        if (written >= opts.stdin_data.size()) {
          ::close(in_w);
          in_w = -1;
        }
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out[0]) out_open = false;
        else err_open = false;
      } else if (fds[i].fd == out[0]) {
        r.out.append(buf, static_cast<size_t>(got));
      } else {
        r.err.append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (in_w >= 0) ::close(in_w);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = DecodeStatus(status);
  return r;
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& opts) {
  char tmpl[] = "/tmp/yubbg-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  out_path_ = dir_ + "/stdout";
  err_path_ = dir_ + "/stderr";
  int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(argv, opts, in_fd, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_fd);
}

Background::~Background() {
  // The group may not exist yet if the child has not reached setpgid, hence the second kill by
  // pid. The wait reaps the child before its files are removed.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Background::Running() {
  if (status_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(st);
    return false;
  }
  return true;
}

std::optional<int> Background::Wait(std::chrono::milliseconds timeout) {
  // The outcome is read from status_, which is still empty if the time ran out; the program then
  // keeps running.
  Eventually([&] { return !Running(); }, timeout);
  return status_;
}

std::optional<int> Background::Stop(int sig, std::chrono::milliseconds timeout) {
  // Signals the program alone, not its group, unlike the destructor.
  if (Running()) ::kill(pid_, sig);
  return Wait(timeout);
}

std::string Background::Out() const { return ReadFile(out_path_); }
std::string Background::Err() const { return ReadFile(err_path_); }

bool Background::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  // Each stream is searched by itself, so a text split between stdout and stderr does not match.
  return Eventually(
      [&] { return Out().find(text) != std::string::npos || Err().find(text) != std::string::npos; },
      timeout);
}

}  // namespace yub::testsupport
