// System errors as the tools print them, and reading a file whole.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace yub::common::sysfile {

// The system's message for err, first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <message>".
std::string OpError(std::string_view op, std::string_view path, int err);

// Everything left to read from fd (interrupted reads are retried); errno on failure.
std::expected<std::string, int> ReadAll(int fd);

struct FileError {
  std::string op;  // the step that failed: "open", "read", "readdirent"
  int err = 0;
};
// The whole content of the file at path.
std::expected<std::string, FileError> ReadWholeFile(const std::string& path);

// The names in the folder dir except "." and "..", in byte order.
std::expected<std::vector<std::string>, FileError> SortedNames(const std::string& dir);

}  // namespace yub::common::sysfile
