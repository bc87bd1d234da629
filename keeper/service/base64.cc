/*
 * Adapts the shared base64 codec to the service layer's Result, turning the codec's error value
 * into the byte position shown in the message.
 */
#include "keeper/service/base64.h"

#include <fmt/core.h>

#include "common/encoding/base64.h"

namespace yub::keeper::service {

std::string Base64Encode(std::string_view data) { return common::encoding::Base64Encode(data); }

Result<std::string> Base64Decode(std::string_view text) {
  auto decoded = common::encoding::Base64Decode(text);
  if (!decoded) return Fail(fmt::format("illegal base64 data at input byte {}", decoded.error()));
  return std::move(*decoded);
}

}  // namespace yub::keeper::service
