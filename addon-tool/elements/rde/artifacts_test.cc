// Reading the artifact files of a defined-entity element: which files count, in which order, and
// how a file becomes a record.
#include <gtest/gtest.h>
#include <unistd.h>

#include "addon-tool/elements/rde/rde.h"
#include "testing/temp_dir.h"

namespace yub::addon::elements::rde {
namespace {

using testsupport::TempDir;

// Writes a file below the temporary directory and makes its parent folders first: "types/a/z.JSON"
// creates types/a. A failed ASSERT here returns from this helper only, and the calling test runs
// on.
void Put(const TempDir& dir, const std::string& rel, const std::string& text) {
  auto& env = platform::Env::Default();
  const std::string path = dir / rel;
  ASSERT_TRUE(env.CreateDirs(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(env.WriteFile(path, text, 0644));
}

// A type whose name and nss are the same text, so the Nss of a decoded record tells which file it
// came from. The text goes into the JSON unescaped.
std::string TypeFile(const std::string& nss) {
  return R"({"name": ")" + nss + R"(", "vendor": "acme", "nss": ")" + nss + R"(", "version": "1.0.0"})";
}

// The walk descends into sub-folders and accepts .JSON and .Json as well as .json. The two files
// holding "not json" would fail the parse if they were read, so a successful result already shows
// that they were passed over.
TEST(DefinedEntityArtifacts, TheWalkIsLexicalCaseBlindAndFollowsNoLink) {
  TempDir dir;
  Put(dir, "types/b.json", TypeFile("b"));
  Put(dir, "types/a/z.JSON", TypeFile("az"));
  Put(dir, "types/a/y/x.Json", TypeFile("ayx"));
  Put(dir, "types/README.md", "not json");
  Put(dir, "types/c.json.txt", "not json");
  // A directory whose name ends in .json must not be taken for a file to read.
  ASSERT_TRUE(platform::Env::Default().CreateDirs(dir / "types/d.json", 0755));
  Put(dir, "outside/o.json", TypeFile("outside"));
  // One link to a file and one to a folder. Following either would add "outside" to the result.
  ASSERT_EQ(::symlink((dir / "outside/o.json").c_str(), (dir / "types/link.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "types/linked").c_str()), 0);

  auto types = ReadArtifacts<localEntityType>(platform::Env::Default(), dir.path(), "types");
  ASSERT_TRUE(types) << types.error().Plain();
  std::vector<std::string> got;
  for (const auto& t : *types) got.push_back(t.EntityType.Nss);
  // Order by path: a/y/x.Json comes before a/z.JSON, and both before b.json. The order matters to
  // the element, which creates its objects in the order of this list.
  EXPECT_EQ(got, (std::vector<std::string>{"ayx", "az", "b"}));
}

TEST(DefinedEntityArtifacts, AMissingOrLinkedSubFolderHasNoFiles) {
  TempDir dir;
  Put(dir, "elsewhere/i.json", R"({"name": "i"})");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "interfaces").c_str()), 0);
  auto& env = platform::Env::Default();
  // Three ways to have nothing to read: no such sub-folder, a link in its place, and no artifact
  // folder at all. The linked folder holds a file, so following the link would give a non-empty
  // list.
  for (const auto& [root, sub] : std::vector<std::pair<std::string, std::string>>{
           {dir.path(), "instances"}, {dir.path(), "interfaces"}, {dir / "gone", "instances"}}) {
    auto files = ReadArtifacts<localInstance>(env, root, sub);
    ASSERT_TRUE(files) << files.error().Plain();
    EXPECT_TRUE(files->empty()) << root << " " << sub;
  }
}

TEST(DefinedEntityArtifacts, AFileGivesItsFirstValueToTheRecord) {
  TempDir dir;
  // The unknown key and the second object after the first must both be passed over without an
  // error.
  Put(dir, "interfaces/i.json",
      R"({"name": "I", "vendor": "acme", "nss": "model", "version": "1.0.0", "readonly": true, "unknown": 1,
          "behaviors": [{"name": "ping", "execution": {"type": "noop", "id": "x", "execution_properties": {"n": 2}}}]}
         {"name": "second value, never read"})");
  Put(dir, "types/t.json",
      R"({"id": "urn:mine", "name": "T", "vendor": "acme", "nss": "model", "version": "1.0.0",
          "schema": {"type": "object"}, "hooks": {"PreDelete": "urn:b"},
          "accessControls": [{"behaviorId": "urn:b", "accessLevelId": "urn:nebrix:accessLevel:FullControl"}]})");
  Put(dir, "instances/e.json",
      R"({"name": "e1", "vendor": "acme", "nss": "model", "version": "1.0.0", "entity": {"n": 1},
          "accessControlRole": "Model Admin"})");
  Put(dir, "instances/f.json", R"({"name": "f1", "entityType": "urn:nebrix:type:acme:other:2.0.0", "entity": {}})");
  auto& env = platform::Env::Default();

  auto interfaces = ReadArtifacts<localInterface>(env, dir.path(), "interfaces");
  ASSERT_TRUE(interfaces) << interfaces.error().Plain();
  ASSERT_EQ(interfaces->size(), 1u);
  const localInterface& i = interfaces->front();
  EXPECT_EQ(i.Interface.GetIdentifier(), "urn:nebrix:interface:acme:model:1.0.0");
  EXPECT_TRUE(i.Interface.Readonly);
  ASSERT_EQ(i.Behaviors.size(), 1u);
  EXPECT_EQ(i.Behaviors[0].Name, "ping");
  EXPECT_EQ(i.Behaviors[0].Execution.Type, "noop");

  auto types = ReadArtifacts<localEntityType>(env, dir.path(), "types");
  ASSERT_TRUE(types) << types.error().Plain();
  ASSERT_EQ(types->size(), 1u);
  const localEntityType& t = types->front();
  // The id written in the file is kept as it stands, while GetIdentifier builds its answer from
  // vendor, nss and version and ignores that id.
  EXPECT_EQ(t.EntityType.Id, "urn:mine");
  EXPECT_EQ(t.EntityType.GetIdentifier(), "urn:nebrix:type:acme:model:1.0.0");
  EXPECT_EQ(t.EntityType.Hooks->at("PreDelete"), "urn:b");
  ASSERT_EQ(t.AccessControls.size(), 1u);
  EXPECT_EQ(t.AccessControls[0].BehaviorId, "urn:b");

  auto instances = ReadArtifacts<localInstance>(env, dir.path(), "instances");
  ASSERT_TRUE(instances) << instances.error().Plain();
  ASSERT_EQ(instances->size(), 2u);
  // e.json sorts before f.json, hence index 0 and 1. The first file has no entityType, so its type
  // id is put together from vendor, nss and version; the second names its type outright and that
  // text is used as it is.
  EXPECT_EQ((*instances)[0].TypeId(), "urn:nebrix:type:acme:model:1.0.0");
  EXPECT_EQ((*instances)[0].AccessControlRole, "Model Admin");
  EXPECT_EQ((*instances)[1].TypeId(), "urn:nebrix:type:acme:other:2.0.0");
  // An absent role must stay distinct from an empty one, because the entity pass grants access
  // whenever the optional holds a value.
  EXPECT_FALSE((*instances)[1].AccessControlRole.has_value());
}

// One bad file fails the whole read, even though good.json sorts before z.json and decodes well.
// The two bad files fail at different stages: z.json is cut off and does not parse, while
// list.json is valid JSON but an array where a record needs an object. Both errors must carry the
// path.
TEST(DefinedEntityArtifacts, AnUnreadableFileFailsNamingIt) {
  TempDir dir;
  Put(dir, "types/good.json", TypeFile("good"));
  Put(dir, "types/z.json", "{\"name\": ");
  Put(dir, "instances/list.json", "[1, 2]");
  auto& env = platform::Env::Default();
  auto types = ReadArtifacts<localEntityType>(env, dir.path(), "types");
  ASSERT_FALSE(types);
  EXPECT_NE(types.error().Plain().find(dir / "types/z.json"), std::string::npos) << types.error().Plain();
  auto instances = ReadArtifacts<localInstance>(env, dir.path(), "instances");
  ASSERT_FALSE(instances);
  EXPECT_NE(instances.error().Plain().find(dir / "instances/list.json"), std::string::npos);
}

}  // namespace
}  // namespace yub::addon::elements::rde
