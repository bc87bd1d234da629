/*
 * Plays back scripted tasks: each GET of a task shows its next step, and once the steps run out it
 * shows the final state for good. The number of reads so far is the only clock, so tests advance a
 * task by polling, not by waiting. RecordAt computes the answer for a given read count; Read, Peek
 * and Cancel all build on it. Cancelling and holding override the script.
 */
#include "testing/pellory_tasks.h"

#include <algorithm>
#include <cstdio>

namespace yub::testsupport {

using nlohmann::json;

namespace {

constexpr const char* kTaskPrefix = "/api/task/";

FakeReply TaskNotFound(const std::string& uuid) {
  return PelloryFake::ErrorReply(404, "NOT_FOUND", "[ " + uuid + " ] not found");
}

}  // namespace

PelloryTasks::PelloryTasks(PelloryFake& fake) : fake_(fake) {
  auto& h = fake_.https();
  h.Route("GET", "/api/task/[^/]+", [this](const FakeRequest& r) {
    if (auto refused = fake_.RequireToken(r)) return *refused;
    return Read(r.path.substr(std::string(kTaskPrefix).size()));
  });
  h.Route("POST", "/api/task/[^/]+/action/cancel", [this](const FakeRequest& r) {
    if (auto refused = fake_.RequireToken(r)) return *refused;
    std::string rest = r.path.substr(std::string(kTaskPrefix).size());
    // What follows the prefix is "<uuid>/action/cancel"; cutting at the first slash leaves the
    // uuid.
    return Cancel(rest.substr(0, rest.find('/')));
  });
}

// Callers hold mu_, as the counter is shared by both ways of adding a task.
std::string PelloryTasks::NextUuidLocked() {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "5a7e0c3d-1b2f-4e6a-9c8d-%012d", ++serial_);
  return uuid;
}

std::string PelloryTasks::Add(Script script) {
  std::lock_guard lock(mu_);
  std::string uuid = NextUuidLocked();
  tasks_[uuid] = Stored{.script = std::move(script)};
  return uuid;
}

std::string PelloryTasks::AddRecord(json record, int running_reads) {
  Stored t;
  // For a stored record only the number of steps matters, not their contents. With running_reads
  // 2, the first two reads say "running" and the third gives the record as stored; a negative
  // count acts as 0.
  t.script.steps.assign(static_cast<std::size_t>(std::max(running_reads, 0)), Step{});
  std::lock_guard lock(mu_);
  std::string uuid = NextUuidLocked();
  // Replaces any id in the record, so that it matches the key the task is served under.
  record["id"] = "urn:nebrix:task:" + uuid;
  t.record = std::move(record);
  tasks_[uuid] = std::move(t);
  return uuid;
}

json PelloryTasks::RecordAt(const std::string& uuid, const Stored& t, int read) const {
  const Script& s = t.script;
  if (t.record) {
    json record = *t.record;
    // While running or after a cancel, the outcome is hidden by removing "result" and "error";
    // other keys, a progress included, stay as stored.
    if (t.cancelled || read < static_cast<int>(s.steps.size())) {
      record["status"] = t.cancelled ? "aborted" : "running";
      record.erase("result");
      record.erase("error");
    }
    return record;
  }
  json record = {{"id", "urn:nebrix:task:" + uuid},
                 {"href", fake_.BaseUrl() + kTaskPrefix + uuid},
                 {"operation", s.operation},
                 {"operationName", s.operation_name},
                 {"owner", {{"id", s.owner_id}}},
                 {"error", nullptr},
                 {"result", nullptr}};
  // read counts from 0: with two steps, reads 0 and 1 show steps 0 and 1, and from 2 on the final
  // status shows. A cancel skips whatever steps remain.
  const bool in_steps = !t.cancelled && read < static_cast<int>(s.steps.size());
  if (in_steps) {
    record["status"] = s.steps[read].status;
    record["progress"] = s.steps[read].progress;
    return record;
  }
  record["status"] = t.cancelled ? "aborted" : s.final_status;
  record["progress"] = s.final_status == "success" && !t.cancelled ? 100 : 0;
  if (!t.cancelled && s.final_status == "error") {
    record["error"] = {{"message", s.error_message}, {"majorErrorCode", 500}};
  }
  if (!t.cancelled && s.result_content) record["result"] = {{"resultContent", *s.result_content}};
  return record;
}

json PelloryTasks::Peek(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(uuid);
  // Shows what the next unheld GET would answer, without counting as a read; an unknown task gives
  // null.
  return it == tasks_.end() ? json() : RecordAt(uuid, it->second, it->second.reads);
}

int PelloryTasks::Reads(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(uuid);
  return it == tasks_.end() ? 0 : it->second.reads;
}

int PelloryTasks::Cancels(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(uuid);
  return it == tasks_.end() ? 0 : it->second.cancels;
}

FakeReply PelloryTasks::Read(const std::string& uuid) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(uuid);
  if (it == tasks_.end()) return TaskNotFound(uuid);
  json record;
  const json now = RecordAt(uuid, it->second, it->second.reads);
  std::string owner;
  // Records from AddRecord can have any shape, so the owner's id is taken only when it is present
  // and a string; otherwise the owner counts as empty.
  if (now.contains("owner") && now["owner"].is_object() && now["owner"].value("id", json()).is_string())
    owner = now["owner"]["id"].get<std::string>();
  // A held task reads as running and its count does not move, so after the release it goes on from
  // the same step. Cancelled tasks are exempt and show as aborted. The pattern may match anywhere
  // in the owner id.
  if (held_ && !it->second.cancelled && std::regex_search(owner, *held_)) {
    record = now;
    record["status"] = "running";
    record["progress"] = 0;
    record.erase("result");
    record.erase("error");
  } else {
    // The post-increment passes the old count, so the first GET shows step 0.
    record = RecordAt(uuid, it->second, it->second.reads++);
  }
  return {.content_type = "application/vnd.nebrix.task+json", .body = record.dump()};
}

FakeReply PelloryTasks::Cancel(const std::string& uuid) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(uuid);
  if (it == tasks_.end()) return TaskNotFound(uuid);
  Stored& t = it->second;
  std::string status = RecordAt(uuid, t, t.reads)["status"];
  // A second cancel gets the 400 too, since the task already reads "aborted"; it is not counted.
  if (status != "queued" && status != "preRunning" && status != "running") {
    return PelloryFake::ErrorReply(400, "BAD_REQUEST", "task is not running");
  }
  ++t.cancels;
  t.cancelled = true;
  return {.status = 204, .body = ""};
}

bool PelloryTasks::Hold(const std::string& owner_pattern) {
  std::optional<std::regex> pattern;
  if (!owner_pattern.empty()) {
    try {
      // Compiled before locking and before anything changes: a malformed pattern returns false and
      // leaves the current hold in place. An empty pattern ends the hold.
      pattern.emplace(owner_pattern);
    } catch (const std::regex_error&) {
      return false;
    }
  }
  std::lock_guard lock(mu_);
  held_ = std::move(pattern);
  return true;
}

}  // namespace yub::testsupport
