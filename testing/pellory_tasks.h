// The task family of the Pellory fake: tasks that follow a script, one step (status and
// progress) per read of GET /api/task/<uuid>, then their end (success, error with a message, or
// aborted); and POST /api/task/<uuid>/action/cancel, which answers 204 and ends a running task
// aborted (a task that has ended answers 400). Attaches its routes to a PelloryFake; every route
// wants a session token the fake issued. Attached after PelloryEntities it answers every task
// read. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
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

  explicit PelloryTasks(PelloryFake& fake);

  // A new task; answers its uuid (the record's id is "urn:nebrix:task:<uuid>").
  std::string Add(Script script);
  // The record as the next read would answer it, without counting a read.
  nlohmann::json Peek(const std::string& uuid) const;
  int Reads(const std::string& uuid) const;
  int Cancels(const std::string& uuid) const;

 private:
  struct Stored {
    Script script;
    int reads = 0;
    int cancels = 0;
    bool cancelled = false;
  };
  FakeReply Read(const std::string& uuid);
  FakeReply Cancel(const std::string& uuid);
  nlohmann::json RecordAt(const std::string& uuid, const Stored& t, int read) const;

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::map<std::string, Stored> tasks_;
  int serial_ = 0;
};

}  // namespace yub::testsupport
