// The app reconciler on in-process fakes, for its tests and its benchmark: the fake API server
// (with the cert-manager and yubrel groups) behind a running manager, the Pellory fake holding
// the app entities with a session on it, and the reconciler with its resource manager. The
// manager's controller only records the requests its watches enqueue; the test calls Reconcile
// itself, one pass at a time, and Settle() waits until the manager's cache has seen every
// write of the pass before the next.
//
// The reconciler runs as the options' operator version (by default "3.0.0-1") with the Pellory fake's CA as the Pellory CA
// bundle, handed to it as the start-up does (the process environment is not read).
// One stand per test; members are used from the test's thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "operator/base/log.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/internal/controller/nebrix/reconciler.h"
#include "operator/kube/apply.h"
#include "operator/runtime/manager/manager.h"
#include "testing/kube_fake/api_server.h"
#include "testing/pellory_entities.h"

namespace yub::testsupport {

struct OperatorStandOptions {
  std::chrono::milliseconds foreground_delay{1000};  // of the fake API server
  std::chrono::milliseconds deletion_check_delay{0};  // of the resource manager
  std::chrono::nanoseconds reconciliation_interval{std::chrono::seconds(30)};
  bool fake_clock = true;  // the heartbeat and commit pauses on clock; else the real clock
  std::string operator_version = "3.0.0-1";  // the running operator's
};

class OperatorStand {
 public:
  static constexpr const char* kOperatorVersion = "3.0.0-1";
  static constexpr const char* kAppType = "urn:nebrix:type:halvek:yubRel:1.0.0";

  explicit OperatorStand(OperatorStandOptions options = {});
  ~OperatorStand();
  OperatorStand(const OperatorStand&) = delete;
  OperatorStand& operator=(const OperatorStand&) = delete;

  // Seeds the app entity with this body and its YUBApp "plr-yub-server-<uuid>" in "plr-yub"
  // (UID = the entity id), and waits until the cache has the app.
  op::runtime::controller::Request AddApp(const std::string& uuid, const nlohmann::json& body);
  static std::string EntityId(const std::string& uuid) { return "urn:nebrix:entity:halvek:yubRel:" + uuid; }
  nlohmann::json EntityBody(const std::string& uuid) const;  // as stored now

  op::base::Result<op::runtime::controller::Result> Reconcile(const op::runtime::controller::Request& request);
  // Waits (at most 20 s) until the cache holds what the API server holds for the operand kinds
  // and the apps; false when it did not.
  bool Settle();

  // The requests the watches enqueued so far.
  std::vector<op::runtime::controller::Request> Enqueued() const;
  // API server writes since the last ClearJournal: methods and paths, dry runs and watches left out.
  std::vector<std::string> KubeWrites() const;
  // The PUTs of the entity since the Pellory fake's journal was cleared.
  std::vector<FakeRequest> EntityPuts(const std::string& uuid) const;

  OperatorStandOptions options;
  kube::FakeApiServer server;
  PelloryFake pellory;
  PelloryEntities entities{pellory};
  std::shared_ptr<op::plrclient::Session> session;
  std::shared_ptr<op::base::MemorySink> sink;
  op::base::Logger log;
  op::informer::sync::FakeClock clock;
  std::shared_ptr<const op::kube::Scheme> scheme;
  std::unique_ptr<op::kube::WithWatch> direct;  // reads the API server, not the cache
  std::unique_ptr<op::runtime::manager::Manager> mgr;
  std::unique_ptr<op::kube::ApplyEngine> engine;
  std::shared_ptr<op::internal::controller::nebrix::YUBAppReconciler> rec;

 private:
  op::base::Context ctx_;
  std::function<void()> stop_;
  std::thread run_;
  mutable std::mutex mu_;
  std::vector<op::runtime::controller::Request> enqueued_;
};

}  // namespace yub::testsupport
