// The largest documents the tool parses out of what an add-on ships (its folder, the archives in
// it) and what Pellory's OVA packages hold. Each size is checked before the document is read, so
// that a huge one costs no memory, and a larger one is refused with one line naming the file and
// the limit. docs/plr-ext.md lists them; change them here only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::utils {

// manifest.yaml of a solution folder.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{8} << 20;
// A JSON document of an add-on: a UI plug-in's manifest.json, a defined-entity element's files.
inline constexpr std::uint64_t kMaxJsonDocumentBytes = std::uint64_t{4} << 20;
// The OVF descriptor of an OVA package.
inline constexpr std::uint64_t kMaxOvfDescriptorBytes = std::uint64_t{32} << 20;
// certificate.pem of a solution folder (the digest list's signature and the vendor's chain).
inline constexpr std::uint64_t kMaxCertificatePemBytes = std::uint64_t{1} << 20;
// manifest.mf of a solution folder (one digest line per file).
inline constexpr std::uint64_t kMaxDigestListBytes = std::uint64_t{8} << 20;

// "<what> is larger than the limit of <n> MiB".
errors::Error NewTooLarge(std::string_view what, std::uint64_t limit);

// The rest of the file when it holds at most limit bytes: its size is looked at first, and no
// more than limit + 1 bytes are ever read (a file that grows meanwhile is refused too). Larger:
// NewTooLarge(what, limit). Read failures come back wrapped. The file stays open.
errors::Result<std::string> ReadWithin(platform::SequentialFile& file, std::uint64_t limit, std::string_view what);
// The same for the file at the path, opened through the Env and closed again.
errors::Result<std::string> ReadFileWithin(platform::Env& env, const std::string& path, std::uint64_t limit,
                                           std::string_view what);

}  // namespace yub::addon::utils
