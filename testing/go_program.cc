#include "testing/go_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "testing/process.h"

namespace yub::testsupport {

std::expected<std::string, std::string> BuildGoProgram(const std::string& source,
                                                       const std::string& out_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  std::string bin = out_dir + "/" + fs::path(source).stem().string();
  int fd = ::open((out_dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot open the lock in " + out_dir);
  ::flock(fd, LOCK_EX);
  std::expected<std::string, std::string> result = bin;
  // Through the peer cache outside the build (keyed by the source and the toolchain): a build
  // that made it already, or another folder, leaves nothing to compile.
  auto r = RunProgram({"bash", Source("testing/peer_cache.sh"), "go", source, bin},
                      {.cwd = out_dir, .timeout = std::chrono::minutes(5)});
  if (r.exit_code != 0) result = std::unexpected("go build failed: " + r.out + r.err);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return result;
}

}  // namespace yub::testsupport
