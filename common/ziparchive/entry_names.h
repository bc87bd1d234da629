// Zip entry names as UTF-8, whatever the process's locale. Header only, for every reader of
// zip archives through libarchive (the add-on tool also on Windows, the keeper).
//
// libarchive converts entry names to the locale's narrow form: in the C locale a non-ASCII
// name cannot be converted ("Pathname cannot be converted"), and on Windows the ANSI code page
// loses what it cannot hold. So: open the archive with ReadNamesAsUtf8, keep a ZipNameLocale
// alive on the reading thread from before the archive is opened (its conversions are set up in
// the locale of that moment) until its entries are read, and take names through ZipEntryName.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <string>

#ifdef _WIN32
#include "common/win32/text.h"
#else
#include <clocale>
#endif

namespace yub::common::ziparchive {

// Names in the archive are UTF-8 (the flag some writers leave out is not asked for).
inline void ReadNamesAsUtf8(struct archive* a) { archive_read_set_options(a, "zip:hdrcharset=UTF-8"); }

#ifdef _WIN32
// Nothing to set: names are taken in their wide form.
class ZipNameLocale {
 public:
  ZipNameLocale() {}
};

inline std::optional<std::string> ZipEntryName(struct archive_entry* e) {
  const wchar_t* w = archive_entry_pathname_w(e);
  if (w) return win32::Narrow(w);
  const char* n = archive_entry_pathname(e);
  if (n) return std::string(n);
  return std::nullopt;
}
#else
// A UTF-8 locale of the calling thread for as long as the object lives (the process's locale
// and other threads are untouched).
class ZipNameLocale {
 public:
  ZipNameLocale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_) previous_ = uselocale(utf8_);
  }
  ~ZipNameLocale() {
    if (!utf8_) return;
    uselocale(previous_);
    freelocale(utf8_);
  }
  ZipNameLocale(const ZipNameLocale&) = delete;
  ZipNameLocale& operator=(const ZipNameLocale&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

inline std::optional<std::string> ZipEntryName(struct archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  if (n) return std::string(n);
  return std::nullopt;
}
#endif

}  // namespace yub::common::ziparchive
