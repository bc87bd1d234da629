// Pellory's rights and rights bundles: the rights an organization sees, the turning of right
// names into the references Pellory expects, and bundles found, read, created, changed, deleted,
// given their rights and published. Bundles are provider objects: their calls carry no
// organization scope; the rights reads take an organization id (empty: the provider's view).
// Free functions, one REST call or one paged read each, with no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::right {

// One platform right as read from the rights list; never sent.
struct Right {
  EntityReference Reference;  // "id", "name", "href", "type"
  std::string Description;
  std::string BundleKey;
  std::string Category;
  std::string ServiceNamespace;  // "urn:nebrix:type:<vendor>:<nss>" for an entity type's rights
  std::string RightType;
  std::vector<EntityReference> ImpliedRights;

  EntityReference ToReference() const { return Reference; }
  static void Describe(utils::RecordBuilder<Right>& r);
};

// One rights bundle, read and written; a new one is sent without id.
struct Bundle {
  EntityReference Reference;
  std::string Description;  // always written
  std::string BundleKey;
  bool ReadOnly = false;
  bool PublishAll = false;

  EntityReference ToReference() const { return Reference; }
  static void Describe(utils::RecordBuilder<Bundle>& r);
};

// The first bundle the filter "id==" or "name==" finds, or none (no error) when none matches.
errors::Result<std::optional<Bundle>> FindBundleById(Client& client, const std::string& id);
errors::Result<std::optional<Bundle>> FindBundleByName(Client& client, const std::string& name);
errors::Result<Bundle> GetBundle(Client& client, const std::string& id);
// POST answered 201; the answer fills the record.
errors::Status CreateBundle(Client& client, Bundle& bundle);
// PUT to the bundle's id answered 200 or 201; the answer fills the record.
errors::Status UpdateBundle(Client& client, Bundle& bundle);
// DELETE answered 204.
errors::Status DeleteBundle(Client& client, const std::string& id);
// The references of the bundle's rights, all pages, sorted by name.
errors::Result<std::vector<EntityReference>> GetRightRefsFromBundle(Client& client, const std::string& id);
// The bundle's rights become exactly the list.
errors::Status AssignRightsToBundle(Client& client, const std::string& id,
                                    const std::vector<EntityReference>& rights);
// The bundle's organizations become exactly the list.
errors::Status BundlePublish(Client& client, const std::string& id,
                             const std::vector<EntityReference>& organizations);
errors::Status BundlePublishAll(Client& client, const std::string& id);

// Every right the organization sees (all pages): the caller's queries, then sortAsc=name.
errors::Result<std::vector<Right>> GetAll(Client& client, const std::string& org_id,
                                          const std::vector<Query>& queries = {});

// The references of the rights the names stand for, each id once, in the order found. A name
// stands for the rights that carry it as name, bundle key or service namespace (each right is
// selected through the first of the three that is wanted) and brings the rights they imply. A
// selected right is given as id and name, an implied one as read. An empty list sends nothing.
// When a name is carried by no right at all, nothing is returned: "one or more rights cannot be
// found in this version of Pellory: <the missing names, joined by ", ">".
errors::Result<std::vector<EntityReference>> FilterRights(Client& client, const std::vector<std::string>& names,
                                                          const std::string& org_id);

}  // namespace yub::addon::plr::right
