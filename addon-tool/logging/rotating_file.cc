/*
 * Appends log records to one file and moves it aside under a timestamped name before it would
 * outgrow its limit. Write and Close take the lock; the private steps run inside it and must not
 * call either of them, since the mutex is not recursive. The first write, or the first after a
 * close or a failed rotation, opens the file through OpenExistingOrNew, and later ones rotate when
 * needed. Old files are found again by reading the time back out of their names, so BackupName,
 * FormatTime and ParseTime must stay in step.
 */
#include "addon-tool/logging/rotating_file.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/core.h>

namespace yub::addon::logging {
namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;
// Log files can be read and written by their owner only, and compressed copies get the same mode.
constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0755;
constexpr std::string_view kCompressSuffix = ".gz";

// "a.log" gives ".", "/a.log" gives "/" and "/var/x/a.log" gives "/var/x", so the result is never
// empty and can be listed or created as it is.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the last dot and what follows, so "app.log" gives ".log"; a name without a dot gives an
// empty extension, which Mill has to cope with.
std::string ExtOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// Times are in UTC, with fixed widths and hyphens instead of colons in the clock part. The floor
// cuts to milliseconds, the finest unit the name can hold.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd(day);
  hh_mm_ss hms(ms - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Reads a time written by FormatTime; false when the text is not one.
bool ParseTime(std::string_view s, std::chrono::system_clock::time_point& out) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  std::string text(s);
  // The fixed form is 23 characters long. The length is checked first because sscanf would ignore
  // anything that follows the seventh number.
  if (s.size() != 23 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &y, &mo, &d, &h,
                                    &mi, &sec, &ms) != 7) {
    return false;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return false;
  out = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
  // Formatting the result again catches what sscanf and the additions let through: hour 25 would
  // roll over to 01 of the next day and no longer match the text.
  return FormatTime(out) == text;
}

// Compresses src into dst (gzip), then removes src.
errors::Status CompressFile(platform::Env& env, const std::string& src, const std::string& dst) {
  auto data = env.ReadFile(src);
  if (!data) return std::unexpected(data.error());
  // The output is opened for appending, so a partial file left by an earlier attempt has to go
  // first or the new data would follow it.
  env.RemoveFile(dst);
  auto out = env.OpenAppend(dst, kFileMode);
  if (!out) return std::unexpected(out.error());
  // Carries the file into the C callback and the write error back out, as the callback itself can
  // only return -1.
  struct Sink {
    platform::WritableFile* file;
    errors::Error err;
  } sink{out->get(), {}};
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format adds no archive structure, so the result is an ordinary gzip file. It takes a
  // single entry, which must be a regular file.
  archive_write_set_format_raw(a);
  // Stops libarchive from padding the last block, so the file ends where the gzip data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  auto write_cb = [](archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
    auto* s = static_cast<Sink*>(ud);
    auto r = s->file->Append(std::string_view(static_cast<const char*>(buf), n));
    if (!r) {
      s->err = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  bool ok = archive_write_open(a, &sink, nullptr, write_cb, nullptr) == ARCHIVE_OK;
  if (ok) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, BaseOf(src).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data->size()));
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, data->data(), data->size()) == static_cast<la_ssize_t>(data->size());
    archive_entry_free(e);
  }
  // Copied now because the text belongs to the archive object, which is freed below.
  std::string why = archive_error_string(a) ? archive_error_string(a) : "compression failed";
  // The close stands on the left so that it runs even after a failure; it also flushes the
  // remaining compressed data, so its result counts.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  auto closed = (*out)->Close();
  // On any failure the incomplete output is removed and the source kept. The source is deleted
  // only once the output has been written and closed without error.
  if (!ok || !closed) {
    env.RemoveFile(dst);
    if (sink.err) return std::unexpected(sink.err);
    if (!closed) return closed;
    return std::unexpected(errors::Foreign(fmt::format("compress {}: {}", src, why)));
  }
  return env.RemoveFile(src);
}

}  // namespace

// env_ is bound from opt_, not from the moved-from parameter; this relies on opt_ being declared
// before env_.
RotatingFile::RotatingFile(RotatingFileOptions options)
    : opt_(std::move(options)), env_(opt_.env ? *opt_.env : platform::Env::Default()) {
  if (!opt_.now) opt_.now = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() { Close(); }

std::uint64_t RotatingFile::max_bytes() const {
  // Zero and negative settings both mean 100, which gives 104857600 bytes.
  return static_cast<std::uint64_t>(opt_.max_size_mb > 0 ? opt_.max_size_mb : 100) * kMegabyte;
}

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  std::string name = BaseOf(opt_.file);
  std::string ext = ExtOf(name);
  std::string prefix = name.substr(0, name.size() - ext.size());
  return DirOf(opt_.file) + "/" + prefix + "-" + FormatTime(t) + ext;
}

errors::Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const std::uint64_t len = data.size();
  // Checked before the file is touched, so a refused write neither opens nor rotates anything.
  if (len > max_bytes()) {
    return std::unexpected(errors::Foreign(
        fmt::format("write length {} exceeds maximum file size {}", len, max_bytes())));
  }
  if (!file_) {
    if (auto s = OpenExistingOrNew(data.size()); !s) return s;
  }
  // A write that lands exactly on the limit still fits. With a limit of 1048576 and 1048000 bytes
  // used, 576 more are appended, while 577 start a new file. Just after an open this is never
  // true, as OpenExistingOrNew has already made room.
  if (size_ + len > max_bytes()) {
    if (auto s = Rotate(); !s) return s;
  }
  if (auto s = file_->Append(data); !s) return s;
  size_ += len;
  return {};
}

errors::Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return {};
  auto s = file_->Close();
  // Dropped even when closing failed, so a second Close does nothing and the next Write opens the
  // file again.
  file_.reset();
  return s;
}

errors::Status RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  // Applies the backup limits to files left by earlier runs, even if this run never rotates.
  Mill();
  auto info = env_.Stat(opt_.file, true);
  if (!info) return OpenNew();
  if (info->size + write_len > max_bytes()) return Rotate();
  auto f = env_.OpenAppend(opt_.file, kFileMode);
  // A file that exists but cannot be opened for appending is moved aside by OpenNew, and logging
  // goes on in a fresh one.
  if (!f) return OpenNew();
  file_ = std::move(*f);
  size_ = info->size;
  return {};
}

errors::Status RotatingFile::OpenNew() {
  if (auto s = env_.CreateDirs(DirOf(opt_.file), kDirMode); !s) return s;
  // Whatever still stands under the log's name is renamed first, so the new file starts empty and
  // size_ can be set to 0.
  if (env_.Stat(opt_.file, false)) {
    if (auto s = env_.Rename(opt_.file, BackupName(opt_.now())); !s) return s;
  }
  auto f = env_.OpenAppend(opt_.file, kFileMode);
  if (!f) return std::unexpected(f.error());
  file_ = std::move(*f);
  size_ = 0;
  return {};
}

errors::Status RotatingFile::Rotate() {
  // The handle is closed before the rename and not through Close, which would wait for the lock
  // that Write already holds. It may be null when an existing file was too full to open.
  if (file_) {
    auto closed = file_->Close();
    file_.reset();
    if (!closed) return closed;
  }
  if (auto s = OpenNew(); !s) return s;
  // Runs after the rename so that the file just moved aside is counted too. The work, compression
  // included, is done inside the Write call that caused the rotation.
  Mill();
  return {};
}

// Removes rotated files beyond the backup count or age and compresses the rest when asked.
// Failures here never stop logging.
void RotatingFile::Mill() {
  if (opt_.max_backups == 0 && opt_.max_age_days == 0 && !opt_.compress) return;
  auto entries = env_.ListDir(DirOf(opt_.file));
  if (!entries) return;
  std::string name = BaseOf(opt_.file);
  std::string ext = ExtOf(name);
  std::string prefix = name.substr(0, name.size() - ext.size()) + "-";
  struct Old {
    std::string name;
    std::chrono::system_clock::time_point t;
    bool compressed;
  };
  std::vector<Old> old;
  for (const auto& e : *entries) {
    if (e.kind != platform::FileKind::kRegular || !e.name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(e.name).substr(prefix.size());
    bool compressed = false;
    // The compressed form is tested first: with an empty extension the plain test below matches
    // every name and would take a ".gz" file for an uncompressed one.
    if (rest.ends_with(std::string(ext) + std::string(kCompressSuffix))) {
      rest.remove_suffix(ext.size() + kCompressSuffix.size());
      compressed = true;
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    std::chrono::system_clock::time_point t;
    // Only names with a valid time count, so for "app.log" another program's "app-other.log" is
    // left alone.
    if (ParseTime(rest, t)) old.push_back({e.name, t, compressed});
  }
  // Newest first, so the count limit below removes the oldest files.
  std::sort(old.begin(), old.end(), [](const Old& a, const Old& b) { return a.t > b.t; });
  std::string dir = DirOf(opt_.file) + "/";
  std::vector<Old> keep;
  if (opt_.max_backups > 0) {
    // A file and its compressed twin count once.
    std::vector<std::string> seen;
    for (auto& o : old) {
      std::string key = o.compressed ? o.name.substr(0, o.name.size() - kCompressSuffix.size()) : o.name;
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
      // With a limit of 2 and files t3, t2, t2.gz and t1, the twin of t2 adds no new key, so t1 is
      // the third and is removed.
      if (seen.size() > static_cast<std::size_t>(opt_.max_backups)) {
        env_.RemoveFile(dir + o.name);
      } else {
        keep.push_back(o);
      }
    }
  } else {
    keep = old;
  }
  if (opt_.max_age_days > 0) {
    // Age is taken from the time in the name, not from the file's own timestamps; 7 days mean 168
    // hours, and a file exactly that old is kept.
    auto cutoff = opt_.now() - std::chrono::hours(24) * opt_.max_age_days;
    std::vector<Old> young;
    for (auto& o : keep) {
      if (o.t < cutoff) {
        env_.RemoveFile(dir + o.name);
      } else {
        young.push_back(o);
      }
    }
    keep = std::move(young);
  }
  if (opt_.compress) {
    for (auto& o : keep) {
      // The result is ignored on purpose: after a failed attempt the uncompressed file normally
      // remains, and the next run tries it again.
      if (!o.compressed) CompressFile(env_, dir + o.name, dir + o.name + std::string(kCompressSuffix));
    }
  }
}

}  // namespace yub::addon::logging
