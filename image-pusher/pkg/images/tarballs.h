// Finding the image archives of a package folder.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::pkg::images {

// Paths relative to root of every archive below it, depth first with the entries of each
// folder in byte order. Any file without the ".tar" extension fails the whole listing.
std::expected<std::vector<std::string>, utils::Error> ListImageTarballs(const std::string& root);

}  // namespace yub::image_pusher::pkg::images
