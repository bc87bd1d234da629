// The per-command context of yub: argument checks, value collection, keeper calls, and the
// end of the command on failure with the tool's exit statuses:
//   1 wrong number of arguments, 2 invalid input, 3 local file, 4 keeper or REST call.
// A function here that fails prints the failure at once and answers a Stop, the status the
// command's run function then returns; nothing here ends the process.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin-tool/cli/command.h"
#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {
class Server;
}

namespace yub::admin::cmd {

// A command that ends before its last step, with this exit status; its message is printed.
struct Stop {
  int status;
};
template <class T = void>
using Step = std::expected<T, Stop>;

// The exit status of a command whose last step was done.
inline int StatusOf(const Step<>& done) { return done ? 0 : done.error().status; }

// Prints "Error: " + HumanRPC(text) on standard error; the command ends with status.
Stop ExitWithError(int status, const std::string& text);
// Removes every "rpc error: code = Unknown desc = " from text.
std::string HumanRPC(const std::string& text);

// "host:port" from the root's flags, or "port %d is invalid".
std::expected<std::string, model::Error> GetEndpoint(const cli::GlobalOptions& global);

using ArgCheck = std::expected<void, model::Error> (*)(const std::vector<std::string>&);
using Operation = std::function<std::expected<std::string, model::Error>(model::Server&)>;

// One value that a command collects: its flag variable, prompt label and help.
struct Value {
  std::string* var;
  std::string label;
  std::string help;
  bool secret = false;
};

class Background;
// Fills what it can; answers whether the values are complete, or the command's end.
using Recorder = Step<bool> (*)(Background&);
Step<bool> RecordFromFlag(Background& bg);
Step<bool> RecordFromArgs(Background& bg);
Step<bool> RecordFromPrompt(Background& bg);

class Background {
 public:
  // Runs the checks (CheckEqualZeroArgs when none are given); a failure ends with status 1.
  static Step<Background> New(const cli::Invocation& inv, std::string op_name, std::vector<ArgCheck> checks = {});

  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<Value>& Values() const { return values_; }
  const cli::GlobalOptions& Global() const { return global_; }

  // Prints "Fail to <op> as\n<cause>" as the error; the command ends with status.
  Stop Fail(int status, const model::Error& cause) const;

  void SetValues(std::vector<Value> values) { values_ = std::move(values); }
  // Runs the recorders in order until one reports the values complete; else status 2.
  Step<> MustGetValues(const std::vector<Recorder>& recorders);
  // The secret from its flag or a hidden prompt, checked against the policy unless force.
  Step<> MustGetPassword(std::string* secret, bool force);

  // Opens path for reading only; failure: status 3 with the system's message. Answers the fd.
  Step<int> MustOpenFile(const std::string& path) const;

  // Opens a connection, runs op, closes the connection; returns op's result.
  std::expected<std::string, model::Error> CallRPC(const Operation& op) const;
  // CallRPC; a warning is printed and its output returned; any other failure: status 4.
  Step<std::string> MustCallRPC(const Operation& op) const;

 private:
  Background(const cli::Invocation& inv, std::string op_name);

  std::vector<std::string> args_;
  cli::GlobalOptions global_;
  std::string op_name_;
  std::vector<Value> values_;
};

// The last step of most commands: MustCallRPC, then its text on standard output; answers the
// command's status.
int CallAndPrint(const Background& bg, const Operation& op);

// A whole command without values or arguments: the argument check, then CallAndPrint.
int CallOnly(const cli::Invocation& inv, const std::string& op_name, const Operation& op);

// The action of a leaf: runs the command with the options its flags filled and answers the
// run function's status.
template <class Options>
std::function<int(const cli::Invocation&)> Action(std::shared_ptr<Options> options,
                                                  int (*run)(const Options&, const cli::Invocation&)) {
  return [options, run](const cli::Invocation& inv) { return run(*options, inv); };
}

}  // namespace yub::admin::cmd
