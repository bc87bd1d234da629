// Service accounts against the Pellory fake.
#include "addon-tool/plr/serviceaccount/serviceaccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "testing/pellory_accounts.h"

namespace yub::addon::plr::serviceaccount {
namespace {

using nlohmann::json;
using testsupport::FakeRequest;
using ::testing::HasSubstr;

// The constant of the same name in the source file has internal linkage, so the test keeps its own
// copy; the two must agree.
constexpr const char* kAccounts = "/cloudapi/1.0.0/serviceAccounts";

class ServiceAccountTest : public ::testing::Test {
 protected:
  // Role and organization are given by name alone. The organization's missing id matters later,
  // when the update body is compared key by key.
  ServiceAccountTest() {
    id_ = accounts_.AddServiceAccount({{"name", "sa"},
                                       {"softwareId", "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b"},
                                       {"softwareVersion", "1.0.0"},
                                       {"uri", "https://acme.example"},
                                       {"role", {{"name", "Widget User"}}},
                                       {"org", {{"name", "System"}}},
                                       {"status", "ACTIVE"}});
  }
  std::vector<FakeRequest> Sent(const std::string& method, const std::string& path) {
    return t_.pellory.https().Requests(method, path);
  }

  // Declared first because accounts_ and client_ are initialized from it. The fixture's
  // constructor body then fills id_, once accounts_ exists.
  testsupport::PelloryTestClient t_;
  testsupport::PelloryAccounts accounts_{t_.pellory};
  Client& client_ = t_.client();
  std::string id_;
};

TEST_F(ServiceAccountTest, FindByNameSendsTheNameInLowerCase) {
  auto found = FindByName(client_, "SA", "");
  // The message asks for the error only when the call failed; a successful call that found no
  // account prints "none".
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Plain());
  EXPECT_EQ((*found)->Id, id_);
  EXPECT_EQ((*found)->Role.Name, "Widget User");
  EXPECT_EQ((*found)->Status, "ACTIVE");
  auto by_id = FindById(client_, id_, "");
  ASSERT_TRUE(by_id && *by_id);
  auto none = FindById(client_, "urn:nebrix:serviceAccount:NONE", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto sent = Sent("GET", kAccounts);
  // All three look-ups read the collection with a filter, those by id included, so none of them
  // addresses an account's own path.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Query("filter"), "name==sa");
  EXPECT_EQ(sent[1].Query("filter"), "id==" + id_);
  // The capitals in this id show that, unlike a name, it is not put in lower case.
  EXPECT_EQ(sent[2].Query("filter"), "id==urn:nebrix:serviceAccount:NONE");  // an id goes as given
  for (const auto& r : sent) EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
}

TEST_F(ServiceAccountTest, IsActiveOrGrantedOnlyForTheTwoGrantStates) {
  // "active" shows that the comparison minds case, and the empty status is that of a newly made
  // record.
  const std::pair<const char*, bool> cases[] = {{"ACTIVE", true},     {"GRANTED", true}, {"CREATED", false},
                                                {"REQUESTED", false}, {"active", false}, {"", false}};
  for (const auto& [status, want] : cases) {
    EXPECT_EQ(ServiceAccount{.Status = status}.IsActiveOrGranted(), want) << status;
  }
}

TEST_F(ServiceAccountTest, UpdateSendsAndDecodesTheRecord) {
  auto account = Get(client_, id_, "");
  ASSERT_TRUE(account) << account.error().Plain();
  account->SoftwareVersion = "1.1.0";
  // The assignment replaces the whole reference, so the PUT must carry the new id along with the
  // new name.
  account->Role = {.Id = "urn:nebrix:role:9", .Name = "Widget Admin"};
  ASSERT_TRUE(Update(client_, *account, ""));
  auto put = Sent("PUT", std::string(kAccounts) + "/" + id_);
  ASSERT_EQ(put.size(), 1u);
  // The role now has both keys, whereas the organization still has just its name: an empty id in a
  // reference is not written.
  EXPECT_EQ(json::parse(put[0].body), (json{{"id", id_},
                                            {"name", "sa"},
                                            {"softwareId", "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b"},
                                            {"softwareVersion", "1.1.0"},
                                            {"uri", "https://acme.example"},
                                            {"role", {{"id", "urn:nebrix:role:9"}, {"name", "Widget Admin"}}},
                                            {"org", {{"name", "System"}}},
                                            {"status", "ACTIVE"}}));
  // Checks the fake's stored record, which shows that the change arrived; the next check reads the
  // caller's record after the answer was decoded into it.
  EXPECT_EQ((*accounts_.ServiceAccount(id_))["softwareVersion"], "1.1.0");
  EXPECT_EQ(account->Role.Name, "Widget Admin");

  // A new account record leaves out only the empty id.
  ServiceAccount fresh;
  json written = json::parse(JsonBody(fresh).Encode().value());
  EXPECT_FALSE(written.contains("id"));
  // Eight fields are described and one is left out, which leaves seven; the empty strings and
  // references are still written.
  EXPECT_EQ(written.size(), 7u);
}

TEST_F(ServiceAccountTest, RevokeAndDeleteAcceptOnlyTheirStatuses) {
  ASSERT_TRUE(Revoke(client_, id_, ""));
  // In the fake, ending the grant takes the account from "ACTIVE" back to "CREATED", a state for
  // which IsActiveOrGranted is false.
  EXPECT_EQ((*accounts_.ServiceAccount(id_))["status"], "CREATED");
  // Revoke expects 204, so even a 200 has to come back as an error.
  t_.pellory.SetReplyStatus("POST", "/cloudapi/1\\.0\\.0/serviceAccounts/[^/]+/revoke", 200);
  EXPECT_FALSE(Revoke(client_, id_, ""));

  // 204 is what Revoke accepts, but Delete needs the 202 that comes with a task to wait for.
  t_.pellory.SetReplyStatus("DELETE", "/cloudapi/1\\.0\\.0/serviceAccounts/[^/]+", 204);
  auto refused = Delete(client_, id_, "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Plain(), HasSubstr("returned unexpected status: 204"));
  // Zero reads of the task show that the refused status ended the call before any waiting began.
  EXPECT_EQ(t_.pellory.tasks().Reads(accounts_.LastDeleteTask()), 0);  // nothing awaited

  // Status 0 lifts the override, so the fake gives its usual answer again and the next delete can
  // succeed.
  t_.pellory.SetReplyStatus("DELETE", "/cloudapi/1\\.0\\.0/serviceAccounts/[^/]+", 0);
  // A separate account is used because a DELETE has already been sent for the first one.
  std::string other = accounts_.AddServiceAccount({{"name", "other"}});
  ASSERT_TRUE(Delete(client_, other, ""));
  // One read of the task shows that Delete waited for the outcome rather than returning on the
  // 202.
  EXPECT_EQ(t_.pellory.tasks().Reads(accounts_.LastDeleteTask()), 1);
  EXPECT_FALSE(accounts_.ServiceAccount(other));
}

}  // namespace
}  // namespace yub::addon::plr::serviceaccount
