// The instance record: its declaration and JSON form against the fake's schema check, scopes from
// organization names, the add-on's instances over every type version, and the summaries'
// predicates and payload changes.
#include "addon-tool/instance/instance.h"

#include <gtest/gtest.h>

#include "addon-tool/global/global.h"
#include "addon-tool/plr/rde/rde_stand.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::instance {
namespace {

using nlohmann::json;

// Properties, Resources and Elements are left out, so they start empty and the first test can
// check how empty containers are written. The client is needed because NewRuntime takes Pellory's
// product version from it.
Instance NewInstance(const plr::Client& client) {
  return {.Name = "prod",
          .SolutionName = "db",
          .SolutionVendor = "acme",
          .SolutionVersion = "1.2.0",
          .Status = solution::kStatusInProgress,
          .Prototype = "urn:nebrix:entity:halvek:solutions_add_on:1",
          .EncryptionKey = "key",
          .Scope = Scope{.ProviderScoped = true},
          .Runtime = NewRuntime(client),
          .Requests = {{.Status = solution::kStatusInProgress,
                        .Operation = kOperationCreate,
                        .StartedBy = "admin",
                        .StartedOn = utils::NowRfc3339Nano()}}};
}

// Runs the record's mapping alone, with no type or schema check involved, so a test can tell a key
// that is left out from one written as null.
json Encoded(const Instance& i) {
  auto v = utils::EncodeJsonValue(utils::TypeOf<Instance>(), &i);
  EXPECT_TRUE(v) << v.error().Plain();
  return *v;
}

TEST(InstanceRecord, NewInstanceResolvesAndReadsBack) {
  const auto& spec = EntityTypeSpec();
  EXPECT_EQ(spec.GetName(), "Solution Add-On EntityInstance");
  EXPECT_EQ(spec.GetDescription(), "Solution Add-On instance.");
  ASSERT_TRUE(spec.GetLocalSchema());
  // Two plain strings make a JSON array here, so their order counts. The scope comparison further
  // down passes key and value pairs, which the same constructor turns into an object.
  EXPECT_EQ((*spec.GetLocalSchema())["properties"]["encryptionKey"]["x-nebrix-restricted"],
            json({"private", "secure"}));
  ASSERT_EQ(spec.GetBehaviors().size(), 1u);
  EXPECT_EQ(spec.GetBehaviors()[0].Behavior, "invoke");
  EXPECT_EQ(spec.GetBehaviors()[0].Activity, "RealizeActivity");
  EXPECT_EQ(spec.GetBehaviors()[0].Timeout, 18000);

  plr::rde::RdeStand s;
  auto type = spec.GetLocalType(s.client);
  // The identifier is already complete before Realize: it is built from vendor, namespace and
  // version and needs no answer from the stand.
  EXPECT_EQ(type.Identifier(), "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0");
  ASSERT_TRUE(type.Realize());
  // The name grows in two steps: the add-on's entity name "acme.db-1.2.0" first, then "-prod".
  // GetSolutionInstances depends on this form to find an instance again.
  const std::string name = GetEntityName(solution::GetEntityName("acme", "db", "1.2.0"), "prod");
  EXPECT_EQ(name, "acme.db-1.2.0-prod");
  Instance fresh = NewInstance(*s.client);
  EXPECT_EQ(fresh.Runtime->GoVersion, global::RuntimeVersion());
  EXPECT_EQ(fresh.Runtime->SdkVersion, global::Version());
  EXPECT_EQ(fresh.Runtime->PlrVersion, s.client->ProductVersion().String());
  EXPECT_FALSE(fresh.Runtime->PlrVersion.empty());
  auto made = type.CreateEntity(name, fresh);
  ASSERT_TRUE(made) << made.error().Plain();
  auto resolved = made->Resolve();
  ASSERT_TRUE(resolved) << resolved.error().Plain();

  // Looks at what the stand holds rather than at the entity in memory, so the checks see the JSON
  // as written. It is a copy: the erase calls below do not change the stored entity.
  json stored = s.entities.Entity(made->Identifier())->at("entity");
  EXPECT_EQ(stored["properties"], json::object());
  EXPECT_EQ(stored["resources"], json::array());
  EXPECT_EQ(stored["elements"], json::array());
  // The whole object is compared, which also proves that an empty tenant list adds no "tenants"
  // key.
  EXPECT_EQ(stored["scope"], json({{"providerScoped", true}, {"tenantScoped", false}, {"allTenants", false}}));
  // The two empty texts differ: error is written as "", while completedOn is left out until the
  // operation has ended.
  EXPECT_EQ(stored["requests"][0]["error"], "");
  EXPECT_FALSE(stored["requests"][0].contains("completedOn"));
  EXPECT_EQ(stored["runtime"]["goVersion"], global::RuntimeVersion());

  // An older record without scope and runtime reads back without them; written again, the
  // scope stays out and the runtime is null (which the schema does not take).
  stored.erase("scope");
  stored.erase("runtime");
  // Put straight into the stand, past the encoder, which could not produce a record without the
  // runtime key. The name is the same as that of the entity above, so the record is fetched by id.
  std::string old_id = s.entities.AddEntity(
      {{"name", name}, {"entityType", type.Identifier()}, {"state", "PRE_CREATED"}, {"entity", stored}});
  auto old = type.GetEntityById(old_id);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->Object().Scope);
  EXPECT_FALSE(old->Object().Runtime);
  json again = Encoded(old->Object());
  EXPECT_FALSE(again.contains("scope"));
  EXPECT_TRUE(again["runtime"].is_null());
  // The refusal comes only at Resolve; GetEntityById took the same record without complaint. That
  // an older record loads does not mean it can be resolved.
  auto refused = old->Resolve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "entity: required key \"runtime\" is missing");
}

TEST(InstanceScope, ParseScopeLooksTenantsUp) {
  plr::rde::RdeStand s;
  s.entities.AddOrg("urn:nebrix:org:1", "Alpha");
  s.entities.AddOrg("urn:nebrix:org:2", "beta");
  // A case with an error text expects failure, and its tenants and tenant_scoped are then not
  // looked at.
  struct Case {
    std::string names;
    bool all;
    std::vector<std::string> tenants;
    bool tenant_scoped;
    std::string error;
  } cases[] = {
      {",alpha,,BETA,", false, {"Alpha", "beta"}, true, ""},
      {"", false, {}, false, ""},
      {"", true, {}, true, ""},
      {",", true, {}, true, ""},
      {"beta,zz", false, {}, false, "Organization 'zz' not found"},
      {" alpha", false, {}, false, "Organization ' alpha' not found"},  // blanks are kept
      {"alpha;beta", false, {}, false, "filter value \"alpha;beta\" contains a reserved character"},
  };
  // ",alpha,,BETA," splits into five parts, of which three are empty and dropped. The other two
  // are looked up without regard to case and come back as "Alpha" and "beta". "," leaves no name
  // at all, so there only the all-tenants flag makes the scope tenant scoped.
  for (const auto& c : cases) {
    auto scope = ParseScope(*s.client, c.names, c.all);
    if (!c.error.empty()) {
      ASSERT_FALSE(scope) << c.names;
      EXPECT_EQ(scope.error().Plain(), c.error);
      continue;
    }
    ASSERT_TRUE(scope) << c.names << ": " << scope.error().Plain();
    // ProviderScoped is true after every successful parse, even with no names and no flag. Tenants
    // compare in order, so they must follow the order of the names given.
    EXPECT_EQ(*scope, (Scope{.ProviderScoped = true, .TenantScoped = c.tenant_scoped, .Tenants = c.tenants,
                             .AllTenants = c.all}))
        << c.names;
  }
  // The journal covers all cases, hence the lower bound on its size. The first two look-ups belong
  // to the first case: they carry the names as typed, and no request for an empty part lies
  // between them.
  auto filters = s.Sent("GET", "/cloudapi/1.0.0/orgs");
  ASSERT_GE(filters.size(), 2u);
  EXPECT_EQ(filters[0].Query("filter"), "name==alpha");
  EXPECT_EQ(filters[1].Query("filter"), "name==BETA");

  Scope two{.Tenants = {"Alpha", "beta"}};
  EXPECT_EQ(two.TenantNames(), "Alpha,beta");
  EXPECT_FALSE(Encoded(Instance{.Scope = Scope{}})["scope"].contains("tenants"));
}

TEST(InstanceRecords, SolutionInstancesOverEveryVersion) {
  plr::rde::RdeStand s;
  auto own = EntityTypeSpec().GetLocalType(s.client);
  ASSERT_TRUE(own.Realize());
  // The local declaration is version 1.0.0 only, so a second version is added by hand to give the
  // search more than one type to cover.
  s.types.AddType({{"vendor", "halvek"}, {"nss", "solutions_add_on_instance"}, {"version", "1.1.0"}});
  // The payload holds nothing but a name. That is enough for the search, which needs it to tell
  // where the version in the entity name ends.
  auto add = [&](const std::string& name, const std::string& instance, const std::string& version) {
    s.entities.AddEntity({{"name", name},
                          {"entityType", "urn:nebrix:type:halvek:solutions_add_on_instance:" + version},
                          {"state", "RESOLVED"},
                          {"entity", {{"name", instance}}}});
  };
  // The filter "acme.db-*" lets the first four names through and stops "acme.dbx-1.0.0-prod". Of
  // those four, "tools-1.0.0" and "latest" stand where the version should be and are no semantic
  // versions, so two records remain.
  add("acme.db-1.2.0-prod", "prod", "1.0.0");
  add("acme.db-tools-1.0.0-prod", "prod", "1.0.0");
  // A pre-release version has a dash of its own, so cutting at the first or last dash is not a
  // general rule. Taking the payload name "stage" and its dash off the end of "2.0.0-rc.1-stage"
  // leaves the version "2.0.0-rc.1".
  add("acme.db-2.0.0-rc.1-stage", "stage", "1.1.0");
  add("acme.db-latest-prod", "prod", "1.0.0");
  add("acme.dbx-1.0.0-prod", "prod", "1.0.0");
  auto types = EntityTypeSpec().GetRemoteTypes(s.client);
  ASSERT_TRUE(types) << types.error().Plain();
  ASSERT_EQ(types->size(), 2u);
  // Drops the requests made while setting up, so that the count below covers the search alone.
  s.fake.https().ClearJournal();

  auto found = GetSolutionInstances(*types, "acme", "db");
  ASSERT_TRUE(found) << found.error().Plain();
  std::vector<std::string> names;
  for (const auto& e : *found) names.push_back(e.Name() + "/" + e.Object().Name);
  EXPECT_EQ(names, (std::vector<std::string>{"acme.db-1.2.0-prod/prod", "acme.db-2.0.0-rc.1-stage/stage"}));
  auto sent = s.Calls();
  // One request serves both type versions, because the path names vendor and namespace but no
  // version.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/cloudapi/1.0.0/entities/types/halvek/solutions_add_on_instance");
  EXPECT_EQ(sent[0].Query("filter"), "name==acme.db-*");

  const std::vector<std::pair<std::string, std::string>> reserved = {{"a,b", "db"}, {"acme", "d*"}, {"acme", "x;y"}};
  for (const auto& [vendor, name] : reserved) {
    auto refused = GetSolutionInstances(*types, vendor, name);
    ASSERT_FALSE(refused) << vendor << " " << name;
    EXPECT_NE(refused.error().Plain().find("contains a reserved character"), std::string::npos);
  }
  // Still the one request of the successful search: the three refused calls sent nothing.
  EXPECT_EQ(s.Calls().size(), 1u);
}

TEST(InstanceRecords, SummaryPredicates) {
  // Keeps the order given, so the first item is the oldest summary and the last one the newest.
  auto list = [](std::vector<std::pair<const char*, const char*>> items) {
    RequestList out;
    for (auto [op, status] : items) out.push_back({.Status = status, .Operation = op});
    return out;
  };
  const char* ready = solution::kStatusReady;
  const char* failed = solution::kStatusFailed;
  const char* running = solution::kStatusInProgress;
  const char* pending = solution::kStatusPending;

  RequestList mixed = list({{"CREATE", ready}, {"UPGRADE", running}, {"PUBLISH", pending}});
  ASSERT_TRUE(mixed.FindFirstRunning());
  EXPECT_EQ(mixed.FindFirstRunning()->Operation, "UPGRADE");
  // The list is a temporary, so the pointer into it is used within the same expression, before the
  // list is destroyed.
  EXPECT_EQ(list({{"CREATE", pending}, {"UPGRADE", running}}).FindFirstRunning()->Operation, "CREATE");
  EXPECT_FALSE(list({{"CREATE", ready}, {"DELETE", failed}}).FindFirstRunning());
  EXPECT_EQ(mixed.Last()->Operation, "PUBLISH");
  EXPECT_FALSE(RequestList().Last());

  struct Case {
    RequestList summaries;
    const char* want;  // the position's operation and status, or null
    size_t at;
  } cases[] = {
      {list({{"UPGRADE", failed}, {"CREATE", ready}}), nullptr, 0},
      {list({{"CREATE", ready}, {"UPGRADE", failed}, {"PUBLISH", failed}}), "UPGRADE", 1},
      {list({{"UPGRADE", failed}, {"UPGRADE", failed}}), "UPGRADE", 1},
      {list({{"CREATE", ready}}), nullptr, 0},
      {list({}), nullptr, 0},
  };
  // The search runs from the newest back. In the first case it meets CREATE "READY" at once and
  // gives up, although an older UPGRADE failed. In the second it passes over the failed PUBLISH,
  // which is another operation, and stops at position 1.
  for (const auto& c : cases) {
    const Request* r = c.summaries.FindLastFailedByOperation("UPGRADE");
    if (!c.want) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    // Compares addresses, not values: in the third case both summaries are equal, and only the
    // address shows that the newer one was found.
    EXPECT_EQ(r, &c.summaries[c.at]);
  }
  RequestList ops = list({{"CREATE", ready}, {"UPGRADE", failed}, {"UPGRADE", ready}});
  // Here the status plays no part: the newest UPGRADE is taken even though it is "READY", and the
  // failed one before it is ignored.
  EXPECT_EQ(ops.FindLastByOperation("UPGRADE"), &ops[2]);
  EXPECT_FALSE(ops.FindLastByOperation("DELETE"));

  struct State {
    const char* status;
    bool running, completed, succeeded, failed;
  } states[] = {{pending, true, false, false, false},
                {running, true, false, false, false},
                {ready, false, true, true, false},
                {failed, false, true, false, true},
                {"running", false, false, false, false}};
  // The last state, lower-case "running", satisfies no predicate: statuses are compared exactly,
  // and an unknown one counts as neither running nor completed.
  for (const auto& st : states) {
    Request r{.Status = st.status};
    EXPECT_EQ(r.IsRunning(), st.running) << st.status;
    EXPECT_EQ(r.HasCompleted(), st.completed) << st.status;
    EXPECT_EQ(r.HasSucceeded(), st.succeeded) << st.status;
    EXPECT_EQ(r.HasFailed(), st.failed) << st.status;
    EXPECT_EQ(Instance{.Status = st.status}.HasCompleted(), st.completed) << st.status;
  }
}

TEST(InstanceRecords, ElementAndResourceChanges) {
  Instance i{.Resources = {{.Name = "first", .Ref = "r1", .Owner = "net"},
                           {.Name = "other", .Ref = "r2", .Owner = "net"},
                           {.Name = "second", .Ref = "r1", .Owner = "net"},
                           {.Name = "foreign", .Ref = "r1", .Owner = "vm"}},
             .Elements = {{.Name = "net", .Status = "READY"}, {.Name = "vm"}, {.Name = "net", .Status = "FAILED"}}};
  // Three records share the ref "r1"; Find returns the first in list order, whoever owns it.
  EXPECT_EQ(i.Resources.Find("r1")->Name, "first");
  EXPECT_EQ(i.Resources.FindByElement("net").size(), 3u);
  EXPECT_TRUE(i.Resources.FindByElement("none").empty());
  // Removal works from the other end: of the two "net" records with "r1" it takes the later,
  // "second". "foreign" comes later still but belongs to "vm", so it stays.
  ASSERT_TRUE(i.RemoveResourceByElement("net", "r1"));
  std::vector<std::string> left;
  for (const auto& r : i.Resources) left.push_back(r.Name);
  EXPECT_EQ(left, (std::vector<std::string>{"first", "other", "foreign"}));
  EXPECT_FALSE(i.RemoveResourceByElement("net", "r9"));
  // The ref exists, but not under this owner; both must match for a record to go.
  EXPECT_FALSE(i.RemoveResourceByElement("db", "r1"));
  EXPECT_EQ(i.Resources.size(), 3u);
  EXPECT_EQ(i.RemoveResourcesByElement("net"), 2);
  EXPECT_EQ(i.Resources.size(), 1u);

  EXPECT_EQ(i.Elements.Find("net")->Status, "READY");
  // Only the first "net" record goes, so the list becomes "vm", "net" and Find now reaches the one
  // that was hidden behind it.
  ASSERT_TRUE(i.RemoveElement("net"));
  EXPECT_EQ(i.Elements.Find("net")->Status, "FAILED");
  EXPECT_EQ(i.Elements.front().Name, "vm");
  EXPECT_FALSE(i.RemoveElement("db"));
  auto missing = i.Elements.Get("db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "element db does not exist");
  ASSERT_TRUE(i.Elements.Get("vm"));
}

}  // namespace
}  // namespace yub::addon::instance
