/*
 * Declares command-line flags on a CLI app and turns their values into client settings, logging
 * settings and printed output. The Bind methods, except the one for the output format, first load
 * a variable from the configuration store and then hand it to the parser by reference, so the
 * record must stay in place until parsing is done. Validation, Configure and the making of the
 * client read the same fields and so belong after parsing. The printers build their whole text
 * first and write it to the console in one call, ignoring a failed write.
 */
#include "addon-tool/cmd/options.h"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/utils/files.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/yaml.h"

namespace yub::addon::cmd {

namespace {

// The last "--" starts the long name: "-o,--output" finds it at index 3 and gives "output",
// "--host" gives "host". Names without "--" are used whole.
std::string KeyOf(const std::string& names) {
  const auto at = names.rfind("--");
  return at == std::string::npos ? names : names.substr(at + 2);
}

}  // namespace

void Flag(CLI::App& flags, const ConfigStore& store, const std::string& names, std::string& value,
          const std::string& help) {
  // The store is read here, at declaration, so a later change of the store isn't seen. An empty
  // text counts as not set.
  if (std::string v = store.GetString(KeyOf(names)); !v.empty()) value = std::move(v);
  flags.add_option(names, value, help);
}

void Flag(CLI::App& flags, const ConfigStore& store, const std::string& names, int& value, const std::string& help) {
  // A stored 0 can't be told from no value: with 0 under "port" the variable keeps its 443. Only
  // the command line can set 0.
  if (auto v = static_cast<int>(store.GetInt(KeyOf(names))); v != 0) value = v;
  flags.add_option(names, value, help);
}

void Flag(CLI::App& flags, const ConfigStore& store, const std::string& names, bool& value, const std::string& help) {
  // The store can switch a flag on but not off: a stored false leaves the variable as it is.
  if (store.GetBool(KeyOf(names))) value = true;
  flags.add_flag(names, value, help);
}

void Errors::AddErrors(const Errors* other) {
  // Null is accepted and adds nothing, so a caller may pass on an optional list unchecked.
  if (other == nullptr) return;
  messages_.insert(messages_.end(), other->messages_.begin(), other->messages_.end());
}

std::string Errors::Joined() const {
  std::string out;
  // The line break goes before a message, and only once there is text, so two messages give
  // "first\nsecond" with no break at the end.
  for (const auto& m : messages_) out += (out.empty() ? "" : "\n") + m;
  return out;
}

void PlrClientOptions::BindPlrFlags(CLI::App& flags, const ConfigStore& store) {
  // Assigned directly rather than through Flag, so it replaces the field even with 0, which
  // ClientConfigFor then takes as "use the default".
  RequestTimeLimit = store.GetInt("request-time-limit");
  Flag(flags, store, "--host", Host, "Pellory url");
  Flag(flags, store, "--port", Port, "Pellory port");
  Flag(flags, store, "--username", Username, "Pellory username (exclusive with token)");
  Flag(flags, store, "--password", Password, "Pellory password (exclusive with token)");
  Flag(flags, store, "--auth-token", AuthToken, "Pellory API/refresh token (exclusive with username and password)");
  Flag(flags, store, "--api-version", ApiVersion, "Pellory API version");
  Flag(flags, store, "--certificate", Certificate, "Trusted PEM certificates for Pellory");
  Flag(flags, store, "--certificate-file", CertificateFile, "File with trusted PEM certificates for Pellory");
}

Errors PlrClientOptions::ValidatePlrFlags() const {
  Errors errs;
  if (Host.empty()) errs.Add("Flag host is required.");
  if (Port < 1 || Port > 65535) errs.Add("Flag port must be between 1 and 65535.");
  // A token is asked for only if both username and password are empty. As soon as one of them is
  // set the other is required, even when a token is given; all three together pass.
  if (Username.empty() && Password.empty()) {
    if (AuthToken.empty()) errs.Add("Pellory API token or username and password is required.");
  } else {
    if (Username.empty()) errs.Add("Flag username is required.");
    if (Password.empty()) errs.Add("Flag password is required.");
  }
  // Checked only when a path is given. A directory counts as missing here, as the validation test
  // shows.
  if (!CertificateFile.empty() && !utils::FileExists(CertificateFile)) {
    errs.Add(fmt::format("Pellory certificate file '{}' does not exist.", CertificateFile));
  }
  return errs;
}

std::string OperationId(std::string_view command_name, std::string_view vendor,
                        std::string_view name, std::string_view version) {
  // Only the dots of the version change, so "1.2.0" becomes "1-2-0". The command name goes in as
  // it is, while vendor and name lose their punctuation.
  std::string v(version);
  std::replace(v.begin(), v.end(), '.', '-');
  return fmt::format("plrext-{}-{}-{}-{}", command_name,
                     utils::ReplaceAllNonAlphanumericCharacters(vendor),
                     utils::ReplaceAllNonAlphanumericCharacters(name), v);
}

plr::ClientConfig PlrClientOptions::ClientConfigFor(std::string_view command_name,
                                                    std::string_view vendor, std::string_view name,
                                                    std::string_view version) const {
  plr::ClientConfig c;
  c.Host = Host;
  c.Port = Port;
  c.ApiVersion = ApiVersion;
  c.Username = Username;
  c.Password = Password;
  c.AuthToken = AuthToken;
  c.Certificate = Certificate;
  c.CertificateFile = CertificateFile;
  c.OperationId = OperationId(command_name, vendor, name, version);
  // Retry count and certificate checking are fixed for every command; no flag or store value
  // reaches them.
  c.RetryCount = 5;
  c.Insecure = false;
  // Zero or a negative limit leaves the field untouched, so the default of ClientConfig stays in
  // force.
  if (RequestTimeLimit > 0) c.RequestTimeLimit = std::chrono::seconds(RequestTimeLimit);
  return c;
}

errors::Result<plr::ClientPtr> PlrClientOptions::CreatePlrClient(
    Factory& f, std::string_view command_name) const {
  // The operation id needs vendor, name and version, so without a readable manifest the method
  // returns that error and makes no client.
  auto manifest = f.Folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  const auto& m = **manifest;
  return f.NewPlrClient(ClientConfigFor(command_name, m.Vendor, m.Name, m.Version));
}

void LoggingOptions::BindLoggingFlags(CLI::App& flags, const ConfigStore& store) {
  Flag(flags, store, "--debug", Debug, "Run command in debug mode");
  Flag(flags, store, "--trace", Trace, "Run command in trace mode");
  Flag(flags, store, "--silent", Silent, "Run command in silent mode");
  Flag(flags, store, "--log-format", LogFormat, "Produce log messages in specific format. One of: (text, json)");
  Flag(flags, store, "--log-file", LogFile, "Write logging messages to file");
  Flag(flags, store, "--debug-log-file", DebugLogFile, "Write debug logging messages as JSON to file");
  Flag(flags, store, "--error-log-file", ErrorLogFile, "Write error logging messages as JSON to file");
}

void LoggingOptions::Configure() const {
  using logging::LogLevel;
  logging::Configuration c;
  // Trace wins when both switches are set.
  c.Level = Trace ? LogLevel::kTrace : Debug ? LogLevel::kDebug : LogLevel::kInfo;
  // The comparison is exact: "JSON" or a misspelt format gives text without an error.
  c.Format = LogFormat == "json" ? logging::LogFormat::kJson : logging::LogFormat::kText;
  c.DisableTimestamp = true;
  c.Silent = Silent;
  // The general log file follows the level chosen above, while the debug and error files have
  // fixed levels of their own. An empty path means no hook.
  if (!LogFile.empty()) c.Hooks.push_back({.File = LogFile, .Level = c.Level});
  if (!DebugLogFile.empty()) c.Hooks.push_back({.File = DebugLogFile, .Level = LogLevel::kDebug});
  if (!ErrorLogFile.empty()) c.Hooks.push_back({.File = ErrorLogFile, .Level = LogLevel::kError});
  // The settings are all known kinds, so this cannot fail.
  (void)logging::Configure(c);
}

void ProgressOptions::BindProgressFlags(CLI::App& flags, const ConfigStore& store) {
  Flag(flags, store, "--no-progress", NoProgress, "Do no show progress bar on long running operations");
}

void DorvikOptions::BindDorvikFlags(CLI::App& flags, const ConfigStore& store) {
  Flag(flags, store, "--disable-dorvik", DisableDorvik, "Disable sending usage data reports");
}

// Gives the JSON keys by which ConvertJsonStructs fills the record in BindExecutionContext.
void ExecutionContext::Describe(utils::RecordBuilder<ExecutionContext>& r) {
  r.Field("Owner", &ExecutionContext::Owner, R"(json:"owner")");
  r.Field("InvocationId", &ExecutionContext::InvocationId, R"(json:"invocationId")");
  r.Field("TaskId", &ExecutionContext::TaskId, R"(json:"taskId")");
}

errors::Status ExecutionContext::BindExecutionContext(const ConfigStore& store) {
  nlohmann::json value;
  // A missing or non-object value is a success, not an error, and leaves the fields as they were.
  // JSON text from an environment variable is a string at this point, so it is skipped too.
  if (!store.Get("context", value) || !value.is_object()) return {};
  return utils::ConvertJsonStructs(value, this);
}

void OutputOptions::BindOutputFlags(CLI::App& flags) {
  // Takes no store, so the default is the "table" of the record. The value isn't checked against
  // the listed formats here.
  flags.add_option("-o,--output", OutputFormat,
                   "Output display format. One of: (table, json, yaml)");
}

void OutputOptions::PrintTable(const std::vector<std::string>& header,
                               const std::vector<std::vector<std::string>>& rows,
                               platform::Env& env) const {
  // The header fixes the number of columns: extra cells of a row are dropped and missing ones
  // print as blanks. Widths count bytes, so a non-ASCII letter takes more than one.
  std::vector<std::size_t> width(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], row[i].size());
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < width.size(); ++i) {
      std::string cell = i < cells.size() ? cells[i] : "";
      // Each cell gets a blank before it and at least one after it, so columns are two blanks
      // apart. In a column 4 wide, "a" is followed by 4 - 1 + 1 = 4 blanks. The min keeps the
      // unsigned subtraction from wrapping round.
      out += " " + cell + std::string(width[i] - std::min(width[i], cell.size()) + 1, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.push_back(std::string(w, '-'));
  std::string text = line(header) + line(rule);
  for (const auto& row : rows) text += line(row);
  (void)env.WriteConsole(platform::Console::kOut, text);
}

void OutputOptions::PrintYaml(const nlohmann::json& value, platform::Env& env) const {
  auto text = utils::EncodeYaml(value);
  if (!text) {
    // The method returns nothing, so a failed conversion shows only in the log, and the console
    // gets no output.
    logging::Error(errors::Wrap(text.error(), "could not print YAML data"));
    return;
  }
  (void)env.WriteConsole(platform::Console::kOut, *text);
}

void OutputOptions::PrintJson(const nlohmann::json& value, platform::Env& env) const {
  std::string text;
  // dump throws on strings that aren't valid UTF-8; caught here, that ends in a log entry instead
  // of ending the command.
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    logging::Error(errors::Wrap(errors::Foreign(e.what()), "could not print JSON data"));
    return;
  }
  (void)env.WriteConsole(platform::Console::kOut, text);
}

}  // namespace yub::addon::cmd
