// The middleware process service (registry "SYSTEM"): starts the storage middleware as a child
// process in a session of its own, finds it by the process listing, probes its readiness over
// HTTP(S) and stops it with SIGKILL.
//
// Threads: the RPC handlers and the auto-start loop call it at the same time. Starts and stops
// run one at a time under the service's lock; each started child has a collector thread that
// waits for its exit, so PID returns to 0 once the child is gone and no stop signals a pid the
// system may have reused.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "keeper/service/process_table.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class CertificateService;
class ConfigService;

inline constexpr char kNoSslParameter[] = "--security.require-ssl=false";

class SystemService : public WYXService {
 public:
  virtual Status SetStartupParameters(const std::vector<std::string>& parameters) = 0;
  virtual Result<std::string> StartAPI() = 0;
  virtual Result<std::string> StartAPIProgress() = 0;
  virtual Result<std::string> StatusAPI() = 0;
  virtual Result<std::string> StopAPI() = 0;
  virtual bool TestAPI() = 0;  // a middleware process exists
};

// text as one shell word: in single quotes, each ' written as '\''.
std::string ShellQuote(const std::string& text);

// The "sh -c" command text that starts the middleware: exec of java with the options split at
// blanks, the jar below run_path, the profile, the baseline parameter and the parameters, every
// word quoted. Empty words and parameters give no argument.
std::string MiddlewareCommand(const std::string& java_options, const std::string& run_path,
                              const std::string& baseline, const std::vector<std::string>& parameters);

// The baseline parameter (without its trailing blank) for a format version, or "".
std::string BaselineFor(const std::string& version);

class SystemServiceObject : public SystemService {
 public:
  // processes: where the probe looks for the middleware (the system's table when null).
  SystemServiceObject(WYXServicesMap* services, std::string run_path, int port,
                      ProcessTable* processes = nullptr)
      : services_(services), run_path_(std::move(run_path)), port_(port),
        processes_(processes ? processes : &ProcessTable::System()) {}
  Status Init() override;  // binds CERT and CONFIG
  std::vector<std::string> Dependencies() const override { return {"CERT", "CONFIG"}; }
  Status SetStartupParameters(const std::vector<std::string>& parameters) override;
  Result<std::string> StartAPI() override;
  Result<std::string> StartAPIProgress() override;
  Result<std::string> StatusAPI() override;
  Result<std::string> StopAPI() override;
  bool TestAPI() override;

  // The process probe's text: one pid per line, empty when none (ProbeListing).
  std::string getPid();
  pid_t PID();

 private:
  bool isNossl();
  ConfigService* Store();
  void Collect(pid_t pid);  // the collector thread of one child

  WYXServicesMap* services_;
  std::string run_path_;
  int port_;
  ProcessTable* processes_;
  CertificateService* cert_ = nullptr;
  ConfigService* config_ = nullptr;

  std::mutex op_mu_;  // one start or stop at a time
  std::mutex mu_;     // the fields below
  std::condition_variable collected_;
  std::vector<std::string> startup_parameters_;
  std::string java_options_;
  pid_t pid_ = 0;
  std::set<pid_t> children_;  // started and not yet collected
};

}  // namespace yub::keeper::service
