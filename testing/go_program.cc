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
  bool fresh = fs::exists(bin, ec) && fs::last_write_time(bin, ec) >= fs::last_write_time(source, ec);
  if (!fresh) {
    // No network and no module lookups: the program uses the standard library only.
    auto r = RunProgram({"go", "build", "-o", bin + ".tmp", source},
                        {.env = {{"GOCACHE", out_dir + "/gocache"}, {"GOPATH", out_dir + "/gopath"},
                                 {"GO111MODULE", "off"}, {"GOTOOLCHAIN", "local"},
                                 {"GOPROXY", "off"}, {"GOFLAGS", ""}, {"CGO_ENABLED", "0"}},
                         .cwd = out_dir,
                         .timeout = std::chrono::minutes(5)});
    if (r.exit_code == 0) {
      fs::rename(bin + ".tmp", bin, ec);
      if (ec) result = std::unexpected("rename: " + ec.message());
    } else {
      result = std::unexpected("go build failed: " + r.out + r.err);
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return result;
}

}  // namespace yub::testsupport
