// The argument map of a behaviour invocation that asks Pellory to run an instance operation in
// this tool's place (the run that holds the instance key reads it): the command words, the
// instance name, the keys the operation adds, the log level, and one "input-<manifest name>" key
// per input with its typed value. It never holds the instance key.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::cmd::instance {

// "operation" and "name", then extra, then "trace" true at trace level or "debug" true at debug
// level, then an "input-" key per entry of inputs (an object of typed values).
utils::JsonMap BehaviorArguments(std::string_view operation, std::string_view name, const utils::JsonMap& extra,
                                 const nlohmann::json& inputs, logging::LogLevel level = logging::Level());

}  // namespace yub::addon::cmd::instance
