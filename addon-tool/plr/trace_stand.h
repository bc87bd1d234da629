// For tests: every record of the process logger, down to trace level, written as JSON lines to
// a file while the object lives; the default settings come back when it goes. One at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addon-tool/logging/logging.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::testsupport {

class TraceCapture {
 public:
  TraceCapture() {
    EXPECT_TRUE(addon::logging::Configure({.Level = addon::logging::LogLevel::kTrace,
                                    .Format = addon::logging::LogFormat::kJson,
                                    .Silent = true,
                                    .Hooks = {addon::logging::FileHook{.File = file_, .Level = addon::logging::LogLevel::kTrace}}}));
  }
  ~TraceCapture() { EXPECT_TRUE(addon::logging::Configure({})); }
  // Every line written so far.
  std::string All() const { return testsupport::ReadFile(file_); }
  // The lines that hold needle.
  std::vector<std::string> Lines(const std::string& needle) const {
    std::vector<std::string> out;
    std::string all = testsupport::ReadFile(file_);
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      std::string line = all.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
  std::string file_ = dir_ / "trace.log";
};

}  // namespace yub::testsupport
