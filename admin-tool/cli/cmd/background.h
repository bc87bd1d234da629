// The per-command context of yub: argument checks, value collection, keeper calls, and the
// end of the command on failure with the tool's exit statuses:
//   1 wrong number of arguments, 2 invalid input, 3 local file, 4 keeper or REST call.
// Every function here that fails ends the command: it unwinds to the nearest Run, which
// answers the status; only the program's top level ends the process.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "admin-tool/cli/command.h"
#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {
class Server;
}

namespace yub::admin::cmd {

// The persistent flags of the root, read to form the keeper address.
extern std::string g_host;
extern long long g_port;
// The version text, for the migration command's short text.
extern std::string g_version;

// Flushes the standard streams and ends the running command with status (see Run).
[[noreturn]] void Exit(int status);
// Prints "Error: " + HumanRPC(text) on standard error and ends the command with status.
[[noreturn]] void ExitWithError(int status, const std::string& text);
// Runs one command body: its status, 0 when it returns; Exit inside it ends it early. The
// streams are flushed either way.
int Run(const std::function<void()>& body);
// Removes every "rpc error: code = Unknown desc = " from text.
std::string HumanRPC(const std::string& text);

// "host:port" from the flags, or "port %d is invalid".
std::expected<std::string, model::Error> GetEndpoint();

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
using Recorder = bool (*)(Background&);
bool RecordFromFlag(Background& bg);
bool RecordFromArgs(Background& bg);
bool RecordFromPrompt(Background& bg);

class Background {
 public:
  // Runs the checks (CheckEqualZeroArgs when none are given); a failure ends with status 1.
  Background(const cli::Invocation& inv, std::string op_name, std::vector<ArgCheck> checks = {});

  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<Value>& Values() const { return values_; }

  // Ends with status and "Fail to <op> as\n<cause>".
  [[noreturn]] void Fail(int status, const model::Error& cause) const;

  void SetValues(std::vector<Value> values) { values_ = std::move(values); }
  // Runs the recorders in order until one reports the values complete; else status 2.
  void MustGetValues(const std::vector<Recorder>& recorders);
  // The secret from its flag or a hidden prompt, checked against the policy unless force.
  void MustGetPassword(std::string* secret, bool force);

  // Opens path for reading only; failure: status 3 with the system's message. Returns the fd.
  int MustOpenFile(const std::string& path) const;

  // Opens a connection, runs op, closes the connection; returns op's result.
  std::expected<std::string, model::Error> CallRPC(const Operation& op) const;
  // CallRPC; a warning is printed and its output returned; any other failure: status 4.
  std::string MustCallRPC(const Operation& op) const;

 private:
  std::vector<std::string> args_;
  std::string op_name_;
  std::vector<Value> values_;
};

}  // namespace yub::admin::cmd
