#include "admin-tool/cli/cmd/background.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <iostream>

#include "admin-tool/cli/model/checker.h"
#include "admin-tool/cli/model/server.h"
#include "common/sysfile/sysfile.h"

namespace yub::admin::cmd {

std::string g_host = "127.0.0.1";
long long g_port = 5198;
std::string g_version;

namespace {

// Carries a command's status from Exit to Run; never leaves this package.
struct CommandEnd {
  int status;
};

void FlushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

void Exit(int status) {
  FlushAll();
  throw CommandEnd{status};
}

int Run(const std::function<void()>& body) {
  int status = 0;
  try {
    body();
  } catch (const CommandEnd& end) {
    status = end.status;
  }
  FlushAll();
  return status;
}

std::string HumanRPC(const std::string& text) {
  static const std::string prefix = "rpc error: code = Unknown desc = ";
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(prefix, pos)) != std::string::npos; pos = hit + prefix.size()) {
    out.append(text, pos, hit - pos);
  }
  out.append(text, pos);
  return out;
}

void ExitWithError(int status, const std::string& text) {
  std::cout.flush();
  std::cerr << "Error: " << HumanRPC(text) << "\n";
  Exit(status);
}

std::expected<std::string, model::Error> GetEndpoint() {
  if (g_port < 1 || g_port > 65535) {
    return std::unexpected(model::Plain("port " + std::to_string(g_port) + " is invalid"));
  }
  return g_host + ":" + std::to_string(g_port);
}

Background::Background(const cli::Invocation& inv, std::string op_name, std::vector<ArgCheck> checks)
    : args_(inv.args), op_name_(std::move(op_name)) {
  if (checks.empty()) checks.push_back(&model::CheckEqualZeroArgs);
  for (ArgCheck check : checks) {
    if (auto ok = check(args_); !ok) Fail(1, ok.error());
  }
}

void Background::Fail(int status, const model::Error& cause) const {
  ExitWithError(status, "Fail to " + op_name_ + " as\n" + cause.Text());
}

bool RecordFromFlag(Background& bg) {
  for (const Value& v : bg.Values()) {
    if (v.var->empty()) return false;
  }
  return true;
}

bool RecordFromArgs(Background& bg) {
  const auto& values = bg.Values();
  for (size_t i = 0; i < bg.Args().size() && i < values.size(); ++i) {
    if (values[i].var->empty()) *values[i].var = bg.Args()[i];
  }
  return RecordFromFlag(bg);
}

bool RecordFromPrompt(Background& bg) {
  for (const Value& v : bg.Values()) {
    if (!v.var->empty()) continue;
    auto asked = v.secret ? model::GetPassword(v.var, v.label + ":")
                          : model::GetValueWithHelp(v.var, v.label + ":", v.help);
    if (!asked) bg.Fail(2, asked.error());
    if (v.var->empty()) bg.Fail(2, model::Plain(v.label + " can't be empty"));
  }
  return true;
}

void Background::MustGetValues(const std::vector<Recorder>& recorders) {
  for (Recorder r : recorders) {
    if (r(*this)) return;
  }
  Fail(2, model::Plain("value can't be empty"));
}

void Background::MustGetPassword(std::string* secret, bool force) {
  if (!secret->empty()) {
    if (force) return;
    if (auto ok = model::CheckPassword(*secret); !ok) {
      ExitWithError(2, "Fail to " + op_name_ + " as\n" + ok.error().Text() +
                           "\nIf you would like to turn off the password enforcement, please append "
                           "argument force to the command.\n");
    }
    return;
  }
  if (auto asked = model::GetPassword(secret, "Secret   :"); !asked) Fail(2, asked.error());
  if (secret->empty()) Fail(2, model::Plain("password can't be empty"));
  if (force) return;
  auto ok = model::CheckPassword(*secret);
  if (ok) return;
  bool proceed = false;
  if (auto asked = model::GetConfirm(
          &proceed, "The given password does not meet the complexity criteria. Do you still want to proceed?");
      !asked) {
    Fail(2, asked.error());
  }
  if (!proceed) Fail(2, ok.error());
}

int Background::MustOpenFile(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(3, model::Plain(common::sysfile::OpError("open", path, errno)));
  }
  return fd;
}

std::expected<std::string, model::Error> Background::CallRPC(const Operation& op) const {
  auto address = GetEndpoint();
  if (!address) return std::unexpected(address.error());
  auto server = model::Server::New(*address);
  if (!server) return std::unexpected(server.error());
  return op(**server);  // the connection closes with server, before anything is printed
}

std::string Background::MustCallRPC(const Operation& op) const {
  auto out = CallRPC(op);
  if (out) return *out;
  if (out.error().kind == model::Kind::kWarningEndpoint) {
    std::cout.flush();
    std::cerr << "Warning: " << op_name_ << " has been successfully executed, but there are warnings:\n"
              << out.error().Text() << "\n";
    return out.error().output;
  }
  Fail(out.error().exit_status ? out.error().exit_status : 4, out.error());
}

}  // namespace yub::admin::cmd
