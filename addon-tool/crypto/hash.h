// A running SHA-256 digest over files and in-memory data. Not for sharing between threads.
#pragma once

#include <istream>
#include <memory>
#include <span>
#include <string>

#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

class Hash {
 public:
  virtual ~Hash() = default;
  // Adds each file's bytes in order; on a failure the files before it stay added.
  virtual Result<void> AddFiles(std::span<const std::string> paths) = 0;
  // Adds each stream's remaining bytes in order.
  virtual Result<void> AddReaders(std::span<std::istream* const> readers) = 0;
  virtual void Reset() = 0;
  // The digest of everything added since the last Reset; the digest goes on running.
  virtual Bytes Sum() const = 0;
};

std::unique_ptr<Hash> NewHash();

}  // namespace yub::addon::crypto
