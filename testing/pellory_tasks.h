// The task store of the Pellory fake, one per fake (PelloryFake::tasks()), which every family
// that answers with a task fills: GET /api/task/<uuid> answers one read of the task and
// POST /api/task/<uuid>/action/cancel answers 204 and ends a running task aborted (a task that
// has ended answers 400). A scripted task answers one step (status and progress) per read, then
// its end (success, error with a message, or aborted); a record task answers a record of the
// family's making. Every route wants a session token the fake issued. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryTasks {
 public:
  struct Step {
    std::string status = "running";
    int progress = 0;
  };
  struct Script {
    std::string operation = "Working on thing";
    std::string operation_name = "thingWork";
    std::string owner_id;
    std::vector<Step> steps;                  // answered one per read
    std::string final_status = "success";    // after the steps: "success", "error", "aborted", ...
    std::string error_message;                // the error record of an "error" end
    std::optional<std::string> result_content;
  };

  // A new task; answers its uuid (the record's id is "urn:nebrix:task:<uuid>").
  std::string Add(Script script);
  // A task that answers record (its "id" set to the task's URN) once running_reads reads have
  // answered it "running" without its result and error; answers its uuid.
  std::string AddRecord(nlohmann::json record, int running_reads = 0);
  // The record as the next read would answer it, without counting a read.
  nlohmann::json Peek(const std::string& uuid) const;
  int Reads(const std::string& uuid) const;
  int Cancels(const std::string& uuid) const;
  // While the owner's id of a task (for an entity's creation, the entity's id) matches the
  // pattern (a regex; empty: none), the task answers "running" (progress 0, no result or error)
  // and its reads are not counted, until it is cancelled or the pattern changes: a task that
  // never ends. False when the pattern is no regex.
  bool Hold(const std::string& owner_pattern);

 private:
  friend class PelloryFake;
  explicit PelloryTasks(PelloryFake& fake);

  struct Stored {
    Script script;
    std::optional<nlohmann::json> record;  // a record task's end; script.steps count its running reads
    int reads = 0;
    int cancels = 0;
    bool cancelled = false;
  };
  std::string NextUuidLocked();
  FakeReply Read(const std::string& uuid);
  FakeReply Cancel(const std::string& uuid);
  nlohmann::json RecordAt(const std::string& uuid, const Stored& t, int read) const;

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::map<std::string, Stored> tasks_;
  int serial_ = 0;
  std::optional<std::regex> held_;
};

}  // namespace yub::testsupport
