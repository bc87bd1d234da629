/*
 * Each election round reads the Lease, decides from its content and a local timer whether this
 * candidate may hold it, and writes it back. Acquire repeats rounds until one succeeds; Renew
 * repeats them until the context ends or too long passes without a success. The last record seen
 * and the steady time of its last change carry over between rounds, and expiry is judged from
 * these alone.
 */
#include "operator/runtime/manager/leader_election.h"

#include <unistd.h>

#include <random>

#include <fmt/chrono.h>

#include "operator/kube/errors.h"

namespace yub::op::runtime::manager {

namespace {

// A Lease's MicroTime: "2006-01-02T15:04:05.000000Z".
std::string MicroTimeNow() {
  const auto now = std::chrono::system_clock::now();
  // Only the part below a second: 1500000 us since the epoch leaves 500000, printed as ".500000".
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z",
                     std::chrono::time_point_cast<std::chrono::seconds>(now), us);
}

}  // namespace

std::string DefaultIdentity() {
  char host[256] = {};
  // The last byte is held back and stays zero, so a truncated name is still terminated; on failure
  // the host part is empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::random_device rd;
  return fmt::format("{}_{:08x}{:08x}", host, rd(), rd());
}

LeaderElector::LeaderElector(LeaderElectionConfig config)
    : c_(std::move(config)) {
  if (!c_.clock) c_.clock = informer::sync::RealClock();
}

bool LeaderElector::Sleep(const base::Context& ctx, informer::sync::Duration d) {
  c_.clock->WaitFor(ctx, d);
  return !ctx.Done();
}

bool LeaderElector::TryAcquireOrRenew(const base::Context& ctx) {
  ++attempts_;
  const std::string now = MicroTimeNow();
  const int duration = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(c_.lease_duration).count());
  kube::Lease lease;
  auto got = c_.client->Get(ctx, {c_.namespace_, c_.name}, lease);
  if (!got) {
    if (!kube::IsNotFound(got.error())) {
      c_.log.Error(got.error(), "error retrieving resource lock", {{"lock", c_.namespace_ + "/" + c_.name}});
      return false;
    }
    // No Lease exists yet, so this candidate creates it as holder. If another creates it first,
    // Create fails and the next round reads theirs.
    kube::Lease fresh;
    fresh.Meta().namespace_ = c_.namespace_;
    fresh.Meta().name = c_.name;
    fresh.spec.holder_identity = c_.identity;
    fresh.spec.lease_duration_seconds = duration;
    fresh.spec.acquire_time = now;
    fresh.spec.renew_time = now;
    fresh.spec.lease_transitions = 0;
    if (auto s = c_.client->Create(ctx, fresh); !s) {
      c_.log.Error(s.error(), "error initially creating leader election record");
      return false;
    }
    observed_ = Record{c_.identity, duration, now, now, 0};
    observed_time_ = c_.clock->SteadyNow();
    return true;
  }

  const auto& sp = lease.spec;
  Record rec{sp.holder_identity.value_or(""), sp.lease_duration_seconds.value_or(0), sp.acquire_time.value_or(""),
             sp.renew_time.value_or(""), sp.lease_transitions.value_or(0)};
  // A changed field restarts the expiry timer, and so does the first sight of a Lease. renew_time
  // is only compared, not parsed, so another machine's clock has no influence.
  if (!observed_ || *observed_ != rec) {
    observed_ = rec;
    observed_time_ = c_.clock->SteadyNow();
  }
  // With a duration of 15 s and the last change seen at steady time 100, another's Lease blocks
  // until 115. An empty holder or our own identity passes at once.
  if (!rec.holder.empty() && rec.holder != c_.identity &&
      observed_time_ + std::chrono::seconds(rec.duration_seconds) > c_.clock->SteadyNow()) {
    c_.log.V(1).Info("lock is held and has not yet expired", {{"holder", rec.holder}});
    return false;
  }

  Record next{c_.identity, duration, rec.acquire_time, now, rec.transitions};
  // A takeover from a holder with 3 transitions writes 4 and a new acquire time; a renewal keeps
  // both.
  if (rec.holder != c_.identity) {
    next.acquire_time = now;
    next.transitions = rec.transitions + 1;
  }
  lease.spec.holder_identity = next.holder;
  lease.spec.lease_duration_seconds = next.duration_seconds;
  lease.spec.acquire_time = next.acquire_time;
  lease.spec.renew_time = next.renew_time;
  lease.spec.lease_transitions = next.transitions;
  if (auto s = c_.client->Update(ctx, lease); !s) {
    c_.log.Error(s.error(), "Failed to update lock");
    return false;
  }
  observed_ = next;
  observed_time_ = c_.clock->SteadyNow();
  return true;
}

bool LeaderElector::Acquire(const base::Context& ctx) {
  const std::string lock = c_.namespace_ + "/" + c_.name;
  c_.log.Info("attempting to acquire leader lease...", {{"lock", lock}});
  for (;;) {
    if (ctx.Done()) return false;
    if (TryAcquireOrRenew(ctx)) {
      c_.log.Info("successfully acquired lease", {{"lock", lock}, {"identity", c_.identity}});
      return true;
    }
    if (!Sleep(ctx, c_.retry_period)) return false;
  }
}

base::Status LeaderElector::Renew(const base::Context& ctx) {
  informer::sync::SteadyTime last = c_.clock->SteadyNow();
  for (;;) {
    if (!Sleep(ctx, c_.retry_period)) return {};
    if (TryAcquireOrRenew(ctx)) {
      last = c_.clock->SteadyNow();
      continue;
    }
    // Tested before the deadline, so an attempt that failed because of shutdown is not reported as
    // a lost lease.
    if (ctx.Done()) return {};
    if (c_.clock->SteadyNow() - last >= c_.renew_deadline) {
      auto err = base::Error::New("leader election lost");
      c_.log.Error(err, "failed to renew lease", {{"lock", c_.namespace_ + "/" + c_.name}});
      return base::Fail(err);
    }
  }
}

}  // namespace yub::op::runtime::manager
