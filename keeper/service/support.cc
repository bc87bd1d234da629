/*
 * Gathers a support bundle in a folder and packs it into a zip beside it. Support::Collect runs
 * the steps in turn: Prepare comes first, as it sets bundle_dir, into which the later steps write,
 * and ZipDir comes last, as it packs what the folder holds by then and removes it. An error in a
 * step ends the run, but a log that cannot be copied or a database that cannot be read does not.
 * Configuration lines pass through IsProtected and log names through LogSelected before anything
 * of them reaches the bundle.
 */
#include "keeper/service/support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/sysfile/sysfile.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/file_store.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
// Named, not anonymous: the library is built in unity batches.
namespace support_detail {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr size_t kMaxConfigLine = 64 * 1024;
constexpr char kSchemaTable[] = "flyway_schema_history";

// The error number is a parameter because errno may have changed by the time the text is made;
// callers that close a file first save it.
std::string SysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Exact names are tried first, then endings, then IsPrivacyKey. "wyx.platform.ceph.admin.password"
// is caught by its ending. A new key that holds a secret must match one of the three, or AddConf
// copies its line into the bundle.
bool IsProtectedKey(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kKeys = {
      "zomi.system.token", "zomi.system.info", "wyx.db.crypto.master-key",
      "wyx.plr-endpoint.api-token"};
  static constexpr std::array<std::string_view, 5> kSuffixes = {
      "password", "secretKey", "secret-key", "ssl-signature", "ssl-fingerprint"};
  if (std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end()) return true;
  for (auto s : kSuffixes)
    if (EndsWith(key, s)) return true;
  return IsPrivacyKey(key);
}

// Writes content into a new file (mode 0640); an existing file is emptied.
Status WriteNewFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // write may take only a part, so the view shrinks from the front until nothing is left. Empty
  // content skips the loop and leaves an empty file.
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("write", path, err));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that the system held back, so its result counts too.
  if (::close(fd) != 0) return Fail(SysError("close", path, errno));
  return {};
}

// Unlike MakeDirAll, this fails on an existing folder; it is used only inside the bundle folder
// just created.
Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), kDirMode) != 0) return Fail(SysError("mkdir", path, errno));
  return {};
}

// mkdir -p with the bundle's folder mode; existing folders stay as they are.
Status MakeDirAll(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  auto parent = std::filesystem::path(path).parent_path().string();
  // Both tests end the recursion: the parent of "a" is empty, and the parent of "/" is "/" itself.
  if (!parent.empty() && parent != path) {
    if (auto r = MakeDirAll(parent); !r) return r;
  }
  // EEXIST is no failure: another process may have made the folder since the stat, and for "a/b/"
  // the recursion has just made "a/b".
  if (::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", path, errno));
  return {};
}

// Visits every entry below root (root excluded) in lexical order of names, folders before
// their content; the first error of the walk itself ends it.
template <class Visit>
Status Walk(const std::string& root, Visit&& visit) {
  struct stat st{};
  // lstat does not follow links, so a root that is a link or a plain file gives no visits and no
  // error.
  if (::lstat(root.c_str(), &st) != 0) return Fail(SysError("lstat", root, errno));
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = common::sysfile::SortedNames(root);
  if (!names) return Fail(SysError(names.error().op, root, names.error().err));
  for (const auto& name : *names) {
    std::string path = root + "/" + name;
    struct stat est{};
    if (::lstat(path.c_str(), &est) != 0) return Fail(SysError("lstat", path, errno));
    // Folders are only entered, not handed to visit, so an empty one leaves no trace. A link to a
    // folder is not entered; it goes to visit like a file.
    if (S_ISDIR(est.st_mode)) {
      if (auto r = Walk(path, visit); !r) return r;
    } else {
      visit(path, name, est);
    }
  }
  return {};
}

// Gives year to second as 14 digits without separators, in the local time zone.
std::string LocalStamp(std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Finds the first text of the form dddd-dd-dd: "app-2031-02-03.log" matches at i = 4. Only the
// form is checked, not the month or day. The result points into name and is empty when nothing
// matches.
std::string_view FirstDate(std::string_view name) {
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  // Adding 10 to i, rather than taking it from size(), keeps the unsigned sum from wrapping for
  // names shorter than ten characters.
  for (size_t i = 0; i + 10 <= name.size(); ++i) {
    if (digits(i, 4) && name[i + 4] == '-' && digits(i + 5, 2) && name[i + 7] == '-' &&
        digits(i + 8, 2))
      return name.substr(i, 10);
  }
  return {};
}

Status Prepare(Support& job) {
  struct stat st{};
  // MakeDirAll would refuse a file as well; testing here gives the user a plainer text.
  if (::stat(job.out.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return Fail(fmt::format("{} is a file, please input a directory", job.out));
  if (auto r = MakeDirAll(job.out); !r) return r;
  // Bundles begun in the same second take the next free second's name: neither may fail on the
  // other's folder nor replace its zip.
  const std::time_t now = std::time(nullptr);
  std::string dir;
  // i is an offset in seconds added to the stamp; nothing waits. The zip is looked for because a
  // finished bundle has lost its folder, and ZipDir would empty an existing zip. mkdir then
  // settles the claim: of two runs trying the same name, only one succeeds.
  for (int i = 0;; ++i) {
    dir = job.out + "/yub-support-bundle-" + LocalStamp(now + i);
    struct stat zip{};
    if (::stat((dir + ".zip").c_str(), &zip) == 0) continue;
    if (::mkdir(dir.c_str(), kDirMode) == 0) break;
    // Only a taken name is worth another try; other errors, such as missing rights, end the search
    // at once.
    if (errno != EEXIST || i >= 3600) return Fail(SysError("mkdir", dir, errno));
  }
  if (auto r = MakeDir(dir + "/logs"); !r) return r;
  if (auto r = MakeDir(dir + "/db"); !r) return r;
  // Set only after all the folders exist, so a failed Prepare leaves bundle_dir unchanged.
  job.bundle_dir = dir;
  return {};
}

// Copies the configuration line by line and leaves out protected lines whole, key and value,
// rather than masking them.
Status AddConf(const Support& job, const std::string& config_file) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(config_file.c_str(), "re"),
                                                       std::fclose);
  if (!f) return Fail(SysError("open", config_file, errno));
  std::string kept;
  std::string line;
  int c;
  bool stop = false;
  while (!stop) {
    line.clear();
    while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
      line += static_cast<char>(c);
      if (line.size() > kMaxConfigLine) {
        stop = true;  // an overlong line ends the reading, as the line reader gives up there
        break;
      }
    }
    // A file that ends in a line break gives EOF with an empty line here, so no blank line is
    // added; a last line without a break is still handled below. After an overlong line the part
    // read so far is dropped, while the lines kept before it are written.
    if (stop || (c == EOF && line.empty())) break;
    if (!IsProtected(line)) (kept += line) += '\n';
    if (c == EOF) break;
  }
  return WriteNewFile(job.bundle_dir + "/config.txt", kept);
}

Status AddLogs(const Support& job, const std::string& log_dir) {
  // A failed copy is ignored so that one unreadable log does not cost the whole bundle; only an
  // error of the walk is returned.
  return Walk(log_dir, [&](const std::string& path, const std::string& name, const struct stat&) {
    if (!LogSelected(name, job.start, job.end)) return;
    (void)CopyFile(job.bundle_dir + "/logs/" + name, path);
  });
}

// Returns nothing, as each outcome becomes the text of the file: the table, the error of reading
// it, or a note that the configuration is incomplete. Whoever opens the bundle can thus see why
// the table is missing.
void AddDB(const Support& job, ConfigService& config, DBService* db, const QueryLimit& limit) {
  auto url = config.GetConfigValueWithCheck("wendle.datasource.url");
  auto user = config.GetConfigValueWithCheck("wendle.datasource.username");
  auto pass = config.GetConfigValueWithCheck("wendle.datasource.password");
  std::string text;
  // All three keys must be present; an empty value still counts as present and is passed on to
  // ReadTable.
  if (url && user && pass) {
    EndpointConfig ep;
    ep.url = *url;
    ep.username = *user;
    ep.password = *pass;
    Result<std::string> table =
        db != nullptr ? db->ReadTable(ep, kSchemaTable, limit) : Result<std::string>(Fail("database access is not available"));
    text = table ? *table : table.error();
  } else {
    text = "database configuration is invalid";
  }
  text += '\n';
  if (auto r = WriteNewFile(job.bundle_dir + "/db/" + kSchemaTable, text); !r)
    KLOG("[support] Failed to write database information into support file, ERROR: {}", r.error());
}

Status ZipDir(const Support& job) {
  std::string zip_path = job.bundle_dir + ".zip";
  int fd = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(SysError("open", zip_path, errno));
  // The archive object writes to fd but does not own it, so each way out from here has to close fd
  // itself.
  std::unique_ptr<archive, decltype(&archive_write_free)> zip(archive_write_new(),
                                                              archive_write_free);
  auto zip_error = [&] {
    // libarchive may have no text for an error, and a std::string must not be built from null.
    const char* msg = archive_error_string(zip.get());
    return std::string(msg != nullptr ? msg : "archive error");
  };
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_set_options(zip.get(), "zip:compression=store") != ARCHIVE_OK ||
      archive_write_open_fd(zip.get(), fd) != ARCHIVE_OK) {
    std::string err = zip_error();
    ::close(fd);
    return Fail(err);
  }
  // Entry names are relative to the output folder, so each starts with the bundle's name.
  std::string prefix = job.out + "/";
  std::string walk_error;
  auto walked = Walk(job.bundle_dir, [&](const std::string& path, const std::string&,
                                         const struct stat& st) {
    // Walk cannot be stopped by its visitor, so after the first error the remaining files are
    // skipped here and that error is kept.
    if (!walk_error.empty()) return;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    // With out "/o" the prefix "/o/" has 3 characters, so "/o/B/db/x" is stored as "B/db/x".
    archive_entry_set_pathname(entry.get(), path.substr(prefix.size()).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    // The size goes into the header ahead of the data. It holds because the bundle's files are
    // finished copies, not logs still being written.
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      walk_error = SysError("open", path, errno);
      return;
    }
    if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) {
      walk_error = zip_error();
      ::close(in);
      return;
    }
    char buf[64 * 1024];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
      if (archive_write_data(zip.get(), buf, static_cast<size_t>(n)) < 0) {
        walk_error = zip_error();
        break;
      }
    }
    // A negative n means that reading failed. After a failed archive write n is still positive and
    // walk_error is already set.
    if (n < 0 && walk_error.empty()) walk_error = SysError("read", path, errno);
    ::close(in);
    if (walk_error.empty() && archive_write_finish_entry(zip.get()) != ARCHIVE_OK)
      walk_error = zip_error();
  });
  // Closing the archive writes the zip's closing directory through fd, so it must come before fd
  // is closed. Its error text is fetched at once, and returns wait until both are closed.
  int closed = archive_write_close(zip.get());
  std::string close_error = closed != ARCHIVE_OK ? zip_error() : "";
  int fd_closed = ::close(fd);
  if (closed != ARCHIVE_OK) return Fail(close_error);
  if (fd_closed != 0) return Fail(SysError("close", zip_path, errno));
  if (!walked) return walked;
  if (!walk_error.empty()) return Fail(walk_error);
  // Reached only with a complete zip, so a failed run keeps its folder.
  std::error_code ec;
  std::filesystem::remove_all(job.bundle_dir, ec);  // a leftover folder is harmless
  return {};
}

// Puts the step's name before the cause, as in "zip support bundle, ERROR: open ...", and passes
// success through.
Status Step(Status r, std::string_view what) {
  if (r) return r;
  return Fail(fmt::format("{}, ERROR: {}", what, r.error()));
}

}  // namespace support_detail

SupportSources SupportSourcesOf(const std::string& path) {
  using namespace support_detail;
  return {path + "/conf/" + std::string(kConfigFileName), path + "/log"};
}

std::string SupportOutDir(const std::string& path) { return path + "/support"; }

bool IsProtected(std::string_view line) {
  using namespace support_detail;
  // The first separator ends the key, so another " = " inside the value changes nothing. A line
  // without one has no key and is not protected.
  auto sep = line.find(" = ");
  return sep != std::string_view::npos && IsProtectedKey(line.substr(0, sep));
}

bool LogSelected(std::string_view base_name, std::string_view start, std::string_view end) {
  using namespace support_detail;
  auto date = FirstDate(base_name);
  // A name without a date cannot be placed in the range, so its log is taken whatever the range
  // is.
  if (date.empty()) return true;
  // Dates of this form sort as text in calendar order, and both ends belong to the range: with end
  // "2031-02-05" a log of that day is taken and one of "2031-02-06" is not. An empty start sets no
  // lower limit, but an empty end shuts out every dated name.
  return !(date < start) && !(date > end);
}

// Answers the number of bytes copied. An existing destination is emptied first, and after an error
// a partly written one stays behind.
Result<long long> CopyFile(const std::string& destination, const std::string& source) {
  using namespace support_detail;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(SysError("open", source, errno));
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(SysError("open", destination, err));
  }
  long long total = 0;
  char buf[64 * 1024];
  std::string error;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = SysError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so off moves on until the whole block is out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = SysError("write", destination, errno);
        break;
      }
      off += w;
    }
    // The break above leaves only the inner loop; this one ends the copying.
    if (!error.empty()) break;
    total += n;
  }
  ::close(in);
  // The destination is closed in any case, but an earlier error is the one reported.
  if (::close(out) != 0 && error.empty()) error = SysError("close", destination, errno);
  if (!error.empty()) return Fail(error);
  return total;
}

Status Support::Collect(ConfigService& config, DBService* db, const SupportSources& sources,
                        const QueryLimit& limit) {
  using namespace support_detail;
  if (auto r = Step(Prepare(*this), "prepare for support directory"); !r) return r;
  // The dates and the output folder go in as given, so the bundle shows which range its logs were
  // chosen by.
  if (auto r = Step(WriteNewFile(bundle_dir + "/command.txt",
                                 fmt::format("start-date: {}, end-date: {}, out: {}\n", start, end,
                                             out)),
                    "add command info into support directory");
      !r)
    return r;
  if (auto r = Step(AddConf(*this, sources.config_file), "add config info into support directory");
      !r)
    return r;
  if (auto r = Step(AddLogs(*this, sources.log_dir), "add logs file into support directory"); !r)
    return r;
  AddDB(*this, config, db, limit);
  return Step(ZipDir(*this), "zip support bundle");
}

}  // namespace yub::keeper::service
