/*
 * Starts a yub-keeper process on free loopback ports and runs the yub client against it. KeeperDir
 * holds the working folder and reads back its logs; KeeperProcess builds the command line,
 * launches it and blocks until the log and the RPC port both show that it is up. YubArgv and
 * RunYub then take the port from the running KeeperProcess.
 */
#include "testing/keeper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "testing/ports.h"

namespace yub::testsupport {
namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

KeeperDir::KeeperDir() : dir_("yubkeeper") {
  ::mkdir((dir_ / "conf").c_str(), 0755);
  ::mkdir((dir_ / "log").c_str(), 0755);
}

void KeeperDir::WriteConf(const std::string& content) const {
  WriteFile(ConfFile(), content);
  ::chmod(ConfFile().c_str(), 0600);
}

std::string KeeperDir::LogText() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing log folder gives empty text instead of an exception, so polling
  // can begin before any log exists.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "log", ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("yub-keeper_") && name.ends_with(".log")) names.push_back(e.path());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& n : names) text += ReadFile(n);
  return text;
}

bool KeeperDir::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // Every poll reads all the files again, so text written to a newer file while waiting is found
  // as well.
  return Eventually([&] { return LogText().find(text) != std::string::npos; }, timeout);
}

KeeperProcess::KeeperProcess(const KeeperDir& dir, KeeperOptions opts)
    : dir_(dir), rpc_port_(FreePort()), web_port_(FreePort()) {
  while (web_port_ == rpc_port_) web_port_ = FreePort();
  std::vector<std::string> argv = {Bin("yub-keeper"),
                                   "-IP", "127.0.0.1",
                                   "-Port", std::to_string(rpc_port_),
                                   "-WebPort", std::to_string(web_port_),
                                   "-Heartbeat", std::to_string(opts.heartbeat),
                                   "-Path", dir.path()};
  argv.insert(argv.end(), opts.extra_args.begin(), opts.extra_args.end());
  argv.insert(argv.begin(), opts.wrapper.begin(), opts.wrapper.end());
  process_ = std::make_unique<Background>(argv, RunOptions{.env = opts.env});
  // The wait also ends when the process does, and then nothing is thrown; the caller sees the
  // early exit through process() or Stop. The timeout applies to this wait and the next one
  // separately.
  if (opts.wait_started &&
      !Eventually([&] { return dir_.LogText().find("YUB Keeper started!") != std::string::npos ||
                               !process_->Running(); },
                  opts.timeout))
    throw std::runtime_error("yub-keeper did not start: " + process_->Err());
  // The start line can come before the RPC server listens: wait for the port as well.
  if (opts.wait_started &&
      !Eventually([&] { return Accepts(rpc_port_) || !process_->Running(); }, opts.timeout))
    throw std::runtime_error("yub-keeper does not listen on its RPC port: " + process_->Err());
}

std::optional<int> KeeperProcess::Stop(int sig) { return process_->Stop(sig); }

std::vector<std::string> YubArgv(const KeeperProcess& k, const std::vector<std::string>& args) {
  std::vector<std::string> argv{Bin("yub"), "--port", std::to_string(k.rpc_port())};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult RunYub(const KeeperProcess& k, const std::vector<std::string>& args,
                 const std::string& stdin_data) {
  return RunProgram(YubArgv(k, args), {.stdin_data = stdin_data, .env = {{"TERM", "dumb"}}});
}

}  // namespace yub::testsupport
