// Keeper operations of the args and jvmargs commands: each makes one call and returns
// the text to print.
#pragma once

#include <expected>
#include <string>

#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {

class Server;

// Kind of an args operation: "Set", "Get" or "Delete".
struct Args {
  std::string key;
  std::string opt_type;
  std::string value;  // "Set" only
};

// A key with white space at an end or a control character (kInput): it would look like another
// key, or split its line in the keeper's file.
std::expected<void, Error> CheckArgsKey(const std::string& key);
std::expected<std::string, Error> ArgsOpt(Server& s, const Args& a);
std::expected<std::string, Error> ListArgs(Server& s);
// Decodes the DebugList document into the printed list (exposed for tests).
std::expected<std::string, Error> FormatArgsList(const std::string& json);

std::expected<std::string, Error> SetJvmargs(Server& s, const std::string& options);
std::expected<std::string, Error> DeleteJvmargs(Server& s);
std::expected<std::string, Error> ShowJvmargs(Server& s);

}  // namespace yub::admin::model
