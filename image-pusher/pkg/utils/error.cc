#include "image-pusher/pkg/utils/error.h"

#include <cctype>
#include <cstring>

namespace yub::image_pusher::pkg::utils {

std::string SystemErrorText(const std::string& op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return op + " " + path + ": " + reason;
}

}  // namespace yub::image_pusher::pkg::utils
