#include "image-pusher/pkg/lumbra/boxtel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "image-pusher/pkg/utils/path.h"

extern char** environ;

namespace yub::image_pusher::pkg::lumbra {
namespace {

// The end of boxtel's output kept for the error text and the log.
constexpr size_t kKeptOutputBytes = 64 * 1024;

// Starts program with args, its standard output and error into one pipe; collects everything.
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
  char buf[8192];
  bool cut = false;
  for (;;) {
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got > 0) {
      output.append(buf, static_cast<size_t>(got));
      // Only the end is kept: it holds boxtel's reason, and the whole may be any size.
      if (output.size() > 2 * kKeptOutputBytes) {
        output.erase(0, output.size() - kKeptOutputBytes);
        cut = true;
      }
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  if (output.size() > kKeptOutputBytes) {
    output.erase(0, output.size() - kKeptOutputBytes);
    cut = true;
  }
  if (cut) {
    // Start at a line's beginning, so no secret is kept cut in half (and so unmasked).
    if (auto nl = output.find('\n'); nl != std::string::npos) output.erase(0, nl + 1);
    output.insert(0, "[earlier output left out]\n");
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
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

std::expected<void, utils::Error> BoxtelCopy(const std::string& root, const std::string& archive,
                                             const std::string& repository, const BoxtelAuth& auth,
                                             bool verify_certs, const std::vector<std::string>& ca_files) {
  const std::string program = utils::JoinPath(root, "dependencies/boxtel/boxtel");
  std::string output;
  auto status = RunCombined(program, BoxtelArgs(archive, repository, auth, verify_certs, ca_files), output);
  if (status && *status == 0) return {};
  const std::string& detail = status ? output : status.error();
  return std::unexpected(utils::Error(MaskSecret(
      fmt::format("Failed to copy {} to destination repo {}: {}", archive, repository, detail), auth.Password)));
}

}  // namespace yub::image_pusher::pkg::lumbra
