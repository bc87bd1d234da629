// Global and tenant roles and the granting of rights against the Pellory fake.
#include "addon-tool/plr/role/role.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "testing/pellory_rights.h"

namespace yub::addon::plr::role {
namespace {

using nlohmann::json;
using testsupport::FakeRequest;
using testsupport::PelloryRights;
using ::testing::HasSubstr;
using Kind = PelloryRights::Kind;

// r-view is registered under this namespace and r-admin under the same text with ":admin" added. A
// grant by namespace must find both, while a filter entry equal to this text finds r-view alone.
constexpr const char* kNs = "urn:nebrix:type:acme:widget";
constexpr const char* kTenantHeader = "X-HALVEK-NEBRIX-TENANT-CONTEXT";
constexpr const char* kOrg = "urn:nebrix:org:7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";
// The UUID at the end of kOrg. Calls under test take the full URN, while the tenant header and the
// fake's organization keys use this bare form, so the two constants must change together.
constexpr const char* kOrgUuid = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";

class RoleTest : public ::testing::Test {
 protected:
  // The catalogue the expectations rest on: r-view implies r-base, r-admin sits in the
  // sub-namespace, and r-held has no namespace, so a search by kNs cannot bring it in and it can
  // stand for a right the role already has.
  RoleTest() {
    rights_.AddRight({{"id", "r-view"}, {"name", "Widget: View"}, {"serviceNamespace", kNs},
                      {"impliedRights", json::array({{{"id", "r-base"}, {"name", "General: View"}}})}});
    rights_.AddRight({{"id", "r-admin"}, {"name", "Widget: Admin"}, {"serviceNamespace", std::string(kNs) + ":admin"}});
    rights_.AddRight({{"id", "r-base"}, {"name", "General: View"}});
    rights_.AddRight({{"id", "r-held"}, {"name", "Held: Use"}});
  }
  std::vector<FakeRequest> Sent(const std::string& method, const std::string& path) {
    return t_.pellory.https().Requests(method, path);
  }
  // rfind with start 0 can match only at the beginning, so this is a plain text prefix test, not
  // one by path segment: "/cloudapi/1.0.0/r" takes in both the roles and the rights requests.
  std::vector<FakeRequest> Under(const std::string& prefix) {
    std::vector<FakeRequest> out;
    for (auto& r : t_.pellory.https().Journal()) {
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // A role of the organization (tenant-context value org) holding r-held.
  std::string HoldingRole(const std::string& org, const std::string& id = "") {
    json record = {{"name", "holder"}, {"description", ""}};
    // A given id lets the fake's record take the id of a session's role, so that the session forms
    // find a role to extend. Without one, the id that Add returns is used.
    if (!id.empty()) record["id"] = id;
    std::string made = rights_.Add(Kind::kRole, record, org);
    rights_.SetRightsOf(Kind::kRole, made, {{{"id", "r-held"}, {"name", "Held: Use"}}}, org);
    return made;
  }
  // Keeps the order of the references, which the comparisons depend on. A reference without an id
  // gives an empty string instead of throwing.
  static std::vector<std::string> Ids(const std::vector<json>& refs) {
    std::vector<std::string> ids;
    for (const auto& r : refs) ids.push_back(r.value("id", ""));
    return ids;
  }

  // Must stay the first member: rights_ and client_ are initialized from it, and members are built
  // in the order of their declaration.
  testsupport::PelloryTestClient t_;
  PelloryRights rights_{t_.pellory};
  Client& client_ = t_.client();
};

// Takes one global role from creation to deletion. The steps depend on their order, since the id
// filled in by CreateGlobal is used by the calls after it.
TEST_F(RoleTest, GlobalRolesAreProviderObjects) {
  Role role{.Reference = {.Name = "Widget Operator"}, .Description = "operates", .ReadOnly = true};
  ASSERT_TRUE(CreateGlobal(client_, role));
  EXPECT_EQ(role.Reference.Id.rfind("urn:nebrix:globalRole:", 0), 0u);
  // The whole object is compared, so an extra key would fail too. The role has no id yet when it
  // is sent, and no "id" key is written.
  EXPECT_EQ(json::parse(Sent("POST", "/cloudapi/1.0.0/globalRoles")[0].body),
            (json{{"name", "Widget Operator"}, {"description", "operates"}, {"readOnly", true}}));
  auto found = FindGlobalByName(client_, "Widget Operator");
  // There are two layers to check: the result says whether the call worked, the optional inside
  // whether a role was found. Dereferencing is valid only after the first holds.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ToReference().Id, role.Reference.Id);
  EXPECT_EQ(Sent("GET", "/cloudapi/1.0.0/globalRoles")[0].Query("filter"), "name==Widget Operator");
  auto none = FindGlobalByName(client_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(AssignGlobalRights(client_, role.Reference.Id, {{.Id = "r-view", .Name = "Widget: View"}}));
  auto refs = GetGlobalRightRefs(client_, role.Reference.Id);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<EntityReference>{{.Id = "r-view", .Name = "Widget: View"}}));
  ASSERT_TRUE(GlobalPublish(client_, role.Reference.Id, {{.Id = kOrg}}));
  // Only an id was given to GlobalPublish, and the stored tenant has just that key, because an
  // empty name is left out of a reference's JSON.
  EXPECT_EQ(rights_.TenantsOf(Kind::kGlobalRole, role.Reference.Id), (std::vector<json>{{{"id", kOrg}}}));
  ASSERT_TRUE(GlobalPublishAll(client_, role.Reference.Id));
  EXPECT_TRUE(rights_.PublishedToAll(Kind::kGlobalRole, role.Reference.Id));
  auto got = GetGlobal(client_, role.Reference.Id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ReadOnly);
  auto by_id = FindGlobalById(client_, role.Reference.Id);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->Reference.Name, "Widget Operator");
  ASSERT_TRUE(DeleteGlobal(client_, role.Reference.Id));
  EXPECT_TRUE(rights_.Records(Kind::kGlobalRole).empty());
  // Looking up a deleted role is a success with an empty optional, not an error.
  auto gone = FindGlobalById(client_, role.Reference.Id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The prefix also covers the paths below a role, so the grant and publish calls are checked for
  // the absent tenant context as well.
  for (const auto& r : Under("/cloudapi/1.0.0/globalRoles")) EXPECT_EQ(r.Header(kTenantHeader), "") << r.path;
}

TEST_F(RoleTest, TenantRolesLiveInTheirOrganization) {
  Role role{.Reference = {.Name = "Widget User"}};
  ASSERT_TRUE(Create(client_, role, kOrg));
  EXPECT_TRUE(rights_.Record(Kind::kRole, role.Reference.Id, kOrgUuid));
  auto found = FindByName(client_, "Widget User", kOrg);
  ASSERT_TRUE(found && *found);
  // An empty organization id selects the provider's scope, so the same name that was just found
  // under kOrg gives an empty optional here.
  auto elsewhere = FindByName(client_, "Widget User", "");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);  // the provider has no such role
  role.Description = "uses";
  ASSERT_TRUE(Update(client_, role, kOrg));
  auto got = Get(client_, role.Reference.Id, kOrg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Description, "uses");
  ASSERT_TRUE(AssignRights(client_, role.Reference.Id, {{.Id = "r-base", .Name = "General: View"}}, kOrg));
  auto refs = GetRightRefs(client_, role.Reference.Id, kOrg);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->size(), 1u);
  ASSERT_TRUE(Delete(client_, role.Reference.Id, kOrg));
  EXPECT_FALSE(rights_.Record(Kind::kRole, role.Reference.Id, kOrgUuid));

  auto sent = Under("/cloudapi/1.0.0/roles");
  // One request per call so far: create, two look-ups by name, update, get, assign rights, read
  // rights and delete. A helper that sent an additional request would change the count.
  ASSERT_EQ(sent.size(), 8u);
  for (const auto& r : sent) {
    if (r.Query("filter") == "name==Widget User" && r.Header(kTenantHeader).empty()) continue;  // the provider look-up
    EXPECT_EQ(r.Header(kTenantHeader), kOrgUuid) << r.method << " " << r.path;
  }

  // The fake is filled directly here, and sent is already a copy of the journal, so the look-ups
  // below do not affect the count above.
  std::string kept = HoldingRole(kOrgUuid);
  auto by_id = FindById(client_, kept, kOrg);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->Reference.Id, kept);
  for (const std::string& org : {std::string(""), std::string(kOrg)}) {
    auto none = FindById(client_, org.empty() ? kept : role.Reference.Id, org);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << org;  // not the provider's, and deleted
  }
}

TEST_F(RoleTest, WritesAcceptOnlyTheirStatuses) {
  struct Case {
    int status;
    bool update_ok, delete_ok;
  };
  // PUT succeeds on 200 and 201, DELETE on 204 alone. The 202 row shows that a success status
  // outside those lists is still refused by both.
  const Case cases[] = {{200, true, false}, {201, true, false}, {202, false, false}, {204, false, true}};
  for (const auto& c : cases) {
    for (const char* collection : {"globalRoles", "roles"}) {
      // The path is a regular expression: the dots are escaped, and [^/]+ stands for the one
      // segment that holds the id.
      std::string item = std::string("/cloudapi/1\\.0\\.0/") + collection + "/[^/]+";
      t_.pellory.SetReplyStatus("PUT", item, c.status);
      t_.pellory.SetReplyStatus("DELETE", item, c.status);
    }
    // Each round gets new records, because a round that answers DELETE with success may leave
    // nothing for the next one to work on.
    std::string global = rights_.Add(Kind::kGlobalRole, {{"name", "g"}, {"description", ""}});
    std::string tenant = rights_.Add(Kind::kRole, {{"name", "t"}, {"description", ""}}, kOrgUuid);
    Role g{.Reference = {.Id = global, .Name = "g2"}};
    Role t{.Reference = {.Id = tenant, .Name = "t2"}};
    // Both updates come before the deletes, while the records still exist. The results are
    // compared as booleans, so a refused status must come back as an error.
    EXPECT_EQ(UpdateGlobal(client_, g).has_value(), c.update_ok) << c.status;
    EXPECT_EQ(Update(client_, t, kOrg).has_value(), c.update_ok) << c.status;
    EXPECT_EQ(DeleteGlobal(client_, global).has_value(), c.delete_ok) << c.status;
    EXPECT_EQ(Delete(client_, tenant, kOrg).has_value(), c.delete_ok) << c.status;
  }
}

TEST_F(RoleTest, AssignRightsByNamespaceAddsWhatIsMissingOnce) {
  // The fake stores the role under the bare UUID, while the call below passes the URN form of the
  // same organization.
  std::string role = HoldingRole(kOrgUuid);
  auto added = AssignRightsByNamespace(client_, role, kOrg, kNs);
  ASSERT_TRUE(added) << added.error().Plain();
  EXPECT_TRUE(*added);
  auto lists = Sent("GET", "/cloudapi/1.0.0/rights");
  ASSERT_EQ(lists.size(), 1u);
  // The comma joins the two conditions as alternatives: one request returns r-view by the first
  // and r-admin by the second.
  EXPECT_EQ(lists[0].Query("filter"), std::string("serviceNamespace==") + kNs + ",serviceNamespace==" + kNs + ":admin");
  // Sorting by name puts "Widget: Admin" before "Widget: View", which fixes the order of the added
  // rights in the PUT below.
  EXPECT_EQ(lists[0].Query("sortAsc"), "name");
  EXPECT_EQ(lists[0].Header(kTenantHeader), kOrgUuid);
  auto puts = Sent("PUT", "/cloudapi/1.0.0/roles/" + role + "/rights");
  ASSERT_EQ(puts.size(), 1u);
  // The held right as read, then the new ones (sorted by name), as id and name; implied rights
  // are not followed.
  EXPECT_EQ(json::parse(puts[0].body)["values"],
            json::parse(R"([{"id":"r-held","name":"Held: Use"},{"id":"r-admin","name":"Widget: Admin"},
                            {"id":"r-view","name":"Widget: View"}])"));

  auto again = AssignRightsByNamespace(client_, role, kOrg, kNs);
  ASSERT_TRUE(again);
  // The call itself succeeded; the false inside says nothing was missing. The PUT count therefore
  // stays at the one from the first call.
  EXPECT_FALSE(*again);
  EXPECT_EQ(Sent("PUT", "/cloudapi/1.0.0/roles/" + role + "/rights").size(), 1u);

  // A namespace that would add a condition of its own never reaches Pellory.
  const auto before = t_.pellory.https().Journal().size();
  // Placed in the filter as it stands, the comma would end the namespace condition and start one
  // on the name. Here it is the result itself that is false, meaning an error, unlike the false
  // value above.
  EXPECT_FALSE(AssignRightsByNamespace(client_, role, kOrg, "urn:nebrix:type:a,name==Other: Use"));
  EXPECT_EQ(t_.pellory.https().Journal().size(), before);
}

TEST_F(RoleTest, AssignRightsByFilterFollowsImpliedRightsAndWritesNothingForAMissingName) {
  std::string role = HoldingRole("");
  // The list mixes a namespace with the name of a right. "Held: Use" is already on the role and
  // must not appear twice.
  auto added = AssignRightsByFilter(client_, role, {kNs, "Held: Use"}, "");
  ASSERT_TRUE(added) << added.error().Plain();
  EXPECT_TRUE(*added);
  // The held right stays first, kNs brings r-view, and r-base follows as implied by it. r-admin is
  // absent because a filter entry does not extend to the ":admin" sub-namespace.
  EXPECT_EQ(Ids(rights_.RightsOf(Kind::kRole, role)), (std::vector<std::string>{"r-held", "r-view", "r-base"}));

  // "Widget: Admin" exists and "nope" does not, so the whole grant fails. The one PUT counted
  // below is from the successful call above.
  auto failed = AssignRightsByFilter(client_, role, {"Widget: Admin", "nope"}, "");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Plain(), HasSubstr("nope"));
  EXPECT_EQ(Sent("PUT", "/cloudapi/1.0.0/roles/" + role + "/rights").size(), 1u);
}

TEST_F(RoleTest, SessionFormsUseTheSessionsRoleAndOrganizationAndRenew) {
  // The provider's session: no tenant context.
  auto session = client_.CurrentSession();
  ASSERT_TRUE(session);
  // Gives the fake a role record under the id the session already names, in the provider's scope,
  // so the grant has something to read and write.
  std::string admin_role = HoldingRole("", session->Role().Id);
  auto logins = [&] { return Sent("POST", "/cloudapi/1.0.0/sessions/provider").size(); };
  // The logins made so far are taken as a baseline, so the checks below count just those caused by
  // renewal.
  const auto first_logins = logins();
  auto added = AssignRightsByNamespaceToCurrentUserRole(client_, kNs, true);
  ASSERT_TRUE(added) << added.error().Plain();
  EXPECT_TRUE(*added);
  for (const auto& r : Under("/cloudapi/1.0.0/r")) EXPECT_EQ(r.Header(kTenantHeader), "") << r.path;
  // r-held plus r-admin and r-view. The namespace form does not follow implied rights, so r-base
  // is not a fourth.
  EXPECT_EQ(rights_.RightsOf(Kind::kRole, admin_role).size(), 3u);
  // Renewal shows as three effects: the old session is deleted by its id, one more login is sent,
  // and the current session has a new id.
  EXPECT_EQ(Sent("DELETE", "/cloudapi/1.0.0/sessions/" + session->Id()).size(), 1u);
  EXPECT_EQ(logins(), first_logins + 1);
  ASSERT_TRUE(client_.CurrentSession());
  EXPECT_NE(client_.CurrentSession()->Id(), session->Id());

  // Nothing to add: false and no renewal.
  auto again = AssignRightsByFilterToCurrentUserRole(client_, {"Widget: Admin"}, true);
  ASSERT_TRUE(again) << again.error().Plain();
  EXPECT_FALSE(*again);
  EXPECT_EQ(logins(), first_logins + 1);

  // A tenant user's session, granted through the administrator's client.
  t_.pellory.AddUser("bob@Tenant1", "bob-pw");
  auto config = t_.Config();
  config.Username = "bob";
  config.Password = "bob-pw";
  config.Organization = "Tenant1";
  auto bob = NewClient(config);
  ASSERT_TRUE(bob) << bob.error().Plain();
  auto bob_session = (*bob)->CurrentSession();
  ASSERT_TRUE(bob_session);
  // The session gives its organization as a full id, but the fake's keys and the tenant header
  // need the bare UUID.
  std::string org_uuid = ExtractUUIDFromFqn(bob_session->Org().Id);
  std::string bob_role = HoldingRole(org_uuid, bob_session->Role().Id);
  // Drops the provider's requests made earlier, which carry no tenant header and would fail the
  // loop below.
  t_.pellory.https().ClearJournal();
  // The first client sends the requests; the second one only supplies the role and the
  // organization through its session.
  auto granted = AssignRightsByFilterToClientUserRole(client_, **bob, {"Widget: Admin"}, false);
  ASSERT_TRUE(granted) << granted.error().Plain();
  EXPECT_TRUE(*granted);
  EXPECT_EQ(Ids(rights_.RightsOf(Kind::kRole, bob_role, org_uuid)), (std::vector<std::string>{"r-held", "r-admin"}));
  for (const auto& r : Under("/cloudapi/1.0.0/r")) {
    EXPECT_EQ(r.Header(kTenantHeader), org_uuid) << r.path;
    // Together with the tenant header this shows the split: bob's organization as the scope, the
    // administrator's token as the authority.
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + client_.AccessToken()) << r.path;
  }
  EXPECT_TRUE(Sent("DELETE", "/cloudapi/1.0.0/sessions/" + bob_session->Id()).empty());  // renew not set
  (void)(*bob)->CloseMySession();
}

TEST_F(RoleTest, SessionFormsFailWithoutSessionBeforeAnyRequest) {
  ASSERT_TRUE(client_.CloseSession());
  // Cleared after the session is closed, so that requests from the closing itself do not count in
  // the final check.
  t_.pellory.https().ClearJournal();
  auto by_ns = AssignRightsByNamespaceToCurrentUserRole(client_, kNs, true);
  ASSERT_FALSE(by_ns);
  EXPECT_EQ(by_ns.error().Plain(), "not authenticated with pellory");
  auto by_filter = AssignRightsByFilterToClientUserRole(client_, client_, {"Widget: View"}, false);
  ASSERT_FALSE(by_filter);
  EXPECT_EQ(by_filter.error().Plain(), "not authenticated with pellory");
  // The missing session is noticed before the rights are looked up, and no login is tried in its
  // place.
  EXPECT_TRUE(t_.pellory.https().Journal().empty());
}

}  // namespace
}  // namespace yub::addon::plr::role
