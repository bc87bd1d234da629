// The service-account element against the Pellory fake: registration and device-flow
// activation, refusals, repeated steps, removal, upgrade and rollback.
#include "addon-tool/elements/serviceaccount/serviceaccount.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/elements/elements.h"
#include "addon-tool/plr/trace_stand.h"
#include "testing/pellory_accounts.h"
#include "testing/pellory_rights.h"

namespace yub::addon::elements::serviceaccount {
namespace {

using nlohmann::json;
using testsupport::PelloryFake;
using testsupport::PelloryRights;

// The requests that register, authorize, approve and trade for a token, in the order one
// activation sends them. Only kGrant lies outside /oauth/, so a filter on that prefix alone would
// miss the approval.
constexpr const char* kRegister = "/oauth/provider/register";
constexpr const char* kAuthorize = "/oauth/provider/device_authorization";
constexpr const char* kGrant = "/cloudapi/1.0.0/deviceLookup/grant";
constexpr const char* kToken = "/oauth/provider/token";

// One provider fake with two roles and the instance under test. Each test, or each case of a loop,
// builds its own, so request counts and accounts start from nothing.
struct AccountStand {
  AccountStand() {
    // Both roles must exist before a step runs, because Create and Upgrade resolve RoleName and
    // fail when the role is not found. The returned ids are what an account's role is compared
    // with later.
    role = rights.Add(PelloryRights::Kind::kRole, {{"name", "My Role"}});
    other_role = rights.Add(PelloryRights::Kind::kRole, {{"name", "Other"}});
    auto m = std::make_shared<solution::Manifest>();
    m->Version = "1.0.0";
    manifest = m;
  }

  // The context of element sa, its bag narrowed to "sa." as the framework hands it over, with a
  // running log of that id.
  element::Context Make(const std::string& log_id = "/create/element/sa") {
    // The log id decides what the step remembers: contexts with one id share their log, while a
    // new id stands for another step that knows nothing of an earlier registration.
    element::Context c = st.Make("sa", {}, log_id);
    // The prefix is added to each key the element uses: its "deviceCode" lands in the instance as
    // "sa.deviceCode", which is the full key that Property and Raw expect.
    c.Properties = c.Instance->NewPropertyBag()->WithNewEncryption(cipher)->WithPrefix("sa.");
    c.Manifest = manifest;
    return c;
  }
  std::optional<json> Property(const std::string& key) {
    // Decrypts with the cipher that Make encrypts with, so secure and plain properties both come
    // back readable; a key that was not set gives no value.
    return st.record->Object().NewPropertyBag()->WithEncryption(cipher)->Get(key);
  }
  // The value as the instance holds it in memory (saved with the instance's next write).
  std::string Raw(const std::string& key) {
    // Read without a cipher, so a secure property shows its stored text, starting with "secure@",
    // and a plain one shows its value. A missing key gives an empty string.
    auto all = st.record->Object().NewPropertyBag()->GetInnerMap();
    return all.contains(key) ? all[key].get<std::string>() : "";
  }
  json Records() { return st.Stored()["resources"]; }
  // Needs at least one account in the fake, since at(0) throws on an empty list; tests that expect
  // none check ServiceAccounts() for emptiness instead.
  json Account() { return accounts.ServiceAccounts().at(0); }
  // Counts what was sent since the journal was last cleared, not since the test began.
  std::size_t Count(const std::string& method, const std::string& path) { return st.s.Sent(method, path).size(); }

  // Has to stay the first member: members are initialized in declaration order, and accounts and
  // rights are both built on st.s.fake.
  element::ContextStand st;
  testsupport::PelloryAccounts accounts{st.s.fake};
  PelloryRights rights{st.s.fake};
  instance::CipherPtr cipher = crypto::NewCipher("instance key");
  std::shared_ptr<const solution::Manifest> manifest;
  std::string role, other_role;
};

// The smallest definition Create accepts. The capitals in the name are deliberate: they let the
// tests tell the name as sent from the lower-case one used for lookup and for the record.
SpecServiceAccount Sa() { return {.Name = "SA a1", .RoleName = "My Role"}; }

TEST(ServiceAccountElement, CreateRegistersApprovesAndKeepsTheRefreshTokenSecure) {
  // Declared ahead of the stand so that the log output of the whole step is captured for the
  // secrecy checks at the end.
  testsupport::TraceCapture trace;
  AccountStand a;
  element::Context ctx = a.Make();
  SpecServiceAccount spec = Sa();
  auto made = spec.Create(ctx);
  ASSERT_TRUE(made) << made.error().Plain();

  auto registered = a.st.s.Sent("POST", kRegister);
  ASSERT_EQ(registered.size(), 1u);
  json body = json::parse(registered[0].body);
  EXPECT_EQ(body["client_name"], "SA a1");
  // The role travels by name inside a URN, percent-encoded: the space of "My Role" becomes %20.
  EXPECT_EQ(body["scope"], "urn:nebrix:role:My%20Role");
  // Comes from the manifest's Version; the definition's own SoftwareVersion plays no part.
  EXPECT_EQ(body["software_version"], "1.0.0");
  // The definition gives no SoftwareId, so a random one is expected in version 4 form: the third
  // group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(body["software_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << body["software_id"];
  // The log must hold the very body that was sent, random software id included, because a repeated
  // try recognizes its own registration by this entry.
  EXPECT_EQ(ctx.TransactionLog->GetValue(kClientLogKey), body);

  // Authorization, approval as the signed-in user, then the token without any Authorization.
  std::vector<std::string> flow;
  for (const auto& r : a.st.s.fake.https().Journal()) {
    // Lookups of roles and accounts are left out, since their number and place are not part of the
    // contract. An extra call under /oauth/ would still fail the comparison.
    if (r.path.starts_with("/oauth/") || r.path == kGrant) flow.push_back(r.path);
  }
  EXPECT_EQ(flow, (std::vector<std::string>{kRegister, kAuthorize, kGrant, kToken}));
  auto authorized = a.st.s.Sent("POST", kAuthorize);
  auto granted = a.st.s.Sent("POST", kGrant);
  auto token = a.st.s.Sent("POST", kToken);
  ASSERT_EQ(granted.size(), 1u);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(json::parse(granted[0].body).contains("userCode"));
  EXPECT_EQ(token[0].Header("Authorization"), "");

  json account = a.Account();
  const std::string id = account["id"];
  EXPECT_EQ(account["status"], "ACTIVE");
  EXPECT_EQ(account["name"], "sa a1");
  // The client id is the UUID at the end of the account's URN: 32 hex digits and 4 hyphens make
  // the 36 characters cut off here. Raw giving the same text shows that it is stored unencrypted.
  EXPECT_EQ(a.Property("sa.clientId"), json(id.substr(id.size() - 36)));
  EXPECT_EQ(a.Raw("sa.clientId"), id.substr(id.size() - 36));
  EXPECT_EQ(a.Raw("sa.deviceCode").rfind("secure@", 0), 0u);
  EXPECT_EQ(a.Raw("sa.refreshToken").rfind("secure@", 0), 0u);
  const std::string device_code = a.Property("sa.deviceCode")->get<std::string>();
  const std::string refresh = a.Property("sa.refreshToken")->get<std::string>();
  // A plain text search, which holds as long as the fake's device codes contain nothing that form
  // encoding would change.
  EXPECT_NE(token[0].body.find("device_code=" + device_code), std::string::npos) << token[0].body;
  EXPECT_TRUE(refresh.starts_with("sa-refresh-")) << refresh;
  ASSERT_EQ(a.Records().size(), 1u);
  // createdBy and createdOn are copied from the record itself, so the comparison fixes the set of
  // keys and the other values but leaves these two open.
  EXPECT_EQ(a.Records()[0], json({{"ref", id}, {"name", "sa a1"}, {"owner", "sa"}, {"external", false},
                                  {"createdBy", a.Records()[0]["createdBy"]}, {"createdOn", a.Records()[0]["createdOn"]}}));

  // Neither secret is logged or written anywhere but where it belongs.
  for (const auto& r : a.st.s.fake.https().Journal()) {
    // The token request is the one place where the device code has to appear in clear. The refresh
    // token arrives in an answer, so no request at all may carry it.
    if (r.path != kToken) {
      EXPECT_EQ(r.body.find(device_code), std::string::npos) << r.method << " " << r.path;
    }
    EXPECT_EQ(r.body.find(refresh), std::string::npos) << r.method << " " << r.path;
  }
  EXPECT_EQ(trace.All().find(device_code), std::string::npos);
  EXPECT_EQ(trace.All().find(refresh), std::string::npos);
}

TEST(ServiceAccountElement, RunsAsTheServiceAccountKindWithItsTemplatedSpec) {
  // Fills the registry that GetManifestType searches below.
  RegisterKinds();
  AccountStand a;
  element::Context ctx = a.Make();
  ctx.Properties = ctx.Instance->NewPropertyBag()->WithNewEncryption(a.cipher);  // narrowed by the kind
  auto m = std::make_shared<solution::Manifest>();
  m->Version = "1.0.0";
  // The kind finds its definition by the context's element name in the context's manifest, so this
  // entry must be named "sa" like the context.
  m->Elements.push_back({.Name = "sa",
                         .Type = "service-account",
                         .Spec = json{{"name", "SA {{ instance `name` }}"}, {"roleName", "My Role"}}});
  ctx.Manifest = m;
  auto kind = element::GetManifestType("service-account");
  ASSERT_TRUE(kind);
  auto made = (*kind)->Create(ctx, m->Elements[0]);
  ASSERT_TRUE(made) << made.error().Plain();
  // The template was resolved before the registration: the stand's instance is called "prod",
  // which turns the name into "SA prod".
  EXPECT_EQ(json::parse(a.st.s.Sent("POST", kRegister).at(0).body)["client_name"], "SA prod");
  EXPECT_EQ(a.Account()["status"], "ACTIVE");
  EXPECT_TRUE(a.Property("sa.refreshToken"));

  auto removed = (*kind)->Remove(ctx, m->Elements[0]);
  ASSERT_TRUE(removed) << removed.error().Plain();
  EXPECT_TRUE(a.accounts.ServiceAccounts().empty());
  EXPECT_TRUE(a.Records().empty());
}

TEST(ServiceAccountElement, CreateRefusesBeforeAnythingIsRegistered) {
  struct Case {
    std::string name;
    SpecServiceAccount spec;
    std::string message;
  };
  // The first name differs from the existing "sa b1" only in case, so it proves the lower-case
  // lookup. The second name is free, so that case gets as far as the role.
  const std::vector<Case> cases = {
      {"exists", {.Name = "SA B1", .RoleName = "My Role"}, "service account sa b1 already exist"},
      {"role", {.Name = "SA a1", .RoleName = "Nope"}, "role 'Nope' does not exist"},
  };
  for (const Case& c : cases) {
    AccountStand a;
    a.accounts.AddServiceAccount({{"name", "sa b1"}, {"status", "ACTIVE"}});
    element::Context ctx = a.Make();
    SpecServiceAccount spec = c.spec;
    auto made = spec.Create(ctx);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Plain(), c.message) << c.name;
    EXPECT_EQ(a.Count("POST", kRegister), 0u) << c.name;
    EXPECT_TRUE(a.Records().empty()) << c.name;
  }
}

TEST(ServiceAccountElement, ARepeatedCreateGoesOnFromWhereItsEarlierTryStopped) {
  AccountStand a;
  element::Context ctx = a.Make();
  SpecServiceAccount spec = Sa();

  // Registered, but the step ended before it recorded the account (an answer that says nothing
  // was done: the account is not looked for).
  a.st.s.fake.SetReplyStatus("POST", kRegister, 400);
  // The fake does register the client and only its answer is turned into a 400. The step fails
  // with its log entry written but without record or client id.
  ASSERT_FALSE(spec.Create(ctx));
  // Status 0 gives the fake its normal answers back.
  a.st.s.fake.SetReplyStatus("POST", kRegister, 0);
  EXPECT_TRUE(a.Records().empty());
  EXPECT_FALSE(a.Property("sa.clientId"));

  // The token request failed after the approval: the stored device code is used again.
  a.st.s.fake.InjectFault("POST", kToken, 1, PelloryFake::Fault{.status = 400, .body = R"({"error":"slow_down"})"});
  // This try finds the logged registration, records the account, authorizes and approves it, and
  // stops at the token.
  ASSERT_FALSE(spec.Create(ctx));
  ASSERT_EQ(a.Records().size(), 1u);
  const std::string id = a.Account()["id"];
  EXPECT_EQ(a.Records()[0]["ref"], id);
  EXPECT_EQ(a.Property("sa.clientId"), json(id.substr(id.size() - 36)));
  // Approved but not yet traded for a token, which is the state the next try has to go on from.
  EXPECT_EQ(a.Account()["status"], "GRANTED");

  auto done = spec.Create(ctx);
  ASSERT_TRUE(done) << done.error().Plain();
  // Over three tries: one registration, one authorization, and two token requests, the failed one
  // and the one that succeeded.
  EXPECT_EQ(a.Count("POST", kRegister), 1u);
  EXPECT_EQ(a.Count("POST", kAuthorize), 1u);
  EXPECT_EQ(a.Count("POST", kToken), 2u);
  EXPECT_EQ(a.Account()["status"], "ACTIVE");
  EXPECT_EQ(a.Records().size(), 1u);
  const json refresh = *a.Property("sa.refreshToken");

  // With the token stored nothing more is asked.
  ASSERT_TRUE(spec.Create(ctx));
  // The stored refresh token ends the search for one, so the counts stay at one authorization and
  // two token requests.
  EXPECT_EQ(a.Count("POST", kAuthorize), 1u);
  EXPECT_EQ(a.Count("POST", kToken), 2u);

  // An active account whose device code is lost is revoked and authorized again in one try.
  ctx.Properties->Set("deviceCode", nullptr);
  ctx.Properties->Set("refreshToken", nullptr);
  auto again = spec.Create(ctx);
  ASSERT_TRUE(again) << again.error().Plain();
  // The account is still active on the provider's side, so it is revoked before a new
  // authorization. That adds one to each count: authorizations go from 1 to 2, token requests from
  // 2 to 3.
  EXPECT_EQ(a.Count("POST", "/cloudapi/1.0.0/serviceAccounts/" + id + "/revoke"), 1u);
  EXPECT_EQ(a.Count("POST", kAuthorize), 2u);
  EXPECT_EQ(a.Count("POST", kToken), 3u);
  EXPECT_EQ(a.Account()["status"], "ACTIVE");
  EXPECT_NE(*a.Property("sa.refreshToken"), refresh);

  // A step of another log did not register it.
  element::Context other = a.Make("/create/element/sa-2");
  // The name is taken and this log holds no registration, so the account counts as someone else's,
  // even though the same instance has it on record.
  auto refused = spec.Create(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "service account sa a1 already exist");
}

TEST(ServiceAccountElement, NoTokenRequestWithoutADeviceCode) {
  AccountStand a;
  element::Context ctx = a.Make();
  SpecServiceAccount spec = Sa();
  // Built by hand and unknown to the fake. Neither a refresh token nor a device code is at hand,
  // so the call must fail before it sends a request.
  plr::serviceaccount::ServiceAccount account{.Id = "urn:nebrix:serviceAccount:0b7d6c5e-4f3a-4b2c-9d1e-0f1a2b3c4d5e",
                                              .Status = "ACTIVE"};
  auto token = spec.retrieveDeviceToken(ctx, account, "");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Plain(), "unable to create service account 'SA a1'");
  EXPECT_EQ(a.Count("POST", kToken), 0u);
}

TEST(ServiceAccountElement, RemoveDeletesTheRecordedAccountsAndKeepsTheProperties) {
  AccountStand a;
  element::Context ctx = a.Make();
  SpecServiceAccount spec = Sa();
  ASSERT_TRUE(spec.Create(ctx));
  const std::string id = a.Account()["id"];
  // A record whose account does not exist. As the newest it is handled first, so a failure on it
  // would keep the real account from being deleted.
  ASSERT_TRUE(ctx.AddNewResource("urn:nebrix:serviceAccount:gone", "gone"));

  auto removed = spec.Remove(ctx);
  ASSERT_TRUE(removed) << removed.error().Plain();
  EXPECT_TRUE(a.accounts.ServiceAccounts().empty());
  EXPECT_TRUE(a.Records().empty());
  EXPECT_EQ(a.Count("DELETE", "/cloudapi/1.0.0/serviceAccounts/" + id), 1u);
  // Deletion runs as a task on the provider's side; the GET shows that the step followed that task
  // rather than returning once the DELETE was accepted.
  EXPECT_FALSE(a.st.s.Sent("GET", "/api/task/" + a.accounts.LastDeleteTask()).empty());
  EXPECT_TRUE(a.Property("sa.refreshToken"));
}

TEST(ServiceAccountElement, UpgradeChangesTheRegistrationAndRollbackRestoresIt) {
  AccountStand a;
  SpecServiceAccount spec = Sa();
  element::Context created = a.Make();
  ASSERT_TRUE(spec.Create(created));
  const std::string id = a.Account()["id"];
  const std::string put_path = "/cloudapi/1.0.0/serviceAccounts/" + id;
  ASSERT_TRUE(a.accounts.ServiceAccount(id));
  // Drops the requests of the creation, so that the counts below belong to the upgrade alone.
  a.st.s.fake.https().ClearJournal();

  // An active account: one write, no new authorization nor token.
  SpecServiceAccount next{.Name = "SA a1", .URI = "https://example.com/sa", .SoftwareId = "sw-2", .RoleName = "Other"};
  element::Context ctx = a.Make("/upgrade/element/sa");
  auto upgraded = next.Upgrade(ctx);
  ASSERT_TRUE(upgraded) << upgraded.error().Plain();
  EXPECT_EQ(a.Count("PUT", put_path), 1u);
  EXPECT_EQ(a.Count("POST", kAuthorize), 0u);
  EXPECT_EQ(a.Count("POST", kToken), 0u);
  json account = *a.accounts.ServiceAccount(id);
  EXPECT_EQ(account["uri"], "https://example.com/sa");
  EXPECT_EQ(account["softwareId"], "sw-2");
  EXPECT_EQ(account["role"]["id"], a.other_role);
  EXPECT_EQ(a.Property("sa.clientId"), json(id.substr(id.size() - 36)));

  // A second try keeps the state from before the first; the same definition writes nothing.
  ASSERT_TRUE(next.Upgrade(ctx));
  EXPECT_EQ(a.Count("PUT", put_path), 1u);
  // The log still shows the empty uri from before the first try. Had the second try saved the
  // account anew, the rollback would restore the upgraded uri.
  EXPECT_EQ((*ctx.TransactionLog->GetValue(kAccountLogKey))["uri"], "");

  auto rolled = next.RollbackUpgrade(ctx);
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  account = *a.accounts.ServiceAccount(id);
  EXPECT_EQ(account["uri"], "");
  EXPECT_NE(account["softwareId"], "sw-2");
  EXPECT_NE(account["role"].value("id", ""), a.other_role);
  // One PUT from the upgrade and one from the rollback; the repeated upgrade in between added
  // none.
  EXPECT_EQ(a.Count("PUT", put_path), 2u);

  // A definition without uri clears it; an unknown role ends the step before any write.
  ASSERT_TRUE(next.Upgrade(ctx));
  // A new log id makes this a separate upgrade, which takes its own snapshot of the account.
  element::Context cleared = a.Make("/upgrade/element/sa-2");
  ASSERT_TRUE(spec.Upgrade(cleared));
  EXPECT_EQ((*a.accounts.ServiceAccount(id))["uri"], "");
  SpecServiceAccount nope{.Name = "SA a1", .RoleName = "Nope"};
  // Taken just before the failing upgrade, so the earlier writes need not be counted out.
  const auto writes = a.Count("PUT", put_path);
  auto failed = nope.Upgrade(cleared);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "role 'Nope' does not exist");
  EXPECT_EQ(a.Count("PUT", put_path), writes);
}

TEST(ServiceAccountElement, UpgradeActivatesAnAccountThatIsNotActive) {
  AccountStand a;
  SpecServiceAccount spec = Sa();
  // Uri, role and version already match what the definition and manifest ask for, so no PUT is due
  // and activation is the only work left. The definition's empty SoftwareId does not count as a
  // change.
  const std::string id = a.accounts.AddServiceAccount(
      {{"name", "sa a1"}, {"status", "CREATED"}, {"softwareVersion", "1.0.0"}, {"uri", ""}, {"role", {{"id", a.role}}}});
  element::Context ctx = a.Make("/upgrade/element/sa");
  // Ties the account to the element; without a record the upgrade would go the way of a creation
  // and meet a name already taken.
  ASSERT_TRUE(ctx.AddNewResource(id, "sa a1"));
  auto upgraded = spec.Upgrade(ctx);
  ASSERT_TRUE(upgraded) << upgraded.error().Plain();
  EXPECT_EQ(a.Count("PUT", "/cloudapi/1.0.0/serviceAccounts/" + id), 0u);
  EXPECT_EQ(a.Count("POST", kAuthorize), 1u);
  EXPECT_EQ((*a.accounts.ServiceAccount(id))["status"], "ACTIVE");
  EXPECT_TRUE(a.Property("sa.refreshToken"));
}

TEST(ServiceAccountElement, AnUpgradeWithoutRecordCreatesAndItsRollbackDeletesThatAccount) {
  AccountStand a;
  SpecServiceAccount spec = Sa();
  element::Context ctx = a.Make("/upgrade/element/sa");
  ASSERT_TRUE(spec.Upgrade(ctx));
  ASSERT_EQ(a.accounts.ServiceAccounts().size(), 1u);
  ASSERT_EQ(a.Records().size(), 1u);
  // This log holds the registration but no earlier account state, which tells the rollback to
  // delete rather than to restore.
  auto rolled = spec.RollbackUpgrade(ctx);
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  EXPECT_TRUE(a.accounts.ServiceAccounts().empty());
  EXPECT_TRUE(a.Records().empty());

  // A log with neither key: nothing to undo.
  element::Context fresh = a.Make("/upgrade/element/sa-2");
  // Succeeds without touching anything, so a rollback may also be run for a step that never got to
  // write its log.
  EXPECT_TRUE(spec.RollbackUpgrade(fresh));
}

// A try killed after the registration and before its record: the rollback still deletes the
// account, found by the logged registration's name.
TEST(ServiceAccountElement, TheRollbackOfAnUpgradeKilledBeforeItsRecordDeletesTheAccountItMade) {
  AccountStand a;
  SpecServiceAccount spec = Sa();
  element::Context ctx = a.Make("/upgrade/element/sa");
  ASSERT_TRUE(spec.Upgrade(ctx));
  ASSERT_EQ(a.accounts.ServiceAccounts().size(), 1u);
  // Recreates the moment of the kill: the account and the logged registration exist, but the
  // instance no longer has a record pointing to the account.
  ASSERT_TRUE(ctx.RemoveResource(a.Account()["id"].get<std::string>()));

  auto rolled = spec.RollbackUpgrade(ctx);
  ASSERT_TRUE(rolled) << rolled.error().Plain();
  EXPECT_TRUE(a.accounts.ServiceAccounts().empty());
}

}  // namespace
}  // namespace yub::addon::elements::serviceaccount
