// `delete instance` in-process against the Pellory fake: the instance and its records go with the
// key; an instance made from another version of the add-on is refused and left as it is.
#include "addon-tool/cmd/instance/delete/delete.h"

#include <gtest/gtest.h>

#include "addon-tool/cmd/instance/command_stand.h"

namespace yub::addon::cmd::instance::remove {
namespace {

constexpr char kDb[] = "name: db\nversion: 1.0.0\nvendor: acme\nfriendlyName: Acme DB\n";
constexpr char kDbNext[] = "name: db\nversion: 1.1.0\nvendor: acme\nfriendlyName: Acme DB\n";

class DeleteCommandTest : public CommandStand {};

TEST_F(DeleteCommandTest, TheInstanceAndItsRecordsGoAndTheAddOnStays) {
  auto db = Folder(kDb);
  ASSERT_TRUE(Run(*db, {"create", "instance", "--name", "a1", "--encryption-key", "k"}));
  ASSERT_EQ(Of(kInstanceType).size(), 1u);
  ASSERT_FALSE(Of(kRequestType).empty());

  auto s = Run(*db, {"delete", "instance", "--name", "a1", "--encryption-key", "k"});
  ASSERT_TRUE(s) << s.error().Plain();
  ASSERT_EQ(last_->clients.size(), 1u);
  EXPECT_EQ(last_->clients[0].OperationId, "plrext-delete-instance-a1-acme-db-1-0-0");
  EXPECT_TRUE(Of(kInstanceType).empty());
  EXPECT_TRUE(Of(kRequestType).empty());
  EXPECT_EQ(Of(kAddonType).size(), 1u);

  // Gone already: nothing to do, no failure.
  EXPECT_TRUE(Run(*db, {"delete", "instance", "--name", "a1", "--encryption-key", "k"}));
}

TEST_F(DeleteCommandTest, AnInstanceOfAnotherVersionIsRefused) {
  auto db = Folder(kDb);
  ASSERT_TRUE(Run(*db, {"create", "instance", "--name", "a1", "--encryption-key", "k"}));
  auto next = Folder(kDbNext);
  ASSERT_TRUE(Run(*next, {"create", "solution"}));
  auto s = Run(*next, {"delete", "instance", "--name", "a1", "--encryption-key", "k"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Plain(), "solution instance a1 was created with version 1.0.0 while current version is 1.1.0");
  auto instances = Of(kInstanceType);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["entity"]["status"], "READY");
}

}  // namespace
}  // namespace yub::addon::cmd::instance::remove
