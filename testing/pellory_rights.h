// The rights family of the Pellory fake: GET /cloudapi/1.0.0/rights (paged, with the page
// reply's filters and sorts over records {id, name, bundleKey, serviceNamespace, impliedRights,
// ...}), and three collections of role-like records: /rightsBundles and /globalRoles (provider
// objects) and /roles (kept per organization: the value of the request's tenant-context header,
// empty for the provider). Each collection answers its paged list with filters, GET of a record,
// POST 201 (a new id "urn:nebrix:<kind>:<uuid>"), PUT 200, DELETE 204, /<id>/rights (paged GET,
// PUT {"values"} 200); the two provider collections also /<id>/tenants (PUT 200) and
// /<id>/tenants/publishAll (POST 200). Unknown ids answer 404. Every route wants a session token
// of the fake and the Accept "application/json;version=V". Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryRights {
 public:
  enum class Kind { kBundle, kGlobalRole, kRole };

  // Adds the routes to the fake; the object must outlive its use.
  explicit PelloryRights(PelloryFake& fake);

  // A right as the list answers it; the id "urn:nebrix:right:<n>" is made when missing.
  // Answers the id.
  std::string AddRight(nlohmann::json right);
  std::vector<nlohmann::json> AllRights() const;
  // What GET /rights lists: the stored rights passed through the view (outside the store's lock),
  // so that a program can add rights of other stores and hide some.
  using RightsView = std::function<std::vector<nlohmann::json>(std::vector<nlohmann::json> stored)>;
  void SetRightsView(RightsView view);

  // A record of the collection (of the organization's roles for kRole, org being the
  // tenant-context value); the id is made when missing. Answers the id.
  std::string Add(Kind kind, nlohmann::json record, const std::string& org = "");
  std::optional<nlohmann::json> Record(Kind kind, const std::string& id, const std::string& org = "") const;
  std::vector<nlohmann::json> Records(Kind kind, const std::string& org = "") const;
  // Drops the record of that id, whatever its organization; false when there is none.
  bool Remove(Kind kind, const std::string& id);
  // Every organization's records of the kind, as {organization (tenant-context value), record}.
  std::vector<std::pair<std::string, nlohmann::json>> AllRecords(Kind kind) const;
  std::vector<nlohmann::json> RightsOf(Kind kind, const std::string& id, const std::string& org = "") const;
  void SetRightsOf(Kind kind, const std::string& id, std::vector<nlohmann::json> rights,
                   const std::string& org = "");
  // What the last /tenants PUT set, and whether publishAll was posted since.
  std::vector<nlohmann::json> TenantsOf(Kind kind, const std::string& id) const;
  bool PublishedToAll(Kind kind, const std::string& id) const;

 private:
  struct Stored {
    nlohmann::json record;
    std::vector<nlohmann::json> rights;
    std::vector<nlohmann::json> tenants;
    bool published_all = false;
  };
  using Collection = std::vector<Stored>;  // in creation order

  void RouteCollection(Kind kind, const std::string& base);
  // The collection a request of that kind works on (its organization's for kRole).
  Collection& Of(Kind kind, const std::string& org);
  const Collection* Find(Kind kind, const std::string& org) const;
  const Stored* Lookup(Kind kind, const std::string& org, const std::string& id) const;
  Stored* FindStored(Kind kind, const std::string& org, const std::string& id);
  std::string NewId(Kind kind);

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> rights_;
  RightsView view_;
  std::map<std::pair<Kind, std::string>, Collection> collections_;  // by kind and organization
  int serial_ = 0;
};

}  // namespace yub::testsupport
