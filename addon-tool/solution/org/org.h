// The Solutions Organization record: the organization set aside for running add-ons, with its
// data centres (networks, storage and compute policies) and catalogs, each item with capability
// names and a default mark. The tool only reads it (its type has no version or schema of the
// tool's own), in whatever version Pellory holds. Plain values, read-only once loaded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::solution::org {

// True when every required name is among the offered ones (exact, with case); true when nothing
// is required.
bool HasMatchingCapabilities(const std::vector<std::string>& required,
                             const std::vector<std::string>& offered);

// A catalog, a network, a storage or a compute policy.
struct ResourceEntity {
  std::string Id;
  std::string Name;
  std::vector<std::string> Capabilities;
  bool IsDefault = false;

  const std::string& GetId() const { return Id; }
  const std::string& GetName() const { return Name; }
  const std::vector<std::string>& GetCapabilities() const { return Capabilities; }
  bool GetIsDefault() const { return IsDefault; }
  plr::EntityReference ToReference() const { return {.Id = Id, .Name = Name}; }
  static void Describe(utils::RecordBuilder<ResourceEntity>& r);
};

// One org VDC: its own id, name, capabilities and default mark, and its lists.
struct DataCenter {
  ResourceEntity Resource;
  std::vector<ResourceEntity> Networks;
  std::vector<ResourceEntity> StoragePolicies;
  std::vector<ResourceEntity> ComputePolicies;
  std::string NetworkManagerId;  // empty when the data centre has no network manager

  const std::string& GetId() const { return Resource.Id; }
  const std::string& GetName() const { return Resource.Name; }
  const std::vector<std::string>& GetCapabilities() const { return Resource.Capabilities; }
  bool GetIsDefault() const { return Resource.IsDefault; }
  plr::EntityReference ToReference() const { return Resource.ToReference(); }
  static void Describe(utils::RecordBuilder<DataCenter>& r);
};

struct Organization {
  std::string Id;
  std::string Name;
  std::vector<DataCenter> DataCenters;  // "vdcs"
  std::vector<ResourceEntity> Catalogs;

  // The first data centre with that id, or "VDC '%s' does not exist".
  errors::Result<const DataCenter*> GetDataCenter(const std::string& id) const;
  // The first catalog with that name, or "catalog '%s' does not exist".
  errors::Result<const ResourceEntity*> GetCatalog(const std::string& name) const;
  plr::EntityReference ToReference() const { return {.Id = Id, .Name = Name}; }
  static void Describe(utils::RecordBuilder<Organization>& r);
};

// The record type "Solutions Organization" (vendor halvek, namespace solutions_organization):
// without a version, schema or behaviours of the tool's own, so it is only read.
const entity::TypeSpec<Organization>& EntityTypeSpec();

// The first item marked default, else the first item; none for an empty list.
template <class Item>
std::optional<Item> GetDefaultOrFirstResource(const std::vector<Item>& items) {
  for (const auto& i : items) {
    if (i.GetIsDefault()) return i;
  }
  if (items.empty()) return std::nullopt;
  return items.front();
}

// The items, in their order, that offer every required capability.
template <class Item>
std::vector<Item> FilterEntitiesWithCapabilities(const std::vector<Item>& items,
                                                 const std::vector<std::string>& required) {
  std::vector<Item> out;
  for (const auto& i : items) {
    if (HasMatchingCapabilities(required, i.GetCapabilities())) out.push_back(i);
  }
  return out;
}

}  // namespace yub::addon::solution::org
