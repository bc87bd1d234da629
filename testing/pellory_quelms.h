// The Quelm family of the Pellory fake, on the older interface: groups at /api/Quelm/quelm-<uuid>
// (GET; PUT and DELETE answered 202 with a task, a PUT's keys merged into the group, a new name
// also in the query; the actions deploy, undeploy, createSnapshot, revertToCurrentSnapshot and
// removeAllSnapshots answered 202 with a task, deploy leaving the group at status 4 and undeploy
// at 8; a snapshot keeps its body and the status it was taken at, a revert to the newest one
// leaves the group powered off unless the snapshot holds the memory (no snapshot: 400, as the
// platform answers; its snapshotSection lists one {poweredOn, size} per snapshot); each
// group keeps the list of its actions and PUTs with their bodies), the instantiation POST /api/vdc/<uuid>/action/
// instantiateQuelmTemplate (201 with the new group and its task; the body is kept), machines at
// /api/Quelm/vm-<uuid> (GET), their /virtualHardwareSection (GET; PUT answered 202 with a task,
// the body becoming the section) and /media/action/insertMedia (202 with a task); the machines of
// instantiated groups are served there too (an inserted media shows in their VmSpecSection). Every route
// wants a session token of the fake and "application/*+json;version=V" (406 for another Accept);
// an unknown group or machine answers 404 with Pellory's error document. Finding groups by the
// legacy query is PelloryQuery's (AttachQuery keeps it in step). Tasks live in the fake's task
// store; a group lists those still running. An instantiated group is powered off (8) with one
// machine per sourced item; deploy and undeploy set its machines too. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_agent.h"
#include "testing/pellory_fake.h"
#include "testing/pellory_query.h"

namespace yub::testsupport {

class PelloryQuelms {
 public:
  // Adds the routes to the fake; the object must outlive its use.
  explicit PelloryQuelms(PelloryFake& pellory);

  // Seeds a group or a machine under its uuid (its record as GET answers it).
  void AddGroup(const std::string& uuid, nlohmann::json record);
  void AddVm(const std::string& uuid, nlohmann::json record, nlohmann::json hardware_section = nullptr);
  std::optional<nlohmann::json> Group(const std::string& uuid) const;
  std::optional<nlohmann::json> HardwareSection(const std::string& uuid) const;

  // The bodies of the instantiation requests, in order.
  std::vector<nlohmann::json> Instantiations() const;
  // Answers this group action ("deploy", ..., "update", "delete") with status and a task body
  // instead; 0 ends it.
  void SetActionStatus(const std::string& action, int status);

  // Groups instantiated from now on are listed in (and, once deleted, dropped from) the legacy
  // query of type "Quelm".
  void AttachQuery(PelloryQuery& query);
  // What the machines of instantiated groups publish: once their group has been read
  // ready_after_polls times while powered on, their virtual hardware section lists extra_config
  // (key to text; merged into the items already there) and their primary connection has
  // ip_address; a negative count: never.
  struct Machine {
    int ready_after_polls = 0;
    nlohmann::json extra_config = nlohmann::json::object();
    std::string ip_address = "10.0.0.5";
  };
  void SetMachine(Machine machine);
  // The tasks new groups and actions start read "running" this many times before they succeed.
  void SetTaskRunningReads(int reads);
  // The names of the groups held, in uuid order.
  std::vector<std::string> GroupNames() const;
  // The groups held, in uuid order: {id, name, status, vms: [{name, status, extraConfig (key to
  // text)}], instantiateBody (null for a seeded group), snapshots: [the createSnapshot bodies],
  // actions: [{action ("deploy", ..., "update" for a PUT), body (null when none)}]}.
  nlohmann::json Summary() const;
  // Drops the group of that id (or uuid), as if Pellory had lost it; false when there is none.
  bool DropGroup(const std::string& id);
  // The machines of instantiated groups behave as agent machines while the agent is active; it
  // must outlive its use.
  void AttachAgent(PelloryAgent& agent);

 private:
  FakeReply GroupGet(const FakeRequest& req);
  FakeReply GroupPut(const FakeRequest& req);
  FakeReply GroupDelete(const FakeRequest& req);
  FakeReply GroupAction(const FakeRequest& req);
  FakeReply Instantiate(const FakeRequest& req);
  FakeReply VmGet(const FakeRequest& req);
  FakeReply HardwareGet(const FakeRequest& req);
  FakeReply SnapshotSectionGet(const FakeRequest& req);
  FakeReply HardwarePut(const FakeRequest& req);
  FakeReply InsertMedia(const FakeRequest& req);
  // A task of the operation on the object (listed by the group of that uuid when given); 202
  // unless the action's status is set.
  FakeReply TaskReply(const std::string& action, const std::string& operation, const std::string& owner,
                      const std::string& group = "");

  PelloryFake& pellory_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> groups_;
  std::map<std::string, nlohmann::json> vms_;
  std::map<std::string, nlohmann::json> hardware_;
  std::vector<nlohmann::json> instantiations_;
  std::map<std::string, int> action_status_;
  int serial_ = 0;
  PelloryQuery* query_ = nullptr;
  Machine machine_;
  int task_running_reads_ = 0;
  std::map<std::string, std::vector<std::string>> group_tasks_;  // task uuids by group
  std::map<std::string, int> powered_reads_;                      // reads while powered on
  std::map<std::string, nlohmann::json> bodies_;                  // instantiation bodies by group
  struct Snapshot {
    nlohmann::json body;
    int status = 0;
  };
  std::map<std::string, std::vector<Snapshot>> snapshots_;  // by group, oldest first
  std::map<std::string, nlohmann::json> actions_;           // by group: [{action, body}]
  // Callers hold mu_.
  void Publish(const std::string& uuid, nlohmann::json& group);
  void SetPower(nlohmann::json& group, int status);
  void Forget(const std::string& uuid);
  void Note(const std::string& uuid, const std::string& action, const std::string& body);
  // The machine of that uuid inside a group, with its group; none when no group holds it.
  nlohmann::json* GroupVm(const std::string& vm_uuid, nlohmann::json** group = nullptr);
  // Its virtual hardware section, made empty when it has none.
  static nlohmann::json& HardwareOf(nlohmann::json& vm);
  PelloryAgent* agent_ = nullptr;
};

}  // namespace yub::testsupport
