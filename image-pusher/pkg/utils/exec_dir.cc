/*
 * Finds the folder of the running program by reading the /proc/self/exe link and cutting off the
 * last path element.
 */
#include "image-pusher/pkg/utils/exec_dir.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "image-pusher/pkg/utils/path.h"

namespace yub::image_pusher::pkg::utils {

std::expected<std::string, Error> ExecDir() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target short without an error, so a completely filled buffer counts as
  // too long.
  if (n < 0 || static_cast<size_t>(n) >= buf.size())
    return std::unexpected(Error("could not find the program's folder: " +
                                 SystemErrorText("readlink", "/proc/self/exe", n < 0 ? errno : ENAMETOOLONG)));
  std::string exe(buf.data(), static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  // For "/yub-cli" the slash is at 0 and one character is kept, giving "/".
  return CleanPath(exe.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace yub::image_pusher::pkg::utils
