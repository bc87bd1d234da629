/*
 * Writes and reads whole archives through libarchive, with entries held in memory as name, data
 * and a directory flag. Two writers exist: WriteArchive makes zip or tar files from the entries,
 * and WriteUtf8 makes zips with UTF-8 names and an optional large filler in front. Both readers
 * open their source and share ReadAll; the lookup functions build on ReadZip. Handles are freed by
 * smart pointers, and libarchive failures that are checked become exceptions carrying its error
 * text.
 */
#include "testing/zip_files.h"

#include <archive.h>
#include <archive_entry.h>

#include "common/ziparchive/entry_names.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace yub::testsupport {
namespace {

using ReadHandle = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Call this while the handle is still alive: the text belongs to it and is copied into the
// exception. It may be null, hence the fallback.
std::runtime_error ZipError(archive* a, const std::string& what) {
  const char* why = archive_error_string(a);
  return std::runtime_error(what + ": " + (why ? why : "archive failed"));
}

// Expects an opened handle and reads it to the end, keeping archive order and duplicate names.
// what only labels errors.
std::vector<ZipEntry> ReadAll(archive* a, const std::string& what) {
  // Names flagged as UTF-8 come back as such, whatever the test's locale.
  common::ziparchive::ZipNameLocale names;
  std::vector<ZipEntry> out;
  archive_entry* h = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &h);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes get lower as they get worse, so an entry that came with a mere warning is
    // still kept.
    if (r < ARCHIVE_WARN) throw ZipError(a, "read " + what);
    // A name that cannot be obtained becomes an empty string rather than an error.
    ZipEntry e{common::ziparchive::ZipEntryName(h).value_or(""), "", archive_entry_filetype(h) == AE_IFDIR};
    char buf[65536];
    // Zero marks the end of this entry's data and a negative value an error, so entries without
    // data leave the loop at once.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) != 0;) {
      if (n < 0) throw ZipError(a, "data " + e.name);
      e.data.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

namespace {

void WriteUtf8(const std::string& path, const std::vector<ZipEntry>& entries, const std::string& filler_name,
               size_t filler_bytes) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
    throw ZipError(a.get(), "create " + path);
  // Starts an entry, and the data written next belongs to it. The size has to be known here
  // because it goes into the header before the data.
  auto header = [&](const std::string& name, size_t size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> h(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(h.get(), name.c_str());
    archive_entry_set_filetype(h.get(), AE_IFREG);
    archive_entry_set_perm(h.get(), 0644);
    archive_entry_set_size(h.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(a.get(), h.get()) != ARCHIVE_OK) throw ZipError(a.get(), "entry " + name);
  };
  if (!filler_name.empty()) {
    header(filler_name, filler_bytes);
    const std::string zeros(1 << 20, '\0');
    // Writes the filler from one 1 MiB block, so memory use does not grow with its size. For
    // 2500000 bytes the chunks are 1048576, 1048576 and 402848.
    for (size_t left = filler_bytes; left > 0;) {
      size_t n = std::min(left, zeros.size());
      if (archive_write_data(a.get(), zeros.data(), n) < 0) throw ZipError(a.get(), "data " + filler_name);
      left -= n;
    }
  }
  // Here each entry is written as a regular file, after the filler.
  for (const auto& e : entries) {
    header(e.name, e.data.size());
    if (!e.data.empty() && archive_write_data(a.get(), e.data.data(), e.data.size()) < 0)
      throw ZipError(a.get(), "data " + e.name);
  }
  // Closing writes the zip's central directory, so it can still fail. It is called explicitly
  // because the smart pointer's free would drop that result.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw ZipError(a.get(), "close " + path);
}

void WriteArchive(const std::string& path, const std::vector<ZipEntry>& entries, bool zip) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
  // them.
  const bool formatted = zip ? archive_write_set_format_zip(a.get()) == ARCHIVE_OK &&
                                   archive_write_set_options(a.get(), "zip:compression=deflate") == ARCHIVE_OK
                             : archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK;
  if (!formatted || archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
    throw ZipError(a.get(), "create " + path);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> h(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(h.get(), e.name.c_str());
    archive_entry_set_filetype(h.get(), e.dir ? AE_IFDIR : AE_IFREG);
    // Directories need the execute bit to be entered once extracted.
    archive_entry_set_perm(h.get(), e.dir ? 0755 : 0644);
    archive_entry_set_size(h.get(), static_cast<la_int64_t>(e.data.size()));
    if (archive_write_header(a.get(), h.get()) != ARCHIVE_OK) throw ZipError(a.get(), "entry " + e.name);
    if (!e.data.empty() && archive_write_data(a.get(), e.data.data(), e.data.size()) < 0)
      throw ZipError(a.get(), "data " + e.name);
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw ZipError(a.get(), "close " + path);
}

}  // namespace

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) { WriteArchive(path, entries, true); }

void WriteTar(const std::string& path, const std::vector<ZipEntry>& entries) { WriteArchive(path, entries, false); }

void WriteZipUtf8(const std::string& path, const std::vector<ZipEntry>& entries, const std::string& filler_name,
                  size_t filler_bytes) {
  WriteUtf8(path, entries, filler_name, filler_bytes);
}

std::vector<ZipEntry> ReadZip(const std::string& path) {
  ReadHandle a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) throw ZipError(a.get(), "open " + path);
  return ReadAll(a.get(), path);
}

std::vector<ZipEntry> ReadZipData(const std::string& bytes) {
  ReadHandle a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  // The handle reads from bytes in place, so the string must stay alive until ReadAll returns.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw ZipError(a.get(), "open the archive bytes");
  return ReadAll(a.get(), "the archive bytes");
}

std::string ZipEntryData(const std::string& path, const std::string& name) {
  // Reads the whole archive for each lookup; with duplicate names the first entry wins.
  for (auto& e : ReadZip(path))
    if (e.name == name) return e.data;
  throw std::runtime_error("no entry " + name + " in " + path);
}

std::map<std::string, std::string> ZipEntryMap(const std::string& path) {
  std::map<std::string, std::string> out;
  // With duplicate names the last entry wins, unlike in ZipEntryData. The map sorts by name, so
  // archive order is lost, and directories appear with their data like other entries.
  for (auto& e : ReadZip(path)) out[e.name] = std::move(e.data);
  return out;
}

}  // namespace yub::testsupport
