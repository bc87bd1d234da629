// The file helpers of testing/process.h, the same on every system: paths are UTF-8.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testing/process.h"

namespace yub::testsupport {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("write " + path);
}

// The seed is fixed, so equal sizes give equal bytes and a shorter result is a prefix of a longer
// one.
std::string PatternBytes(std::size_t size) {
  std::string s(size, '\0');
  // Must not be 0: the shifts and xors would then yield only zeros.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace yub::testsupport
