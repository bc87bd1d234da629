// The tool's side of the agent machine protocol: the two sides talk only through extra
// configuration items of the machine's virtual hardware section. In go the argument document
// (enciphered under the machine's public key) and the exit code "-1"; out come the state ("-2"
// while it runs), the final exit code, the exit message and the log in numbered pieces.
//
// The argument document holds the access token and the instance's encryption key: it leaves this
// tool only enciphered, and it is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::cmd::instance::agent {

inline constexpr char kKeyPublicKey[] = "guestinfo.solution.key.public";
inline constexpr char kKeyArguments[] = "guestinfo.solution.operation.arguments";
inline constexpr char kKeyExitCode[] = "guestinfo.solution.operation.exitcode";
inline constexpr char kKeyExitMessage[] = "guestinfo.solution.operation.exitmsg";
inline constexpr char kKeyOutput[] = "guestinfo.solution.operation.output";  // followed by 1, 2, ...

inline constexpr char kExitScheduled[] = "-1";
inline constexpr char kExitRunning[] = "-2";
inline constexpr char kExitSuccess[] = "0";
inline constexpr char kExitMountFailed[] = "ERROR_MOUNT_CDROM";

// The argument document handed to the tool in the machine.
struct AgentArguments {
  std::string Host;
  int Port = 0;
  std::string AuthToken;
  std::string ApiVersion;
  std::string EncryptionKey;
  logging::LogLevel Level = logging::LogLevel::kInfo;  // "debug" below trace, "trace" at trace
  std::string Certificate;                              // PEM text; left out when empty
  std::string Name;
  std::string Operation;
  std::string Scope;
  bool ScopeAll = false;
  nlohmann::json Context = nlohmann::json::object();  // {owner, invocationId, taskId}
  nlohmann::json Inputs = nlohmann::json::object();   // by input name, written as "input-<name>"

  nlohmann::json ToJson() const;
};

// The document as JSON in standard base64.
errors::Result<std::string> EncodeArguments(const AgentArguments& args);
// The bytes of the base64 text enciphered under the machine's public key (PEM): the value of
// kKeyArguments.
errors::Result<std::string> EncipherArguments(const std::string& base64, const std::string& public_key_pem);

// Extra-configuration items: objects {"_type": "ExtraConfigType", "key", "value", "required"} of
// the list under "any"; other objects of the list are kept as they are.
// The value of the first item of the key; "" when there is none or it has no text value.
std::string GetVmExtraConfigProperty(const nlohmann::json& items, std::string_view key);
// Sets the value of that first item, appending {key, "", required false} first when there is none.
nlohmann::json SetVmExtraConfigProperty(nlohmann::json items, std::string_view key, std::string_view value);
// The item list of the section; "virtual machine does not have extra config properties" without
// "any".
errors::Result<nlohmann::json> ExtractExtraConfigFromSection(const utils::JsonMap& section);

// Where the operation in the machine stands, by its exit code.
enum class ExitState { kNotStarted, kScheduled, kRunning, kEnded };
ExitState ReadExitState(std::string_view exit_code);

// One replayed log line.
struct CommandLogEntry {
  std::string Msg;
  logging::LogLevel Level = logging::LogLevel::kInfo;
  logging::Fields Fields;
};

// The most of the agent machine's log that is read, in its joined (base64) text: past it the rest
// is dropped with a warning.
inline constexpr std::size_t kMaxOutputLogBytes = 16u << 20;

// The log pieces of the items joined in number order, up to the first one missing or empty, in
// one pass over the items; at most limit bytes, cut set when more were there.
std::string JoinOutputPieces(const nlohmann::json& items, std::size_t limit, bool* cut = nullptr);

// The log of one read of the items: the pieces joined up to the first one missing or empty,
// decoded from base64 (kept as it is when it is not base64), read as JSON objects one a line.
// None when the text is not such a list; text is then the decoded text.
// A log longer than limit is cut at it, to its last whole line.
std::optional<std::vector<CommandLogEntry>> ParseCommandOutputLog(const nlohmann::json& items, std::string* text,
                                                                  std::size_t limit = kMaxOutputLogBytes);

// Up to four reads: after a log that cannot be read, reread (which waits and reads the items
// again; its failure is returned) gives the items of the next read. After the fourth the whole
// text becomes one error-level line.
errors::Result<std::vector<CommandLogEntry>> GetCommandOutputLog(
    const nlohmann::json& items, const std::function<errors::Result<nlohmann::json>()>& reread);

// Writes the entries, in order, through the logger extended by their fields at their level; a
// panic line is written at panic level without raising. The last entry of level error or panic
// gives the cause: its message as a literal text. No error when there is none.
errors::Error ReplayLog(const std::vector<CommandLogEntry>& entries, const logging::Logger& logger);

// The result of the ended operation: success for "0"; "unable to mount Solution ISO in agent VM"
// for the mount failure; otherwise "operation completed with error <code>" caused by cause.
errors::Status OperationResult(std::string_view exit_code, std::string_view exit_message, const errors::Error& cause);

}  // namespace yub::addon::cmd::instance::agent
