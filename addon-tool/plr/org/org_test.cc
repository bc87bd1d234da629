// Organizations by name against the Pellory fake.
#include "addon-tool/plr/org/org.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/test_client_stand.h"
#include "testing/pellory_entities.h"

namespace yub::addon::plr::org {
namespace {

TEST(OrgTest, FindByNameGivesTheFirstMatchOrNone) {
  testsupport::PelloryTestClient t;
  testsupport::PelloryEntities store{t.pellory};
  // Two organizations are stored, so the filter has to pick the right one.
  store.AddOrg("urn:nebrix:org:1", "Tenant-A");
  store.AddOrg("urn:nebrix:org:2", "tenant-b");

  auto found = FindByName(t.client(), "Tenant-A");
  ASSERT_TRUE(found) << found.error().Plain();
  // The first check covers the call, this one the optional inside it.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ToReference(), (EntityReference{.Id = "urn:nebrix:org:1", .Name = "Tenant-A"}));
  auto sent = t.pellory.https().Requests("GET", "/cloudapi/1.0.0/orgs");
  ASSERT_EQ(sent.size(), 1u);
  // The name goes into the filter with its capitals unchanged.
  EXPECT_EQ(sent[0].Query("filter"), "name==Tenant-A");
  EXPECT_EQ(sent[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");

  auto none = FindByName(t.client(), "nobody");
  // No match is a success with an empty optional, whereas the reserved character below makes the
  // call itself fail.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(FindByName(t.client(), "a;b"));  // a reserved character never reaches Pellory
}

}  // namespace
}  // namespace yub::addon::plr::org
