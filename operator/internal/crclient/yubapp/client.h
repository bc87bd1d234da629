// The apps of the operator as Pellory holds them: each app is a defined entity of the type
// URN prefix "urn:nebrix:type:halvek:yubRel:" named by the configured instance name. List turns
// them into YUBApp objects (named by common::ServerName of the id's last segment, in the target
// namespace, the whole id as UID); Watch polls them through a Watcher. The framework's writes
// of apps change nothing: updates, status updates and deletes succeed, creation fails with
// "not supported" (the operator writes its results into the entity itself).
//
// List and Watch may run at the same time on different tasks (an informer's cycle); at most
// one watcher is current: a new Watch stops the previous one. The destructor stops the
// current watcher and waits for every watcher task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "operator/base/log.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/internal/crclient/client.h"
#include "operator/internal/crclient/watcher/watcher.h"
#include "operator/plrclient/client.h"

namespace yub::op::internal::crclient::yubapp {

inline constexpr char kTypePrefix[] = "urn:nebrix:type:halvek:yubRel:";

struct Settings {
  std::string clusterID;  // carried, not used here
  std::shared_ptr<plrclient::Session> session;
  std::chrono::nanoseconds watchInterval{0};  // must be positive for Watch
  std::string targetNamespace;
  std::string rdeInstanceName;
  base::Logger log;  // the operator's root logger
  informer::sync::Clock* clock = nullptr;  // the watchers' clock; real when null
};

class Client : public crclient::Client {
 public:
  explicit Client(Settings settings);
  ~Client() override;

  base::Result<std::unique_ptr<kube::ObjectList>> List(const informer::cache::ListOptions& opts) override;
  base::Result<std::unique_ptr<kube::WatchInterface>> Watch(const informer::cache::ListOptions& opts) override;
  base::Status Create(const base::Context& ctx, kube::Object& obj) override;
  base::Status Delete(const base::Context& ctx, kube::Object& obj) override;
  base::Status Update(const base::Context& ctx, kube::Object& obj) override;
  base::Status UpdateStatus(const base::Context& ctx, kube::Object& obj) override;

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Settings s_;
  base::Logger log_, watcher_log_;
  std::mutex mu_;  // the current watcher and the runs (Watch against the destructor)
  std::shared_ptr<watcher::Watcher> watcher_;
  std::vector<Run> runs_;
};

}  // namespace yub::op::internal::crclient::yubapp
