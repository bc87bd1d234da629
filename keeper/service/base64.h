// Standard base64 (RFC 4648 alphabet, padded), strict on input.
#pragma once

#include <string>
#include <string_view>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

std::string Base64Encode(std::string_view data);
// Fails with "illegal base64 data at input byte N" on a bad character, length or padding.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace yub::keeper::service
