#include "testing/pellory_quelms.h"

#include <algorithm>

namespace yub::testsupport {

namespace {

using json = nlohmann::json;

constexpr char kQuelmUuidPattern[] = "[0-9a-fA-F-]{36}";

// The 36 characters after prefix ("quelm-", "vm-", "vdc/") in the path.
std::string QuelmUuidAfter(const std::string& path, const std::string& prefix) {
  std::size_t at = path.find(prefix);
  return at == std::string::npos ? "" : path.substr(at + prefix.size(), 36);
}

// A UUID that begins with prefix (24 characters) and ends with n in 12 digits.
std::string SerialUuid(const std::string& prefix, int n) {
  std::string digits = std::to_string(n);
  return prefix + std::string(12 - std::min<std::size_t>(12, digits.size()), '0') + digits;
}

FakeReply QuelmNotFound(const std::string& what) {
  return PelloryFake::ErrorReply(404, "RESOURCE_NOT_FOUND", what + " does not exist");
}

FakeReply QuelmBadRequest(const std::string& what) { return PelloryFake::ErrorReply(400, "BAD_REQUEST", what); }

}  // namespace

PelloryQuelms::PelloryQuelms(PelloryFake& pellory) : pellory_(pellory) {
  auto guarded = [this](FakeReply (PelloryQuelms::*handler)(const FakeRequest&)) {
    return [this, handler](const FakeRequest& req) {
      if (auto refused = pellory_.RequireToken(req)) return *refused;
      if (auto refused = PelloryFake::RequireAccept(req, "application/*+json")) return *refused;
      return (this->*handler)(req);
    };
  };
  auto& https = pellory.https();
  const std::string group = std::string("/api/Quelm/quelm-") + kQuelmUuidPattern;
  const std::string vm = std::string("/api/Quelm/vm-") + kQuelmUuidPattern;
  https.Route("GET", group, guarded(&PelloryQuelms::GroupGet));
  https.Route("PUT", group, guarded(&PelloryQuelms::GroupPut));
  https.Route("DELETE", group, guarded(&PelloryQuelms::GroupDelete));
  https.Route("POST", group + "/action/[A-Za-z]+", guarded(&PelloryQuelms::GroupAction));
  https.Route("POST", std::string("/api/vdc/") + kQuelmUuidPattern + "/action/instantiateQuelmTemplate",
              guarded(&PelloryQuelms::Instantiate));
  https.Route("GET", vm, guarded(&PelloryQuelms::VmGet));
  https.Route("GET", vm + "/virtualHardwareSection", guarded(&PelloryQuelms::HardwareGet));
  https.Route("PUT", vm + "/virtualHardwareSection", guarded(&PelloryQuelms::HardwarePut));
  https.Route("POST", vm + "/media/action/insertMedia", guarded(&PelloryQuelms::InsertMedia));
}

void PelloryQuelms::AddGroup(const std::string& uuid, json record) {
  std::lock_guard lock(mu_);
  groups_[uuid] = std::move(record);
}

void PelloryQuelms::AddVm(const std::string& uuid, json record, json hardware_section) {
  std::lock_guard lock(mu_);
  vms_[uuid] = std::move(record);
  if (!hardware_section.is_null()) hardware_[uuid] = std::move(hardware_section);
}

std::optional<json> PelloryQuelms::Group(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(uuid);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

std::optional<json> PelloryQuelms::HardwareSection(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = hardware_.find(uuid);
  if (it == hardware_.end()) return std::nullopt;
  return it->second;
}

std::vector<json> PelloryQuelms::Instantiations() const {
  std::lock_guard lock(mu_);
  return instantiations_;
}

void PelloryQuelms::SetActionStatus(const std::string& action, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    action_status_.erase(action);
  } else {
    action_status_[action] = status;
  }
}

FakeReply PelloryQuelms::TaskReply(const std::string& action, const std::string& operation,
                                   const std::string& owner) {
  auto it = action_status_.find(action);
  int status = it == action_status_.end() ? 202 : it->second;
  std::string uuid = SerialUuid("7a5c0000-0000-4000-8000-", ++serial_);
  json task = {{"id", "urn:vcloud:task:" + uuid},
               {"href", pellory_.BaseUrl() + "/api/task/" + uuid},
               {"operation", operation},
               {"operationName", action},
               {"status", "running"},
               {"owner", {{"id", owner}}},
               {"error", {{"message", ""}}},
               {"progress", 0},
               {"result", {{"resultContent", ""}}}};
  return {.status = status, .body = task.dump(), .headers = {{"Location", pellory_.BaseUrl() + "/api/task/" + uuid}}};
}

FakeReply PelloryQuelms::GroupGet(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(QuelmUuidAfter(req.path, "quelm-"));
  if (it == groups_.end()) return QuelmNotFound("Quelm " + QuelmUuidAfter(req.path, "quelm-"));
  return {.status = 200, .body = it->second.dump()};
}

FakeReply PelloryQuelms::GroupPut(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "quelm-");
  auto it = groups_.find(uuid);
  if (it == groups_.end()) return QuelmNotFound("Quelm " + uuid);
  json change = json::parse(req.body, nullptr, false);
  if (!change.is_object()) return QuelmBadRequest("the body is not an object");
  if (action_status_.count("update") == 0) it->second.update(change);
  return TaskReply("update", "Updating Quelm " + uuid, "urn:vcloud:quelm:" + uuid);
}

FakeReply PelloryQuelms::GroupDelete(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "quelm-");
  if (groups_.count(uuid) == 0) return QuelmNotFound("Quelm " + uuid);
  if (action_status_.count("delete") == 0) groups_.erase(uuid);
  return TaskReply("delete", "Deleting Quelm " + uuid, "urn:vcloud:quelm:" + uuid);
}

FakeReply PelloryQuelms::GroupAction(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "quelm-");
  std::string action = req.path.substr(req.path.rfind('/') + 1);
  auto it = groups_.find(uuid);
  if (it == groups_.end()) return QuelmNotFound("Quelm " + uuid);
  static const char* const kActions[] = {"deploy", "undeploy", "createSnapshot", "revertToCurrentSnapshot",
                                         "removeAllSnapshots"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return QuelmNotFound("action " + action);
  }
  if (action == "deploy") it->second["status"] = 4;
  if (action == "undeploy") it->second["status"] = 8;
  return TaskReply(action, "Quelm " + uuid + " " + action, "urn:vcloud:quelm:" + uuid);
}

FakeReply PelloryQuelms::Instantiate(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  json params = json::parse(req.body, nullptr, false);
  if (!params.is_object() || !params.contains("name")) return QuelmBadRequest("the parameters need a name");
  instantiations_.push_back(params);
  std::string uuid = SerialUuid("9e0f0000-0000-4000-8000-", ++serial_);
  std::string id = "urn:vcloud:quelm:" + uuid;
  FakeReply task = TaskReply("instantiate", "Creating Quelm " + params.value("name", ""), id);
  json group = {{"id", id},
                {"href", pellory_.BaseUrl() + "/api/Quelm/quelm-" + uuid},
                {"name", params["name"]},
                {"type", "application/vnd.halvek.nebrix.quelm+json"},
                {"status", 0},
                {"deployed", false},
                {"tasks", {{"task", json::array({json::parse(task.body)})}}},
                {"section", params.value("instantiationParams", json::object()).value("section", json::array())}};
  groups_[uuid] = group;
  return {.status = 201, .body = group.dump()};
}

FakeReply PelloryQuelms::VmGet(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  auto it = vms_.find(QuelmUuidAfter(req.path, "vm-"));
  if (it == vms_.end()) return QuelmNotFound("VM " + QuelmUuidAfter(req.path, "vm-"));
  return {.status = 200, .body = it->second.dump()};
}

FakeReply PelloryQuelms::HardwareGet(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  auto it = hardware_.find(QuelmUuidAfter(req.path, "vm-"));
  if (it == hardware_.end()) return QuelmNotFound("VM " + QuelmUuidAfter(req.path, "vm-"));
  return {.status = 200, .body = it->second.dump()};
}

FakeReply PelloryQuelms::HardwarePut(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "vm-");
  auto it = hardware_.find(uuid);
  if (it == hardware_.end()) return QuelmNotFound("VM " + uuid);
  json section = json::parse(req.body, nullptr, false);
  if (!section.is_object()) return QuelmBadRequest("the body is not an object");
  it->second = section;
  return TaskReply("updateHardware", "Updating virtual hardware of VM " + uuid, "urn:vcloud:vm:" + uuid);
}

FakeReply PelloryQuelms::InsertMedia(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "vm-");
  if (vms_.count(uuid) == 0) return QuelmNotFound("VM " + uuid);
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("media")) return QuelmBadRequest("the body needs a media");
  return TaskReply("insertMedia", "Inserting media into VM " + uuid, "urn:vcloud:vm:" + uuid);
}

}  // namespace yub::testsupport
