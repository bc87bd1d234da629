/*
 * Checks the manifest's reading, look-ups and writing against real YAML and JSON texts. Most cases
 * start from the sample kFull, which Read turns into a Manifest through LoadManifest. The file
 * cases write into a temporary folder and load the result again, and the JSON case goes through
 * ToJson and FromJson. The expected counts, orders and names come straight from the sample, so a
 * change there must be followed in the tests.
 */
#include "addon-tool/solution/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "testing/temp_dir.h"

namespace yub::addon::solution {
namespace {

// Holds the edge cases on purpose needed below: an input without a type, a bound of 0, a
// fractional bound, the event PreCreate twice, an operation with timeout 0 and elements without a
// spec. The quotes around 10.5 matter, because a plain 10.5 is a number in YAML; 1.2.0 with its
// two dots is not.
constexpr const char* kFull = R"(name: db
version: 1.2.0
vendor: acme
plrVersion: "10.5"
friendlyName: Acme DB
description: A database
runtime:
  sdkVersion: 1.1.0
policies:
  supportsMultipleInstances: true
  upgradesFrom: "1.0.*,1.1.*"
metadata:
  owner: team
tags: [db]
capabilities: [gpu]
resources: [r1]
inputs:
  - name: admin
    title: Admin
    required: true
    minLength: 0
  - name: size
    type: Integer
    default: 3
    minValue: 1
    maxValue: 9.5
    delete: true
    values: {"1": one, "3": three}
triggers:
  - event: PreCreate
    action: check
    timeout: 5
  - event: PostCreate
    action: notify
  - event: PreCreate
    action: again
operations:
  - name: backup
    friendlyName: Backup
    description: Backs the data up
    action: backup
    timeout: 10
    inputs:
      - name: target
  - name: restore
    friendlyName: Restore
    description: Restores the data
    action: restore
    timeout: 0
elements:
  - name: store
    type: defined-entity
    spec: {schema: {type: object}, count: 2}
    triggers:
      - event: OnError
        action: cleanup
  - name: vm
    type: quelm
  - name: portal
    type: ui-plugin
)";

Manifest Read(const std::string& text) {
  std::istringstream in(text);
  auto m = LoadManifest(in);
  // The message after << is evaluated only on failure, so error() is not called on a good result.
  // EXPECT does not stop the test, hence the empty Manifest below as a fallback instead of a
  // dereferenced error.
  EXPECT_TRUE(m) << m.error().Plain();
  return m ? *m : Manifest{};
}

TEST(ManifestTest, ReadsYamlWithDefaults) {
  Manifest m = Read(kFull);
  EXPECT_EQ(m.Identifier(), "acme.db-1.2.0");
  EXPECT_EQ(m.GetIdentifierWithSpecificVersion("2.0.0"), "acme.db-2.0.0");
  // An empty version keeps the trailing dash.
  EXPECT_EQ(GetEntityName("acme", "*", ""), "acme.*-");
  EXPECT_EQ(m.PlrVersion, "10.5");
  EXPECT_EQ(m.Runtime.SdkVersion, "1.1.0");
  EXPECT_TRUE(m.Policies.SupportsMultipleInstances);
  EXPECT_EQ(m.Policies.UpgradesFrom, "1.0.*,1.1.*");
  EXPECT_EQ(m.Metadata.at("owner"), "team");

  // Inputs: the type defaults to "String", for the operations' inputs too.
  ASSERT_EQ(m.Inputs.size(), 2u);
  const Input& admin = m.Inputs[0];
  EXPECT_EQ(admin.Type, "String");
  ASSERT_TRUE(admin.MinLength.has_value());
  EXPECT_EQ(*admin.MinLength, 0);  // a present bound of 0 stays
  EXPECT_FALSE(admin.MaxLength.has_value());
  EXPECT_FALSE(admin.MinValue.has_value());
  const Input& size = m.Inputs[1];
  EXPECT_EQ(size.Type, "Integer");
  EXPECT_EQ(size.Default, 3);
  EXPECT_EQ(*size.MaxValue, 9.5);
  EXPECT_EQ(size.Values.size(), 2u);
  EXPECT_EQ(m.Operations.Get("backup").value()->Inputs.at(0).Type, "String");

  // Look-ups: exact names, first match.
  EXPECT_EQ(m.Inputs.Get("admin").value(), &m.Inputs[0]);
  EXPECT_EQ(m.Inputs.Get("Admin").error().Plain(), "input Admin does not exist");
  EXPECT_EQ(m.Inputs.FilterForDeleted().size(), 1u);
  EXPECT_EQ(m.Inputs.FilterForNotDeleted().at(0).Name, "admin");
  EXPECT_EQ(m.Operations.String(), "backup,restore");
  EXPECT_EQ(OperationList{}.String(), "");
  EXPECT_EQ(m.Operations.Get("nope").error().Plain(), "operation nope does not exist");
  auto pre = m.Triggers.GetByEvent("PreCreate");
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0]->Action, "check");
  EXPECT_EQ(pre[0]->Timeout, 5);
  EXPECT_EQ(pre[1]->Action, "again");
  EXPECT_TRUE(m.Triggers.GetByEvent("OnError").empty());
  EXPECT_TRUE(m.Triggers.ContainsEvent("PostCreate"));
  EXPECT_EQ(m.Elements.Get("store").value()->Type, "defined-entity");
  EXPECT_EQ(m.Elements.Get("store").value()->Spec["count"], 2);
  // A read manifest names each element once; a list made in memory may repeat a name.
  ElementList twice = {{.Name = "store", .Type = "defined-entity"}, {.Name = "store", .Type = "ui-plugin"}};
  EXPECT_EQ(twice.Get("store").value(), &twice[0]);
  EXPECT_EQ(m.Elements.Get("gone").error().Plain(), "element gone does not exist");
  EXPECT_THROW(m.Elements.GetOrPanic("gone"), errors::Fault);
  EXPECT_EQ(m.Elements.GetOrPanic("vm").Type, "quelm");
  EXPECT_TRUE(m.Elements.HasAnyElementOfTypes({"quelm"}));
  // False because of "store", whose type defined-entity is not among the kinds; the next line adds
  // that kind and gets true.
  EXPECT_FALSE(m.Elements.HasAllElementsOfTypes({"quelm", "ui-plugin"}));
  EXPECT_TRUE(m.Elements.HasAllElementsOfTypes({"quelm", "ui-plugin", "defined-entity"}));
  EXPECT_TRUE(m.Elements[1].IsAnyTypeOf({"x", "quelm"}));
}

TEST(ManifestTest, AbsentListsAndPredicates) {
  // Gives only three keys, so each list and map checked here is absent from the text and must read
  // as empty.
  Manifest m = Read("name: solutions-agent\nvendor: halvek\nversion: 1.0.0\n");
  EXPECT_TRUE(m.Elements.empty());
  EXPECT_TRUE(m.Inputs.empty());
  EXPECT_TRUE(m.Metadata.empty());
  // With no elements, "all" holds and "any" does not, whatever kinds are asked for.
  EXPECT_TRUE(m.Elements.HasAllElementsOfTypes({"quelm"}));
  EXPECT_FALSE(m.Elements.HasAnyElementOfTypes({"quelm"}));
  EXPECT_TRUE(m.IsAgentAddon());
  struct Case {
    std::string name, vendor;
  };
  // Each pair misses in one way only: the case of the name, the case of the vendor, or another
  // vendor.
  for (const auto& c : std::vector<Case>{{"Solutions-Agent", "halvek"}, {"solutions-agent", "Halvek"},
                                         {"solutions-agent", "acme"}}) {
    Manifest other;
    other.Name = c.name;
    other.Vendor = c.vendor;
    EXPECT_FALSE(other.IsAgentAddon()) << c.name << " " << c.vendor;
  }
  EXPECT_EQ(GetFriendlyTriggerEventName("PreScope"), "pre-scoping");
  EXPECT_EQ(GetFriendlyTriggerEventName("OnError"), "on-error");
  // An event outside the table comes back unchanged.
  EXPECT_EQ(GetFriendlyTriggerEventName("Custom"), "Custom");
}

TEST(ManifestTest, ReadFailures) {
  // Four ways to fail: an empty document, a text where a list belongs, a word where a number
  // belongs, and broken syntax.
  for (std::string text : {"", "inputs: text\n", "triggers:\n  - event: PreCreate\n    timeout: soon\n",
                           "name: [unclosed\n"}) {
    std::istringstream in(text);
    auto m = LoadManifest(in);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error().Own(), nullptr);  // the reader's error, wrapped
  }
  auto missing = LoadManifestFromFile("/nonexistent/manifest.yaml");
  ASSERT_FALSE(missing);
  // LoadManifestFromFile adds its "cannot read manifest" prefix only to errors from LoadManifest,
  // so on a failed open the path has to come with the error itself.
  EXPECT_NE(missing.error().Plain().find("/nonexistent/manifest.yaml"), std::string::npos);
}

TEST(ManifestTest, SaveToFileReadsBackEqual) {
  testsupport::TempDir tmp;
  Manifest m = Read(kFull);
  std::string path = tmp / "out.yaml";
  // With the mask cleared, the mode on disk is the one SaveToFile asked for. The mask belongs to
  // the whole process, so it is put back before the first ASSERT, which could leave the test
  // early.
  mode_t old = ::umask(0);
  auto saved = m.SaveToFile(path);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().Plain();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = LoadManifestFromFile(path);
  ASSERT_TRUE(back) << back.error().Plain();
  // Compares every field, nested lists included, through the defaulted operator==. The type
  // "String" filled in by the first reading is written out and read back too.
  EXPECT_EQ(*back, m);

  // A smaller manifest truncates the file; empty records and lists are left out.
  Manifest small;
  small.Name = "db";
  ASSERT_TRUE(small.SaveToFile(path));
  auto text = platform::Env::Default().ReadFile(path);
  // The exact text shows three things: the four keys without omitempty appear although three are
  // empty, they keep the order of Describe, and nothing of the longer earlier file is left behind.
  EXPECT_EQ(*text, "name: db\nversion: \"\"\nvendor: \"\"\nfriendlyName: \"\"\n");
  // The folder "none" does not exist, and saving fails rather than creating it.
  EXPECT_FALSE(small.SaveToFile(tmp / "none/out.yaml"));
}

TEST(ManifestTest, JsonFormKeepsDefaultsAndRecords) {
  Manifest m = Read(kFull);
  auto json = m.ToJson();
  ASSERT_TRUE(json);
  auto back = Manifest::FromJson(*json);
  ASSERT_TRUE(back);
  // Numbers of generic values come back as JSON numbers of the same value.
  EXPECT_EQ(back->Identifier(), m.Identifier());
  EXPECT_EQ(back->Inputs, m.Inputs);
  EXPECT_EQ(back->Elements[0].Spec, m.Elements[0].Spec);

  Manifest empty;
  auto written = empty.ToJson();
  ASSERT_TRUE(written);
  // JSON always carries the runtime and policies records, the description and the elements.
  EXPECT_TRUE(written->contains("runtime"));
  EXPECT_TRUE(written->contains("policies"));
  EXPECT_EQ((*written)["description"], "");
  EXPECT_EQ((*written)["elements"], nlohmann::json::array());
  EXPECT_FALSE(written->contains("inputs"));

  // Of the three inputs, "a" and the nested "c" have no type and get "String", while "b" keeps its
  // "Boolean".
  auto read = Manifest::FromJson(nlohmann::json::parse(
      R"({"name":"x","inputs":[{"name":"a"}],"operations":[{"name":"o","inputs":[{"name":"b","type":"Boolean"},{"name":"c"}]}]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Inputs[0].Type, "String");
  EXPECT_EQ(read->Operations[0].Inputs[0].Type, "Boolean");
  EXPECT_EQ(read->Operations[0].Inputs[1].Type, "String");
  EXPECT_TRUE(read->Elements.empty());
  // A text where the list of inputs belongs is an error, not an empty list.
  EXPECT_FALSE(Manifest::FromJson(nlohmann::json::parse(R"({"inputs":"x"})")));
}

}  // namespace
}  // namespace yub::addon::solution
