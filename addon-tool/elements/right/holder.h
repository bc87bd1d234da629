// What the rights-bundle and role kinds share: a named holder of rights in Pellory (a bundle or a
// role, records of the same shape), created with the definition's rights and the rights they imply,
// changed at upgrade with its first state kept in the step's log, put back from that state at
// rollback, and published to the tenants the definition and the instance's scope name. The kind
// gives the calls (HolderCalls) with their organization scope already bound.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/elements/element/lost_answer.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/plr/right/right.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::right {

using plr::EntityReference;

// Where a bundle or a global role goes: the Solutions Organization, the tenants of the scope.
struct PublishInfo {
  bool SolutionLandingZone = false;
  bool Tenants = false;
  static void Describe(utils::RecordBuilder<PublishInfo>& r);
};

// Every tenant, or exactly the organizations listed (empty: none).
struct PublishTargets {
  bool all = false;
  std::vector<EntityReference> organizations;
};

// All tenants when the tenants are asked and the scope selects all; otherwise the Solutions
// Organization when asked ("solutions landing zone is required" without one), then the
// organization of each tenant name of the scope, in order ("Organization '%s' not found").
errors::Result<PublishTargets> ResolvePublishTargets(const element::Context& ctx, const PublishInfo& publish);

// "solutions landing zone is required" when the publishing asks for the Solutions Organization
// and the context has none.
errors::Status RequireLandingZoneFor(const element::Context& ctx, const std::optional<PublishInfo>& publish);

// The record's name and description, from the definition at creation and upgrade.
struct HolderSpec {
  std::string name;
  std::string description;
  std::vector<std::string> rights;
};

template <class T>
struct HolderCalls {
  std::string log_key;         // the step's log key of the record: "rightBundle", "role"
  std::string exists_message;  // with the definition's name: "right bundle {} already exist"
  std::string bundle_key;      // of a new record; empty: none
  std::string rights_org;      // the organization whose rights the names are looked up in
  std::function<errors::Result<std::optional<T>>(const std::string& name)> find_by_name;
  std::function<errors::Result<std::optional<T>>(const std::string& id)> find_by_id;
  std::function<errors::Result<T>(const std::string& id)> get;
  std::function<errors::Status(T&)> create;
  std::function<errors::Status(T&)> update;
  std::function<errors::Status(const std::string& id)> remove;
  std::function<errors::Result<std::vector<EntityReference>>(const std::string& id)> rights_of;
  std::function<errors::Status(const std::string& id, const std::vector<EntityReference>&)> assign;
  // Publishes the record of that id; none: the record is not published.
  std::function<errors::Status(const std::string& id)> publish;
};

namespace detail {

bool Logged(const element::Context& ctx, const std::string& key);
errors::Status SaveInLog(const element::Context& ctx, const std::string& key, nlohmann::json value);
errors::Result<nlohmann::json> Encode(const utils::TypeInfo& type, const void* record);
errors::Status Decode(const nlohmann::json& value, const utils::TypeInfo& type, void* record);
// Records the object (saves the instance) and sets the element's property "name".
errors::Status Remember(const element::Context& ctx, const EntityReference& ref, bool external);
// The names resolved in the organization and set as the holder's rights.
errors::Status SetRights(const element::Context& ctx, const std::vector<std::string>& names, const std::string& org,
                         const std::function<errors::Status(const std::vector<EntityReference>&)>& assign);

}  // namespace detail

// Creates the holder of the definition's name, or goes on with the one an earlier try of this step
// made (recorded then, since that try may have ended before it could record it), gives it the
// definition's rights and publishes it.
template <class T>
errors::Status CreateHolder(const element::Context& ctx, const HolderCalls<T>& calls, const HolderSpec& spec) {
  auto found = calls.find_by_name(spec.name);
  if (!found) return std::unexpected(found.error());
  T holder;
  if (*found) {
    if (!detail::Logged(ctx, calls.log_key)) {
      return std::unexpected(errors::New(fmt::format(fmt::runtime(calls.exists_message), spec.name)));
    }
    holder = std::move(**found);
  } else {
    holder.Reference.Name = spec.name;
    holder.Description = spec.description;
    holder.BundleKey = calls.bundle_key;
    holder.ReadOnly = false;
    auto intent = detail::Encode(utils::TypeOf<T>(), &holder);
    if (!intent) return std::unexpected(intent.error());
    if (auto saved = detail::SaveInLog(ctx, calls.log_key, std::move(*intent)); !saved) return saved;
    auto find = [&] { return calls.find_by_name(spec.name); };
    if (auto made = element::CreateOrFindMade(ctx.Logger, calls.log_key, holder, calls.create, find); !made) {
      return made;
    }
  }
  if (auto kept = detail::Remember(ctx, holder.Reference, false); !kept) return kept;
  const std::string id = holder.Reference.Id;
  auto assign = [&](const std::vector<EntityReference>& refs) { return calls.assign(id, refs); };
  if (auto set = detail::SetRights(ctx, spec.rights, calls.rights_org, assign); !set) return set;
  if (calls.publish) return calls.publish(id);
  return {};
}

// Brings the recorded holder to the definition (a new one without record); the state before the
// first change is kept in the step's log, a repeated step keeps what the first try saved.
template <class T>
errors::Status UpgradeHolder(const element::Context& ctx, const HolderCalls<T>& calls, const HolderSpec& spec) {
  const instance::Resource* first = ctx.FirstResource();
  if (!first) return CreateHolder(ctx, calls, spec);
  const std::string id = first->Ref;
  const bool external = first->External;
  auto read = calls.get(id);
  if (!read) return std::unexpected(read.error());
  T holder = std::move(*read);
  if (!detail::Logged(ctx, calls.log_key)) {
    auto before = detail::Encode(utils::TypeOf<T>(), &holder);
    if (!before) return std::unexpected(before.error());
    if (auto saved = detail::SaveInLog(ctx, calls.log_key, std::move(*before)); !saved) return saved;
  }
  if (holder.Reference.Name != spec.name || holder.Description != spec.description) {
    holder.Reference.Name = spec.name;
    holder.Description = spec.description;
    if (auto updated = calls.update(holder); !updated) return updated;
  }
  if (ctx.Properties) ctx.Properties->Set("name", holder.Reference.Name);
  if (!detail::Logged(ctx, "rights")) {
    auto refs = calls.rights_of(id);
    if (!refs) return std::unexpected(refs.error());
    auto before = detail::Encode(utils::TypeOf<std::vector<EntityReference>>(), &*refs);
    if (!before) return std::unexpected(before.error());
    if (auto saved = detail::SaveInLog(ctx, "rights", std::move(*before)); !saved) return saved;
  }
  auto assign = [&](const std::vector<EntityReference>& refs) { return calls.assign(id, refs); };
  if (auto set = detail::SetRights(ctx, spec.rights, calls.rights_org, assign); !set) return set;
  if (calls.publish) {
    if (auto published = calls.publish(id); !published) return published;
  }
  return detail::Remember(ctx, {.Id = id, .Name = holder.Reference.Name}, external);
}

// Puts back the name, description and rights the step's log saved; the publication stays. A
// saved record without id comes from an upgrade that created the holder: that holder is deleted
// and forgotten. A saved holder that is gone changes nothing.
template <class T>
errors::Status RollbackHolder(const element::Context& ctx, const HolderCalls<T>& calls) {
  if (!ctx.TransactionLog) return {};
  auto value = ctx.TransactionLog->GetValue(calls.log_key);
  if (!value) return {};
  T saved;
  if (auto decoded = detail::Decode(*value, utils::TypeOf<T>(), &saved); !decoded) return decoded;
  if (saved.Reference.Id.empty()) {
    auto made = calls.find_by_name(saved.Reference.Name);
    if (!made) return std::unexpected(made.error());
    if (!*made) return {};
    const std::string id = (*made)->Reference.Id;
    if (auto removed = calls.remove(id); !removed) return removed;
    auto forgotten = ctx.RemoveResource(id);
    if (!forgotten) return std::unexpected(forgotten.error());
    return {};
  }
  auto found = calls.find_by_id(saved.Reference.Id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  T holder = std::move(**found);
  if (holder.Reference.Name != saved.Reference.Name || holder.Description != saved.Description) {
    holder.Reference.Name = saved.Reference.Name;
    holder.Description = saved.Description;
    if (auto updated = calls.update(holder); !updated) return updated;
  }
  const instance::Resource* first = ctx.FirstResource();
  const bool external = first != nullptr && first->External;
  if (auto kept = detail::Remember(ctx, {.Id = holder.Reference.Id, .Name = holder.Reference.Name}, external); !kept) {
    return kept;
  }
  if (auto rights = ctx.TransactionLog->GetValue("rights")) {
    std::vector<EntityReference> refs;
    if (auto decoded = detail::Decode(*rights, utils::TypeOf<std::vector<EntityReference>>(), &refs); !decoded) {
      return decoded;
    }
    return calls.assign(holder.Reference.Id, refs);
  }
  return {};
}

}  // namespace yub::addon::elements::right
