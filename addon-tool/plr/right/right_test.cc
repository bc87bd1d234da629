// Rights and rights bundles against the Pellory fake.
#include "addon-tool/plr/right/right.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "testing/pellory_rights.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::plr::right {
namespace {

using nlohmann::json;
using testsupport::PelloryFake;
using testsupport::PelloryRights;
using ::testing::HasSubstr;
using Kind = PelloryRights::Kind;

constexpr const char* kNs = "urn:nebrix:type:acme:widget";
// The tenant context header is expected to carry the bare UUID at the end of this URN.
constexpr const char* kOrg = "urn:nebrix:org:9d1b2c3a-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

// Each test starts with a fresh fake that holds four rights. They overlap: two share a namespace,
// two share a bundle key, and r-edit implies r-view, which the namespace also selects, so one call
// can reach a right in several ways.
class RightTest : public ::testing::Test {
 protected:
  RightTest() {
    rights_.AddRight({{"id", "r-view"}, {"name", "Widget: View"}, {"bundleKey", "RIGHT_WIDGET_VIEW"},
                      {"serviceNamespace", kNs}, {"impliedRights", json::array({Implied("r-base")})}});
    rights_.AddRight({{"id", "r-edit"}, {"name", "Widget: Edit"}, {"bundleKey", "RIGHT_WIDGET_EDIT"},
                      {"serviceNamespace", kNs},
                      {"impliedRights", json::array({Implied("r-base"), Implied("r-view")})}});
    rights_.AddRight({{"id", "r-base"}, {"name", "General: View"}, {"bundleKey", "RIGHT_GENERAL"}});
    rights_.AddRight({{"id", "r-other"}, {"name", "Other: Use"}, {"bundleKey", "RIGHT_GENERAL"},
                      {"serviceNamespace", "urn:nebrix:type:acme:other"}});
  }
  // The name differs from the stored one ("implied r-base" against "General: View"), so a test can
  // tell from the result which form was returned.
  static json Implied(const std::string& id) {
    return {{"id", id}, {"name", "implied " + id}, {"href", "https://p/" + id}, {"type", "right"}};
  }
  std::vector<testsupport::FakeRequest> Sent(const std::string& method, const std::string& path) {
    return t_.pellory.https().Requests(method, path);
  }
  static std::vector<std::string> Ids(const std::vector<EntityReference>& refs) {
    std::vector<std::string> ids;
    for (const auto& r : refs) ids.push_back(r.Id);
    return ids;
  }

  // The order of declaration matters: rights_ and client_ are initialized from t_, and the
  // constructor body needs rights_ ready.
  testsupport::PelloryTestClient t_;
  PelloryRights rights_{t_.pellory};
  Client& client_ = t_.client();
};

TEST_F(RightTest, FilterRightsSelectsByNameBundleKeyOrNamespaceWithImpliedRightsOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> ids;
  };
  // In the first case r-edit and r-view carry the namespace, while r-base comes in as implied by
  // both and must appear once.
  const Case cases[] = {
      {"namespace", {kNs}, {"r-view", "r-base", "r-edit"}},
      {"name", {"Widget: Edit"}, {"r-edit", "r-base", "r-view"}},
      {"bundle key shared by two", {"RIGHT_GENERAL"}, {"r-base", "r-other"}},
      {"a name given twice", {"Other: Use", "Other: Use"}, {"r-other"}},
      // Both rights of the key are taken by name: the key still counts as found.
      {"bundle key taken by names", {"General: View", "Other: Use", "RIGHT_GENERAL"}, {"r-base", "r-other"}},
  };
  for (const auto& c : cases) {
    auto refs = FilterRights(client_, c.names, "");
    ASSERT_TRUE(refs) << c.what << ": " << refs.error().Plain();
    auto ids = Ids(*refs);
    // Both lists are sorted, so the table checks which rights come back and not their order; a
    // right returned twice would still fail by length.
    std::sort(ids.begin(), ids.end());
    auto want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.what;
  }
  // A selected right is given as id and name, an implied one as read.
  auto refs = FilterRights(client_, {"Widget: View"}, "");
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0], (EntityReference{.Id = "r-view", .Name = "Widget: View"}));
  EXPECT_EQ((*refs)[1], (EntityReference{.Id = "r-base", .Name = "implied r-base", .Href = "https://p/r-base",
                                         .Type = "right"}));
}

TEST_F(RightTest, FilterRightsReadsOnceInTheOrganizationAndOnlyWhenAsked) {
  // This part comes first: the check for no request would fail once the later read is in the
  // journal.
  auto none = FilterRights(client_, {}, kOrg);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Sent("GET", "/cloudapi/1.0.0/rights").empty());

  // With the fixture's four this makes 155 rights. "Zed: Last" sorts behind the others, so it lies
  // on the second page of 100 and is found only when paging goes on.
  for (int i = 0; i < 150; ++i) rights_.AddRight({{"name", "Filler " + std::to_string(i)}});
  rights_.AddRight({{"id", "r-last"}, {"name", "Zed: Last"}});
  auto refs = FilterRights(client_, {"Zed: Last"}, kOrg);
  ASSERT_TRUE(refs) << refs.error().Plain();
  EXPECT_EQ(Ids(*refs), std::vector<std::string>{"r-last"});
  auto sent = Sent("GET", "/cloudapi/1.0.0/rights");
  ASSERT_EQ(sent.size(), 2u);  // two pages of 100
  for (const auto& r : sent) {
    EXPECT_EQ(r.Query("sortAsc"), "name");
    EXPECT_EQ(r.Query("filter"), "");
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "9d1b2c3a-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
  }
}

TEST_F(RightTest, FilterRightsFailsNamingOnlyTheNamesNoRightCarries) {
  // The list mixes two names that are carried with a repeated, an empty and an unknown one. The
  // empty name shows in the message as the gap between two commas.
  auto refs = FilterRights(client_, {kNs, "nope", "Widget: View", "", "nope", "also missing"}, "");
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Plain(),
            "one or more rights cannot be found in this version of Pellory: nope, , also missing");

  // The path is a pattern here, hence the escaped dots. A failed read must come back as its own
  // error and not as missing names.
  t_.pellory.InjectFault("GET", "/cloudapi/1\\.0\\.0/rights", 1, PelloryFake::ErrorFault(500, "rights down"));
  auto failed = FilterRights(client_, {kNs}, "");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Plain(), HasSubstr("rights down"));
}

TEST_F(RightTest, GetAllSendsTheCallersQueriesThenTheSort) {
  // r-edit and r-view match the filter; "Widget: Edit" sorts before "Widget: View", so index 1 is
  // r-view with its single implied right.
  auto all = GetAll(client_, "", {{"filter", std::string("serviceNamespace==") + kNs}});
  ASSERT_TRUE(all) << all.error().Plain();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Reference.Id, "r-edit");  // sorted by name
  EXPECT_EQ((*all)[1].ImpliedRights.size(), 1u);
  EXPECT_EQ((*all)[1].BundleKey, "RIGHT_WIDGET_VIEW");
  auto sent = Sent("GET", "/cloudapi/1.0.0/rights");
  ASSERT_EQ(sent.size(), 1u);
  // Position 0 in the raw query shows that the caller's filter comes before the added sort.
  EXPECT_EQ(sent[0].raw_query.find("filter="), 0u);
  EXPECT_EQ(sent[0].Query("sortAsc"), "name");
  EXPECT_EQ(sent[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
}

// One bundle goes through its whole life, and the order of the steps counts: the id that the
// create fills in is used by the finds, the update, the grants and the delete.
TEST_F(RightTest, BundleLifeCycle) {
  Bundle bundle{.Reference = {.Name = "acme widgets"}, .Description = ""};
  ASSERT_TRUE(CreateBundle(client_, bundle));
  // rfind from position 0 is a prefix test; the id can only come from the answer, as the record
  // was sent without one.
  EXPECT_EQ(bundle.Reference.Id.rfind("urn:nebrix:rightsBundle:", 0), 0u);
  auto posted = Sent("POST", "/cloudapi/1.0.0/rightsBundles");
  ASSERT_EQ(posted.size(), 1u);
  // No id, the description always, the empty and false keys left out.
  EXPECT_EQ(json::parse(posted[0].body), (json{{"name", "acme widgets"}, {"description", ""}}));
  EXPECT_EQ(posted[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].Header("Accept"), client_.HeaderJSONAccept());

  auto byName = FindBundleByName(client_, "acme widgets");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->Reference.Id, bundle.Reference.Id);
  auto byId = FindBundleById(client_, bundle.Reference.Id);
  ASSERT_TRUE(byId && *byId);
  auto finds = Sent("GET", "/cloudapi/1.0.0/rightsBundles");
  // Counted before the search for "nobody" below, which would make it three.
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].Query("filter"), "name==acme widgets");
  EXPECT_EQ(finds[1].Query("filter"), "id==" + bundle.Reference.Id);
  auto missing = FindBundleByName(client_, "nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(FindBundleByName(client_, "a,b"));  // a reserved character never reaches Pellory

  bundle.Description = "Widgets";
  bundle.PublishAll = true;
  ASSERT_TRUE(UpdateBundle(client_, bundle));
  auto got = GetBundle(client_, bundle.Reference.Id);
  ASSERT_TRUE(got) << got.error().Plain();
  EXPECT_EQ(got->Description, "Widgets");
  EXPECT_TRUE(got->PublishAll);

  const std::string base = "/cloudapi/1.0.0/rightsBundles/" + bundle.Reference.Id;
  // The rights are listed against name order, so the sorted read below differs from what was
  // written.
  std::vector<EntityReference> refs = {{.Id = "r-view", .Name = "Widget: View"}, {.Id = "r-base", .Name = "B"}};
  ASSERT_TRUE(AssignRightsToBundle(client_, bundle.Reference.Id, refs));
  EXPECT_EQ(json::parse(Sent("PUT", base + "/rights")[0].body),
            (json{{"values", {{{"id", "r-view"}, {"name", "Widget: View"}}, {{"id", "r-base"}, {"name", "B"}}}}}));
  auto read = GetRightRefsFromBundle(client_, bundle.Reference.Id);
  ASSERT_TRUE(read);
  EXPECT_EQ(Ids(*read), (std::vector<std::string>{"r-base", "r-view"}));  // sorted by name
  EXPECT_EQ(Sent("GET", base + "/rights")[0].Query("sortAsc"), "name");

  ASSERT_TRUE(BundlePublish(client_, bundle.Reference.Id, {{.Id = kOrg, .Name = "t1"}}));
  EXPECT_EQ(rights_.TenantsOf(Kind::kBundle, bundle.Reference.Id), (std::vector<json>{{{"id", kOrg}, {"name", "t1"}}}));
  ASSERT_TRUE(BundlePublishAll(client_, bundle.Reference.Id));
  EXPECT_TRUE(rights_.PublishedToAll(Kind::kBundle, bundle.Reference.Id));
  auto publish = Sent("POST", base + "/tenants/publishAll");
  ASSERT_EQ(publish.size(), 1u);
  EXPECT_EQ(publish[0].Header("Accept"), client_.HeaderJSONAccept());

  ASSERT_TRUE(DeleteBundle(client_, bundle.Reference.Id));
  EXPECT_FALSE(rights_.Record(Kind::kBundle, bundle.Reference.Id));
  // After the delete a read by id is an error, where a find by filter gives an empty result.
  EXPECT_FALSE(GetBundle(client_, bundle.Reference.Id));
  // The journal holds the requests of the whole test, so this also covers the calls not looked at
  // above.
  for (const auto& r : t_.pellory.https().Journal()) {
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "") << r.method << " " << r.path;
  }
}

TEST_F(RightTest, BundleWritesAcceptOnlyTheirStatuses) {
  struct Case {
    int status;
    bool update_ok, delete_ok;
  };
  // Update takes 200 and 201, delete takes 204, and 202 fails both although it is a success code
  // in HTTP.
  const Case cases[] = {{200, true, false}, {201, true, false}, {202, false, false}, {204, false, true}};
  for (const auto& c : cases) {
    // A bundle of its own per round, so that a delete in one round cannot affect the update in the
    // next.
    std::string id = rights_.Add(Kind::kBundle, {{"name", "b" + std::to_string(c.status)}, {"description", ""}});
    const std::string item = "/cloudapi/1\\.0\\.0/rightsBundles/[^/]+";
    t_.pellory.SetReplyStatus("PUT", item, c.status);
    t_.pellory.SetReplyStatus("DELETE", item, c.status);
    Bundle bundle{.Reference = {.Id = id, .Name = "renamed"}};
    auto updated = UpdateBundle(client_, bundle);
    EXPECT_EQ(updated.has_value(), c.update_ok) << c.status;
    if (c.update_ok) {
      // The name was set before the call, so this shows that the answer written into the record
      // did not wipe it.
      EXPECT_EQ(bundle.Reference.Name, "renamed");
    }
    EXPECT_EQ(DeleteBundle(client_, id).has_value(), c.delete_ok) << c.status;
  }
  t_.pellory.SetReplyStatus("POST", "/cloudapi/1\\.0\\.0/rightsBundles", 200);
  Bundle fresh{.Reference = {.Name = "fresh"}};
  EXPECT_FALSE(CreateBundle(client_, fresh));  // only 201
}

// Runs the lab program as a separate process against the fake, so that arguments, output and exit
// code are tested together with the library.
TEST_F(RightTest, LabProgramPrintsTheReferences) {
  testsupport::TempDir dir;
  std::string ca = dir / "ca.pem";
  testsupport::WriteFile(ca, t_.pellory.https().ca().cert_pem);
  auto run = [&](std::vector<std::string> args) {
    // The program path goes to the front and the connection options to the end, so each call gives
    // just the command and its own arguments.
    args.insert(args.begin(), testsupport::Bin("plr-ext-lab"));
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(t_.pellory.https().port()),
                             "--user", "admin", "--password", "secret-pw", "--ca-file", ca});
    return testsupport::RunProgram(args);
  };
  auto found = run({"filter-rights", "Widget: View", "--org", kOrg});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  // Compared as parsed JSON, so spacing and key order do not matter, while the order of the two
  // references does.
  EXPECT_EQ(json::parse(found.out), json::parse(R"([{"id":"r-view","name":"Widget: View"},
      {"id":"r-base","name":"implied r-base","href":"https://p/r-base","type":"right"}])"));
  EXPECT_EQ(Sent("GET", "/cloudapi/1.0.0/rights").back().Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"),
            "9d1b2c3a-4e5f-4a6b-8c7d-0e1f2a3b4c5d");

  auto missing = run({"filter-rights", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("one or more rights cannot be found in this version of Pellory: nope"));
}

}  // namespace
}  // namespace yub::addon::plr::right
