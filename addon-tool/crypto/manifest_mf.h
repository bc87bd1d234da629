// The ".mf" manifest: entry lines "SHA256(<name>)= <value>" with hexadecimal values, optionally
// followed by a PEM certificate text. Load fills the record it is called on.
#pragma once

#include <map>
#include <string>

#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

// A line, with its line end, holds at most this many bytes.
inline constexpr std::size_t kMaxManifestLine = 65536;

class ManifestMf {
 public:
  // "" reads values as hexadecimal (what the tool writes), "none" as the value text itself.
  explicit ManifestMf(std::string encoding = "") : encoding_(std::move(encoding)) {}

  // Reads path into the record; entries already there stay, a name read again is replaced.
  Result<void> Load(const std::string& path);

  const std::map<std::string, Bytes>& entries() const { return entries_; }
  // The lines from the first one holding "-----BEGIN CERTIFICATE-----", each ended by a line
  // feed; empty when the entries are not followed by such a line.
  const std::string& certificate() const { return certificate_; }

 private:
  std::string encoding_;
  std::map<std::string, Bytes> entries_;
  std::string certificate_;
};

}  // namespace yub::addon::crypto
