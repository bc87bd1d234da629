// The HTTP upgrade endpoint (registry "REST"): "/uploadToUpgrade" takes an RPM in the multipart
// field "rpm", upgrades the product package with it and restarts the keeper's own service.
// The HTTP library serves each connection on a thread of its own; uploads are not serialised.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keeper/server/server.h"

namespace yub::keeper::server {

inline constexpr char kUpgradeFailed[] = "auto upgrade failed, please try again or manauly upgrade!";

// Runs a program (looked up in "/usr/bin:/sbin:/usr/local/bin:/bin" unless it is a path) with
// its output discarded; its exit status, or -1 when it could not be run.
int RunQuiet(const std::vector<std::string>& argv);

// Checks the package's signature, then upgrades the installed product with it in one step.
bool UpgradeWYX(const std::string& path);
// Waits 3 s, then restarts the keeper's service (by its init script when init_script is set).
void RestartKeeper(bool init_script);

class RestServiceServerObject : public WYXServiceServer {
 public:
  RestServiceServerObject(ServiceServerObject base, std::string address, int port);
  ~RestServiceServerObject() override;

  Status Init() override;   // builds the server with its one route
  Status Start() override;  // serves until Stop
  Status Stop() override;

 private:
  struct Http;
  ServiceServerObject base_;
  std::string address_;
  int port_;
  std::unique_ptr<Http> http_;
  std::mutex mu_;
  bool stopped_ = false;
  std::atomic<bool> serving_{false};
};

}  // namespace yub::keeper::server
