// A private temporary folder removed with everything in it when the object goes away.
#pragma once

#include <string>

namespace yub::testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "yubtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace yub::testsupport
