/*
 * Turns JSON from text, streams, files and zip entries into values described by a TypeInfo, and
 * converts such values into one another. The strict readers all end in the text form of
 * ParseJsonInto, which parses the first value and passes it to DecodeJsonValue. The relaxed reader
 * adds a stage in between: it decodes into an untyped map, coerces that map in place by the kinds
 * of the record's fields, and only then decodes into the target. A coercion that fails therefore
 * never reaches the target.
 */
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/limits.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "addon-tool/utils/text.h"
#include "common/boundedjson/bounded_json.h"
#include "common/ziparchive/entry_names.h"

#ifdef _WIN32
#include "common/win32/text.h"
#endif

namespace yub::addon::utils {

using nlohmann::json;

namespace {

errors::Error Wrapped(std::string text) { return errors::Wrap(errors::Foreign(std::move(text))); }

// The first value of the stream, its nesting bounded: the readers below take answers of Pellory,
// files of the solution folder and of zips, and the walks that decode them recurse per level.
errors::Status ParseValue(std::string_view text, json& out) {
  auto v = common::boundedjson::ParseFirst(text);
  if (!v) return std::unexpected(Wrapped(v.error().message));
  out = std::move(*v);
  return {};
}

// Zip entry names are read as UTF-8 whatever the locale (common/ziparchive).
using NameLocale = common::ziparchive::ZipNameLocale;
using common::ziparchive::ZipEntryName;

#ifdef _WIN32
int OpenArchive(struct archive* a, const std::string& path) {
  // The last argument is the block size libarchive reads by, here 64 KiB.
  return archive_read_open_filename_w(a, win32::Wide(path).c_str(), 64 * 1024);
}
#else
int OpenArchive(struct archive* a, const std::string& path) {
  return archive_read_open_filename(a, path.c_str(), 64 * 1024);
}
#endif

}  // namespace

errors::Status ParseJsonInto(std::istream& in, const TypeInfo& type, void* target) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(Wrapped("read error"));
  return ParseJsonInto(std::string_view(text), type, target);
}

errors::Status ParseJsonInto(std::string_view text, const TypeInfo& type, void* target) {
  json value;
  // ParseValue has wrapped its error already, while DecodeJsonValue returns a bare one, so just
  // the second is wrapped here.
  if (auto ok = ParseValue(text, value); !ok) return ok;
  if (auto ok = DecodeJsonValue(value, type, target); !ok) {
    return std::unexpected(errors::Wrap(ok.error()));
  }
  return {};
}

errors::Status ParseJsonFileInto(const std::string& path, const TypeInfo& type, void* target) {
  std::ifstream in(path, std::ios::binary);
  // errno has to be read straight after the failed open, before another call can change it.
  if (!in) return std::unexpected(Wrapped(fmt::format("open {}: {}", path, std::strerror(errno))));
  return ParseJsonInto(in, type, target);
}

errors::Status ParseJsonFileFromZipInto(const std::string& archive, const std::string& entry,
                                        const TypeInfo& type, void* target, std::uint64_t max_bytes) {
  // The entry is held in memory in full before it is parsed; max_bytes is what bounds that memory.
  auto data = ReadFileFromZip(archive, entry, max_bytes);
  if (!data) return std::unexpected(data.error());
  return ParseJsonInto(std::string_view(*data), type, target);
}

errors::Result<std::string> ReadFileFromZip(const std::string& archive, const std::string& entry,
                                            std::uint64_t max_bytes) {
  // Declared before the archive handle and so destroyed after it, which keeps it in place for each
  // libarchive call below.
  NameLocale names;
  // The deleter frees the handle on every return path. Texts from archive_error_string belong to
  // the handle, so they are formatted into a message before it goes.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                  &archive_read_free);
  if (!a) return std::unexpected(Wrapped("zip: out of memory"));
  // No other format is enabled, so a tar file is refused rather than read.
  archive_read_support_format_zip(a.get());
  common::ziparchive::ReadNamesAsUtf8(a.get());
  {
    // The system's reason when the file itself cannot be opened.
    std::ifstream probe(std::filesystem::u8path(archive), std::ios::binary);
    if (!probe) {
      return std::unexpected(Wrapped(fmt::format("open {}: {}", archive, std::strerror(errno))));
    }
  }
  if (OpenArchive(a.get(), archive) != ARCHIVE_OK) {
    const char* text = archive_error_string(a.get());
    return std::unexpected(
        Wrapped(fmt::format("open {}: {}", archive, text ? text : "not a zip archive")));
  }
  struct archive_entry* e = nullptr;
  std::optional<std::string> data;
  // The loop does not stop at a match: it has to see the remaining names to notice a second entry
  // of the same name.
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // After ARCHIVE_WARN the header is still usable, so a warning does not end the read.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return std::unexpected(
          Wrapped(fmt::format("read {}: {}", archive, archive_error_string(a.get()))));
    }
    const std::optional<std::string> name = ZipEntryName(e);
    // An entry whose name cannot be obtained is passed over like one that does not match. The next
    // header call skips the data left unread.
    if (!name || !EqualFold(*name, entry)) continue;
    // Two entries of the name: which one a reader takes is up to the reader.
    if (data) return std::unexpected(errors::Newf("file '{}' is in '{}' more than once", entry, archive));
    const std::string what = fmt::format("file '{}' in '{}'", *name, archive);
    // The size the archive states is checked before any byte is expanded; the read stops past
    // the limit whatever it stated.
    if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > max_bytes) {
      return std::unexpected(NewTooLarge(what, max_bytes));
    }
    // Marks the entry as found before any data arrives, so an empty file gives an empty string and
    // not the "not found" error.
    data.emplace();
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        return std::unexpected(
            Wrapped(fmt::format("read {}: {}", *name, archive_error_string(a.get()))));
      }
      if (n == 0) break;
      data->append(buf, static_cast<std::size_t>(n));
      // An entry of exactly max_bytes passes. The buffer can run past the limit by at most one
      // chunk of 64 KiB before the read is given up.
      if (data->size() > max_bytes) return std::unexpected(NewTooLarge(what, max_bytes));
    }
  }
  if (!data) return std::unexpected(errors::Newf("file '{}' not found in '{}'", entry, archive));
  return std::move(*data);
}

errors::Status ConvertJsonInto(const TypeInfo& from, const void* source, const TypeInfo& to,
                               void* target) {
  // The JSON stays a value in memory; no text is written or parsed between the two steps.
  auto written = EncodeJsonValue(from, source);
  if (!written) return std::unexpected(errors::Wrap(written.error()));
  return DecodeJsonValue(*written, to, target);
}

errors::Result<JsonMap> CloneJsonMap(const JsonMap& source) {
  JsonMap copy;
  // Since integers turn into doubles on the way, those beyond 2^53 can change: 9007199254740993
  // comes back as 9007199254740992.
  if (auto ok = ConvertJsonStructs(source, &copy); !ok) return std::unexpected(ok.error());
  return copy;
}

std::string NumberText(double value) {
  char buf[64];
  double mag = std::fabs(value);
  // Zero is kept out of the exponent form, although it is below 1e-4. So 8080 gives "8080",
  // 1500000 gives "1.5e+06", 0.00005 gives "5e-05" and 0 gives "0".
  auto format = (mag != 0 && (mag >= 1e6 || mag < 1e-4)) ? std::chars_format::scientific
                                                          : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, value, format);
  return std::string(buf, r.ptr);
}

namespace {

// A fault of the coercion (an element that should be an object is not): it ends the whole
// decoding with its text, unwrapped.
struct CoercionFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// kUint and kOtherInt are not in the list, so a text meant for such a field is not converted and
// the final decoding rejects it.
bool IsSimple(Kind k) {
  return k == Kind::kBool || k == Kind::kInt || k == Kind::kFloat32 || k == Kind::kFloat64 ||
         k == Kind::kString;
}

errors::Result<int64_t> ParseInteger(const std::string& s) {
  std::string_view t = s;
  // from_chars takes a minus but no plus, so one plus is removed by hand. The next test then has
  // to refuse "+-5", which would otherwise read as -5.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || (s[0] == '+' && t[0] == '-')) {
    return std::unexpected(errors::Foreign(fmt::format("invalid integer {:?}", s)));
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(errors::Foreign(fmt::format("integer {:?} out of range", s)));
  }
  // from_chars stops quietly at the first character it cannot use, so "12a" is caught only by
  // comparing the end pointer.
  if (ec != std::errc() || p != t.data() + t.size()) {
    return std::unexpected(errors::Foreign(fmt::format("invalid integer {:?}", s)));
  }
  return v;
}

errors::Result<double> ParseFloat(const std::string& s) {
  // Decimal or exponent notation with an optional sign; no infinities, NaN or hex forms.
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // The character list keeps out "inf" and "nan", which from_chars would accept.
  bool plain = !t.empty() && !(s[0] == '+' && t[0] == '-') &&
               t.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
  if (plain) {
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(errors::Foreign(fmt::format("number {:?} out of range", s)));
    }
    if (ec == std::errc() && p == t.data() + t.size()) return v;
  }
  return std::unexpected(errors::Foreign(fmt::format("invalid number {:?}", s)));
}

int64_t Truncate(double d) {
  // As a double this constant rounds up to 2^63, the first value that no longer fits, hence >=.
  // Casting a value outside the range is undefined, so both ends are clamped first: 1e300 gives
  // the maximum, and -2.9 gives -2.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // toward zero
}

// Converts one value to a simple kind, in place. Texts convert, numbers truncate or print,
// null becomes the zero value; anything else is left for the final decoding to reject.
errors::Status ConvertSimple(json& v, Kind kind) {
  // CoerceRecord skips null fields, so the nulls that arrive here are elements of lists and maps:
  // [1, null] for a list of integers becomes [1, 0].
  if (v.is_null()) {
    switch (kind) {
      case Kind::kBool: v = false; break;
      case Kind::kString: v = ""; break;
      case Kind::kInt: v = int64_t{0}; break;
      default: v = 0.0; break;
    }
    return {};
  }
  switch (kind) {
    case Kind::kBool:
      if (v.is_string()) {
        // s refers into v, so it must not be used once v has been assigned; the error text below
        // is built while v still holds the string.
        const std::string& s = v.get_ref<const std::string&>();
        if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
          v = true;
        } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
                   s == "False") {
          v = false;
        } else {
          return std::unexpected(errors::Foreign(fmt::format("invalid boolean {:?}", s)));
        }
      }
      return {};
    case Kind::kInt:
      if (v.is_number()) {
        // Numbers have been doubles since the untyped decoding, so 8080.7 becomes 8080 here.
        v = Truncate(v.get<double>());
      } else if (v.is_string()) {
        auto n = ParseInteger(v.get<std::string>());
        if (!n) return std::unexpected(n.error());
        v = *n;
      }
      return {};
    case Kind::kFloat32:
    case Kind::kFloat64:
      if (v.is_string()) {
        auto d = ParseFloat(v.get<std::string>());
        if (!d) return std::unexpected(d.error());
        v = *d;
      }
      return {};
    case Kind::kString:
      if (v.is_boolean()) {
        v = v.get<bool>() ? "true" : "false";
      } else if (v.is_number()) {
        v = NumberText(v.get<double>());
      } else if (v.is_array() || v.is_object()) {
        // A nested list or object is kept as its compact JSON text.
        v = v.dump();
      }
      return {};
    default: return {};
  }
}

errors::Status CoerceRecord(json& object, const TypeInfo& record);

// One element of a list or map, by the element kind.
errors::Status CoerceElement(json& v, const TypeInfo& elem) {
  if (IsSimple(elem.kind)) return ConvertSimple(v, elem.kind);
  if (elem.kind == Kind::kRecord) {
    if (!v.is_object()) {
      // Thrown, not returned, so that it passes the callers that would add "on field: " and
      // reaches the catch in UnmarshalJsonRelaxedInto.
      throw CoercionFault(fmt::format("data element is {}, not an object",
                                      v.is_null() ? "null" : v.type_name()));
    }
    return CoerceRecord(v, elem);
  }
  return {};
}

// Goes through the record's fields, not the object's keys, so unknown keys stay as they are. The
// lookup is exact, although the final decoding also matches keys without regard to case: a text
// under "PORT" for the tag "port" is not coerced.
errors::Status CoerceRecord(json& object, const TypeInfo& record) {
  for (const FieldInfo& f : record.fields()) {
    std::string key;
    // Options after the comma are cut off: "port,omitempty" looks up "port".
    if (auto tag = f.TagValue("json")) key = std::string(tag->substr(0, tag->find(',')));
    auto it = object.find(key);
    // A null field is left for the final decoding, where null does not change a simple field.
    if (it == object.end() || it->is_null()) continue;
    const TypeInfo* t = &f.type();
    if (t->kind == Kind::kReference) t = &t->elem();
    json& entry = *it;
    if (IsSimple(t->kind)) {
      if (auto ok = ConvertSimple(entry, t->kind); !ok) {
        return std::unexpected(errors::Wrap(ok.error(), "on field:" + key));
      }
    } else if (t->kind == Kind::kList || t->kind == Kind::kArray) {
      if (!entry.is_array()) {
        return std::unexpected(
            errors::Wrap(errors::New("data element is not an array"), "on field: " + key));
      }
      for (auto& e : entry) {
        if (auto ok = CoerceElement(e, t->elem()); !ok) {
          return std::unexpected(errors::Wrap(ok.error(), "on field: " + key));
        }
      }
    } else if (t->kind == Kind::kMap) {
      if (!entry.is_object()) {
        return std::unexpected(
            errors::Wrap(errors::New("data element is not a map"), "on field: " + key));
      }
      // e refers to the value inside the object, so the coercion changes the map itself.
      for (auto& [k, e] : entry.items()) {
        (void)k;
        if (auto ok = CoerceElement(e, t->elem()); !ok) {
          return std::unexpected(errors::Wrap(ok.error(), "on field: " + key));
        }
      }
    } else if (t->kind == Kind::kRecord && entry.is_object()) {
      if (auto ok = CoerceRecord(entry, *t); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

errors::Status UnmarshalJsonRelaxedInto(std::string_view data, const TypeInfo& type,
                                        void* target) {
  // Exceptions raised inside, CoercionFault among them, leave as a wrapped error and never reach
  // the caller as exceptions.
  try {
    if (type.kind != Kind::kRecord) throw CoercionFault("target is not a record");
    auto parsed = common::boundedjson::Parse(data);
    if (!parsed) return std::unexpected(Wrapped(parsed.error().message));
    json doc = std::move(*parsed);
    JsonMap untyped;
    // This step refuses a document that is neither an object nor null, and turns its numbers into
    // doubles for the coercion.
    if (auto ok = DecodeJsonValue(doc, TypeOf<JsonMap>(), &untyped); !ok) {
      return std::unexpected(errors::Wrap(ok.error()));
    }
    json map = json::object();
    for (auto& [k, v] : untyped) map[k] = std::move(v);
    if (auto ok = CoerceRecord(map, type); !ok) return ok;
    // The decoder refuses any floating number for an integer field, even 8080.0. Integral doubles
    // must therefore become integers again before the last step.
    NormalizeWrittenNumbers(map);
    if (auto ok = DecodeJsonValue(map, type, target); !ok) {
      return std::unexpected(errors::Wrap(ok.error()));
    }
    return {};
  } catch (...) {
    return std::unexpected(errors::Wrap(std::current_exception()));
  }
}

}  // namespace yub::addon::utils
