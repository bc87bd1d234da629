/*
 * Answers group and machine requests from JSON records in memory. A routed request passes the
 * token and Accept checks, then its handler takes mu_, finds the record by the UUID in the path,
 * applies the change at once and mostly answers with a task from TaskReply. The passing of time is
 * imitated by counting reads: Publish fills in guest data and an address once a powered-on group
 * has been read often enough. Private helpers such as TaskReply, Publish and GroupVm take no lock
 * and rely on the handler's. The query and the agent are optional, so their pointers are tested
 * before use.
 */
#include "testing/pellory_quelms.h"

#include <algorithm>

#include "testing/pellory_tasks.h"

namespace yub::testsupport {

namespace {

using json = nlohmann::json;

// Fixes the length at 36, the number of characters QuelmUuidAfter cuts out, but does not check
// where the dashes stand.
constexpr char kQuelmUuidPattern[] = "[0-9a-fA-F-]{36}";

// The 36 characters after prefix ("quelm-", "vm-", "vdc/") in the path.
std::string QuelmUuidAfter(const std::string& path, const std::string& prefix) {
  // The search is case-sensitive, so "quelm-" skips the "Quelm" earlier in the path. A missing
  // prefix gives empty text, which GroupVm turns away.
  std::size_t at = path.find(prefix);
  return at == std::string::npos ? "" : path.substr(at + prefix.size(), 36);
}

// A UUID that begins with prefix (24 characters) and ends with n in 12 digits.
std::string SerialUuid(const std::string& prefix, int n) {
  // Number 7 gives eleven zeros and a 7. The min keeps the unsigned subtraction from wrapping if
  // the number ever had more than 12 digits.
  std::string digits = std::to_string(n);
  return prefix + std::string(12 - std::min<std::size_t>(12, digits.size()), '0') + digits;
}

FakeReply QuelmNotFound(const std::string& what) {
  return PelloryFake::ErrorReply(404, "RESOURCE_NOT_FOUND", what + " does not exist");
}

FakeReply QuelmBadRequest(const std::string& what) { return PelloryFake::ErrorReply(400, "BAD_REQUEST", what); }

}  // namespace

PelloryQuelms::PelloryQuelms(PelloryFake& pellory) : pellory_(pellory) {
  // Wraps a handler in the token and Accept checks. It takes no lock, so each handler must lock
  // mu_ itself.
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
  // The pattern lets any word of letters through; GroupAction answers 404 for those it does not
  // know.
  https.Route("POST", group + "/action/[A-Za-z]+", guarded(&PelloryQuelms::GroupAction));
  https.Route("GET", group + "/snapshotSection", guarded(&PelloryQuelms::SnapshotSectionGet));
  // The handler does not read the vdc's UUID, so any vdc will do.
  https.Route("POST", std::string("/api/vdc/") + kQuelmUuidPattern + "/action/instantiateQuelmTemplate",
              guarded(&PelloryQuelms::Instantiate));
  https.Route("GET", vm, guarded(&PelloryQuelms::VmGet));
  https.Route("GET", vm + "/virtualHardwareSection", guarded(&PelloryQuelms::HardwareGet));
  https.Route("PUT", vm + "/virtualHardwareSection", guarded(&PelloryQuelms::HardwarePut));
  https.Route("POST", vm + "/media/action/insertMedia", guarded(&PelloryQuelms::InsertMedia));
}

// Stores the record under the bare UUID, replacing an earlier one. The attached query is not told;
// only Instantiate and a rename add to it.
void PelloryQuelms::AddGroup(const std::string& uuid, json record) {
  std::lock_guard lock(mu_);
  groups_[uuid] = std::move(record);
}

// Machines seeded here live apart from those inside groups and are found before them. A null
// hardware section adds no entry to hardware_, so hardware requests then look for the machine in
// the groups.
void PelloryQuelms::AddVm(const std::string& uuid, json record, json hardware_section) {
  std::lock_guard lock(mu_);
  vms_[uuid] = std::move(record);
  if (!hardware_section.is_null()) hardware_[uuid] = std::move(hardware_section);
}

// Copies the record as stored, without Publish, so looking at it from a test does not count as a
// read.
std::optional<json> PelloryQuelms::Group(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(uuid);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

// Knows only sections seeded through AddVm; those of machines inside groups are part of the
// group's record.
std::optional<json> PelloryQuelms::HardwareSection(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = hardware_.find(uuid);
  if (it == hardware_.end()) return std::nullopt;
  return it->second;
}

// Holds the parameters of the accepted instantiate calls, in the order they came.
std::vector<json> PelloryQuelms::Instantiations() const {
  std::lock_guard lock(mu_);
  return instantiations_;
}

// Sets the HTTP status that TaskReply gives for an action. For update, delete and the group
// actions an entry also suppresses the effect: after SetActionStatus("deploy", 500) a deploy is
// noted and answered 500, but the power state stays as it was. Status 0 removes the entry, since
// the handlers test for its presence.
void PelloryQuelms::SetActionStatus(const std::string& action, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    action_status_.erase(action);
  } else {
    action_status_[action] = status;
  }
}

// Makes the task that answers a change, with status 202 unless SetActionStatus chose another.
// Expects mu_ to be held.
FakeReply PelloryQuelms::TaskReply(const std::string& action, const std::string& operation,
                                   const std::string& owner, const std::string& group) {
  auto it = action_status_.find(action);
  int status = it == action_status_.end() ? 202 : it->second;
  // The work is done by the time the client hears of it, so the stored record is already a
  // success; the store is given the number of reads for which it should look running.
  json task = {{"operation", operation},
               {"operationName", action},
               {"status", "success"},
               {"owner", {{"id", owner}}},
               {"error", {{"message", ""}}},
               {"progress", 100},
               {"result", {{"resultContent", ""}}}};
  std::string uuid = pellory_.tasks().AddRecord(task, task_running_reads_);
  // A new task is answered running, as Pellory does; reads of it follow the store.
  task = pellory_.tasks().Peek(uuid);
  // Changes only this local copy for the reply, not the record in the store.
  task["status"] = "running";
  task["progress"] = 0;
  task["href"] = pellory_.BaseUrl() + "/api/task/" + uuid;
  // Remembered so that Publish can list the group's unfinished tasks. Delete and machine tasks
  // pass no group and are not listed.
  if (!group.empty()) group_tasks_[group].push_back(uuid);
  return {.status = status, .body = task.dump(), .headers = {{"Location", pellory_.BaseUrl() + "/api/task/" + uuid}}};
}

// Keeps a pointer only, so the query must outlive its use here. Groups already present are not
// added to it.
void PelloryQuelms::AttachQuery(PelloryQuery& query) {
  std::lock_guard lock(mu_);
  query_ = &query;
}

void PelloryQuelms::SetMachine(Machine machine) {
  std::lock_guard lock(mu_);
  machine_ = std::move(machine);
}

// Handed to the store with each new task, so a change affects tasks made after the call.
void PelloryQuelms::SetTaskRunningReads(int reads) {
  std::lock_guard lock(mu_);
  task_running_reads_ = reads;
}

std::vector<std::string> PelloryQuelms::GroupNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [uuid, g] : groups_) out.push_back(g.value("name", ""));
  return out;
}

// Flattens each group for a test to compare: its machines with their extra configuration, the
// instantiate parameters, snapshots and noted actions. Reads the records without Publish, so it
// does not move the read count.
json PelloryQuelms::Summary() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& [uuid, g] : groups_) {
    json vms = json::array();
    if (g.contains("children")) {
      for (const auto& vm : g["children"].value("vm", json::array())) {
        json extra = json::object();
        for (const auto& section : vm.value("section", json::array())) {
          if (section.value("_type", "") != "VirtualHardwareSectionType") continue;
          for (const auto& a : section.value("any", json::array())) {
            // Turns the list of key and value entries into one object; if a key occurs twice the
            // later entry wins. Entries without a key are passed over.
            if (a.is_object() && a.contains("key")) extra[a["key"].get<std::string>()] = a.value("value", json());
          }
        }
        vms.push_back({{"name", vm.value("name", "")}, {"status", vm.value("status", 0)}, {"extraConfig", extra}});
      }
    }
    auto body = bodies_.find(uuid);
    json snapshots = json::array();
    if (auto s = snapshots_.find(uuid); s != snapshots_.end()) {
      for (const auto& snap : s->second) snapshots.push_back(snap.body);
    }
    auto actions = actions_.find(uuid);
    // A group seeded by a test has no instantiate parameters and shows null there; one without
    // actions shows an empty array.
    out.push_back({{"id", g.value("id", "")},
                   {"name", g.value("name", "")},
                   {"status", g.value("status", 0)},
                   {"vms", vms},
                   {"instantiateBody", body == bodies_.end() ? json() : body->second},
                   {"snapshots", snapshots},
                   {"actions", actions == actions_.end() ? json::array() : actions->second}});
  }
  return out;
}

// Removes a group behind the client's back, with no task and no regard to a status set for
// "delete". False means there was no such group.
bool PelloryQuelms::DropGroup(const std::string& id) {
  std::lock_guard lock(mu_);
  // Takes a bare UUID or a longer id such as "urn:vcloud:quelm:<uuid>", of which the last 36
  // characters are the key.
  std::string uuid = id.size() > 36 ? id.substr(id.size() - 36) : id;
  auto it = groups_.find(uuid);
  if (it == groups_.end()) return false;
  // Must come before the erase, as the id is read from the record that the erase destroys.
  if (query_ != nullptr) query_->Remove("Quelm", it->second.value("id", ""));
  groups_.erase(it);
  Forget(uuid);
  return true;
}

// Called when a group goes, so that one seeded later under the same UUID starts without snapshots
// or noted actions.
void PelloryQuelms::Forget(const std::string& uuid) {
  snapshots_.erase(uuid);
  actions_.erase(uuid);
}

// Records a request for Summary. The handlers call it before they look at a set status, so refused
// actions are noted too. An empty body is kept as null, and one that is not JSON as plain text.
void PelloryQuelms::Note(const std::string& uuid, const std::string& action, const std::string& body) {
  json parsed = body.empty() ? json() : json::parse(body, nullptr, false);
  if (parsed.is_discarded()) parsed = body;
  auto& list = actions_[uuid];
  // A new entry starts as null and is made an array before the first push.
  if (!list.is_array()) list = json::array();
  list.push_back({{"action", action}, {"body", parsed}});
}

// Status 4 is powered on and 8 powered off, and deployed follows from that. The machines in the
// group take the same status.
void PelloryQuelms::SetPower(json& group, int status) {
  group["status"] = status;
  group["deployed"] = status == 4;
  if (!group.contains("children")) return;
  for (auto& vm : group["children"]["vm"]) vm["status"] = status;
}

// Brings a stored group up to date before it is read. It changes the record itself, so what it
// fills in stays there.
void PelloryQuelms::Publish(const std::string& uuid, json& group) {
  auto t = group_tasks_.find(uuid);
  // Rebuilds the list from the store, so finished tasks drop out and the list ends up empty. A
  // group for which no task was made keeps the tasks it was seeded with.
  if (t != group_tasks_.end()) {
    json running = json::array();
    for (const auto& k : t->second) {
      json record = pellory_.tasks().Peek(k);
      std::string st = record.value("status", "");
      if (st == "queued" || st == "preRunning" || st == "running") running.push_back(record);
    }
    group["tasks"] = {{"task", running}};
  }
  // Reads count only while the group is powered on and has machines.
  if (group.value("status", 0) != 4 || !group.contains("children")) return;
  int reads = ++powered_reads_[uuid];
  // With ready_after_polls at 2, the first two reads show nothing and the third fills in the data;
  // at 0 the first read does, and a negative number means never. The count is not reset by a
  // power-off.
  if (machine_.ready_after_polls < 0 || reads <= machine_.ready_after_polls) return;
  for (auto& vm : group["children"]["vm"]) {
    for (auto& section : vm["section"]) {
      if (section.value("_type", "") == "VirtualHardwareSectionType") {
        // Merged: what was written into the section stays.
        json& any = section["any"];
        if (!any.is_array()) any = json::array();
        for (const auto& [k, v] : machine_.extra_config.items()) {
          // Strings go in as they are, other values as their JSON text, so the number 5 becomes
          // "5".
          SetExtraConfigValue(any, k, v.is_string() ? v.get<std::string>() : v.dump());
        }
        if (agent_ != nullptr && agent_->Active())
          SetExtraConfigValue(any, "guestinfo.solution.key.public", agent_->PublicKeyPem());
      }
      if (section.value("_type", "") == "NetworkConnectionSectionType") {
        // The address goes to the primary connection only. An index past the end, or a section
        // without a list of connections, gets none.
        std::size_t primary = section.value("primaryNetworkConnectionIndex", 0);
        auto& list = section["networkConnection"];
        if (list.is_array() && primary < list.size()) list[primary]["ipAddress"] = machine_.ip_address;
      }
    }
  }
}

// The one handler that calls Publish: a client must poll the group, not the machine, to see the
// guest data appear.
FakeReply PelloryQuelms::GroupGet(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "quelm-");
  auto it = groups_.find(uuid);
  if (it == groups_.end()) return QuelmNotFound("Quelm " + uuid);
  Publish(uuid, it->second);
  return {.status = 200, .body = it->second.dump()};
}

FakeReply PelloryQuelms::GroupPut(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "quelm-");
  auto it = groups_.find(uuid);
  if (it == groups_.end()) return QuelmNotFound("Quelm " + uuid);
  json change = json::parse(req.body, nullptr, false);
  if (!change.is_object()) return QuelmBadRequest("the body is not an object");
  // Noted before the status test, so an update that is refused still shows in Summary.
  Note(uuid, "update", req.body);
  if (action_status_.count("update") == 0) {
    std::string before = it->second.value("name", "");
    // Merges at the top level only: a key in the body replaces the stored value whole, nested
    // parts included, and keys not sent stay.
    it->second.update(change);
    std::string after = it->second.value("name", "");
    // A renamed group is found by its new name.
    if (after != before && query_ != nullptr) {
      const json& g = it->second;
      query_->Remove("Quelm", g.value("id", ""));
      // The record is const here, so [] cannot add a missing key: a group that may be renamed with
      // a query attached must hold id, href and type.
      query_->Add("Quelm", {{"id", g["id"]}, {"name", after}, {"href", g["href"]}, {"type", g["type"]}});
    }
  }
  return TaskReply("update", "Updating Quelm " + uuid, "urn:vcloud:quelm:" + uuid, uuid);
}

FakeReply PelloryQuelms::GroupDelete(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "quelm-");
  if (groups_.count(uuid) == 0) return QuelmNotFound("Quelm " + uuid);
  // With a status set for "delete" the group stays, but the client still gets a task with that
  // status.
  if (action_status_.count("delete") == 0) {
    if (query_ != nullptr) query_->Remove("Quelm", groups_[uuid].value("id", ""));
    groups_.erase(uuid);
    Forget(uuid);
  }
  // Passes no group, since the record that would list the task is gone.
  return TaskReply("delete", "Deleting Quelm " + uuid, "urn:vcloud:quelm:" + uuid);
}

// Shows for each snapshot whether the group was powered on when it was taken, with a fixed size. A
// group without snapshots gives an empty list, not a 404.
FakeReply PelloryQuelms::SnapshotSectionGet(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "quelm-");
  if (groups_.count(uuid) == 0) return QuelmNotFound("Quelm " + uuid);
  json snapshots = json::array();
  if (auto s = snapshots_.find(uuid); s != snapshots_.end()) {
    for (const auto& snap : s->second) {
      snapshots.push_back({{"poweredOn", snap.status == 4}, {"size", 1024}});
    }
  }
  return FakeReply{.status = 200, .body = json{{"_type", "SnapshotSectionType"}, {"snapshot", snapshots}}.dump()};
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
  // Comes after the check of the name, so unknown actions leave no trace, but before the status
  // test, so refused ones do.
  Note(uuid, action, req.body);
  if (action_status_.count(action) == 0) {
    if (action == "deploy") SetPower(it->second, 4);
    if (action == "undeploy") SetPower(it->second, 8);
    // Creates an empty list for a group that has none, so the tests below need no separate case.
    auto& snapshots = snapshots_[uuid];
    if (action == "createSnapshot") {
      json body = json::parse(req.body, nullptr, false);
      // Keeps the request as sent, because a revert later asks it for "memory", along with the
      // power status of this moment. A body that is not JSON is kept as text and counts as no
      // memory.
      snapshots.push_back({.body = body.is_discarded() ? json(req.body) : body,
                           .status = it->second.value("status", 0)});
    }
    // As the platform does, a revert without a snapshot is refused.
    if (action == "revertToCurrentSnapshot" && snapshots.empty()) {
      return QuelmBadRequest("Quelm " + uuid + " has no snapshot to revert to");
    }
    // Without the memory the machines come back powered off.
    if (action == "revertToCurrentSnapshot") {
      const Snapshot& current = snapshots.back();
      bool memory = current.body.is_object() && current.body.value("memory", false);
      // A snapshot taken at status 4 with memory true brings the group back at 4; without memory
      // it comes back at 8. The snapshot stays in the list, so a revert can be repeated.
      SetPower(it->second, memory ? current.status : 8);
    }
    if (action == "removeAllSnapshots") snapshots.clear();
  }
  return TaskReply(action, "Quelm " + uuid + " " + action, "urn:vcloud:quelm:" + uuid, uuid);
}

// Builds a powered-off group from the parameters, with one machine for each sourced item, and
// answers 201 with the group itself, its task inside. Only the name is required; without sourced
// items the group has no machines.
FakeReply PelloryQuelms::Instantiate(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  json params = json::parse(req.body, nullptr, false);
  if (!params.is_object() || !params.contains("name")) return QuelmBadRequest("the parameters need a name");
  instantiations_.push_back(params);
  // Groups and machines draw on the same counter. From 0, a call with two items gives the group 1
  // and the machines 2 and 3, and the next group gets 4.
  std::string uuid = SerialUuid("9e0f0000-0000-4000-8000-", ++serial_);
  std::string id = "urn:vcloud:quelm:" + uuid;
  // Made before the group is stored; the UUID ties the two together, so later reads can follow
  // this task in Publish.
  FakeReply task = TaskReply("instantiate", "Creating Quelm " + params.value("name", ""), id, uuid);
  json vms = json::array();
  if (params.contains("sourcedItem") && params["sourcedItem"].is_array()) {
    for (const auto& item : params["sourcedItem"]) {
      std::string vm_uuid = SerialUuid("3c1d0000-0000-4000-8000-", ++serial_);
      // A default without connections, so each machine has such a section. One sent with the item
      // is merged over it, key by key.
      json connection = {{"_type", "NetworkConnectionSectionType"}, {"primaryNetworkConnectionIndex", 0},
                         {"networkConnection", json::array()}};
      json sections = item.value("instantiationParams", json::object()).value("section", json::array());
      for (const auto& sec : sections) {
        if (sec.value("_type", "") == "NetworkConnectionSectionType") connection.update(sec);
      }
      // The empty hardware section is where Publish later writes the guest data and where a
      // hardware PUT lands.
      vms.push_back({{"id", "urn:vcloud:vm:" + vm_uuid},
                     {"href", pellory_.BaseUrl() + "/api/Quelm/vm-" + vm_uuid},
                     {"type", "application/vnd.halvek.nebrix.vm+json"},
                     {"name", item.value("vmGeneralParams", json::object()).value("name", "vm")},
                     {"status", 8},
                     {"section", json::array({{{"_type", "VirtualHardwareSectionType"}, {"any", json::array()}},
                                              connection})}});
    }
  }
  json group = {{"id", id},
                {"href", pellory_.BaseUrl() + "/api/Quelm/quelm-" + uuid},
                {"name", params["name"]},
                {"type", "application/vnd.halvek.nebrix.quelm+json"},
                {"status", 8},
                {"deployed", false},
                {"tasks", {{"task", json::array({json::parse(task.body)})}}},
                {"section", params.value("instantiationParams", json::object()).value("section", json::array())},
                {"children", {{"vm", vms}}}};
  groups_[uuid] = group;
  bodies_[uuid] = params;
  if (query_ != nullptr) {
    query_->Add("Quelm", {{"id", id}, {"name", group["name"]}, {"href", group["href"]}, {"type", group["type"]}});
  }
  return {.status = 201, .body = group.dump()};
}

// Finds a machine inside a group by the end of its id and, if asked, gives the group too. The
// pointers lead into groups_ and hold only under the caller's lock.
json* PelloryQuelms::GroupVm(const std::string& vm_uuid, json** group) {
  // Needed because any id ends with empty text: without it a path that gave no UUID would match
  // the first machine.
  if (vm_uuid.size() != 36) return nullptr;
  for (auto& [uuid, g] : groups_) {
    if (!g.contains("children")) continue;
    for (auto& vm : g["children"]["vm"]) {
      if (vm.value("id", "").ends_with(vm_uuid)) {
        if (group != nullptr) *group = &g;
        return &vm;
      }
    }
  }
  return nullptr;
}

// Returns the machine's hardware section and adds an empty one if there is none, so callers can
// write through the reference. Adding another section to the machine may make that reference
// stale.
json& PelloryQuelms::HardwareOf(json& vm) {
  json& sections = vm["section"];
  if (!sections.is_array()) sections = json::array();
  for (auto& section : sections) {
    if (section.value("_type", "") == "VirtualHardwareSectionType") return section;
  }
  sections.push_back({{"_type", "VirtualHardwareSectionType"}, {"any", json::array()}});
  return sections.back();
}

FakeReply PelloryQuelms::VmGet(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  const std::string uuid = QuelmUuidAfter(req.path, "vm-");
  // A seeded machine comes first.
  if (auto it = vms_.find(uuid); it != vms_.end()) return {.status = 200, .body = it->second.dump()};
  if (json* vm = GroupVm(uuid)) return {.status = 200, .body = vm->dump()};
  return QuelmNotFound("VM " + uuid);
}

FakeReply PelloryQuelms::HardwareGet(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  const std::string uuid = QuelmUuidAfter(req.path, "vm-");
  // A seeded section is answered as it is, without asking the agent.
  if (auto it = hardware_.find(uuid); it != hardware_.end()) return {.status = 200, .body = it->second.dump()};
  json* group = nullptr;
  if (json* vm = GroupVm(uuid, &group)) {
    json& section = HardwareOf(*vm);
    // The agent is told of each read and can end the machine's run by returning true, which powers
    // off the whole group. SetPower touches only status fields, so the section reference is still
    // good for the reply.
    if (agent_ != nullptr && agent_->Polled(uuid, section["any"])) SetPower(*group, 8);
    return {.status = 200, .body = section.dump()};
  }
  return QuelmNotFound("VM " + uuid);
}

FakeReply PelloryQuelms::HardwarePut(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "vm-");
  json section = json::parse(req.body, nullptr, false);
  // Checked before the machine is looked up, so a bad body gives 400 even for an unknown machine.
  if (!section.is_object()) return QuelmBadRequest("the body is not an object");
  if (auto it = hardware_.find(uuid); it != hardware_.end()) {
    it->second = section;
    return TaskReply("updateHardware", "Updating virtual hardware of VM " + uuid, "urn:vcloud:vm:" + uuid);
  }
  if (json* vm = GroupVm(uuid)) {
    json& stored = HardwareOf(*vm);
    stored = section;
    // Set again after the overwrite because HardwareOf and Publish find the section by its type; a
    // body without it would leave the section unfindable.
    stored["_type"] = "VirtualHardwareSectionType";
    // The agent hears only of writes to machines inside groups, not to seeded ones.
    if (agent_ != nullptr && stored.contains("any")) agent_->Written(uuid, stored["any"]);
    return TaskReply("updateHardware", "Updating virtual hardware of VM " + uuid, "urn:vcloud:vm:" + uuid);
  }
  return QuelmNotFound("VM " + uuid);
}

FakeReply PelloryQuelms::InsertMedia(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = QuelmUuidAfter(req.path, "vm-");
  // Stays null for a seeded machine, which gets a task but no change to its record; the next line
  // tells that case from an unknown machine.
  json* vm = vms_.count(uuid) != 0 ? nullptr : GroupVm(uuid);
  if (vm == nullptr && vms_.count(uuid) == 0) return QuelmNotFound("VM " + uuid);
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("media")) return QuelmBadRequest("the body needs a media");
  if (vm != nullptr) {
    json& sections = (*vm)["section"];
    json setting = {{"deviceId", "3002"}, {"mediaImage", body["media"]}, {"mediaType", "ISO"}};
    bool placed = false;
    for (auto& section : sections) {
      if (section.value("_type", "") != "VmSpecSectionType") continue;
      // Replaces the earlier settings, so the machine holds one medium and a second insert takes
      // the place of the first.
      section["mediaSection"] = {{"mediaSettings", json::array({setting})}};
      placed = true;
    }
    if (!placed) {
      sections.push_back({{"_type", "VmSpecSectionType"}, {"mediaSection", {{"mediaSettings", json::array({setting})}}}});
    }
    // Told once the record shows the medium.
    if (agent_ != nullptr) agent_->MediaInserted(uuid, body["media"]);
  }
  return TaskReply("insertMedia", "Inserting media into VM " + uuid, "urn:vcloud:vm:" + uuid);
}

// Keeps a pointer only, so the agent must outlive its use here. Without one, no key is published
// and reads never power a group off.
void PelloryQuelms::AttachAgent(PelloryAgent& agent) {
  std::lock_guard lock(mu_);
  agent_ = &agent;
}

}  // namespace yub::testsupport
