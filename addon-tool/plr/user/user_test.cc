// Users of an organization against the Pellory fake.
#include "addon-tool/plr/user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "addon-tool/plr/trace_stand.h"
#include "testing/pellory_accounts.h"

namespace yub::addon::plr::user {
namespace {

using nlohmann::json;
using testsupport::FakeRequest;
using testsupport::PelloryFake;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTenantHeader = "X-HALVEK-NEBRIX-TENANT-CONTEXT";
constexpr const char* kOrg = "urn:nebrix:org:3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
// The last segment of kOrg. Callers pass the full URN, while the header is expected to carry just
// this UUID.
constexpr const char* kOrgUuid = "3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
// Distinctive enough that finding it in a trace can only mean the password was written there.
constexpr const char* kPassword = "Pa55-never-shown";

class UserTest : public ::testing::Test {
 protected:
  std::vector<FakeRequest> Sent(const std::string& method, const std::string& path) {
    return t_.pellory.https().Requests(method, path);
  }

  // Must stay first: accounts_ and client_ both refer to things inside it and are initialized in
  // this order.
  testsupport::PelloryTestClient t_;
  testsupport::PelloryAccounts accounts_{t_.pellory};
  Client& client_ = t_.client();
};

TEST_F(UserTest, CreateFindGetAndUpdateInTheOrganization) {
  // Capturing starts before Create, so the request that carries the password is covered.
  testsupport::TraceCapture trace;
  User user{.Username = "widget-admin",
            .RoleEntityRefs = {{.Id = "urn:nebrix:role:1", .Name = "Widget User"}},
            .Password = kPassword,
            .Enabled = true};
  ASSERT_TRUE(Create(client_, user, kOrg));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(user.Id.rfind("urn:nebrix:user:", 0), 0u);
  auto posted = Sent("POST", "/cloudapi/1.0.0/users");
  ASSERT_EQ(posted.size(), 1u);
  // The body shows both rules at once: the empty optional keys are absent, while an unset
  // organization goes out as {} and the zero quotas and false flags are written.
  EXPECT_EQ(json::parse(posted[0].body), json::parse(R"({"username":"widget-admin",
      "roleEntityRefs":[{"id":"urn:nebrix:role:1","name":"Widget User"}],"orgEntityRef":{},
      "password":"Pa55-never-shown","deployedVmQuota":0,"storedVmQuota":0,"enabled":true,
      "isGroupRole":false,"providerType":""})"));
  EXPECT_EQ(posted[0].Header("Content-Type"), "application/json");

  auto by_name = FindByName(client_, "widget-admin", kOrg);
  // The first test is for an error, the second for a match; the message tells the two apart.
  ASSERT_TRUE(by_name && *by_name) << (by_name ? "none" : by_name.error().Plain());
  EXPECT_EQ((*by_name)->Id, user.Id);
  auto by_id = FindById(client_, user.Id, kOrg);
  ASSERT_TRUE(by_id && *by_id);
  auto finds = Sent("GET", "/cloudapi/1.0.0/users");
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].Query("filter"), "username==widget-admin");
  EXPECT_EQ(finds[1].Query("filter"), "id==" + user.Id);
  auto none = FindByName(client_, "Widget-Admin", kOrg);  // sent as given
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A semicolon in the name makes the lookup an error, which differs from the empty result just
  // above.
  EXPECT_FALSE(FindByName(client_, "a;b", kOrg));

  // The new role list as set, the filled optional keys written, the empty ones and a false
  // enabled flag as the record says.
  user.RoleEntityRefs = {{.Id = "urn:nebrix:role:2", .Name = "Widget Viewer"}};
  user.FullName = "Widget Admin";
  // Cleared so that the PUT shows an empty optional key being left out, next to fullName, which is
  // now filled and sent.
  user.Email = "";
  user.Enabled = false;
  user.Password = "";
  ASSERT_TRUE(Update(client_, user, kOrg));
  auto put = Sent("PUT", "/cloudapi/1.0.0/users/" + user.Id);
  ASSERT_EQ(put.size(), 1u);
  json sent = json::parse(put[0].body);
  EXPECT_EQ(sent["roleEntityRefs"], json::parse(R"([{"id":"urn:nebrix:role:2","name":"Widget Viewer"}])"));
  EXPECT_EQ(sent["fullName"], "Widget Admin");
  EXPECT_EQ(sent["enabled"], false);
  EXPECT_EQ(sent["id"], user.Id);
  for (const char* left_out : {"description", "email", "nameInSource"}) EXPECT_FALSE(sent.contains(left_out)) << left_out;

  auto got = Get(client_, user.Id, kOrg);
  ASSERT_TRUE(got) << got.error().Plain();
  EXPECT_EQ(got->FullName, "Widget Admin");
  // Still one role after the update: the new list replaced the old one and was not added to it.
  EXPECT_EQ(got->RoleEntityRefs.size(), 1u);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->Password, "");  // Pellory keeps it to itself

  // The journal also holds requests to other paths, so only those under the users path are checked
  // for the header.
  for (const auto& r : t_.pellory.https().Journal()) {
    if (r.path.rfind("/cloudapi/1.0.0/users", 0) == 0) {
      EXPECT_EQ(r.Header(kTenantHeader), kOrgUuid) << r.method;
    }
  }
  EXPECT_THAT(trace.All(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(trace.All(), HasSubstr("/cloudapi/1.0.0/users"));  // the requests were traced
}

TEST_F(UserTest, ProviderScopeSendsNoTenantContext) {
  accounts_.AddUser({{"id", "urn:nebrix:user:p1"}, {"username", "op"}});
  auto found = FindByName(client_, "op", "");
  ASSERT_TRUE(found && *found);
  auto sent = Sent("GET", "/cloudapi/1.0.0/users");
  ASSERT_EQ(sent.size(), 1u);
  // The counterpart of the organization tests: an empty id must leave this header without a value.
  EXPECT_EQ(sent[0].Header(kTenantHeader), "");
}

TEST_F(UserTest, DeleteWaitsForTheTaskItStarted) {
  struct Case {
    const char* what;
    int status;  // 0: as the fake answers (202)
    std::string task_end;
    std::string error;  // empty: success
  };
  // The three cases are a task that succeeds, a task that fails, and a delete answered with a
  // status other than the expected 202. In the last one the task would succeed, so the status
  // alone causes the error.
  const std::vector<Case> cases = {
      {"deleted", 0, "success", ""},
      {"task failed", 0, "error", "'Deleting user':'error'"},
      {"answered 204", 204, "success", "returned unexpected status: 204"},
  };
  for (const auto& c : cases) {
    std::string id = accounts_.AddUser({{"username", c.what}});
    accounts_.SetDeleteTask({.operation = "Deleting user",
                             .final_status = c.task_end,
                             .error_message = c.task_end == "error" ? "user is still in use" : ""});
    // The path is a regular expression, hence the escaped dots and the pattern for the id. Status
    // 0 restores the fake's normal answer.
    t_.pellory.SetReplyStatus("DELETE", "/cloudapi/1\\.0\\.0/users/[^/]+", c.status);
    // Cleared in each round so that the task reads counted below belong to this case.
    t_.pellory.https().ClearJournal();
    auto deleted = Delete(client_, id, kOrg);
    EXPECT_EQ(deleted.has_value(), c.error.empty()) << c.what;
    if (!deleted) {
      EXPECT_THAT(deleted.error().Plain(), HasSubstr(c.error)) << c.what;
    }
    // The user is gone in every case, so an error from Delete does not mean that the user still
    // exists.
    EXPECT_FALSE(accounts_.User(id)) << c.what;
    std::vector<FakeRequest> reads;
    for (const auto& r : t_.pellory.https().Journal()) {
      if (r.path.rfind("/api/task/", 0) == 0) reads.push_back(r);
    }
    if (c.status == 204) {
      EXPECT_TRUE(reads.empty()) << c.what;  // nothing awaited
      continue;
    }
    // The task is in its final state at the first read, so one read is enough. The header check
    // after it shows that waiting happens in the organization's scope too.
    ASSERT_EQ(reads.size(), 1u) << c.what;
    EXPECT_EQ(reads[0].path, "/api/task/" + accounts_.LastDeleteTask());
    EXPECT_EQ(reads[0].Header(kTenantHeader), kOrgUuid);
  }
  // The last case left the status at 204. Without this reset the next check would fail for that
  // reason and not because the user is unknown.
  t_.pellory.SetReplyStatus("DELETE", "/cloudapi/1\\.0\\.0/users/[^/]+", 0);
  EXPECT_FALSE(Delete(client_, "urn:nebrix:user:none", kOrg));
}

}  // namespace
}  // namespace yub::addon::plr::user
