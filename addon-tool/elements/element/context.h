// The element context: what one operation of an element kind works with. The operation context
// of an instance command makes one per element step; the kinds get a copy, so assigning a field
// of the copy stays local, while changes through the shared objects (client, instance payload,
// property bag, resource store, transaction log) reach the caller. The context owns none of the
// objects behind its pointers: the operation that made it keeps them alive for the call. One
// thread.
//
// Resource bookkeeping: every Pellory object an element uses is recorded in the instance
// payload (ref, name, owner = the element, external = existed before) and the instance record is
// saved after each change. TransactionLog is the running step's log, in which a kind writes its
// intent before it asks Pellory to create something, so that a repeated step tells an object it
// made itself from one that was there before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/property_bag.h"
#include "addon-tool/instance/resource_store.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/solution/org/org.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::elements::element {

// Typed access to the data of the running step's log. Values come back in JSON form.
class TransactionLog {
 public:
  TransactionLog() = default;
  explicit TransactionLog(instance::saga::LogPtr log) : log_(std::move(log)) {}

  const instance::saga::LogPtr& Log() const { return log_; }

  // The flag under the key; the default when the key is absent or holds no flag.
  bool GetBool(std::string_view key) const { return GetBoolOrDefault(key, false); }
  bool GetBoolOrDefault(std::string_view key, bool fallback) const;
  // The number under the key as a whole number (a fraction is cut off); the default when the
  // key is absent or holds no number that fits.
  std::int64_t GetInt(std::string_view key) const { return GetIntOrDefault(key, 0); }
  std::int64_t GetIntOrDefault(std::string_view key, std::int64_t fallback) const;
  // The value under the key, or none.
  std::optional<nlohmann::json> GetValue(std::string_view key) const;
  // Merges deep copies of the entries into the data (an entry replaces the one of the same key)
  // and saves the log record; the save's failure is returned. "no transaction log" without one.
  errors::Status SetData(const utils::JsonMap& data) const;

 private:
  const nlohmann::json* Find(std::string_view key) const;

  instance::saga::LogPtr log_;
};

struct Context {
  plr::ClientPtr Client;
  std::string ElementName;
  // The run's solution folder, where the framework finds the artifacts of kinds with
  // deliverables; none: they have no artifacts.
  solution::SolutionFolder* Folder = nullptr;
  // Set by the framework for kinds with deliverables; empty otherwise.
  std::string ArtifactDirectory;
  // Who started the operation; may be empty (the client's user is taken then).
  std::string Owner;
  logging::Logger Logger = logging::Default();
  instance::Instance* Instance = nullptr;
  // The record that holds *Instance; none: nothing is saved.
  instance::InstanceEntity* EntityInstance = nullptr;
  std::vector<instance::InstanceEntity> Siblings;
  instance::PropertyBagPtr Properties;
  std::shared_ptr<instance::ResourceStore> Resources;
  std::shared_ptr<const solution::Manifest> Manifest;
  const solution::org::Organization* Organization = nullptr;  // none without a landing zone
  const entity::Entity<solution::org::Organization>* OrganizationEntityInstance = nullptr;
  instance::Runtime Runtime;
  std::optional<element::TransactionLog> TransactionLog;
  // The agent mode's run (its request's id): what a run makes under a name of its own is named
  // apart from what other runs make at the same time. Empty outside the agent mode.
  std::string RunId;

  // Below, the element's records are the instance's records owned by ElementName.

  // Any record of this instance, of any element, has the ref.
  bool HasResource(std::string_view ref) const;
  bool IsResourceReferencedBySiblings(std::string_view ref) const;
  // The first sibling record with the ref, siblings in their order; none.
  const instance::Resource* FindResourceReferencedBySiblings(std::string_view ref) const;
  // The element's records themselves, in the instance's order.
  std::vector<instance::Resource*> GetResources() const;
  instance::Resource* FirstResource() const;

  // Records the object: an existing record with the ref (of any element) gets the name and the
  // flag; else a new record of this element is appended. The instance is saved when something
  // changed; true then. A failed save is returned and the change stays in memory.
  errors::Result<bool> AddResource(std::string_view ref, std::string_view name, bool external) const;
  errors::Result<bool> AddNewResource(std::string_view ref, std::string_view name) const {
    return AddResource(ref, name, false);
  }
  // External as a sibling recorded it, or external when no sibling has the ref.
  errors::Result<bool> AddExistingResource(std::string_view ref, std::string_view name) const;
  // Forgets the element's last record with the ref; false (nothing saved) when it has none.
  errors::Result<bool> RemoveResource(std::string_view ref) const;
  // Forgets all the element's records; how many (0: nothing saved).
  errors::Result<int> RemoveAllResource() const;

 private:
  errors::Status SaveInstance() const;
};

}  // namespace yub::addon::elements::element
