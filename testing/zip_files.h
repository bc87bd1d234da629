// Small zip and tar archives made and read by tests (libarchive), e.g. a UI plug-in package or
// an OVA.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace yub::testsupport {

struct ZipEntry {
  std::string name;
  std::string data;
  bool dir = false;
};

// Writes the entries, deflated, in the given order; throws std::runtime_error on failure.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);
// Like WriteZip, with the names written as UTF-8 and flagged so in the archive, and first one
// more entry of filler_bytes zero bytes written in pieces (none when filler_name is empty), so
// that an entry inflating to gigabytes costs the test no memory.
void WriteZipUtf8(const std::string& path, const std::vector<ZipEntry>& entries,
                  const std::string& filler_name = "", size_t filler_bytes = 0);
// The same as a tar archive (pax, uncompressed), as an OVA is packed.
void WriteTar(const std::string& path, const std::vector<ZipEntry>& entries);
// The entries in archive order; throws std::runtime_error when the file is no zip.
std::vector<ZipEntry> ReadZip(const std::string& path);
// The same, for the bytes of an archive.
std::vector<ZipEntry> ReadZipData(const std::string& bytes);
// Entry name -> data, for archives whose names are unique.
std::map<std::string, std::string> ZipEntryMap(const std::string& path);
// The data of the first entry named exactly name; throws when there is none.
std::string ZipEntryData(const std::string& path, const std::string& name);

}  // namespace yub::testsupport
