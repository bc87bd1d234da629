// Leader election on a Lease: the holder writes its identity and renews the Lease every retry
// period; another candidate takes the Lease over once it has seen no change of it for a lease
// duration (measured on its own clock, so the candidates' clocks need not agree). A leader that
// cannot renew for the renew deadline has lost the lease.
//
// One elector per candidate; Acquire and Renew are called from one task, in that order.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/kube/client.h"
#include "operator/kube/types.h"

namespace yub::op::runtime::manager {

struct LeaderElectionConfig {
  kube::Client* client = nullptr;  // a direct client; must outlive the elector
  std::string namespace_, name;    // of the Lease
  std::string identity;            // this candidate
  std::chrono::milliseconds lease_duration{std::chrono::seconds(15)};
  std::chrono::milliseconds renew_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds retry_period{std::chrono::seconds(2)};
  std::shared_ptr<informer::sync::Clock> clock;  // the real clock when null
  base::Logger log;
};

// hostname, "_" and a random suffix.
std::string DefaultIdentity();

class LeaderElector {
 public:
  explicit LeaderElector(LeaderElectionConfig config);

  // Tries every retry period until this candidate holds the Lease (true) or ctx ends (false).
  bool Acquire(const base::Context& ctx);
  // Renews every retry period while ctx runs (success when it ends); the error "leader election
  // lost" once no renewal succeeded for the renew deadline.
  base::Status Renew(const base::Context& ctx);

  // Attempts made so far (for tests).
  int Attempts() const { return attempts_; }

 private:
  struct Record {
    std::string holder;
    int duration_seconds = 0;
    std::string acquire_time, renew_time;
    int transitions = 0;
    friend bool operator==(const Record&, const Record&) = default;
  };
  bool TryAcquireOrRenew(const base::Context& ctx);
  // Sleeps a retry period on the clock; false when ctx ended.
  bool Sleep(const base::Context& ctx, informer::sync::Duration d);

  LeaderElectionConfig c_;
  std::optional<Record> observed_;
  informer::sync::SteadyTime observed_time_{};
  std::atomic<int> attempts_{0};
};

}  // namespace yub::op::runtime::manager
