// The inputs as a request record stores them: a secure input's value as the instance cipher's
// text of its JSON text, every other input as it is. The key is the instance key of the run.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::cmd::instance {

// Every name of the map must be declared by the list ("input %s does not exist").
errors::Result<nlohmann::json> EncryptInputs(const nlohmann::json& inputs,
                                             const solution::InputList& list,
                                             std::string_view key);
// The reverse; a secure value that is no text is copied as it is.
errors::Result<nlohmann::json> DecryptInputs(const nlohmann::json& inputs,
                                             const solution::InputList& list,
                                             std::string_view key);

}  // namespace yub::addon::cmd::instance
