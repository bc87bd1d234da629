// `create instance` in-process against the Pellory fake: each run works on the add-on of its own
// folder and reaches Pellory only through its factory's client maker, after its flags passed.
#include "addon-tool/cmd/instance/create/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addon-tool/cmd/instance/command_stand.h"

namespace yub::addon::cmd::instance::create {
namespace {

using nlohmann::json;

// The tests below edit this text by searching for "1.0.0" and "Acme DB", so both must stay in it,
// with the version as the first match.
constexpr char kDb[] = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
inputs:
  - name: DbPort
    type: Integer
    required: true
    minValue: 1024
)";
// Declares no inputs, which lets a test show that DbPort does not carry over from the other
// add-on.
constexpr char kWeb[] = "name: web\nversion: 2.1.0\nvendor: acme\nfriendlyName: Acme Web\n";

class CreateCommandTest : public CommandStand {};

// Both runs use the instance name a1; the records stay apart because their names carry the add-on
// and its version.
TEST_F(CreateCommandTest, EachRunMakesTheInstanceOfItsOwnFolder) {
  auto db = Folder(kDb);
  auto web = Folder(kWeb);
  ASSERT_TRUE(Run(*db, {"create", "instance", "--name", "a1", "--encryption-key", "k", "--input-dbport", "5432"}));
  ASSERT_EQ(last_->clients.size(), 1u);
  // The dots of the version turn into dashes: 1.0.0 ends the id as 1-0-0.
  EXPECT_EQ(last_->clients[0].OperationId, "plrext-create-instance-a1-acme-db-1-0-0");
  ASSERT_TRUE(Run(*web, {"create", "instance", "--name", "a1", "--encryption-key", "k"}));
  ASSERT_EQ(last_->clients.size(), 1u);
  EXPECT_EQ(last_->clients[0].OperationId, "plrext-create-instance-a1-acme-web-2-1-0");

  std::map<std::string, json> instances;
  // Keyed by name so the test does not depend on the order of the records.
  for (const auto& r : Of(kInstanceType)) instances[r["name"]] = r["entity"];
  ASSERT_EQ(instances.size(), 2u);
  const json& made = instances["acme.db-1.0.0-a1"];
  EXPECT_EQ(made["status"], "READY");
  // The flag's text "5432" is expected as a number, following the input's Integer type.
  EXPECT_EQ(made["properties"]["DbPort"], 5432);
  EXPECT_EQ(instances["acme.web-2.1.0-a1"]["status"], "READY");
  EXPECT_FALSE(instances["acme.web-2.1.0-a1"]["properties"].contains("DbPort"));
  EXPECT_EQ(Of(kAddonType).size(), 2u);
  EXPECT_EQ(Of(kRequestType).size(), 2u);

  // Made already: nothing more happens.
  ASSERT_TRUE(Run(*db, {"create", "instance", "--name", "a1", "--encryption-key", "k", "--input-dbport", "5432"}));
  // Still one request for each add-on: the repeated run succeeds without adding a third.
  EXPECT_EQ(Of(kRequestType).size(), 2u);
}

TEST_F(CreateCommandTest, RefusedFlagsAndFoldersReachNoPellory) {
  auto db = Folder(kDb);
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> messages;
  };
  // The first case breaks two rules at once, no name and 80 below 1024, and expects both messages
  // in a single error.
  const Case cases[] = {
      {{"--input-dbport", "80"}, {"Flag name is required.", "Flag input-dbport must be greater or equal than 1024."}},
      {{"--name", "a1", "--input-dbport", "x"}, {"input-dbport must be a valid integer"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create", "instance"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto s = Run(*db, args);
    ASSERT_FALSE(s);
    for (const auto& m : c.messages) EXPECT_THAT(s.error().Plain(), ::testing::HasSubstr(m));
    // No client was made, so the flags were refused before any contact.
    EXPECT_TRUE(last_->clients.empty());
  }
  // A changed file fails the folder's check before anything is written.
  std::string changed = kDb;
  // The 7 is the length of "Acme DB". The manifest stays readable but differs from the one the
  // folder was made with.
  changed.replace(changed.find("Acme DB"), 7, "Acme DB 2");
  db->Put("manifest.yaml", changed);
  auto s = Run(*db, {"create", "instance", "--name", "a1", "--encryption-key", "k", "--input-dbport", "5432"});
  ASSERT_FALSE(s);
  // The flags are valid this time, so the proof is in the stored records and not in the number of
  // clients.
  EXPECT_TRUE(Of(kInstanceType).empty());
  EXPECT_TRUE(Of(kAddonType).empty());
}

// The run reads its manifest once, also when it turns into an upgrade of an older instance.
TEST_F(CreateCommandTest, ARunReadsItsManifestOnceAlsoWhenItUpgrades) {
  // Sums the opens of the folder's manifest in the latest run, so it has to be asked before the
  // next Run.
  auto opened = [&](const solution::fixture::SignedFolder& folder) {
    int n = 0;
    for (const auto& [path, count] : last_->env.opened) {
      if (path.starts_with(folder.path()) && path.ends_with("manifest.yaml")) n += count;
    }
    return n;
  };
  auto v1 = Folder(kDb);
  std::string newer = kDb;
  newer.replace(newer.find("1.0.0"), 5, "1.1.0");
  // The policy admits 1.0.0 as a starting point, which the upgrade to 1.1.0 relies on.
  newer += "policies:\n  upgradesFrom: 1.0.*\n";
  auto v2 = Folder(newer);
  ASSERT_TRUE(Run(*v1, {"create", "instance", "--name", "a1", "--encryption-key", "k", "--input-dbport", "5432"}));
  EXPECT_EQ(opened(*v1), 1);
  auto upgraded =
      Run(*v2, {"create", "instance", "--name", "a1", "--encryption-key", "k", "--input-dbport", "5432", "--or-upgrade"});
  ASSERT_TRUE(upgraded) << upgraded.error().Plain();
  EXPECT_EQ(opened(*v2), 1);
  const auto instances = Of(kInstanceType);
  // One record remains: the instance was upgraded in place and no second one was made beside it.
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["entity"]["addonInstanceSolutionVersion"], "1.1.0") << instances[0];
}

}  // namespace
}  // namespace yub::addon::cmd::instance::create
