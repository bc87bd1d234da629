// The option records and shared operations of plr-ext's commands: the Pellory connection flags
// with their validation and the making of the Pellory client, the root's logging, progress and
// usage-report flags, the execution context of a run that Pellory started, the list of
// validation messages and the printers of command output. Every flag reads its default from the
// configuration store when it is declared, so that an explicit flag still wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "addon-tool/cmd/config_store.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/utils/json_mapping.h"

namespace CLI {
class App;
}

namespace yub::addon::cmd {

// Declares one flag by its names as the parser takes them ("--host", "-o,--output"); its store key
// (and so its environment variable) is the long name. It starts as the store's value of the key,
// unless that is the zero value, in which case the variable keeps the default it holds. Options
// take one value; a bool is a flag without one.
void Flag(CLI::App& flags, const ConfigStore& store, const std::string& names, std::string& value,
          const std::string& help);
void Flag(CLI::App& flags, const ConfigStore& store, const std::string& names, int& value, const std::string& help);
void Flag(CLI::App& flags, const ConfigStore& store, const std::string& names, bool& value, const std::string& help);

inline constexpr char kIsoHelp[] = "Path to the Solution ISO file";

// Validation messages of one command, reported together.
class Errors {
 public:
  void Add(std::string message) { messages_.push_back(std::move(message)); }
  void AddErrors(const Errors* other);
  bool IsEmpty() const { return messages_.empty(); }
  // None for an empty list, else one error whose text is the messages, one per line.
  [[gnu::always_inline]] errors::Error ToError() const {
    return IsEmpty() ? errors::Error() : errors::New(Joined());
  }
  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  std::string Joined() const;
  std::vector<std::string> messages_;
};

struct PlrClientOptions {
  std::string Host;
  int Port = 443;
  std::string Username;
  std::string Password;
  std::string AuthToken;
  std::string ApiVersion;
  std::string Certificate;
  std::string CertificateFile;
  // Seconds a request may wait for its answer to start or go without a byte moving; no flag: from
  // the store only ("request-time-limit", PLR_EXT_REQUEST_TIME_LIMIT); 0: the client's default.
  int64_t RequestTimeLimit = 0;

  void BindPlrFlags(CLI::App& flags, const ConfigStore& store);
  Errors ValidatePlrFlags() const;
  // The client of a command named command_name (the operation id "plrext-<command>-<vendor>-
  // <name>-<version>" of the folder's manifest), or the manifest's or the client's error.
  errors::Result<plr::ClientPtr> CreatePlrClient(Factory& f, std::string_view command_name) const;
  // The settings CreatePlrClient uses, with the operation id of the command for this manifest.
  plr::ClientConfig ClientConfigFor(std::string_view command_name, std::string_view vendor,
                                    std::string_view name, std::string_view version) const;
};

// "plrext-%s-%s-%s-%s": the command name, vendor and name reduced to ASCII letters, digits and
// blanks, and the version with "-" for ".".
std::string OperationId(std::string_view command_name, std::string_view vendor,
                        std::string_view name, std::string_view version);

struct LoggingOptions {
  bool Debug = false;
  bool Trace = false;
  bool Silent = false;
  std::string LogFormat;
  std::string LogFile;
  std::string DebugLogFile;
  std::string ErrorLogFile;

  void BindLoggingFlags(CLI::App& flags, const ConfigStore& store);
  // Replaces the process's logging settings and logger.
  void Configure() const;
};

struct ProgressOptions {
  bool NoProgress = false;
  void BindProgressFlags(CLI::App& flags, const ConfigStore& store);
};

struct DorvikOptions {
  bool DisableDorvik = false;
  void BindDorvikFlags(CLI::App& flags, const ConfigStore& store);
};

// Who started a run that Pellory started; all empty for a run started by hand.
struct ExecutionContext {
  std::string Owner;
  std::string InvocationId;
  std::string TaskId;

  static void Describe(utils::RecordBuilder<ExecutionContext>& r);
  // From the store parameter "context" when it is an object; anything else leaves it empty.
  errors::Status BindExecutionContext(const ConfigStore& store);
};

struct OutputOptions {
  std::string OutputFormat = "table";

  void BindOutputFlags(CLI::App& flags);
  // A plain text table on standard output: the header, a rule under it, then the rows.
  void PrintTable(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows,
                  platform::Env& env = platform::Env::Default()) const;
  // The value as YAML, or as JSON indented by two blanks, without a line end added.
  void PrintYaml(const nlohmann::json& value, platform::Env& env = platform::Env::Default()) const;
  void PrintJson(const nlohmann::json& value, platform::Env& env = platform::Env::Default()) const;
};

}  // namespace yub::addon::cmd
