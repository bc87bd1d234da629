// Entity types, interfaces, behaviors and access controls against the Pellory fake.
#include "addon-tool/plr/rde/types.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/rde/rde_stand.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::plr::rde {
namespace {

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::PelloryFake;

// These two URNs serve as ids in the requests below; the first test ties them to the functions
// that build such names.
constexpr const char* kType = "urn:nebrix:type:halvek:solutions_add_on:1.0.0";
constexpr const char* kIface = "urn:nebrix:interface:halvek:solutions_add_on:1.0.0";

TEST(RdeIdentifiers, PartsAreJoinedUnchanged) {
  EXPECT_EQ(GetTypeIdentifier("halvek", "solutions_add_on", "1.0.0"), kType);
  EXPECT_EQ(GetTypeNamespace("halvek", "solutions_add_on"), "urn:nebrix:type:halvek:solutions_add_on");
  EXPECT_EQ(GetInterfaceIdentifier("halvek", "solutions_add_on", "1.0.0"), kIface);
  EXPECT_EQ(GetInterfaceBehaviorIdentifier("createInstance", "halvek", "solutions_add_on", "1.0.0"),
            "urn:nebrix:behavior-interface:createInstance:halvek:solutions_add_on:1.0.0");
  // The record declares Nss before Vendor while the URN puts the vendor first, so distinct values
  // would expose a swap. The mixed case shows that letters are not folded.
  AnyEntityType t{.Nss = "N_s", .Vendor = "VeN", .Version = "2.0"};
  EXPECT_EQ(t.GetIdentifier(), "urn:nebrix:type:VeN:N_s:2.0");
  EXPECT_EQ(t.GetNamespace(), "urn:nebrix:type:VeN:N_s");
}

TEST(RdeSortVersions, SemanticOrderWithUnparsableLast) {
  auto versions = [](const AnyEntityTypeCollection& c) {
    std::vector<std::string> out;
    for (const auto& t : c) out.push_back(t.Version);
    return out;
  };
  // Comparing as text would put 1.10.0 below 1.2.0 and rc.10 before rc.2. A release ranks above
  // its own pre-releases, and "v1.9.0" comes back with its prefix because only the sort key loses
  // it.
  struct Case {
    std::vector<std::string> in;
    bool descending;
    std::vector<std::string> want;
  } cases[] = {
      {{"1.2.0", "1.10.0", "1.0.0"}, true, {"1.10.0", "1.2.0", "1.0.0"}},
      {{"2.0.0-beta", "2.0.0", "2.0.0-alpha"}, true, {"2.0.0", "2.0.0-beta", "2.0.0-alpha"}},
      {{"1.10.0", "v1.9.0", "bad", "1.0.0-rc.10", "1.0.0-rc.2"}, false,
       {"1.0.0-rc.2", "1.0.0-rc.10", "v1.9.0", "1.10.0", "bad"}},
      {{"bad", "1.0.0", "x"}, true, {"1.0.0", "bad", "x"}},
  };
  for (const auto& c : cases) {
    AnyEntityTypeCollection list;
    for (const auto& v : c.in) list.push_back({.Version = v});
    SortVersions(list, c.descending);
    auto got = versions(list);
    // Just the last case ends in "x". Its one parsable version must be at index 0, so the tail
    // after it is sorted to give "bad", "x" whichever order came out.
    if (c.want.back() == "x") std::sort(got.begin() + 1, got.end());  // unparsable: no order among them
    EXPECT_EQ(got, c.want);
  }
}

TEST(RdeRecords, JsonForms) {
  // Id and MaxImplicitRight are left empty and must vanish from the JSON, while the empty
  // description is still written as "" and the unset interfaces and hooks as null.
  AnyEntityType t{.Name = "n", .Nss = "s", .Vendor = "v", .Version = "1.0.0"};
  auto tree = utils::EncodeJsonValue(utils::TypeOf<AnyEntityType>(), &t);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, json::parse(R"({"name":"n","description":"","nss":"s","vendor":"v","version":"1.0.0",
      "inheritedVersion":null,"externalId":null,"schema":null,"interfaces":null,"hooks":null,"readonly":false})"));
  // An optional that holds an empty vector is written as [], which differs from the null of an
  // unset one.
  t.Interfaces = std::vector<std::string>{};
  t.Id = kType;
  t.MaxImplicitRight = "r";
  tree = utils::EncodeJsonValue(utils::TypeOf<AnyEntityType>(), &t);
  EXPECT_EQ((*tree)["interfaces"], json::array());
  EXPECT_EQ((*tree)["id"], kType);
  EXPECT_EQ((*tree)["maxImplicitRight"], "r");

  // Description and ExecutionProperties stay empty here, so neither key may appear in the expected
  // text.
  InterfaceBehavior b{.Id = "i", .Ref = "i", .Name = "b", .Execution = {.Type = "Activity", .Id = "a"}};
  tree = utils::EncodeJsonValue(utils::TypeOf<InterfaceBehavior>(), &b);
  EXPECT_EQ(*tree, json::parse(R"({"id":"i","ref":"i","name":"b","execution":{"type":"Activity","id":"a"}})"));
}

class RdeTypesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so requests, faults and declared types never
  // carry over from one test to the next.
  RdeStand s;
};

TEST_F(RdeTypesTest, FindsReadsCreatesAndDeletesTypes) {
  auto none = FindTypeById(*s.client, kType);
  // Two layers are checked: the Result must hold a value, since the search itself worked, and the
  // optional inside must be empty.
  ASSERT_TRUE(none) << none.error().Plain();
  EXPECT_FALSE(*none);
  auto finds = s.Sent("GET", "/cloudapi/1.0.0/entityTypes");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].Query("filter"), std::string("id==") + kType);
  EXPECT_EQ(finds[0].Header("Accept"), "application/json;version=" + s.client->ApiVersion());
  EXPECT_EQ(finds[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");

  // CreateType fills this record from the answer, so the checks that follow read the type back
  // through separate calls instead of looking at it.
  AnyEntityType t{.Id = kType, .Name = "Solution Add-On", .Nss = "solutions_add_on", .Vendor = "halvek",
                  .Version = "1.0.0", .Schema = {{"type", "object"}}, .Readonly = true};
  ASSERT_TRUE(CreateType(*s.client, t));
  EXPECT_EQ(s.Sent("POST", "/cloudapi/1.0.0/entityTypes").back().Header("Content-Type"), "application/json");
  auto found = FindTypeById(*s.client, kType);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Schema, json({{"type", "object"}}));
  auto got = GetType(*s.client, kType);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Solution Add-On");

  // Version 1.10.0 joins the 1.0.0 created above, and the type with nss "other" must be filtered
  // out, which leaves two.
  s.types.AddType({{"vendor", "halvek"}, {"nss", "solutions_add_on"}, {"version", "1.10.0"}});
  s.types.AddType({{"vendor", "halvek"}, {"nss", "other"}, {"version", "2.0.0"}});
  auto all = FindTypesByVendorAndNss(*s.client, "halvek", "solutions_add_on");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(s.Sent("GET", "/cloudapi/1.0.0/entityTypes").back().Query("filter"),
            "vendor==halvek;nss==solutions_add_on");

  ASSERT_TRUE(DeleteType(*s.client, kType));
  // The second delete finds nothing and must fail, with the server's "not found" kept in the error
  // text.
  auto gone = DeleteType(*s.client, kType);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Plain().find("not found"), std::string::npos);
  // FindTypeById gave an empty success for this same id before it was created; GetType must give
  // an error.
  EXPECT_FALSE(GetType(*s.client, kType));
}

TEST_F(RdeTypesTest, CreatesAndDeletesAcceptOnlyTheirOwnStatus) {
  // One fault covers both creates below, hence the alternatives in the path pattern and the count
  // of -1; it stays until ClearFaults. Status 200 is a success in HTTP, yet not the 201 a create
  // requires.
  s.fake.InjectFault("POST", "/cloudapi/1\\.0\\.0/(entityTypes|interfaces)", -1,
                     {.status = 200, .body = ""});
  AnyEntityType t{.Id = kType};
  auto created = CreateType(*s.client, t);
  ASSERT_FALSE(created);
  // The empty body could not fill the record either, so the text is checked to show that the
  // status was the reason.
  EXPECT_NE(created.error().Plain().find("returned unexpected status: 200"), std::string::npos)
      << created.error().Plain();
  Interface i{.Id = kIface};
  EXPECT_FALSE(CreateInterface(*s.client, i));
  s.fake.ClearFaults();
  // The pattern matches every path, so both deletes get 200 where they accept only 204.
  s.fake.InjectFault("DELETE", ".*", -1, {.status = 200, .body = ""});
  EXPECT_FALSE(DeleteType(*s.client, kType));
  EXPECT_FALSE(DeleteInterface(*s.client, kIface));
}

TEST_F(RdeTypesTest, InterfacesAndTheirBehaviors) {
  // The star unwraps the Result, so the optional inside is what gets tested.
  EXPECT_FALSE(*FindInterfaceById(*s.client, kIface));
  Interface iface{.Id = kIface, .Name = "Solution Add-On", .Version = "1.0.0", .Vendor = "halvek",
                  .Nss = "solutions_add_on", .Readonly = true};
  ASSERT_TRUE(CreateInterface(*s.client, iface));
  ASSERT_TRUE(*FindInterfaceById(*s.client, kIface));

  // An existing behaviour is kept as it is, even when its execution differs.
  s.types.AddBehavior(kIface, {{"id", "x"}, {"ref", "x"}, {"name", "a"}, {"execution", {{"type", "Other"}}}});
  // The counts below start from here; without this the earlier create and searches would be
  // included.
  s.fake.https().ClearJournal();
  auto behavior = [](const std::string& name) {
    return InterfaceBehavior{.Id = name, .Ref = name, .Name = name,
                             .Execution = {.Type = "Activity", .Id = "act",
                                           .ExecutionProperties = {{"invocation_timeout", 30}}}};
  };
  ASSERT_TRUE(RealizeInterfaceBehaviors(*s.client, kIface, {behavior("a")}));
  // The single call is the read: "a" is already there by name, so nothing is posted.
  EXPECT_EQ(s.Calls().size(), 1u);
  EXPECT_EQ(s.types.Behaviors(kIface)[0]["execution"]["type"], "Other");
  // An empty wanted list still costs one read, which takes the count from 1 to 2.
  ASSERT_TRUE(RealizeInterfaceBehaviors(*s.client, kIface, {}));
  EXPECT_EQ(s.Calls().size(), 2u);

  ASSERT_TRUE(RealizeInterfaceBehaviors(*s.client, kIface, {behavior("a"), behavior("b"), behavior("c")}));
  const std::string path = std::string("/cloudapi/1.0.0/interfaces/") + kIface + "/behaviors";
  auto posts = s.Sent("POST", path);
  // "a" is skipped, and "b" and "c" are posted in the order given.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[0].body)["name"], "b");
  EXPECT_EQ(json::parse(posts[1].body)["execution"]["execution_properties"]["invocation_timeout"], 30);

  // The first failed post ends the call; what was posted before stays.
  s.fake.InjectFault("POST", path, 1, PelloryFake::ErrorFault(500, "no room"));
  // With three faults of count 1 queued, up to three posts in a row get the 500, so the call still
  // fails if the client sends a failed post again.
  s.fake.InjectFault("POST", path, 1, PelloryFake::ErrorFault(500, "no room"));
  s.fake.InjectFault("POST", path, 1, PelloryFake::ErrorFault(500, "no room"));
  auto failed = RealizeInterfaceBehaviors(*s.client, kIface, {behavior("d"), behavior("e")});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Plain().find("no room"), std::string::npos);
  // The three are "a", "b" and "c": "d" was refused, and "e" was not tried after it.
  EXPECT_EQ(s.types.Behaviors(kIface).size(), 3u);

  ASSERT_TRUE(DeleteInterface(*s.client, kIface));
  EXPECT_FALSE(*FindInterfaceById(*s.client, kIface));
}

TEST_F(RdeTypesTest, AccessControlsPostOnlyWhatDiffers) {
  s.types.AddAccessControl(kType, {{"behaviorId", "b1"}, {"accessLevelId", "urn:nebrix:accessLevel:ReadOnly"}});
  s.types.AddAccessControl(kType, {{"behaviorId", "b2"}, {"accessLevelId", "urn:nebrix:accessLevel:ReadOnly"}});
  // The later of two listings of one behavior counts.
  s.types.AddAccessControl(kType, {{"behaviorId", "b2"}, {"accessLevelId", "urn:nebrix:accessLevel:FullControl"}});
  // This behavior is not among the wanted ones, so its control must be left alone.
  s.types.AddAccessControl(kType, {{"behaviorId", "keep"}, {"accessLevelId", "x"}});
  const std::string full = "urn:nebrix:accessLevel:FullControl";
  // b1 is listed at ReadOnly and is posted again, b2 already counts as FullControl and is skipped,
  // and b3 has no control and is posted.
  ASSERT_TRUE(RealizeTypeBehaviorAccessControls(
      *s.client, kType, {{.BehaviorId = "b1", .AccessLevelId = full}, {.BehaviorId = "b2", .AccessLevelId = full},
                         {.BehaviorId = "b3", .AccessLevelId = full}}));
  const std::string path = std::string("/cloudapi/1.0.0/entityTypes/") + kType + "/behaviorAccessControls";
  auto posts = s.Sent("POST", path);
  ASSERT_EQ(posts.size(), 2u);
  // The whole body is compared, so a control must be sent with these two keys and no others.
  EXPECT_EQ(json::parse(posts[0].body), json({{"behaviorId", "b1"}, {"accessLevelId", full}}));
  EXPECT_EQ(json::parse(posts[1].body)["behaviorId"], "b3");
  auto now = GetTypeBehaviorAccessControls(*s.client, kType);
  ASSERT_TRUE(now);
  // Four seeded listings plus two posts make six: the post for b1 adds a listing beside the old
  // ReadOnly one and does not replace it.
  EXPECT_EQ(now->size(), 6u);
  // One read comes from the Realize call and one from the Get just above; the posts trigger no
  // further reads.
  EXPECT_EQ(s.Sent("GET", path).size(), 2u);
}

}  // namespace
}  // namespace yub::addon::plr::rde
