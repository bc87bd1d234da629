// Helpers the validation tests share (validation, database and platform tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "operator/internal/common/validation.h"

namespace yub::op::internal::common {

// Standard Base64 as configured (line breaks passed over); none when it is not valid.
std::optional<std::string> DecodeBase64(std::string_view text);
// Appends a condition with the status "True".
void Add(Conditions* conds, const char* type, const char* reason, std::string message);
// "%s has invalid Base64 encoded data."
std::string InvalidBase64(std::string_view what);

}  // namespace yub::op::internal::common
