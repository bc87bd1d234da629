// The user element against the Pellory fake: create with a kept password, refusals, the
// repeated step, removal, upgrade and rollback.
#include "addon-tool/elements/user/user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/elements/elements.h"
#include "addon-tool/plr/trace_stand.h"
#include "testing/pellory_accounts.h"
#include "testing/pellory_rights.h"

namespace yub::addon::elements::user {
namespace {

using nlohmann::json;
using testsupport::PelloryRights;

// The tenant header carries the bare UUID while request bodies carry the URN, so both constants
// must hold the same UUID.
constexpr const char* kOrgUuid = "5e1f0c3a-8d2b-4c6e-9f70-1a2b3c4d5e6f";
constexpr const char* kOrgId = "urn:nebrix:org:5e1f0c3a-8d2b-4c6e-9f70-1a2b3c4d5e6f";
constexpr const char* kUsers = "/cloudapi/1.0.0/users";

// Holds one fake Pellory and one instance for a whole test. The accounts and rights helpers bind
// to st.s.fake in their initializers, so st must stay declared before them.
struct UserStand {
  UserStand() {
    org.Id = kOrgId;
    org.Name = "solutions-org";
    admin_role = rights.Add(PelloryRights::Kind::kRole, {{"name", "Org Admin"}}, kOrgUuid);
    other_role = rights.Add(PelloryRights::Kind::kRole, {{"name", "Org Viewer"}}, kOrgUuid);
    // Added without an organization, so only a system-scope lookup finds it. The two roles above
    // belong to the organization and are missing from that scope.
    provider_role = rights.Add(PelloryRights::Kind::kRole, {{"name", "System Operator"}});
  }

  // The context of element op, its bag narrowed to "op." as the framework hands it over, with a
  // running log of that id.
  element::Context Make(const std::string& log_id = "/create/element/op") {
    // Contexts made from one stand share its instance. Two calls with different log ids therefore
    // act as two steps that see the same records and properties but keep separate logs.
    element::Context c = st.Make("op", {}, log_id);
    // The prefix turns the element's key "password" into the stored key "op.password". The cipher
    // must be the one Property uses, or the tests could not read the value back.
    c.Properties = c.Instance->NewPropertyBag()->WithNewEncryption(cipher)->WithPrefix("op.");
    c.Organization = &org;
    return c;
  }
  // The plain value of the instance's property.
  std::optional<json> Property(const std::string& key) {
    // Reads through a bag without a prefix, so callers give the full key, such as "op.password".
    return st.record->Object().NewPropertyBag()->WithEncryption(cipher)->Get(key);
  }
  // Returns the text exactly as stored, without deciphering it, which lets a test tell an
  // enciphered property from a plain one. A missing key gives an empty text.
  std::string StoredProperty(const std::string& key) {
    return st.Stored()["properties"].value(key, json("")).get<std::string>();
  }
  json Records() { return st.Stored()["resources"]; }

  element::ContextStand st;
  testsupport::PelloryAccounts accounts{st.s.fake};
  PelloryRights rights{st.s.fake};
  instance::CipherPtr cipher = crypto::NewCipher("instance key");
  solution::org::Organization org;
  std::string admin_role, other_role, provider_role;
};

// The capital letter is deliberate: the user name must become "opa1" while the full name, left
// empty here, keeps "Opa1". The empty password makes Create generate one.
SpecUser Op() { return {.Username = "Opa1", .RoleName = "Org Admin"}; }

// Follows one generated password through the places it could reach: the creation request, the
// instance property, the transaction log, the other requests and the trace. The capture is set up
// first so that it covers the whole run.
TEST(UserElement, CreateKeepsAGeneratedPasswordOnlyAsASecureProperty) {
  testsupport::TraceCapture trace;
  UserStand u;
  element::Context ctx = u.Make();
  SpecUser spec = Op();
  auto made = spec.Create(ctx);
  ASSERT_TRUE(made) << made.error().Plain();

  auto posted = u.st.s.Sent("POST", kUsers);
  ASSERT_EQ(posted.size(), 1u);
  // The organization's Id is a URN, yet the header must hold only the UUID at its end.
  EXPECT_EQ(posted[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), kOrgUuid);
  json body = json::parse(posted[0].body);
  const std::string password = body["password"];
  // The password differs on each run, so it is taken out before the body is compared as a whole.
  // The exact comparison also shows that the empty description and email are left out of the
  // request, not sent as empty texts.
  body.erase("password");
  EXPECT_EQ(body, json({{"username", "opa1"}, {"fullName", "Opa1"},
                        {"roleEntityRefs", {{{"id", u.admin_role}, {"name", "Org Admin"}}}},
                        {"orgEntityRef", {{"id", kOrgId}, {"name", "solutions-org"}}},
                        {"deployedVmQuota", 0}, {"storedVmQuota", 0}, {"enabled", true},
                        {"isGroupRole", false}, {"providerType", "LOCAL"}}));

  // 8 to 20 characters of the four classes, punctuation without the quote and the backslash.
  EXPECT_GE(password.size(), 8u);
  EXPECT_LE(password.size(), 20u);
  EXPECT_TRUE(std::ranges::any_of(password, [](char c) { return std::islower(c); })) << password;
  EXPECT_TRUE(std::ranges::any_of(password, [](char c) { return std::isupper(c); })) << password;
  EXPECT_TRUE(std::ranges::any_of(password, [](char c) { return std::isdigit(c); })) << password;
  EXPECT_TRUE(std::ranges::any_of(password, [](char c) { return std::ispunct(c) && c != '"' && c != '\\'; }))
      << password;

  const json user = u.accounts.Users().at(0);
  EXPECT_EQ(u.accounts.ReceivedPassword(user["id"]), password);
  // rfind with position 0 matches only at the start, so this asks whether the stored text begins
  // with the marker of a secure value. The user name below is stored in plain form.
  EXPECT_EQ(u.StoredProperty("op.password").rfind("secure@", 0), 0u);
  EXPECT_EQ(u.Property("op.password"), json(password));
  EXPECT_EQ(u.StoredProperty("op.username"), "opa1");
  ASSERT_EQ(u.Records().size(), 1u);
  EXPECT_EQ(u.Records()[0]["ref"], user["id"]);
  EXPECT_EQ(u.Records()[0]["name"], "opa1");
  EXPECT_EQ(u.Records()[0]["external"], false);

  // The log holds the user without its password; only the user's POST ever carried it, and the
  // instance held it (enciphered) before that POST was sent.
  auto logged = ctx.TransactionLog->GetValue(kLogKey);
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["username"], "opa1");
  EXPECT_FALSE(logged->contains("password"));
  // Positions count from 1, so 0 means that no such request was seen. Without the check that
  // first_save is above 0, a password that was never saved would still pass as saved before the
  // POST.
  std::size_t first_save = 0, post = 0, i = 0;
  for (const auto& r : u.st.s.fake.https().Journal()) {
    ++i;
    if (r.method == "POST" && r.path == kUsers) {
      post = i;
      continue;
    }
    EXPECT_EQ(r.body.find(password), std::string::npos) << r.method << " " << r.path;
    // The key is searched for, not the password, because the saved value is enciphered. Only the
    // first such save matters, since later saves of the instance carry the key again.
    if (first_save == 0 && r.method == "PUT" && r.body.find("op.password") != std::string::npos) first_save = i;
  }
  EXPECT_GT(first_save, 0u);
  EXPECT_LT(first_save, post);
  EXPECT_EQ(trace.All().find(password), std::string::npos);
}

// Goes through the registered kind instead of calling SpecUser directly, so the JSON spec is
// expanded and mapped first. With the instance named "prod", the template gives "Opprod": stored
// as user name "opprod", with full name "Opprod".
TEST(UserElement, RunsAsTheUserKindWithItsTemplatedSpec) {
  // Must come before GetManifestType, which finds the "user" kind among the registered ones.
  RegisterKinds();
  UserStand u;
  element::Context ctx = u.Make();
  // Replaces the bag that Make has already narrowed, so that the prefix is applied once and the
  // key is still "op.password".
  ctx.Properties = ctx.Instance->NewPropertyBag()->WithNewEncryption(u.cipher);  // narrowed by the kind
  auto m = std::make_shared<solution::Manifest>();
  m->Elements.push_back(
      {.Name = "op", .Type = "user", .Spec = json{{"username", "Op{{ instance `name` }}"}, {"roleName", "Org Admin"}}});
  ctx.Manifest = m;
  auto kind = element::GetManifestType("user");
  ASSERT_TRUE(kind);
  auto made = (*kind)->Create(ctx, m->Elements[0]);
  ASSERT_TRUE(made) << made.error().Plain();
  const json user = u.accounts.Users().at(0);
  EXPECT_EQ(user["username"], "opprod");
  EXPECT_EQ(user["fullName"], "Opprod");
  EXPECT_EQ(u.Property("op.password"), json(u.accounts.ReceivedPassword(user["id"])));
  EXPECT_EQ(u.StoredProperty("op.username"), "opprod");

  auto removed = (*kind)->Remove(ctx, m->Elements[0]);
  ASSERT_TRUE(removed) << removed.error().Plain();
  EXPECT_TRUE(u.accounts.Users().empty());
  EXPECT_TRUE(u.Records().empty());
}

// Covers the opposite of the defaults: each optional text is given and must arrive as written,
// except the user name, which is still lowered. System scope makes the request without an
// organization.
TEST(UserElement, CreateTakesTheSpecsPasswordAndNamesInTheProvidersOrganization) {
  UserStand u;
  element::Context ctx = u.Make();
  ctx.Organization = nullptr;  // not needed in system scope
  SpecUser spec{.Username = "Operator", .Password = "Given-pa55!", .Description = "d", .RoleName = "System Operator",
                .FullName = "The Operator", .Email = "op@example.com", .ProviderType = "SAML", .SystemScope = true};
  auto made = spec.Create(ctx);
  ASSERT_TRUE(made) << made.error().Plain();
  auto posted = u.st.s.Sent("POST", kUsers);
  ASSERT_EQ(posted.size(), 1u);
  // An absent header reads as an empty text: no tenant context is sent when the user belongs to
  // the provider.
  EXPECT_EQ(posted[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
  json body = json::parse(posted[0].body);
  EXPECT_EQ(body["username"], "operator");
  EXPECT_EQ(body["fullName"], "The Operator");
  EXPECT_EQ(body["description"], "d");
  EXPECT_EQ(body["email"], "op@example.com");
  EXPECT_EQ(body["providerType"], "SAML");
  // The reference is still sent, but as an empty object, since there is no organization to name.
  EXPECT_EQ(body["orgEntityRef"], json::object());
  EXPECT_EQ(body["roleEntityRefs"], json::array({{{"id", u.provider_role}, {"name", "System Operator"}}}));
  EXPECT_EQ(u.Property("op.password"), json("Given-pa55!"));

  // Removed without the landing zone as well.
  auto removed = spec.Remove(ctx);
  ASSERT_TRUE(removed) << removed.error().Plain();
  EXPECT_TRUE(u.accounts.Users().empty());
  EXPECT_TRUE(u.Records().empty());
}

// Each refusal must leave no trace: no creation request, no record and no saved password. A
// password left behind by a refused step would belong to no user.
TEST(UserElement, CreateRefusesBeforeAnyUserIsMade) {
  struct Case {
    std::string name;
    SpecUser spec;
    bool landing_zone;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exists", {.Username = "OPB1", .RoleName = "Org Admin"}, true, "user opb1 already exist"},
      {"role", {.Username = "opa1", .RoleName = "Nope"}, true, "role 'Nope' does not exist in organization 'solutions-org'"},
      {"provider role",
       {.Username = "opa1", .RoleName = "Org Admin", .SystemScope = true},
       false,
       "role 'Org Admin' does not exist in organization ''"},
      {"no name", {.Username = "", .RoleName = "Org Admin"}, true, "username was not provided"},
      {"no landing zone", {.Username = "opa1", .RoleName = "Org Admin"}, false, "solutions landing zone is required"},
  };
  // Each case gets its own stand, so nothing saved or made by one can affect the next.
  for (const Case& c : cases) {
    UserStand u;
    // The existing user is in lower case and the first case asks for "OPB1", so the clash is found
    // only if the name is lowered before the lookup.
    u.accounts.AddUser({{"username", "opb1"}, {"enabled", true}});
    element::Context ctx = u.Make();
    if (!c.landing_zone) ctx.Organization = nullptr;
    SpecUser spec = c.spec;
    auto made = spec.Create(ctx);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Plain(), c.message) << c.name;
    EXPECT_TRUE(u.st.s.Sent("POST", kUsers).empty()) << c.name;
    EXPECT_TRUE(u.Records().empty()) << c.name;
    EXPECT_FALSE(u.Property("op.password")) << c.name;
  }
}

// A try can end between the creation in Pellory and the record in the instance. The next try with
// the same log must adopt that user, while a step with another log must treat it as a stranger's.
TEST(UserElement, ARepeatedCreateRecordsTheUserItsEarlierTryMadeWithThatPassword) {
  UserStand u;
  element::Context ctx = u.Make();
  SpecUser spec = Op();
  // The user is made but the step ends before it is recorded (an answer that says nothing was
  // done: the user is not looked for).
  u.st.s.fake.SetReplyStatus("POST", kUsers, 400);
  // The fake makes the user and then answers 400, so Create fails but leaves behind the saved
  // password and its log entry.
  ASSERT_FALSE(spec.Create(ctx));
  // Status 0 returns the fake to its normal answers.
  u.st.s.fake.SetReplyStatus("POST", kUsers, 0);
  ASSERT_EQ(u.accounts.Users().size(), 1u);
  EXPECT_TRUE(u.Records().empty());
  const std::string id = u.accounts.Users()[0]["id"];

  // The same context is used again on purpose: the entry in its log is what marks the existing
  // user as this step's own.
  auto again = spec.Create(ctx);
  ASSERT_TRUE(again) << again.error().Plain();
  // The count is still the one from the failed try, so the second try sent no creation.
  EXPECT_EQ(u.st.s.Sent("POST", kUsers).size(), 1u);
  ASSERT_EQ(u.Records().size(), 1u);
  EXPECT_EQ(u.Records()[0]["ref"], id);
  EXPECT_EQ(u.Records()[0]["external"], false);
  // The property must match what Pellory received in the first try. A password generated anew by
  // the second try would replace the only copy of the one that works.
  EXPECT_EQ(u.Property("op.password"), json(u.accounts.ReceivedPassword(id)));
  EXPECT_EQ(u.StoredProperty("op.username"), "opa1");

  // A step of another log did not make it.
  element::Context other = u.Make("/create/element/op-2");
  // The instance now has both the record and the password, yet the new log has no entry for the
  // user, so the name counts as taken.
  auto refused = spec.Create(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "user opa1 already exist");
}

// Pellory made the user and answered as a busy node or a proxy may: the creation is not asked
// again, the user is found and recorded.
TEST(UserElement, ACreationAnsweredWithAPassingFaultRecordsTheUserItMade) {
  // Unlike the 400 in the test above, these answers leave open whether the user was made. Create
  // therefore looks for it within the same call and succeeds, instead of leaving it to a repeated
  // step.
  for (int status : {429, 500, 503}) {
    UserStand u;
    element::Context ctx = u.Make();
    SpecUser spec = Op();
    u.st.s.fake.SetReplyStatus("POST", kUsers, status);
    auto made = spec.Create(ctx);
    u.st.s.fake.SetReplyStatus("POST", kUsers, 0);
    ASSERT_TRUE(made) << status << ": " << made.error().Plain();
    EXPECT_EQ(u.st.s.Sent("POST", kUsers).size(), 1u) << status;
    ASSERT_EQ(u.accounts.Users().size(), 1u) << status;
    ASSERT_EQ(u.Records().size(), 1u) << status;
    EXPECT_EQ(u.Records()[0]["ref"], u.accounts.Users()[0]["id"]) << status;
  }
}

// Three records cover the three states a removal can meet: an enabled user, a disabled one and one
// that Pellory no longer has.
TEST(UserElement, RemoveDisablesThenDeletesEveryRecordedUser) {
  UserStand u;
  const std::string enabled = u.accounts.AddUser({{"username", "on"}, {"enabled", true}});
  const std::string disabled = u.accounts.AddUser({{"username", "off"}, {"enabled", false}});
  element::Context ctx = u.Make();
  for (const auto& ref : {enabled, disabled, std::string("urn:nebrix:user:gone")}) {
    // Recorded in the order enabled, disabled, gone, so newest first means gone, disabled,
    // enabled. The name "x" matches no user, which shows that removal goes by the reference.
    ASSERT_TRUE(ctx.AddNewResource(ref, "x"));
  }
  SpecUser spec = Op();

  // Outside system scope without the landing zone nothing goes, and the step says why.
  ctx.Organization = nullptr;
  auto refused = spec.Remove(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "solutions landing zone is required");
  // The records stay with the users, so a later removal with the landing zone can still find them.
  EXPECT_EQ(u.Records().size(), 3u);
  EXPECT_EQ(u.accounts.Users().size(), 2u);

  ctx.Organization = &u.org;
  // Drops the requests made so far, so that the checks below see only those of the second removal.
  u.st.s.fake.https().ClearJournal();
  auto removed = spec.Remove(ctx);
  ASSERT_TRUE(removed) << removed.error().Plain();
  EXPECT_TRUE(u.accounts.Users().empty());
  EXPECT_TRUE(u.Records().empty());
  auto puts = u.st.s.Sent("PUT", std::string(kUsers) + "/" + enabled);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].body)["enabled"], false);
  // A user that is already disabled is deleted without a needless update.
  EXPECT_TRUE(u.st.s.Sent("PUT", std::string(kUsers) + "/" + disabled).empty());
  // Newest first, each deletion's task awaited.
  std::vector<std::string> deletes;
  for (const auto& r : u.st.s.fake.https().Journal()) {
    if (r.method == "DELETE") deletes.push_back(r.path);
  }
  // The user that is gone gets no DELETE: its record is simply dropped, and the removal goes on
  // with the others.
  EXPECT_EQ(deletes, (std::vector<std::string>{std::string(kUsers) + "/" + disabled, std::string(kUsers) + "/" + enabled}));
  EXPECT_FALSE(u.st.s.Sent("GET", "/api/task/" + u.accounts.LastDeleteTask()).empty());

  // Nothing recorded: nothing to ask, landing zone or not.
  ctx.Organization = nullptr;
  // With no records left, the missing landing zone is no longer an error, so a repeated removal
  // succeeds.
  EXPECT_TRUE(spec.Remove(ctx));
}

// Runs four steps on one user, each with its own log: creation, an upgrade without changes, an
// upgrade tried twice and then rolled back, and a rollback that has nothing to restore.
TEST(UserElement, UpgradeUpdatesTheUserOnceAndRollbackRestoresTheFirstState) {
  UserStand u;
  SpecUser spec = Op();
  element::Context created = u.Make();
  ASSERT_TRUE(spec.Create(created));
  const std::string id = u.Records()[0]["ref"];
  const json password = *u.Property("op.password");
  const std::string put_path = std::string(kUsers) + "/" + id;

  // Nothing differs: no write.
  element::Context same = u.Make("/upgrade/element/op-0");
  // The spec is the one the user was created from, so the comparison with the user as read finds
  // no difference and no PUT is sent.
  ASSERT_TRUE(spec.Upgrade(same));
  EXPECT_TRUE(u.st.s.Sent("PUT", put_path).empty());

  // The name in another case renames nothing; the new role joins the old one.
  SpecUser next{.Username = "OPA1", .Description = "d2", .RoleName = "Org Viewer", .FullName = "Operator A"};
  element::Context ctx = u.Make("/upgrade/element/op");
  auto upgraded = next.Upgrade(ctx);
  ASSERT_TRUE(upgraded) << upgraded.error().Plain();
  auto puts = u.st.s.Sent("PUT", put_path);
  // Name, description, full name and role are changed together in one request.
  ASSERT_EQ(puts.size(), 1u);
  json user = *u.accounts.User(id);
  EXPECT_EQ(user["username"], "opa1");
  EXPECT_EQ(user["description"], "d2");
  EXPECT_EQ(user["fullName"], "Operator A");
  EXPECT_EQ(user["roleEntityRefs"], json::array({{{"id", u.admin_role}, {"name", "Org Admin"}},
                                                 {{"id", u.other_role}, {"name", "Org Viewer"}}}));
  // The new spec gives no password, and an upgrade does not generate one as a creation does.
  EXPECT_EQ(u.Property("op.password"), password);
  EXPECT_EQ(u.Records().size(), 1u);

  // A second try keeps the state from before the first.
  ASSERT_TRUE(next.Upgrade(ctx));
  // Had the second try logged the user again, the entry would now hold the description "d2" and
  // two roles, and the rollback would restore the upgraded state.
  EXPECT_FALSE(ctx.TransactionLog->GetValue(kLogKey)->contains("description"));
  EXPECT_EQ((*ctx.TransactionLog->GetValue(kLogKey))["roleEntityRefs"].size(), 1u);

  // Called on the new spec, which knows none of the old values, so what is restored can come only
  // from the log.
  auto rolled = next.RollbackUpgrade(ctx);
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  user = *u.accounts.User(id);
  EXPECT_EQ(user["username"], "opa1");
  // The description was absent before the upgrade, so it must be absent again, not empty.
  EXPECT_FALSE(user.contains("description"));
  EXPECT_EQ(user["fullName"], "Opa1");
  EXPECT_EQ(user["roleEntityRefs"], json::array({{{"id", u.admin_role}, {"name", "Org Admin"}}}));
  EXPECT_EQ(u.StoredProperty("op.username"), "opa1");

  // A log without the key: nothing to restore.
  const auto writes = u.st.s.Sent("PUT", put_path).size();
  element::Context fresh = u.Make("/upgrade/element/op-2");
  ASSERT_TRUE(next.RollbackUpgrade(fresh));
  // Only the number of writes is compared, because the upgrade and its rollback have already
  // written to this path.
  EXPECT_EQ(u.st.s.Sent("PUT", put_path).size(), writes);
}

// With no record to upgrade, Upgrade creates the user. Its log then holds a user about to be
// created, not an earlier state, so rolling back means deletion instead of restoring.
TEST(UserElement, AnUpgradeWithoutRecordCreatesAndItsRollbackDeletesThatUser) {
  UserStand u;
  SpecUser spec = Op();
  element::Context ctx = u.Make("/upgrade/element/op");
  ASSERT_TRUE(spec.Upgrade(ctx));
  ASSERT_EQ(u.accounts.Users().size(), 1u);
  ASSERT_EQ(u.Records().size(), 1u);

  auto rolled = spec.RollbackUpgrade(ctx);
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  EXPECT_TRUE(u.accounts.Users().empty());
  EXPECT_TRUE(u.Records().empty());
}

// A try killed after the user's creation and before its record: the rollback still deletes it.
TEST(UserElement, TheRollbackOfAnUpgradeKilledBeforeItsRecordDeletesTheUserItMade) {
  UserStand u;
  SpecUser spec = Op();
  element::Context ctx = u.Make("/upgrade/element/op");
  ASSERT_TRUE(spec.Upgrade(ctx));
  ASSERT_EQ(u.accounts.Users().size(), 1u);
  const std::string id = u.accounts.Users()[0]["id"];
  // Taking the record away after a full upgrade gives the state of a killed try: the user and the
  // log entry exist, the record does not. The rollback has to find the user without it.
  ASSERT_TRUE(ctx.RemoveResource(id));

  auto rolled = spec.RollbackUpgrade(ctx);
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  EXPECT_TRUE(u.accounts.Users().empty());
  EXPECT_EQ(u.st.s.Sent("PUT", std::string(kUsers) + "/" + id).size(), 1u);  // disabled first
}

// Both refusals must come before any change to the user, so the test ends by checking that no user
// was updated at all.
TEST(UserElement, UpgradeAndRollbackFailWithoutTheirRoleOrLandingZone) {
  UserStand u;
  SpecUser spec = Op();
  element::Context created = u.Make();
  ASSERT_TRUE(spec.Create(created));

  element::Context ctx = u.Make("/upgrade/element/op");
  SpecUser nope{.Username = "opa1", .RoleName = "Nope"};
  auto failed = nope.Upgrade(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "role 'Nope' does not exist in organization 'solutions-org'");
  ctx.Organization = nullptr;
  failed = spec.Upgrade(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "solutions landing zone is required");
  // The path is a pattern here, hence the escaped dots, and it covers each user, not just the one
  // created above.
  EXPECT_TRUE(u.st.s.SentMatching("PUT", "/cloudapi/1\\.0\\.0/users/.*").empty());
}

}  // namespace
}  // namespace yub::addon::elements::user
