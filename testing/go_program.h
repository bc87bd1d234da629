// Builds a one-file Go program (standard library only) with the local Go toolchain, offline, into
// a folder of the build tree, through the peer cache outside it (testing/peer_cache.sh): a binary
// built from the same source by the same toolchain is reused. Concurrent callers wait on a lock.
#pragma once

#include <expected>
#include <string>

namespace yub::testsupport {

// Returns the program's path, or the build's output as the error.
std::expected<std::string, std::string> BuildGoProgram(const std::string& source,
                                                       const std::string& out_dir);

}  // namespace yub::testsupport
