/*
 * Carries a command from its raw arguments to its exit status. New checks the arguments,
 * MustGetValues and MustGetPassword fill the caller's variables through pointers, and MustCallRPC
 * connects to the keeper and runs the operation. A failure in these steps is printed where it is
 * found and comes back as a Stop, which callers pass up without printing again. GetEndpoint and
 * CallRPC instead return a model error unprinted, and MustCallRPC prints it.
 */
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

// Makes one pass and never rescans what it has copied: the text between hits is appended and pos
// moves past each hit. A text with the prefix before "a " and again before "b" gives "a b"; other
// codes keep their prefix.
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

Stop ExitWithError(int status, const std::string& text) {
  // Pending prompts and output go out first, so they come before the error when both streams share
  // a terminal.
  std::cout.flush();
  std::cerr << "Error: " << HumanRPC(text) << "\n";
  std::cerr.flush();
  return Stop{status};
}

std::expected<std::string, model::Error> GetEndpoint(const cli::GlobalOptions& global) {
  if (global.port < 1 || global.port > 65535) {
    return std::unexpected(model::Plain("port " + std::to_string(global.port) + " is invalid"));
  }
  return global.host + ":" + std::to_string(global.port);
}

Background::Background(const cli::Invocation& inv, std::string op_name)
    : args_(inv.args), global_(inv.global), op_name_(std::move(op_name)) {}

Step<Background> Background::New(const cli::Invocation& inv, std::string op_name, std::vector<ArgCheck> checks) {
  Background bg(inv, std::move(op_name));
  // A command that takes positional arguments must pass its own check, since an empty list means
  // that none are accepted.
  if (checks.empty()) checks.push_back(&model::CheckEqualZeroArgs);
  for (ArgCheck check : checks) {
    if (auto ok = check(bg.args_); !ok) return std::unexpected(bg.Fail(1, ok.error()));
  }
  return bg;
}

Stop Background::Fail(int status, const model::Error& cause) const {
  return ExitWithError(status, "Fail to " + op_name_ + " as\n" + cause.Text());
}

Step<bool> RecordFromFlag(Background& bg) {
  // An empty string counts as not given, so an explicitly empty flag leads on to the next recorder
  // just like a missing one.
  for (const Value& v : bg.Values()) {
    if (v.var->empty()) return false;
  }
  return true;
}

Step<bool> RecordFromArgs(Background& bg) {
  const auto& values = bg.Values();
  // Arguments match values by position, and one whose value a flag already filled is skipped, not
  // moved on: with key f from its flag and argument a, the key stays f and the second value stays
  // empty.
  for (size_t i = 0; i < bg.Args().size() && i < values.size(); ++i) {
    if (values[i].var->empty()) *values[i].var = bg.Args()[i];
  }
  return RecordFromFlag(bg);
}

Step<bool> RecordFromPrompt(Background& bg) {
  for (const Value& v : bg.Values()) {
    if (!v.var->empty()) continue;
    auto asked = v.secret ? model::GetPassword(v.var, v.label + ":")
                          : model::GetValueWithHelp(v.var, v.label + ":", v.help);
    if (!asked) return std::unexpected(bg.Fail(2, asked.error()));
    if (v.var->empty()) return std::unexpected(bg.Fail(2, model::Plain(v.label + " can't be empty")));
  }
  return true;
}

Step<> Background::MustGetValues(const std::vector<Recorder>& recorders) {
  for (Recorder r : recorders) {
    auto complete = r(*this);
    if (!complete) return std::unexpected(complete.error());
    if (*complete) return {};
  }
  // Not reached when the list ends with RecordFromPrompt, which answers true or a Stop.
  return std::unexpected(Fail(2, model::Plain("value can't be empty")));
}

Step<> Background::MustGetPassword(std::string* secret, bool force) {
  if (!secret->empty()) {
    if (force) return {};
    if (auto ok = model::CheckPassword(*secret); !ok) {
      // Built here and not through Fail because the hint has to follow the policy text, and Fail
      // ends its message with the cause.
      return std::unexpected(
          ExitWithError(2, "Fail to " + op_name_ + " as\n" + ok.error().Text() +
                               "\nIf you would like to turn off the password enforcement, please append "
                               "argument force to the command.\n"));
    }
    return {};
  }
  if (auto asked = model::GetPassword(secret, "Secret   :"); !asked) return std::unexpected(Fail(2, asked.error()));
  // Comes before the force test, so force waives the policy but does not admit an empty password.
  if (secret->empty()) return std::unexpected(Fail(2, model::Plain("password can't be empty")));
  if (force) return {};
  auto ok = model::CheckPassword(*secret);
  if (ok) return {};
  bool proceed = false;
  if (auto asked = model::GetConfirm(
          &proceed, "The given password does not meet the complexity criteria. Do you still want to proceed?");
      !asked) {
    return std::unexpected(Fail(2, asked.error()));
  }
  // Declining reports the policy failure found above, not the question. proceed starts as false,
  // so without a yes the password is refused.
  if (!proceed) return std::unexpected(Fail(2, ok.error()));
  return {};
}

// The caller owns the descriptor and must close it.
Step<int> Background::MustOpenFile(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Fail(3, model::Plain(common::sysfile::OpError("open", path, errno))));
  }
  return fd;
}

std::expected<std::string, model::Error> Background::CallRPC(const Operation& op) const {
  auto address = GetEndpoint(global_);
  if (!address) return std::unexpected(address.error());
  auto server = model::Server::New(*address);
  if (!server) return std::unexpected(server.error());
  return op(**server);  // the connection closes with server, before anything is printed
}

Step<std::string> Background::MustCallRPC(const Operation& op) const {
  auto out = CallRPC(op);
  if (out) return *out;
  // A warning means the operation took effect, so its output is returned as a success and
  // CallAndPrint still answers 0.
  if (out.error().kind == model::Kind::kWarningEndpoint) {
    std::cout.flush();
    std::cerr << "Warning: " << op_name_ << " has been successfully executed, but there are warnings:\n"
              << out.error().Text() << "\n";
    return out.error().output;
  }
  // An error that carries its own exit status keeps it; zero counts as not set and becomes 4.
  return std::unexpected(Fail(out.error().exit_status ? out.error().exit_status : 4, out.error()));
}

int CallAndPrint(const Background& bg, const Operation& op) {
  auto out = bg.MustCallRPC(op);
  if (!out) return out.error().status;
  std::cout << *out;
  return 0;
}

int CallOnly(const cli::Invocation& inv, const std::string& op_name, const Operation& op) {
  auto bg = Background::New(inv, op_name);
  if (!bg) return bg.error().status;
  return CallAndPrint(*bg, op);
}

}  // namespace yub::admin::cmd
