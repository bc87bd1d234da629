/*
 * Finds the UI plug-in zip in a folder, describes it from its manifest, and rebuilds it in a
 * temporary folder for one appliance URL with a new app-config.json and certificate.
 * ReZipLocalPLRPlugin picks the package by name, copies it entry by entry under one shared size
 * budget, and returns an object that owns the temporary folder and carries the record of what was
 * packed. StoreInstalledPlugin saves such a record in the configuration and GetInstalledPluginInfo
 * reads it back. The JSON writers and readers between them fix member order and decide what
 * absent, null and mistyped members mean.
 */
#include "keeper/service/plr_plugin.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"
#include "common/encoding/quote.h"
#include "common/ziparchive/entry_names.h"
#include "keeper/service/config.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {

using json = nlohmann::json;

// The shorter prefix is enough for a package to be found; the one with the hyphen is needed for a
// version to be cut out. So "wyx-ui-plr-plugin.zip" is found, but PluginVersionOf answers that
// name whole.
constexpr std::string_view kPackagePrefix = "wyx-ui-plr-plugin";
constexpr std::string_view kVersionPrefix = "wyx-ui-plr-plugin-";
constexpr std::string_view kZipSuffix = ".zip";

// The caller passes errno in, because calls made between the failure and this text, such as close,
// may change it.
std::string Errno(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// JSON text of a decoded value, written the way the peers expect it (keys in byte order,
// HTML characters escaped).
std::string GoDump(const json& v) {
  // Recurses once per nesting level. The values given to it come from the bounded parser, which
  // refuses input nested too deep. {"b":1,"a":"x"} comes out as {"a":"x","b":1}, since the
  // library's default object is a sorted map.
  switch (v.type()) {
    case json::value_t::string:
      return common::encoding::JsonQuote(v.get_ref<const std::string&>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + GoDump(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : ",") + common::encoding::JsonQuote(k) + ":" + GoDump(item);
        first = false;
      }
      return out + "}";
    }
    // Numbers, booleans and null hold no text to escape, so the library's own form serves.
    default:
      return v.dump();
  }
}

// Writes keys in the order they are added.
class Writer {
 public:
  // Keys and text values are quoted here; Raw takes a value that must already be valid JSON, as it
  // is written unchanged.
  Writer& Text(std::string_view key, std::string_view value) {
    return Raw(key, common::encoding::JsonQuote(value));
  }
  Writer& Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
  Writer& Raw(std::string_view key, std::string_view value) {
    // The text starts as "{", so a length above 1 means a member is already there and a comma is
    // due.
    out_ += out_.size() > 1 ? "," : "";
    out_ += common::encoding::JsonQuote(key);
    out_ += ':';
    out_ += value;
    return *this;
  }
  // Answers a closed copy and leaves the buffer open, so the writer itself never holds the final
  // brace.
  std::string Done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

// The order of these calls is the member order of the output. WriteResponse and both ToJson
// overloads for plug-ins build on it, so a change here shows in all of them.
void WritePlugin(Writer& w, const PLRPlugin& p) {
  w.Text("pluginName", p.pluginName)
      .Text("vendor", p.vendor)
      .Text("description", p.description)
      .Text("version", p.version)
      .Text("license", p.license)
      .Text("link", p.link)
      .Bool("tenant_scoped", p.tenant_scoped)
      .Bool("provider_scoped", p.provider_scoped)
      .Bool("enabled", p.enabled);
}

// Adds to the same writer without closing it, which lets ToJson append apiUrl to the same object.
void WriteResponse(Writer& w, const PLRPluginResponse& p) {
  WritePlugin(w, p);
  w.Text("id", p.id).Text("plugin_status", p.plugin_status).Text("resourcePath", p.resourcePath);
}

// A number under "version" gives "json: cannot unmarshal number into field version of type
// string".
std::string KindMismatch(std::string_view key, std::string_view want, const json& got) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", got.type_name(), key,
                     want);
}

// Reads obj[key] into out: absent or null leaves it as it is.
Status ReadText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(KindMismatch(key, "string", *it));
  out = it->get<std::string>();
  return {};
}

// Follows the rule of ReadText: absent or null keeps the old value, and any other kind fails. The
// text "true" is not taken for a boolean.
Status ReadBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(KindMismatch(key, "bool", *it));
  out = it->get<bool>();
  return {};
}

// Only the depth error keeps the parser's own message; other syntax errors share one fixed text. A
// bare null counts as an empty object, so the decoders built on this answer a record with its
// defaults.
Result<json> ParseObject(std::string_view text) {
  auto parsed = common::boundedjson::Parse(text);
  if (!parsed && parsed.error().too_deep) return Fail(parsed.error().message);
  if (!parsed) return Fail("invalid JSON document");
  json v = std::move(*parsed);
  if (v.is_null()) return json::object();
  if (!v.is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into an object", v.type_name()));
  return v;
}

// Stops at the first mistyped member and leaves p partly filled, so the caller must drop p on
// failure.
Status ReadResponse(const json& obj, PLRPluginResponse& p) {
  // The first element is spelled std::pair because the type of the whole list is deduced from it;
  // the braced ones after it convert to that type.
  for (auto [key, field] : {std::pair{"pluginName", &p.pluginName}, {"vendor", &p.vendor},
                            {"description", &p.description}, {"version", &p.version},
                            {"license", &p.license}, {"link", &p.link}, {"id", &p.id},
                            {"plugin_status", &p.plugin_status},
                            {"resourcePath", &p.resourcePath}})
    if (auto r = ReadText(obj, key, *field); !r) return r;
  for (auto [key, field] : {std::pair{"tenant_scoped", &p.tenant_scoped},
                            {"provider_scoped", &p.provider_scoped}, {"enabled", &p.enabled}})
    if (auto r = ReadBool(obj, key, *field); !r) return r;
  return {};
}

// A member of the manifest as plain text: a text as it is, another value as its JSON form.
std::string PlainText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A manifest version written as the number 7 becomes "7", and a list becomes its JSON text, so
  // an unexpected kind does not fail the manifest.
  return it->dump();
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ArchiveFree>;

// Freeing a writer that was not closed closes it first, which may still write to its descriptor.
// The descriptor must therefore outlive the writer.
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Returns a copy, because the library's text belongs to the archive. Callers free the archive
// right after building their error from it.
std::string ArchiveError(archive* a) {
  const char* why = archive_error_string(a);
  return why != nullptr ? why : "archive failed";
}

// Only the zip reader is enabled, so a file of another format fails here or at its first header.
// The name handling is set before opening, ahead of any header being read.
Result<ReadArchive> OpenZip(const std::string& path) {
  ReadArchive a(archive_read_new());
  archive_read_support_format_zip(a.get());
  common::ziparchive::ReadNamesAsUtf8(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK)
    return Fail(ArchiveError(a.get()));
  return a;
}

// What one package may inflate to: each entry by its kind, and all entries read together.
struct ReadBudget {
  // Counts down over all entries read with the same budget, so many entries within their own
  // limits can still exhaust the package.
  size_t package_left = kMaxPackageBytes;
  // Lets callers tell a size refusal, which ends the work, from a damaged entry, which some of
  // them tolerate.
  bool refused = false;  // an entry went past a limit
};

// The manifest must match exactly, while the configuration matches anywhere in the path, as in
// "assets/app-config.json". This is the same test the re-packing uses to choose the entry to
// rewrite.
size_t EntryLimit(std::string_view name) {
  if (name == "manifest.json" || name.find("app-config.json") != std::string_view::npos)
    return kMaxDescriptionEntryBytes;
  return kMaxEntryBytes;
}

// Reads the current entry, refusing it as soon as it inflates past its limit or the package's.
Result<std::string> ReadEntryData(archive* a, std::string_view name, ReadBudget& budget) {
  const size_t limit = EntryLimit(name);
  std::string data;
  char buf[65536];
  for (;;) {
    // Counts the bytes really inflated, not the size the zip header declares.
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Fail(ArchiveError(a));
    if (n == 0) return data;
    const size_t got = static_cast<size_t>(n);
    // Checked before appending, so data never grows past the limit. With a limit of 1000 and 990
    // bytes held, a block of 10 is accepted and one of 11 is refused.
    if (data.size() + got > limit) {
      budget.refused = true;
      return Fail(fmt::format("the entry {} of the UI plug-in package holds more than {} bytes, the limit for "
                              "its kind",
                              common::encoding::GoQuote(name), limit));
    }
    if (got > budget.package_left) {
      budget.refused = true;
      return Fail(fmt::format("the UI plug-in package holds more than {} bytes when unpacked, at the entry {}",
                              kMaxPackageBytes, common::encoding::GoQuote(name)));
    }
    budget.package_left -= got;
    data.append(buf, got);
  }
}

// The rewritten app-config.json of a package entry, and the local record it implies.
struct RewrittenConfig {
  std::string content;
  InstalledPlugin record;
};

// Builds the new configuration and its record together so that both describe the same URL. Only
// apiPrefix, apiUrl and VIPConfig are written out; other top-level members of the source are not
// carried over.
Result<RewrittenConfig> replaceAppConfigFileContent(const std::string& source,
                                                    const std::string& api_url,
                                                    const std::string& package) {
  auto config = DecodeVIPConfig(source);
  if (!config) return Fail("unmarshal app_config, ERROR: " + config.error());
  config->apiUrl = api_url + "/api" + "/v1";
  // VIPConfig is held as JSON text, so it is parsed again to set one member and keep the others.
  auto parsed = common::boundedjson::Parse(config->VIPConfig);
  if (!parsed) return Fail("unmarshal app_config, ERROR: " + parsed.error().message);
  json vip = std::move(*parsed);
  vip["host"] = api_url + "/";
  config->VIPConfig = GoDump(vip);
  std::string content = ToJson(*config);
  KLOG("[replaceAppConfigContent] Update {} with {}", "app-config.json", content);
  // The file name is that of the source package, without the "plr." put before the re-packed file.
  InstalledPlugin record{.filename = package,
                         .version = PluginVersionOf(package),
                         .apiPrefix = config->apiPrefix,
                         .apiUrl = api_url};
  KLOG("[replaceAppConfigContent] PluginConfig: {}", ToJson(record));
  return RewrittenConfig{std::move(content), std::move(record)};
}

// A TMPDIR that is unset, empty or relative falls back to /tmp. Trailing slashes go, so
// "/var/tmp//" becomes "/var/tmp", and a lone "/" stays.
std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::string ToJson(const PLRPlugin& p) {
  Writer w;
  WritePlugin(w, p);
  return w.Done();
}

std::string ToJson(const InstalledPluginResponse& p) {
  Writer w;
  WriteResponse(w, p);
  return w.Text("apiUrl", p.apiUrl).Done();
}

std::string ToJson(const InstalledPlugin& p) {
  return Writer()
      .Text("filename", p.filename)
      .Text("version", p.version)
      .Text("apiPrefix", p.apiPrefix)
      .Text("apiUrl", p.apiUrl)
      .Done();
}

// VIPConfig goes in raw, as a nested object and not as a quoted string. An empty text becomes
// "{}", since a key without a value would break the document.
std::string ToJson(const VIPConfigJson& c) {
  return Writer()
      .Text("apiPrefix", c.apiPrefix)
      .Text("apiUrl", c.apiUrl)
      .Raw("VIPConfig", c.VIPConfig.empty() ? "{}" : c.VIPConfig)
      .Done();
}

// All or nothing: one mistyped item fails the whole list. A null document is an empty list.
Result<std::vector<PLRPluginResponse>> DecodePluginList(std::string_view text) {
  json v = common::boundedjson::ParseOrDiscarded(text);
  if (v.is_discarded()) return Fail("invalid JSON document");
  std::vector<PLRPluginResponse> out;
  if (v.is_null()) return out;
  if (!v.is_array())
    return Fail(fmt::format("json: cannot unmarshal {} into a list of plugins", v.type_name()));
  for (const auto& item : v) {
    PLRPluginResponse p;
    // A null item keeps its place as a plug-in with default values, so positions match those in
    // the source list.
    if (item.is_null()) {
      out.push_back(p);
      continue;
    }
    if (!item.is_object())
      return Fail(fmt::format("json: cannot unmarshal {} into a plugin", item.type_name()));
    if (auto r = ReadResponse(item, p); !r) return Fail(r.error());
    out.push_back(std::move(p));
  }
  return out;
}

// Missing or null members keep their defaults, so a record lacking some of them still decodes; a
// mistyped one fails.
Result<InstalledPlugin> DecodeInstalledPlugin(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  InstalledPlugin p;
  for (auto [key, field] : {std::pair{"filename", &p.filename}, {"version", &p.version},
                            {"apiPrefix", &p.apiPrefix}, {"apiUrl", &p.apiUrl}})
    if (auto r = ReadText(*obj, key, *field); !r) return Fail(r.error());
  return p;
}

Result<VIPConfigJson> DecodeVIPConfig(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  VIPConfigJson c;
  if (auto r = ReadText(*obj, "apiPrefix", c.apiPrefix); !r) return Fail(r.error());
  if (auto r = ReadText(*obj, "apiUrl", c.apiUrl); !r) return Fail(r.error());
  auto it = obj->find("VIPConfig");
  if (it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(KindMismatch("VIPConfig", "map[string]interface {}", *it));
    // Kept as text in GoDump's form, so its members come out in byte order whatever order the
    // source had.
    c.VIPConfig = GoDump(*it);
  }
  return c;
}

// Answers a bare file name, not a path. Empty stands both for a folder that cannot be opened and
// for one without a package.
std::string GetLocalPLRPluginName(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return "";
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() <= 16 || !name.starts_with(kPackagePrefix) || !name.ends_with(kZipSuffix))
      continue;
    struct stat st{};
    // The lookup follows symbolic links, so a link to a package counts. A dangling link or a
    // directory with a matching name is skipped.
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  if (names.empty()) return "";
  // Taking the greatest name in byte order makes the choice independent of the order in which
  // readdir lists the folder.
  return *std::max_element(names.begin(), names.end());
}

std::string PluginVersionOf(const std::string& name) {
  if (!name.starts_with(kVersionPrefix) || !name.ends_with(kZipSuffix)) return name;
  // A name too short to hold a version between prefix and the last 8 characters has none.
  if (name.size() < kVersionPrefix.size() + 8) return "";
  // Drops the last 8 characters: "wyx-ui-plr-plugin-6.0.0-123.zip" has 31, so 31 - 18 - 8 = 5 are
  // kept from position 18, giving "6.0.0". At exactly 26 characters the version is empty.
  return name.substr(kVersionPrefix.size(), name.size() - kVersionPrefix.size() - 8);
}

// Failures mostly come back as fixed texts with the details in the log; a size or depth refusal
// also says what was exceeded.
Result<PLRPlugin> GetLocalPLRPluginInfo(const std::string& folder) {
  // Before the archive is opened: its name conversions are set up in the locale of that moment.
  common::ziparchive::ZipNameLocale names;
  std::string name = GetLocalPLRPluginName(folder);
  if (name.empty()) return Fail(kErrWyxPlrPluginZipNotFound);
  auto zip = OpenZip(folder + "/" + name);
  if (!zip) {
    KLOG("getLocalPLRPluginInfo error");
    return Fail(kErrWYXPLRPluginError);
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(zip->get(), &entry);
    // Warnings rank above failures in the library's codes, so an entry read with a warning is
    // still considered. Reaching the end means the package has no manifest.
    if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) {
      KLOG("getLocalPLRPluginInfo error");
      return Fail(kErrWYXPLRPluginError);
    }
    auto path = common::ziparchive::ZipEntryName(entry);
    // Only a manifest at the top of the archive matches, and the first one wins. Stopping here
    // leaves the reader at this entry's data, which ReadEntryData then takes.
    if (path && *path == "manifest.json") break;
  }
  // readManifestContent
  ReadBudget budget;
  auto content = ReadEntryData(zip->get(), "manifest.json", budget);
  if (!content) {
    KLOG("[getLocalPLRPluginInfo] Failed to read manifest.json, ERROR: {}", content.error());
    // An entry over its limit is named; other read failures keep the fixed text.
    if (budget.refused)
      return Fail(std::string(kReadManifestError) + ", ERROR: " + content.error());
    return Fail(kReadManifestError);
  }
  auto parsed = common::boundedjson::Parse(*content);
  if (!parsed && parsed.error().too_deep) {
    KLOG("[getLocalPLRPluginInfo] Failed to read manifest.json, ERROR: {}", parsed.error().message);
    return Fail(fmt::format("{}, ERROR: the entry \"manifest.json\" of the UI plug-in package: {}",
                            kReadManifestError, parsed.error().message));
  }
  if (!parsed || !parsed->is_object()) return Fail(kReadManifestError);
  const json& manifest = *parsed;
  PLRPlugin p{.pluginName = PlainText(manifest, "name"),
              .vendor = PlainText(manifest, "vendor"),
              .description = PlainText(manifest, "description"),
              .version = PlainText(manifest, "version"),
              .license = PlainText(manifest, "license"),
              .link = PlainText(manifest, "link")};
  // A "scope" that is missing or not a list grants neither scope.
  if (auto it = manifest.find("scope"); it != manifest.end() && it->is_array()) {
    for (const auto& s : *it) {
      // Items that are not text are passed over, and unknown scopes have no effect. ["tenant", 5]
      // sets only tenant_scoped.
      if (!s.is_string()) continue;
      if (s == "service-provider") p.provider_scoped = true;
      if (s == "tenant") p.tenant_scoped = true;
    }
  }
  return p;
}

// Emptying the source's dir_ keeps one owner per folder; otherwise the source's destructor would
// delete the folder the new object points to.
RePackedPlugin::RePackedPlugin(RePackedPlugin&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      path_(std::exchange(other.path_, {})),
      record_(std::exchange(other.record_, {})) {}

RePackedPlugin& RePackedPlugin::operator=(RePackedPlugin&& other) noexcept {
  // Without this test a self-move would hand the folder to old, which deletes it at the end of the
  // block.
  if (this != &other) {
    RePackedPlugin old(std::move(*this));  // removes this object's folder
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
    record_ = std::exchange(other.record_, {});
  }
  return *this;
}

RePackedPlugin::~RePackedPlugin() {
  // An empty dir_ means that no folder was made or that it was moved away.
  if (dir_.empty()) return;
  // With an error code, a failed removal is not thrown out of the destructor; the folder then just
  // stays behind.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Works in three stages: open the source, copy or replace each entry into a new zip, then close
// and sync it. A failure at any stage leaves no result, and the temporary folder goes with the
// local object.
Result<RePackedPlugin> ReZipLocalPLRPlugin(const std::string& folder, const std::string& api_url,
                                           const CertificateSource& certificate) {
  // Before either archive is opened: their name conversions are set up in the locale of that moment.
  common::ziparchive::ZipNameLocale names;
  std::string name = GetLocalPLRPluginName(folder);
  if (name.empty()) return Fail(kErrWYXPLRPluginError);
  const std::string source_path = folder + "/" + name;
  struct stat st{};
  if (::stat(source_path.c_str(), &st) != 0) return Fail(Errno("stat", source_path, errno));
  auto source = OpenZip(source_path);
  if (!source) return Fail(source.error());

  RePackedPlugin out;
  std::string tmpl = TempRoot() + "/yub-ui-plugin-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errno("mkdtemp", tmpl, errno));
  // Set as soon as the folder exists, so that each return below removes it through the destructor
  // of out.
  out.dir_ = tmpl;
  out.path_ = tmpl + "/plr." + name;

  int fd = ::open(out.path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errno("open", out.path_, errno));
  WriteArchive target(archive_write_new());
  // The library does not close a descriptor it was handed, so this function must. Resetting fd to
  // -1 makes a second call harmless.
  auto close_fd = [&fd] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // The header charset option stores entry names as UTF-8, matching how they are read and set
  // below. Even a warning from these calls ends the work.
  if (archive_write_set_format_zip(target.get()) != ARCHIVE_OK ||
      archive_write_set_options(target.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_open_fd(target.get(), fd) != ARCHIVE_OK) {
    std::string why = ArchiveError(target.get());
    close_fd();
    return Fail(why);
  }
  // The message is passed by value, hence complete before the writer that produced it is freed.
  // The writer goes before the descriptor because freeing it may still write.
  auto fail = [&](std::string why) -> Result<RePackedPlugin> {
    target.reset();
    close_fd();
    return Fail(std::move(why));
  };

  // prepareFileForPLRZip: every entry in archive order, under the same name.
  ReadBudget budget;
  // Owned by the reader and refilled by each header read, so nothing may keep it past one round.
  archive_entry* in = nullptr;
  for (;;) {
    int r = archive_read_next_header(source->get(), &in);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(ArchiveError(source->get()));
    std::string entry_name = common::ziparchive::ZipEntryName(in).value_or("");
    const bool is_dir = archive_entry_filetype(in) == AE_IFDIR;

    std::string data;
    if (!is_dir) {
      // Every file is read, even one whose content is replaced, so that all of them count against
      // the limits.
      auto original = ReadEntryData(source->get(), entry_name, budget);
      // An entry over a size limit ends the re-packing, whatever its kind.
      if (!original && budget.refused) return fail(original.error());
      if (entry_name.find("app-config.json") != std::string::npos) {
        // A configuration that cannot be rewritten leaves the entry empty; the copy goes on.
        // One nested too deep for any reader of it refuses the package.
        if (original) {
          // This parse only looks for excessive depth. Other syntax errors pass on to the
          // rewriting, which fails on them and is logged.
          auto parsed = common::boundedjson::Parse(*original);
          if (!parsed && parsed.error().too_deep)
            return fail(fmt::format("the entry {} of the UI plug-in package: {}",
                                    common::encoding::GoQuote(entry_name), parsed.error().message));
        }
        if (!original) {
          KLOG("[prepareFileForPLRZip] read app_config, ERROR: {}", original.error());
        } else if (auto rewritten = replaceAppConfigFileContent(*original, api_url, name);
                   !rewritten) {
          KLOG("[prepareFileForPLRZip] {}", rewritten.error());
        } else {
          data = std::move(rewritten->content);
          // If several entries match, the last one rewritten supplies the record; if none is, the
          // record keeps its defaults.
          out.record_ = std::move(rewritten->record);
        }
      } else if (entry_name.find("fidu-ssl.cer") != std::string::npos) {
        KLOG("[prepareFileForPLRZip] The certificate is found from the zip file: {}", entry_name);
        // Asked for only when the package has such an entry. Unlike a bad configuration, a missing
        // source or a failed fetch ends the re-packing.
        auto der = certificate ? certificate() : Result<std::string>(Fail("no certificate source"));
        if (!der) {
          KLOG("[prepareFileForPLRZip] GetCertficateData with data: {}, error : {}", entry_name,
               der.error());
          return fail(der.error());
        }
        data = std::move(*der);
      } else {
        if (!original) return fail(original.error());
        data = std::move(*original);
      }
    }

    // A fresh entry takes over only the name and the kind; permissions become 0755 or 0644, and
    // the source's times are not copied.
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), entry_name.c_str());
    archive_entry_set_filetype(entry.get(), is_dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), is_dir ? 0755 : 0644);
    // The size must be known before the header is written, and it is that of the new content, not
    // of the source entry.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(target.get(), entry.get()) != ARCHIVE_OK)
      return fail(ArchiveError(target.get()));
    // Directories and emptied entries have no data to write. A count below the full size is
    // treated as an error.
    if (!data.empty() &&
        archive_write_data(target.get(), data.data(), data.size()) !=
            static_cast<la_ssize_t>(data.size()))
      return fail(ArchiveError(target.get()));
    if (archive_write_finish_entry(target.get()) != ARCHIVE_OK)
      return fail(ArchiveError(target.get()));
  }
  // Closing writes the zip's central directory, without which the file is unreadable, so its
  // result is checked before success is reported.
  if (archive_write_close(target.get()) != ARCHIVE_OK) return fail(ArchiveError(target.get()));
  target.reset();
  // Syncs after the writer has finished, so the whole file is covered. The descriptor must still
  // be open here.
  if (::fsync(fd) != 0) {
    int err = errno;
    close_fd();
    return Fail(Errno("sync", out.path_, err));
  }
  close_fd();
  // Moving out into the result passes the folder to the caller, and the file lasts only as long as
  // that object.
  return out;
}

// Any failure to get the stored value gives the same fixed error, while a value that does not
// decode keeps the decoder's message.
Result<InstalledPlugin> GetInstalledPluginInfo(ConfigService& config) {
  auto text = config.GetConfigValueWithCheck(kInstalledPluginKey);
  if (!text) return Fail(kErrWYXPLRIntalledPlugin);
  return DecodeInstalledPlugin(*text);
}

// Setting comes before saving, and a failed set returns without a save. Success means that both
// steps went through.
Status StoreInstalledPlugin(ConfigService& config, const InstalledPlugin& record) {
  if (auto r = config.SetConfigValue(kInstalledPluginKey, ToJson(record)); !r) return r;
  if (auto r = config.Save(); !r) return r;
  KLOG("[replaceAppConfigContent] Saved pluginConfig and vip");
  return {};
}

}  // namespace yub::keeper::service
