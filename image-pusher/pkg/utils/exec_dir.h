// The package root: the folder that holds the running program's own file.
#pragma once

#include <expected>
#include <string>

#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::pkg::utils {

std::expected<std::string, Error> ExecDir();

}  // namespace yub::image_pusher::pkg::utils
