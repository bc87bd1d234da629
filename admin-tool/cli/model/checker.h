// Argument checks, the password policy and the interactive prompts of yub commands.
// Prompts read standard input and write to standard output; the one checker is made at start.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {

// The password policy report, or nothing when every rule passes.
std::expected<void, Error> CheckPassword(const std::string& secret);

std::expected<void, Error> CheckEqualZeroArgs(const std::vector<std::string>& args);
std::expected<void, Error> CheckAtMostOneArgs(const std::vector<std::string>& args);

// Asks for *value when it is empty; help is shown on "?" when not empty.
std::expected<void, Error> GetValueWithHelp(std::string* value, const std::string& message,
                                            const std::string& help);
// The same with hidden input (no echo on a terminal).
std::expected<void, Error> GetPassword(std::string* value, const std::string& message);
// A yes/no question, default no; always asks.
std::expected<void, Error> GetConfirm(bool* answer, const std::string& message);

}  // namespace yub::admin::model
