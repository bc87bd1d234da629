// The instance's records against other runs of the same name: a rival that made the instance at
// the same time, the leftovers an earlier instance of the name left, and the requests of runs that
// died before they closed them.
#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/entity/claim.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance {

namespace inst = yub::addon::instance;

errors::Status Context::PurgeInstanceLeftovers() {
  if (instance_entity_) return {};
  // A create that made its request but no instance (it failed before the record was made)
  // removes its own request only: the other records of the name may belong to a run that is
  // making the instance now.
  if (request_ownership_ && request_ != nullptr && utils::EqualFold(request_->Operation(), inst::kOperationCreate)) {
    return request_->Delete();
  }
  // Nor does a run that failed before it made its own request remove the records of a live run
  // (a request of the name running with a fresh stamp): that run is making the instance now.
  auto requests = inst::request::FindRequests(In().Client, Key());
  if (!requests) return std::unexpected(requests.error());
  for (auto& r : *requests) {
    if (!r.IsRunning()) continue;
    auto gone = r.IsGone(In().Client->RetryClock());
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return {};
  }
  // The records just read go, oldest first; the first failure ends it.
  for (auto& r : *requests) {
    if (auto s = r.Delete(); !s) return s;
  }
  if (auto s = inst::task::DeleteAllInstanceTasks(In().Client, Key()); !s)
    return s;
  return inst::saga::DeleteTransaction(In().Client, Key());
}

errors::Result<std::optional<std::string>> Context::YieldToRivalInstance() {
  if (!instance_entity_) return std::unexpected(errors::Newf("instance {} is not loaded", instance_name_));
  const std::string own = instance_entity_->Identifier();
  std::map<std::string, std::string> operations;  // of the rival records seen
  auto others = [&]() -> errors::Result<std::vector<std::string>> {
    std::vector<plr::rde::DamagedRecord> unread;  // not a rival that can be judged
    auto records = inst::GetSolutionInstances(instance_types_, manifest_->Vendor, manifest_->Name, &unread);
    if (!records) return std::unexpected(records.error());
    std::vector<std::string> ids;
    for (auto& r : *records) {
      if (r.Object().Name != instance_name_ || r.NotResolved()) continue;
      const inst::Request* last = r.Object().Requests.Last();
      operations[r.Identifier()] = last ? last->Operation : std::string(inst::kOperationCreate);
      ids.push_back(r.Identifier());
    }
    return ids;
  };
  auto rival = entity::Claim(In().Client->RetryClock(), own, others);
  if (!rival) return std::unexpected(rival.error());
  if (!*rival) return std::optional<std::string>();
  std::optional<std::string> rival_operation = operations[**rival];
  logging::WithFields({{"name", instance_name_}, {"id", own}}).Debug("Another run made the instance at the same time");
  // Nothing of this run may stay: its instance and request records go again.
  instance_entity_->UnregisterAllHooks();
  errors::Status removed = instance_entity_->DeleteWithRetry(false);
  dropInstance(/*keep_siblings=*/true);
  instance_ownership_ = false;
  if (request_ != nullptr && request_ownership_) {
    (void)request_->Delete();
    requests_.pop_back();
    request_ = requests_.empty() ? nullptr : &requests_.back();
    request_ownership_ = false;
  }
  if (!removed) return std::unexpected(removed.error());
  return rival_operation;
}

errors::Status Context::PurgeOthersLeftovers() {
  auto requests = inst::request::FindRequests(In().Client, Key());
  if (!requests) return std::unexpected(requests.error());
  for (auto& r : *requests) {
    if (request_ != nullptr && r.Identifier() == request_->Identifier()) continue;
    if (auto s = r.Delete(); !s) {
      // The run that yielded may take back its own request at the same moment: gone is done.
      auto exists = r.Entity()->Exists();
      if (!exists || *exists) return s;
    }
  }
  if (auto s = inst::task::DeleteAllInstanceTasks(In().Client, Key()); !s)
    return s;
  return inst::saga::DeleteTransaction(In().Client, Key());
}

errors::Status Context::SettleFinishedRun() {
  if (!instance_entity_ || !instance_ownership_) return {};
  const inst::Request* last = instance_->Requests.Last();
  if (last == nullptr || last->Status != solution::kStatusInProgress) return {};
  // The run's request record was made just before its summary.
  const inst::request::Request* run = nullptr;
  for (const auto& r : requests_) {
    if (r.Object().StartedOn <= last->StartedOn && utils::EqualFold(r.Operation(), last->Operation)) run = &r;
  }
  if (run != nullptr && run->IsRunning()) return {};
  // No request of the run at all: it took its request back (it failed to learn that its instance
  // record was made) or lost it. With no request of the instance running, the operation is over.
  if (run == nullptr && std::any_of(requests_.begin(), requests_.end(), [](const auto& r) { return r.IsRunning(); }))
    return {};
  const bool succeeded = run != nullptr && run->HasSucceeded() && last->Operation != inst::kOperationDelete;
  std::string error = run != nullptr ? run->Object().Error : "";
  if (!succeeded && error.empty()) error = inst::request::ErrOperationTimedOut().Plain();
  const std::string completed =
      run == nullptr || run->Object().CompletedOn.empty() ? utils::NowRfc3339Nano() : run->Object().CompletedOn;
  logging::WithFields({{"name", instance_name_}, {"operation", last->Operation}})
      .Debug("Settling the instance's operation from its finished request");
  auto change = [&](inst::Instance& record) -> errors::Status {
    inst::Request* summary = record.Requests.Last();
    if (summary == nullptr || summary->Status != solution::kStatusInProgress) return {};
    record.Status = succeeded ? solution::kStatusReady : solution::kStatusFailed;
    summary->Status = record.Status;
    summary->CompletedOn = completed;
    if (!succeeded) {
      summary->Error = error;
      for (auto& e : record.Elements) {
        if (e.Status == solution::kStatusInProgress) e.Status = solution::kStatusFailed;
      }
    }
    return {};
  };
  return updateInstanceWithReload(change);
}

errors::Status Context::FailAbandonedRequest() {
  if (request_ == nullptr || !request_->IsRunning() || request_ownership_ || !instance_ownership_) return {};
  // Judged on the record as it is now: a stamp that still changes belongs to a live run.
  auto gone = request_->IsGone(In().Client->RetryClock());
  if (!gone) return std::unexpected(gone.error());
  if (!request_->IsRunning()) return {};
  if (!*gone) {
    std::string operation = request_->Operation();
    std::transform(operation.begin(), operation.end(), operation.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::unexpected(errors::Newf("instance has a running operation '{}'", operation));
  }
  return failDeadRequest(*request_);
}

inst::request::Request* Context::summarizedRun() {
  const inst::Request* last = instance_ != nullptr ? instance_->Requests.Last() : nullptr;
  if (last == nullptr) return nullptr;
  inst::request::Request* run = nullptr;
  for (auto& r : requests_) {
    if (r.Object().StartedOn <= last->StartedOn && utils::EqualFold(r.Operation(), last->Operation)) run = &r;
  }
  return run;
}

errors::Status Context::TakeOverDeadRun() {
  if (!instance_entity_ || !instance_ownership_) return {};
  const inst::Request* last = instance_->Requests.Last();
  if (last == nullptr || last->Status != solution::kStatusInProgress) return {};
  inst::request::Request* run = summarizedRun();
  if (run == nullptr || !run->IsRunning() || run->IsWatchdogTimerRunning()) return {};
  auto gone = run->IsGone(In().Client->RetryClock());
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return {};
  if (auto s = failDeadRequest(*run); !s) return s;
  return SettleFinishedRun();
}

errors::Status Context::failDeadRequest(inst::request::Request& request) {
  logging::WithFields({{"name", instance_name_}, {"request", request.Identifier()}, {"operation", request.Operation()}})
      .Debug("Ending the request of a run that is gone");
  const errors::Error& dead = inst::request::ErrOperationTimedOut();
  if (auto s = request.FailAllRunningTasks(dead); !s) return s;
  return request.Fail(dead.Plain());
}

errors::Status Context::settleDeadRequests(const std::string& own_request) {
  if (!instance_entity_ || !instance_ownership_) return {};
  // While the instance says an operation runs, its request is the one cancel settles.
  const inst::Request* last = instance_->Requests.Last();
  if (last == nullptr || last->Status == solution::kStatusInProgress || last->Status == solution::kStatusPending)
    return {};
  // The request of the run whose end the instance shows, made just before its summary.
  inst::request::Request* run = nullptr;
  for (auto& r : requests_) {
    if (r.Object().StartedOn <= last->StartedOn && utils::EqualFold(r.Operation(), last->Operation)) run = &r;
  }
  if (run == nullptr || !run->IsRunning() || run->Identifier() == own_request || !run->IsStale()) return {};
  return failDeadRequest(*run);
}

}  // namespace yub::addon::cmd::instance
