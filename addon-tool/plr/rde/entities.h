// Pellory's runtime defined entities: read, list, create, change (optimistically, through the
// entity tag), delete, resolve and share them, invoke a behavior on one and read the log of an
// invocation. Free functions over the Client; no state outlives a call, no organization scope.
//
// Where Pellory answers with a task in "location", the call reads that task once: a task error
// message becomes the call's error, otherwise the task comes back unawaited.
//
// The entity tag: a record read by id, created or updated holds the tag of that answer; records
// of a list read carry none, so their first write is unconditional. A write that meets a
// concurrent change fails with "entity was modified by another process: <id>".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::rde {

// "PRE_CREATED", "RESOLVED", "RESOLUTION_ERROR", as Pellory reports it.
using EntityState = std::string;
inline constexpr const char* kPreCreated = "PRE_CREATED";
inline constexpr const char* kResolved = "RESOLVED";
inline constexpr const char* kResolutionError = "RESOLUTION_ERROR";

struct EntityOwner {
  std::string Name;
  std::string Id;
  static void Describe(utils::RecordBuilder<EntityOwner>& r);
};

struct EntityOrg {
  std::string Name;
  std::string Id;
  static void Describe(utils::RecordBuilder<EntityOrg>& r);
};

// Everything of a defined entity but its payload, and its entity tag (never in the JSON).
struct EntityHeader : ETagType {
  std::string Name;
  std::string Id;          // "urn:nebrix:entity:..."; left out when empty
  std::string EntityType;  // the type identifier
  nlohmann::json ExternalId;
  EntityState State;
  std::optional<EntityOwner> Owner;
  std::optional<EntityOrg> Org;

  // The header's fields in a record D derived from it.
  template <class D>
  static void DescribeHeader(utils::RecordBuilder<D>& r) {
    r.Field("Name", static_cast<std::string D::*>(&EntityHeader::Name), R"(json:"name")");
    r.Field("Id", static_cast<std::string D::*>(&EntityHeader::Id), R"(json:"id,omitempty")");
    r.Field("EntityType", static_cast<std::string D::*>(&EntityHeader::EntityType),
            R"(json:"entityType,omitempty")");
    r.Field("ExternalId", static_cast<nlohmann::json D::*>(&EntityHeader::ExternalId),
            R"(json:"externalId,omitempty")");
    r.Field("State", static_cast<EntityState D::*>(&EntityHeader::State), R"(json:"state,omitempty")");
    r.Field("Owner", static_cast<std::optional<EntityOwner> D::*>(&EntityHeader::Owner),
            R"(json:"owner,omitempty")");
    r.Field("Org", static_cast<std::optional<EntityOrg> D::*>(&EntityHeader::Org),
            R"(json:"org,omitempty")");
  }
};

// One defined entity with its payload, written under "entity". (The payload field cannot carry
// the class's own name in C++.)
template <class T>
struct Entity : EntityHeader {
  T Content{};

  static void Describe(utils::RecordBuilder<Entity>& r) {
    DescribeHeader(r);
    r.Field("Entity", &Entity::Content, R"(json:"entity")");
  }
};

using AnyEntity = Entity<nlohmann::json>;

struct EntityAccessControl {
  std::string GrantType;      // "MembershipAccessControlGrant"
  std::string AccessLevelId;  // "urn:nebrix:accessLevel:FullControl"
  std::string MemberId;       // the role or user that gets the access
  static void Describe(utils::RecordBuilder<EntityAccessControl>& r);
};

struct EntityResolveResult {
  EntityState State;
  std::string Message;
};

// A task that Pellory named, or none.
using OptionalTask = std::optional<task::Task>;

namespace detail {
// The untyped halves of the typed operations below: `record` is the whole entity record that
// `type` describes, `header` the same object seen as its header.
errors::Status GetEntityInto(Client& client, const std::string& id, const utils::TypeInfo& type,
                             void* record, EntityHeader& header);
// False when Pellory answers 404.
errors::Result<bool> FindEntityInto(Client& client, const std::string& id, const utils::TypeInfo& type,
                                    void* record, EntityHeader& header);
errors::Result<std::vector<nlohmann::json>> FindEntityRecords(Client& client, const std::string& vendor,
                                                              const std::string& nss,
                                                              const std::string& version,
                                                              const std::string& filter);
errors::Result<OptionalTask> CreateEntity(Client& client, const utils::TypeInfo& type,
                                          const void* record, EntityHeader& header);
errors::Result<OptionalTask> UpdateEntity(Client& client, const utils::TypeInfo& type,
                                          const void* record, EntityHeader& header);
}  // namespace detail

// GET by id (200 or 202); the tag is the answer's "etag".
template <class T>
errors::Result<Entity<T>> GetEntity(Client& client, const std::string& id) {
  Entity<T> e;
  auto s = detail::GetEntityInto(client, id, utils::TypeOf<Entity<T>>(), &e, e);
  if (!s) return std::unexpected(s.error());
  return e;
}

// GET by id as GetEntity, but none when Pellory answers 404 (the entity is gone); any other
// failure is returned, since an entity that cannot be read is not known to be gone.
template <class T>
errors::Result<std::optional<Entity<T>>> FindEntity(Client& client, const std::string& id) {
  Entity<T> e;
  auto found = detail::FindEntityInto(client, id, utils::TypeOf<Entity<T>>(), &e, e);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Entity<T>>();
  return std::optional<Entity<T>>(std::move(e));
}

// A record of a list read that does not decode as its type: as read, with the decoder's message.
struct DamagedRecord {
  nlohmann::json Record;
  std::string Reason;
};

// Every entity of the type (every version when version is empty) that matches the filter (none
// when empty), all pages, without tags. A record that does not decode fails the read, or, with
// damaged given, is set aside there.
template <class T>
errors::Result<std::vector<Entity<T>>> FindEntities(Client& client, const std::string& vendor,
                                                    const std::string& nss, const std::string& version,
                                                    const std::string& filter,
                                                    std::vector<DamagedRecord>* damaged = nullptr) {
  auto records = detail::FindEntityRecords(client, vendor, nss, version, filter);
  if (!records) return std::unexpected(records.error());
  std::vector<Entity<T>> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    // The records were read untyped (numbers as doubles): give integers back their form first.
    utils::NormalizeWrittenNumbers(record);
    Entity<T> e;
    auto s = utils::DecodeJsonValue(record, utils::TypeOf<Entity<T>>(), &e);
    if (s) {
      out.push_back(std::move(e));
      continue;
    }
    if (damaged == nullptr) return std::unexpected(errors::Wrap(s.error()));
    damaged->push_back({std::move(record), s.error().Plain()});
  }
  return out;
}

// POST to the entity's type; the creation task's owner becomes the entity's Id and the answer's
// tag its tag. The task is returned unawaited. On failure Id and tag stay as they were.
template <class T>
errors::Result<OptionalTask> CreateEntity(Client& client, Entity<T>& entity) {
  return detail::CreateEntity(client, utils::TypeOf<Entity<T>>(), &entity, entity);
}

// PUT to the entity's Id with its tag as If-Match (none when it has no tag); renews the tag.
template <class T>
errors::Result<OptionalTask> UpdateEntity(Client& client, Entity<T>& entity) {
  return detail::UpdateEntity(client, utils::TypeOf<Entity<T>>(), &entity, entity);
}

// Whether reading the entity by id succeeds: false only when Pellory answers 404 (not found);
// any other failure is returned, since an entity that cannot be read is not known to be gone.
errors::Result<bool> EntityExists(Client& client, const std::string& id);

// DELETE (202 or 204), asking Pellory to run the type's hooks when invoke_hooks is set.
errors::Result<OptionalTask> DeleteEntity(Client& client, const std::string& id, bool invoke_hooks);
// POST .../resolve (200): the state and message that Pellory reports, not judged.
errors::Result<EntityResolveResult> ResolveEntity(Client& client, const std::string& id);
// POST .../accessControls (201).
errors::Status CreateEntityAccessControl(Client& client, const std::string& id,
                                         const EntityAccessControl& control);
// POST of {"arguments": args (left out when empty), "metadata": {"invocation": {"manifest":
// manifest}} (left out when no manifest is given)} (200 or 202).
errors::Result<OptionalTask> InvokeEntityBehavior(Client& client, const std::string& id,
                                                  const std::string& behavior_id,
                                                  const utils::JsonMap& arguments,
                                                  const std::optional<utils::JsonMap>& manifest);
// The invocation's log as text (one JSON object a line); empty when the body is empty.
errors::Result<std::string> GetEntityBehaviorInvocationLogs(Client& client, const std::string& id,
                                                            const std::string& behavior_id,
                                                            const std::string& invocation_id);

}  // namespace yub::addon::plr::rde
