/*
 * Maps the Solutions Organization record from JSON, looks up its data centres and catalogs, and
 * provides the type description under which the record is known. The Describe functions carry json
 * tags only. Both look-ups scan from the front and return pointers into the Organization, which
 * must outlive them.
 */
#include "addon-tool/solution/org/org.h"

#include <algorithm>

namespace yub::addon::solution::org {

bool HasMatchingCapabilities(const std::vector<std::string>& required,
                             const std::vector<std::string>& offered) {
  // Order and repeats do not matter: {a, a} is met by {a}. With nothing offered, any requirement
  // fails.
  return std::all_of(required.begin(), required.end(), [&](const std::string& name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
  });
}

void ResourceEntity::Describe(utils::RecordBuilder<ResourceEntity>& r) {
  r.Field("Id", &ResourceEntity::Id, R"(json:"id")");
  r.Field("Name", &ResourceEntity::Name, R"(json:"name")");
  r.Field("Capabilities", &ResourceEntity::Capabilities, R"(json:"capabilities")");
  r.Field("IsDefault", &ResourceEntity::IsDefault, R"(json:"isDefault")");
}

void DataCenter::Describe(utils::RecordBuilder<DataCenter>& r) {
  r.Embedded("ResourceEntity", &DataCenter::Resource);
  r.Field("Networks", &DataCenter::Networks, R"(json:"networks")");
  r.Field("StoragePolicies", &DataCenter::StoragePolicies, R"(json:"storagePolicies")");
  r.Field("ComputePolicies", &DataCenter::ComputePolicies, R"(json:"computePolicies")");
  r.Field("NetworkManagerId", &DataCenter::NetworkManagerId, R"(json:"networkManagerId")");
}

void Organization::Describe(utils::RecordBuilder<Organization>& r) {
  r.Field("Id", &Organization::Id, R"(json:"id")");
  r.Field("Name", &Organization::Name, R"(json:"name")");
  r.Field("DataCenters", &Organization::DataCenters, R"(json:"vdcs")");
  r.Field("Catalogs", &Organization::Catalogs, R"(json:"catalogs")");
}

// Matches by id, while GetCatalog matches by name; passing a data centre's name here ends in the
// error.
errors::Result<const DataCenter*> Organization::GetDataCenter(const std::string& id) const {
  for (const auto& dc : DataCenters) {
    if (dc.GetId() == id) return &dc;
  }
  return std::unexpected(errors::Newf("VDC '{}' does not exist", id));
}

errors::Result<const ResourceEntity*> Organization::GetCatalog(const std::string& name) const {
  for (const auto& c : Catalogs) {
    if (c.Name == name) return &c;
  }
  return std::unexpected(errors::Newf("catalog '{}' does not exist", name));
}

const entity::TypeSpec<Organization>& EntityTypeSpec() {
  // Built once, on the first call, and shared by later ones, so the returned reference stays valid
  // until the program ends.
  static const auto spec = entity::NewTypeSpec<Organization>(
      "Solutions Organization", "Solutions Organization.", "solutions_organization", "halvek", "",
      std::nullopt, {});
  return spec;
}

}  // namespace yub::addon::solution::org
