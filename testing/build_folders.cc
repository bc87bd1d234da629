// Bin, Source and BuildDir of testing/process.h. The build folder is the nearest folder above the
// running program that holds CMakeCache.txt, and the cache names the source tree: no folder is
// compiled in, so every clone compiles the same text and shares the compiler cache.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "testing/process.h"

namespace yub::testsupport {
namespace {

namespace fs = std::filesystem;

fs::path RunningProgram() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
#else
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
#endif
}

struct Folders {
  std::string build, source;
};

const Folders& BuildFolders() {
  static const Folders folders = [] {
    fs::path exe = RunningProgram();
    for (fs::path d = exe.parent_path(); !d.empty(); d = d.parent_path()) {
      std::ifstream cache(d / "CMakeCache.txt");
      if (cache) {
        Folders f{d.string(), ""};
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);) {
          if (line.starts_with(key)) f.source = line.substr(key.size());
        }
        if (!f.source.empty()) return f;
      }
      if (d == d.root_path()) break;
    }
    std::fprintf(stderr, "testing: no CMakeCache.txt above %s\n", exe.string().c_str());
    std::abort();
  }();
  return folders;
}

}  // namespace

std::string Bin(const std::string& name) { return BuildFolders().build + "/bin/" + name; }
std::string Source(const std::string& rel) { return BuildFolders().source + "/" + rel; }
std::string BuildDir(const std::string& rel) { return BuildFolders().build + "/" + rel; }

}  // namespace yub::testsupport
