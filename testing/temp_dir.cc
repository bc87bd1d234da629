/*
 * Creates a uniquely named folder under the system's temporary directory and deletes the whole
 * tree on destruction.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace yub::testsupport {

TempDir::TempDir(const std::string& prefix) {
#ifdef _WIN32
  // No mkdtemp: a random name, made exclusively.
  static std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rng() % 1000000000));
    std::error_code ec;
    // A name already taken gives false, so an existing folder is not adopted and another number is
    // tried.
    if (std::filesystem::create_directory(path, ec)) {
      path_ = path.string();
      return;
    }
  }
  throw std::runtime_error("mkdtemp failed");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner rights a test may have removed from the folder, which could block deletion.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace yub::testsupport
