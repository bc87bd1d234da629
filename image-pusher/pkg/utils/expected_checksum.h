// The package checksum fixed into the program when its package is built (16 lower-case
// hexadecimal digits; empty in a build made outside packaging). Defined by a source that the
// build generates for each program, so the libraries stay free of it.
#pragma once

namespace yub::image_pusher::pkg::utils {

extern const char ExpectedPackageChecksum[];

}  // namespace yub::image_pusher::pkg::utils
