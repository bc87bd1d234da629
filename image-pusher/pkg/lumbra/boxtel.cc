#include "image-pusher/pkg/lumbra/boxtel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "image-pusher/pkg/utils/path.h"

extern char** environ;

namespace yub::image_pusher::pkg::lumbra {
namespace {

// The end of boxtel's output kept for the error text and the log.
constexpr size_t kKeptOutputBytes = 64 * 1024;

// How long the output left in the pipe is still read once boxtel has ended: a child it left
// behind may hold the pipe open for any time.
constexpr std::chrono::milliseconds kReadAfterExit{1000};

// Keeps the end of boxtel's output only: it holds boxtel's reason, and the whole may be any size.
class Tail {
 public:
  void Append(const char* data, size_t n) {
    text_.append(data, n);
    if (text_.size() > 2 * kKeptOutputBytes) Cut();
  }
  std::string Take() {
    if (text_.size() > kKeptOutputBytes) Cut();
    if (cut_) {
      // Start at a line's beginning, so no secret is kept cut in half (and so unmasked).
      if (auto nl = text_.find('\n'); nl != std::string::npos) text_.erase(0, nl + 1);
      text_.insert(0, "[earlier output left out]\n");
    }
    return std::move(text_);
  }

 private:
  void Cut() {
    text_.erase(0, text_.size() - kKeptOutputBytes);
    cut_ = true;
  }
  std::string text_;
  bool cut_ = false;
};

// One read of what the pipe holds; false at its end or on an error.
bool ReadSome(int fd, Tail& out) {
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.Append(buf, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Starts program with args, its standard output and error into one pipe, and collects that
// output until the program has ended (then what is left, for a short while).
// Returns the exit status (128 + signal when killed) or the reason it could not be started.
std::expected<int, std::string> RunCombined(const std::string& program, const std::vector<std::string>& args,
                                            std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(utils::SystemErrorText("pipe", program, errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(utils::SystemErrorText("fork/exec", program, rc));
  }
  // The end of boxtel is seen through its pidfd; without one, by asking now and then.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Tail tail;
  bool readable = true;
  int status = 0;
  bool ended = false;
  auto reap = [&](int flags) {
    int st = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &st, flags)) < 0 && errno == EINTR) {
    }
    if (got == pid) {
      status = st;
      ended = true;
    }
  };
  while (readable && !ended) {
    pollfd fds_[2] = {{fds[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = ::poll(fds_, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds_[0].revents & (POLLIN | POLLHUP | POLLERR))) readable = ReadSome(fds[0], tail);
    if (pidfd < 0 || (n > 0 && (fds_[1].revents & POLLIN))) reap(WNOHANG);
  }
  // What is left: read until the pipe's end, but not for long once boxtel has ended.
  const auto until = std::chrono::steady_clock::now() + kReadAfterExit;
  while (readable) {
    int wait_ms = -1;
    if (ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p = {fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) readable = ReadSome(fds[0], tail);
  }
  ::close(fds[0]);
  // The pipe ended first: boxtel is waited for without a time limit.
  if (!ended) reap(0);
  if (pidfd >= 0) ::close(pidfd);
  output = tail.Take();
  return ended ? StatusOf(status) : 1;
}

}  // namespace

std::string MaskSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  auto opens = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == '"' || c == '\''; };
  auto closes = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ',' || c == ';' || c == ':';
  };
  std::string out;
  size_t pos = 0;  // text before pos is in out
  for (size_t hit = text.find(secret); hit != std::string_view::npos; hit = text.find(secret, hit + 1)) {
    if (hit < pos) continue;
    size_t end = hit + secret.size();
    if ((hit > 0 && !opens(text[hit - 1])) || (end < text.size() && !closes(text[end]))) continue;
    out.append(text.substr(pos, hit - pos));
    out.append(kPasswordMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> BoxtelArgs(const std::string& archive, const std::string& repository,
                                    const BoxtelAuth& auth, bool verify_certs,
                                    const std::vector<std::string>& ca_files) {
  std::vector<std::string> args = {"copy",
                                   "--registry-username", auth.Username,
                                   "--registry-password", auth.Password,
                                   "--tar", archive,
                                   "--to-repo", repository,
                                   fmt::format("--registry-verify-certs={}", verify_certs),
                                   "--debug"};
  if (!ca_files.empty()) {
    std::string joined;
    for (const auto& f : ca_files) joined += (joined.empty() ? "" : ",") + f;
    args.push_back("--registry-ca-cert-path");
    args.push_back(joined);
  }
  return args;
}

std::string BoxtelProgram(const std::string& root) { return utils::JoinPath(root, "dependencies/boxtel/boxtel"); }

std::expected<void, utils::Error> BoxtelCopy(const std::string& root, const std::string& archive,
                                             const std::string& repository, const BoxtelAuth& auth,
                                             bool verify_certs, const std::vector<std::string>& ca_files) {
  const std::string program = BoxtelProgram(root);
  std::string output;
  auto status = RunCombined(program, BoxtelArgs(archive, repository, auth, verify_certs, ca_files), output);
  if (status && *status == 0) return {};
  const std::string& detail = status ? output : status.error();
  return std::unexpected(utils::Error(MaskSecret(
      fmt::format("Failed to copy {} to destination repo {}: {}", archive, repository, detail), auth.Password)));
}

}  // namespace yub::image_pusher::pkg::lumbra
