// The defined-entity family of the Pellory fake: entities with an entity tag that changes on
// every write (a stale If-Match answers 412), listed by type or interface (an empty version
// segment matches every version) in pages; organisations (names matched without regard to
// case); and behavior invocations whose task follows a script (so many "running" reads, then
// success or error). The decrypt behavior's task result is the stored entity with every
// "enc:"+base64 text decoded. A created entity without an owner name gets the creating session's
// user as its owner, as Pellory does. Its tasks live in the fake's task store. Attaches its routes to a
// PelloryFake; every route wants a session token the fake issued. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryEntities {
 public:
  static constexpr const char* kDecryptBehavior =
      "urn:nebrix:behavior-interface:yub_decrypt_behavior:halvek:yub:1.1.0";

  explicit PelloryEntities(PelloryFake& fake);

  // Stores an entity record (id, entityType, name, entity, ...); the id is made when missing.
  // Answers the id.
  std::string AddEntity(nlohmann::json record);
  std::optional<nlohmann::json> Entity(const std::string& id) const;
  std::vector<nlohmann::json> Entities() const;  // in creation order
  // Drops an entity as a DELETE would; false when unknown.
  bool RemoveEntity(const std::string& id);
  std::string ETag(const std::string& id) const;  // empty when unknown
  // The types implementing an interface, for listings by interface URN.
  void AddTypeInterface(const std::string& type_urn, const std::string& interface_urn);

  // An organization of GET /cloudapi/1.0.0/orgs, whose filter "name==" matches names without
  // regard to case (other filters as the paged collections read them).
  void AddOrg(const std::string& id, const std::string& name);
  // {id, name} in the order added.
  std::vector<std::pair<std::string, std::string>> Orgs() const;
  // Every behavior invocation received, in order: {entityId, behavior, arguments}.
  std::vector<nlohmann::json> Invocations() const;

  // Decides a resolve: a message makes the entity RESOLUTION_ERROR with that message; none (and
  // no resolver) makes it RESOLVED.
  void SetResolver(std::function<std::optional<std::string>(const nlohmann::json& record)> resolver);
  // Names the behavior of the "PreDelete" hook of an entity's type (none: the type has no such
  // hook). A DELETE with invokeHooks=true runs it as an invocation of that behavior would go (its
  // Script): an end other than success fails the deletion's task and keeps the entity.
  void SetPreDeleteHook(std::function<std::optional<std::string>(const nlohmann::json& record)> hook);
  // Entity creations are answered without "location" while set.
  void OmitCreateLocation(bool omit);
  // Called with the entity id before each PUT of an entity is applied (outside the store's lock),
  // so that a test can let time pass there as a slow write would; none removes it.
  void OnPut(std::function<void(const std::string& id)> hook);

  // How the task of an invocation of this behavior (on any entity) goes.
  struct Script {
    int running_reads = 0;              // reads answering "running" before the end
    std::string final_status = "success";
    std::optional<nlohmann::json> error;  // the task's error record at the end
    // resultContent; without one, the decrypt behavior makes its own
    std::optional<std::string> result;
  };
  void ScriptBehavior(const std::string& behavior_id, Script script);
  // A task answered by GET /api/task/<uuid> (PelloryTasks::AddRecord); answers the task's uuid.
  std::string AddTask(nlohmann::json task, int running_reads = 0);
  int TaskReads(const std::string& uuid) const;

 private:
  struct Stored {
    nlohmann::json record;
    std::string etag;  // new on every write
  };
  FakeReply Create(const FakeRequest& req, const std::string& type);
  FakeReply Get(const std::string& id) const;
  FakeReply Put(const FakeRequest& req, const std::string& id);
  FakeReply Resolve(const std::string& id);
  FakeReply Delete(const FakeRequest& req, const std::string& id);
  FakeReply List(const FakeRequest& req, const std::string& kind, const std::string& vendor,
                 const std::string& nss, const std::string& version) const;
  FakeReply Invoke(const std::string& id, const std::string& behavior, const std::string& body);
  FakeReply Orgs(const FakeRequest& req) const;
  FakeReply Reply(const Stored& s) const;  // the record with its ETag
  // 401 unless the request carries a session token of the fake; else the handler's answer.
  FakeReply Guarded(const FakeRequest& req, const std::function<FakeReply()>& handler) const;

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::map<std::string, Stored> entities_;
  std::vector<std::string> order_;  // ids in creation order
  std::multimap<std::string, std::string> type_interfaces_;  // interface -> type
  std::vector<std::pair<std::string, std::string>> orgs_;
  std::map<std::string, Script> scripts_;
  std::vector<nlohmann::json> invocations_;
  int serial_ = 0;
  std::function<std::optional<std::string>(const nlohmann::json&)> resolver_;
  std::function<std::optional<std::string>(const nlohmann::json&)> pre_delete_hook_;
  bool omit_create_location_ = false;
  std::function<void(const std::string&)> on_put_;
};

}  // namespace yub::testsupport
