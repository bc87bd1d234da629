// The Solutions Organization record: read in whatever version Pellory holds, its look-ups and
// the capability selections.
#include "addon-tool/solution/org/org.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::solution::org {
namespace {

using nlohmann::json;

// The id is derived from the name, so Item("a", {"gpu"}) has the id "id-a". An item is not a
// default unless the caller asks for it.
ResourceEntity Item(std::string name, std::vector<std::string> caps, bool is_default = false) {
  return {.Id = "id-" + name, .Name = name, .Capabilities = std::move(caps), .IsDefault = is_default};
}

TEST(SolutionsOrgSelection, CapabilitiesAndDefaults) {
  // The table lists the offered capabilities first, while HasMatchingCapabilities takes the
  // required ones first. Required must be a subset of offered: {"gpu", "ssd"} against an offer of
  // {"gpu"} fails. Order does not count, but letter case does.
  struct Case {
    std::vector<std::string> offered, required;
    bool match;
  } cases[] = {{{"gpu"}, {"gpu"}, true},   {{"gpu"}, {"gpu", "ssd"}, false}, {{"gpu"}, {}, true},
               {{}, {}, true},             {{"GPU"}, {"gpu"}, false},        {{"ssd", "gpu"}, {"gpu", "ssd"}, true}};
  for (const auto& c : cases) EXPECT_EQ(HasMatchingCapabilities(c.required, c.offered), c.match);

  DataCenter gpu{.Resource = Item("a", {"gpu"})};
  DataCenter plain{.Resource = Item("b", {})};
  auto picked = FilterEntitiesWithCapabilities(std::vector<DataCenter>{gpu, plain}, {"gpu"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].GetName(), "a");
  // No requirement filters nothing out, so both centers stay, even the one that offers no
  // capabilities.
  EXPECT_EQ(FilterEntitiesWithCapabilities(std::vector<DataCenter>{gpu, plain}, {}).size(), 2u);
  EXPECT_TRUE(FilterEntitiesWithCapabilities(std::vector<DataCenter>{gpu, plain}, {"gpu", "ssd"}).empty());

  // The default flag wins over position, so the second entry is picked. Once the flag is cleared
  // below, the choice falls back to the first entry, and an empty list yields an empty result.
  std::vector<ResourceEntity> catalogs{Item("one", {}), Item("two", {}, true), Item("three", {})};
  EXPECT_EQ(GetDefaultOrFirstResource(catalogs)->Name, "two");
  catalogs[1].IsDefault = false;
  EXPECT_EQ(GetDefaultOrFirstResource(catalogs)->Name, "one");
  EXPECT_FALSE(GetDefaultOrFirstResource(std::vector<ResourceEntity>{}));
}

TEST(SolutionsOrgRecord, ReadInAnyVersionWithItsLookUps) {
  plr::rde::RdeStand s;
  const auto& spec = EntityTypeSpec();
  EXPECT_EQ(spec.GetName(), "Solutions Organization");
  EXPECT_EQ(spec.GetTypeNamespace(), "urn:nebrix:type:halvek:solutions_organization");
  EXPECT_FALSE(spec.HasLocalType());
  try {
    // Asking for a local type that the spec does not have throws a Fault instead of returning an
    // error value, so reaching FAIL() means that nothing was thrown.
    spec.GetLocalType(s.client);
    FAIL();
  } catch (const errors::Fault& f) {
    EXPECT_STREQ(f.what(), "type Solutions Organization is not owned by extensibility SDK");
  }

  // The spec's namespace carries no version. The type registered here as 2.1.0 must therefore be
  // found without the caller naming that version.
  s.types.AddType({{"vendor", "halvek"}, {"nss", "solutions_organization"}, {"version", "2.1.0"}});
  s.entities.AddEntity(
      {{"name", "landing-zone"},
       {"entityType", "urn:nebrix:type:halvek:solutions_organization:2.1.0"},
       {"state", "RESOLVED"},
       {"entity",
        {{"id", "urn:nebrix:org:9"},
         {"name", "solutions"},
         {"vdcs",
          json::array({{{"id", "vdc-1"}, {"name", "east"}, {"capabilities", {"gpu"}}, {"isDefault", true},
                        {"networks", json::array({{{"id", "n1"}, {"name", "net"}, {"isDefault", true}}})},
                        {"networkManagerId", "nm-1"}}})},
         {"catalogs", json::array({{{"id", "c1"}, {"name", "addons"}}})}}}});
  auto types = spec.GetRemoteTypes(s.client);
  ASSERT_TRUE(types) << types.error().Plain();
  auto found = types->FindEntitiesByName("");
  ASSERT_TRUE(found) << found.error().Plain();
  ASSERT_EQ(found->size(), 1u);
  const Organization& o = found->front().Object();
  // The reference comes from the "entity" body: its name is "solutions", not the outer record's
  // "landing-zone".
  EXPECT_EQ(o.ToReference(), (plr::EntityReference{.Id = "urn:nebrix:org:9", .Name = "solutions"}));
  auto dc = o.GetDataCenter("vdc-1");
  ASSERT_TRUE(dc);
  EXPECT_EQ((*dc)->GetCapabilities(), std::vector<std::string>{"gpu"});
  EXPECT_TRUE((*dc)->GetIsDefault());
  EXPECT_EQ((*dc)->NetworkManagerId, "nm-1");
  EXPECT_EQ(GetDefaultOrFirstResource((*dc)->Networks)->Id, "n1");
  // Data centers are looked up by id, so the name "east" fails although "vdc-1" carries it.
  // Catalogs below are looked up by name.
  auto by_name = o.GetDataCenter("east");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Plain(), "VDC 'east' does not exist");
  EXPECT_EQ((*o.GetCatalog("addons"))->Id, "c1");
  EXPECT_EQ(o.GetCatalog("none").error().Plain(), "catalog 'none' does not exist");

  auto tree = utils::EncodeJsonValue(utils::TypeOf<Organization>(), &o);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["vdcs"][0]["name"], "east");
  // The input had no "computePolicies"; encoding writes the field as an empty array instead of
  // leaving it out.
  EXPECT_EQ((*tree)["vdcs"][0]["computePolicies"], json::array());
}

}  // namespace
}  // namespace yub::addon::solution::org
