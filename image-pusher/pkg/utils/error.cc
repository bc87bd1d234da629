/*
 * Builds the text of a system error by passing its three arguments on to the shared sysfile
 * library.
 */
#include "image-pusher/pkg/utils/error.h"

#include "common/sysfile/sysfile.h"

namespace yub::image_pusher::pkg::utils {

std::string SystemErrorText(const std::string& op, const std::string& path, int errnum) {
  return common::sysfile::OpError(op, path, errnum);
}

}  // namespace yub::image_pusher::pkg::utils
