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

// Refuses the first symbolic link below folder (at any depth) whose target, followed to its
// end, is not inside package (or cannot be followed), with an error naming the link. A missing
// folder is no error here (the listing reports it).
std::expected<void, utils::Error> CheckLinksInside(const std::string& package, const std::string& folder);

}  // namespace yub::image_pusher::pkg::images
