// The auto-start loop (registry "AUTO"): the single consumer of the message queue. It keeps the
// middleware running while auto-start is on and switches the day's log file. Start runs the loop
// on its own thread until Stop closes the queue; all its state is touched only by that thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "keeper/server/server.h"

namespace yub::keeper::service {
class PLRService;
class SystemService;
class ValidateService;
}  // namespace yub::keeper::service

namespace yub::keeper::server {

inline constexpr char kLogFormat[] = "%s/log/yub-keeper_%s.log";
inline constexpr char kAutoStartError[] = "AutoStart Error";

// Today's local date as "YYYY-MM-DD", the date part of the log file name.
std::string GetLogFileName(std::time_t now);
// "<path>/log/yub-keeper_<date>.log".
std::string LogFilePath(const std::string& path, const std::string& date);
// Zips old_file into "<path>/log/keeper/<base name>.zip" (one deflated entry named after the
// base name). Answers the old name.
service::Result<std::string> ZipLog(const std::string& old_file, const std::string& path);

class AutoStartServerObject : public WYXServiceServer {
 public:
  // log_fd / log_file: the open day's log file and its name; the loop owns them from now on.
  AutoStartServerObject(ServiceServerObject base, std::string path, int log_fd,
                        std::string log_file, bool auto_start);
  ~AutoStartServerObject() override;

  Status Init() override;   // binds SYSTEM, VALIDATE and PLR
  std::vector<std::string> Dependencies() const override { return {"SYSTEM", "VALIDATE", "PLR"}; }
  Status Start() override;  // runs the loop until Stop
  Status Stop() override;   // closes the queue, which ends the loop

  // The clock of the day change (tests set it before Start).
  std::function<std::time_t()> Now = [] { return std::time(nullptr); };

  // Acts on one record on the caller's thread, as the loop does (tests call it directly).
  void Handle(const Msg& msg);
  bool AutoStart() const { return auto_start_; }
  Status checkAndStart();
  void checkUIPlugin();
  Status switchAndZipLogFile();

 private:
  int DayOfMonth();

  ServiceServerObject base_;
  std::string path_;
  int log_fd_;
  std::string log_file_;
  bool auto_start_;
  int day_ = 0;
  service::SystemService* system_ = nullptr;
  service::ValidateService* validate_ = nullptr;
  service::PLRService* plr_ = nullptr;
};

}  // namespace yub::keeper::server
