// The Quelm family of the Pellory fake, on the older interface: groups at /api/Quelm/quelm-<uuid>
// (GET; PUT and DELETE answered 202 with a task; the actions deploy, undeploy, createSnapshot,
// revertToCurrentSnapshot and removeAllSnapshots answered 202 with a task, deploy leaving the
// group at status 4 and undeploy at 8), the instantiation POST /api/vdc/<uuid>/action/
// instantiateQuelmTemplate (201 with the new group and its task; the body is kept), machines at
// /api/Quelm/vm-<uuid> (GET), their /virtualHardwareSection (GET; PUT answered 202 with a task,
// the body becoming the section) and /media/action/insertMedia (202 with a task). Every route
// wants a session token of the fake and "application/*+json;version=V" (406 for another Accept);
// an unknown group or machine answers 404 with Pellory's error document. Finding groups by the
// legacy query is PelloryQuery's. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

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

 private:
  FakeReply GroupGet(const FakeRequest& req);
  FakeReply GroupPut(const FakeRequest& req);
  FakeReply GroupDelete(const FakeRequest& req);
  FakeReply GroupAction(const FakeRequest& req);
  FakeReply Instantiate(const FakeRequest& req);
  FakeReply VmGet(const FakeRequest& req);
  FakeReply HardwareGet(const FakeRequest& req);
  FakeReply HardwarePut(const FakeRequest& req);
  FakeReply InsertMedia(const FakeRequest& req);
  // A task of the operation on the object; 202 unless the action's status is set.
  FakeReply TaskReply(const std::string& action, const std::string& operation, const std::string& owner);

  PelloryFake& pellory_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> groups_;
  std::map<std::string, nlohmann::json> vms_;
  std::map<std::string, nlohmann::json> hardware_;
  std::vector<nlohmann::json> instantiations_;
  std::map<std::string, int> action_status_;
  int serial_ = 0;
};

}  // namespace yub::testsupport
