/*
 * Runs a loop that takes records off the message queue one at a time and acts on each before
 * taking the next. A heartbeat or the start-up record leads to a check that starts the middleware
 * if it does not answer and its quick validation passes; an hour beat leads to a log file switch
 * once the local day has changed. The switch moves logging to the new file first, then zips the
 * old one and removes it only after the zip is complete. Init must have bound the three services
 * before Start, and Stop ends the loop by closing the queue.
 */
#include "keeper/server/auto_start.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "keeper/service/log.h"
#include "keeper/service/plr.h"
#include "keeper/service/system.h"
#include "keeper/service/validate.h"

namespace yub::keeper::server {
namespace {

using service::Fail;
using service::Result;

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  // A path without a slash is its own base name; "/a/log/x.log" gives "x.log".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SysMessage(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

std::string GetLogFileName(std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 7 give "2025-03-07". The zero
  // padding makes the names sort by date.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LogFilePath(const std::string& path, const std::string& date) {
  return fmt::format("{}/log/yub-keeper_{}.log", path, date);
}

Result<std::string> ZipLog(const std::string& old_file, const std::string& path) {
  int fd = ::open(old_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysMessage("open", old_file, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    return Fail(SysMessage("stat", old_file, err));
  }
  const std::string entry_name = BaseName(old_file);
  // The log's own extension stays in the name: "yub-keeper_2025-03-07.log" becomes
  // "yub-keeper_2025-03-07.log.zip".
  const std::string zip_name = fmt::format("{}/log/keeper/{}.zip", path, entry_name);
  KLOG("[ZipLog] Prepare to create ZipFile: {}", zip_name);

  std::unique_ptr<archive, decltype(&archive_write_free)> zip(archive_write_new(),
                                                               archive_write_free);
  // Shared exit for archive failures. It copies the reason while the archive still exists, and
  // closes the source descriptor, so callers must not have closed it already.
  auto zip_error = [&] {
    std::string why = archive_error_string(zip.get()) ? archive_error_string(zip.get())
                                                       : "archive failed";
    ::close(fd);
    return Fail(why);
  };
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_set_options(zip.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_open_filename(zip.get(), zip_name.c_str()) != ARCHIVE_OK)
    return zip_error();
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                       archive_entry_free);
  archive_entry_set_pathname(entry.get(), entry_name.c_str());
  // The header goes out before the data, so the size comes from the fstat above and not from
  // counting what is read.
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // The mask drops the file type bits, which are set separately: 0100644 becomes 0644.
  archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) return zip_error();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has taken no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysMessage("read", old_file, err));
    }
    if (n == 0) break;
    if (archive_write_data(zip.get(), buf, static_cast<size_t>(n)) < 0) return zip_error();
  }
  // Closing writes the zip's central directory, without which the archive is incomplete. Success
  // is therefore reported only after the close, since the caller deletes the log on the strength
  // of it.
  if (archive_write_finish_entry(zip.get()) != ARCHIVE_OK ||
      archive_write_close(zip.get()) != ARCHIVE_OK)
    return zip_error();
  ::close(fd);
  return old_file;
}

AutoStartServerObject::AutoStartServerObject(ServiceServerObject base, std::string path,
                                             int log_fd, std::string log_file, bool auto_start)
    : base_(base),
      path_(std::move(path)),
      log_fd_(log_fd),
      log_file_(std::move(log_file)),
      auto_start_(auto_start) {}

AutoStartServerObject::~AutoStartServerObject() = default;

// The pointers are borrowed from the registry, which must outlive the loop. The first service that
// cannot be bound ends Init with the same general error; the log tells which one it was.
Status AutoStartServerObject::Init() {
  const auto& reg = *base_.Services;
  if (!(system_ = service::GetServiceAs<service::SystemService>("SYSTEM", reg))) {
    KLOG("[Init] Failed to get SystemService");
    return Fail(kAutoStartError);
  }
  if (!(validate_ = service::GetServiceAs<service::ValidateService>("VALIDATE", reg))) {
    KLOG("[Init] Failed to get ValidateService");
    return Fail(kAutoStartError);
  }
  if (!(plr_ = service::GetServiceAs<service::PLRService>("PLR", reg))) {
    KLOG("[Init] Failed to get PLRService");
    return Fail(kAutoStartError);
  }
  return {};
}

int AutoStartServerObject::DayOfMonth() {
  std::time_t now = Now();
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm.tm_mday;
}

Status AutoStartServerObject::Start() {
  // The baseline for the day change must be set before the first hour beat is handled.
  day_ = DayOfMonth();
  KLOG("[Start] Day is {}", day_);
  while (auto msg = base_.Message->Take()) {
    Handle(*msg);
    // Called after Handle has returned, so whoever posted the record can use it to learn that the
    // work is done.
    if (msg->Handled) msg->Handled();
  }
  return {};
}

Status AutoStartServerObject::Stop() {
  base_.Message->Close();
  return {};
}

void AutoStartServerObject::Handle(const Msg& msg) {
  if (msg.Item == "HEART") {
    // The result is dropped because the next heartbeat repeats the check.
    if (auto_start_) (void)checkAndStart();
  } else if (msg.Item == "HOURBEAT") {
    KLOG("[Start] Hour beat message has been received");
    int today = DayOfMonth();
    if (today == day_) return;
    KLOG("[Start] Day {} changes to {}, rotate logfile", day_, today);
    // The day advances only on success, so a failed open is tried again at the next hour beat.
    // After a failed zip the new file is already in use; the next attempt returns at once with
    // success and the day moves on.
    if (switchAndZipLogFile()) day_ = today;
  } else if (msg.Item == "UIPLUGIN") {
    // The plugin check comes before the first start of the middleware. This first check does not
    // look at auto_start_, which is switched on afterwards for the heartbeats that follow.
    checkUIPlugin();
    (void)checkAndStart();
    auto_start_ = true;
  } else if (msg.Item == "AutoStarter") {
    auto_start_ = msg.Health;
    KLOG("[Start] AutoStart service's switch has been updated to {}", msg.Health);
  } else if (msg.Item == "RESTART") {
    // The signal goes to this very process, so a restart request takes the same orderly shutdown
    // as a SIGINT from outside.
    KLOG("receive restart request");
    ::kill(::getpid(), SIGINT);
  }
  // Everything else ("Certificate", endpoint kinds, unknown items) is taken without action.
}

Status AutoStartServerObject::checkAndStart() {
  KLOG("[checkAndStart] Auto start YUB service if all dependencies are properly configured");
  auto* system = system_;
  if (system == nullptr) return Fail("auto start YUB, ERROR: SystemService is not bound");
  // A middleware that answers is left alone, without validation or restart.
  if (system->TestAPI()) {
    KLOG("[checkAndStart] YUB is running");
    return {};
  }
  KLOG("[checkAndStart] YUB is not active, prepare to check configuration and start it!");
  if (auto* validate = validate_) {
    for (const auto& item : validate->QuickValidate()) {
      // One failed item is enough to give up, and this happens before StopAPI, so nothing is
      // stopped when a start would not follow.
      if (!item.connectivity) {
        KLOG("[checkAndStart] YUB can not be auto started as {} has failed", item.name);
        return Fail(fmt::format("auto start YUB, ERROR: {} has failed", item.name));
      }
    }
  }
  // A failed stop is only logged; the start is tried anyway and decides the result.
  if (auto r = system->StopAPI(); !r)
    KLOG("[checkAndStart] Failed to stop the existing YUB, ERROR: {}", r.error());
  auto started = system->StartAPI();
  if (!started) {
    KLOG("[checkAndStart] Failed to auto start YUB, ERROR: {}", started.error());
    return Fail(started.error());
  }
  KLOG("[checkAndStart] Started YUB middleware successfully!");
  return {};
}

void AutoStartServerObject::checkUIPlugin() {
  KLOG("[checkUIPlugin] Check whether YUB ui plugin need to be upgraded");
  if (plr_) (void)plr_->AutoUpgradeUI();
}

Status AutoStartServerObject::switchAndZipLogFile() {
  const std::string date = GetLogFileName(Now());
  const std::string name = LogFilePath(path_, date);
  if (name == log_file_) return {};  // already in use: never zip or remove the file in use
  // Opened before anything is switched, so on failure logging carries on in the old file.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string cause = SysMessage("open", name, errno);
    KLOG("[RotateLog] Failed to open file {}, ERROR: {}", date, cause);
    KLOG("[switchAndZipLogFile] Failed to rotate log file, ERROR: {}", cause);
    return Fail(cause);
  }
  // The old descriptor may be closed only after output has moved to the new one. The old name is
  // likewise copied before log_file_ is overwritten, as zipping and removal still need it.
  int old_fd = service::SwitchLogOutput(fd);
  KLOG("[RotateLog] Change log file to {}", name);
  const std::string old_name = log_file_;
  if (old_fd >= 0) ::close(old_fd);
  log_fd_ = fd;
  log_file_ = name;
  KLOG("[switchAndZipLogFile] Try to compress old log file {}", old_name);
  if (auto zipped = ZipLog(old_name, path_); !zipped) {
    KLOG("[switchAndZipLogFile] Failed to compress old log file, ERROR: {}", zipped.error());
    // The old file stays as it is; the next day change finds the new file in use and
    // leaves it alone.
    return Fail(zipped.error());
  }
  KLOG("[switchAndZipLogFile] Try to delete old log file {}", old_name);
  // A failed removal does not fail the rotation: the zip exists and the new file is in use.
  if (::unlink(old_name.c_str()) != 0)
    KLOG("[swithAndZipLogFile] Failed to delete old log file, ERROR: {}",
         SysMessage("remove", old_name, errno));
  KLOG("[switchAndZipLogFile] Compress and delete old log file successfully");
  return {};
}

}  // namespace yub::keeper::server
