/*
 * Wraps POSIX file and folder calls so that failures come back as errno values instead of
 * exceptions. ReadWholeFile opens a file and leaves the loop to ReadAll, SortedNames lists a
 * folder, and both pair the code with the failed step. ErrnoText and OpError turn such codes into
 * messages.
 */
#include "common/sysfile/sysfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace yub::common::sysfile {

std::string ErrnoText(int err) {
  std::string m = std::strerror(err);
  // The cast is needed because tolower is undefined for negative char values.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string OpError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
}

std::expected<std::string, int> ReadAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // Only 0 marks the end; a short read just goes round again.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::expected<std::string, FileError> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError{"open", errno});
  // The errno of a failed read is already stored in data, so close can't overwrite it.
  auto data = ReadAll(fd);
  ::close(fd);
  if (!data) return std::unexpected(FileError{"read", data.error()});
  return std::move(*data);
}

std::expected<std::vector<std::string>, FileError> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(FileError{"open", errno});
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must start at 0.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved before closedir, which may change errno.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno) return std::unexpected(FileError{"readdirent", read_errno});
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace yub::common::sysfile
