// A log file rotated by size. The file is opened (its folders made) on the first write; before a
// write that would make it larger than the maximum it is moved to "<name>-<UTC time><ext>" (time as
// 2006-01-02T15-04-05.000) and a new file is started. Rotated files beyond the backup count or age
// are removed, the rest gzip-compressed when asked. Writes are serialised under a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::logging {

struct RotatingFileOptions {
  std::string file;
  int max_size_mb = 0;  // 0 means 100
  int max_backups = 0;  // 0 keeps all
  int max_age_days = 0; // 0 keeps them regardless of age
  bool compress = false;
  platform::Env* env = nullptr;  // the default Env when null
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when empty
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data whole; a write longer than the maximum size is refused with
  // "write length %d exceeds maximum file size %d".
  errors::Status Write(std::string_view data);
  errors::Status Close();

  std::uint64_t max_bytes() const;
  // The name a file rotated at t gets.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  errors::Status OpenExistingOrNew(std::size_t write_len);
  errors::Status OpenNew();
  errors::Status Rotate();
  void Mill();

  RotatingFileOptions opt_;
  platform::Env& env_;
  std::mutex mu_;
  std::unique_ptr<platform::WritableFile> file_;
  std::uint64_t size_ = 0;
};

}  // namespace yub::addon::logging
