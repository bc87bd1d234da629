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

// Refuses the first entry below folder (at any depth, folders aside) that is not one of the
// package's own regular files, with an error naming it: a FIFO, device or socket, a file with
// more than one hard link, or a symbolic link whose target, followed to its end, is outside the
// package, cannot be followed, or is not such a file itself. A missing folder is no error here
// (the listing reports it).
std::expected<void, utils::Error> CheckPackageFiles(const std::string& package, const std::string& folder);

// The same judgement for one file, which must exist (a folder on its path may be a link, as
// long as the file's real place is inside the package).
std::expected<void, utils::Error> CheckPackageFile(const std::string& package, const std::string& path);

}  // namespace yub::image_pusher::pkg::images
