// Running element operations: the element found in the context's manifest, its artifact folder, its
// resolved definition, the operation called by name on a copy of the context whose property bag is
// narrowed to the element.
#include "addon-tool/elements/element/kind.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/platform/forwarding_env.h"
#include "testing/temp_dir.h"

namespace yub::addon::elements::element {
namespace {

using nlohmann::json;

// The working folder of a test.
class FolderAt final : public platform::ForwardingEnv {
 public:
  explicit FolderAt(std::string wd) : wd_(std::move(wd)) {}
  errors::Result<std::string> WorkingDir() override { return wd_; }

 private:
  std::string wd_;
};

// What the last operation saw.
struct Seen {
  std::string operation;
  std::string element;
  std::string name;  // the record's
  std::string artifacts;
};
Seen last;

errors::Status RunProbe(const char* op, const std::string& name, Context& ctx) {
  last = {op, ctx.ElementName, name, ctx.ArtifactDirectory};
  ctx.Properties->Set("url", std::string("by ") + op);
  ctx.ElementName = "changed";  // a copy: the caller's stays
  ctx.ArtifactDirectory = "changed";
  if (name == "fail") return std::unexpected(errors::New("probe failed"));
  return {};
}

#define PROBE_OPERATIONS                                                                     \
  errors::Status Create(Context& c) { return RunProbe("Create", Name, c); }                   \
  errors::Status Remove(Context& c) { return RunProbe("Remove", Name, c); }                   \
  errors::Status Clean(Context& c) { return RunProbe("Clean", Name, c); }                     \
  errors::Status Upgrade(Context& c) { return RunProbe("Upgrade", Name, c); }                 \
  errors::Status CommitUpgrade(Context& c) { return RunProbe("CommitUpgrade", Name, c); }     \
  errors::Status RollbackUpgrade(Context& c) { return RunProbe("RollbackUpgrade", Name, c); }

struct Probe {
  std::string Name;
  static void Describe(utils::RecordBuilder<Probe>& r) { r.Field("Name", &Probe::Name, R"(json:"name")"); }
  PROBE_OPERATIONS
};

struct PublishingProbe {
  std::string Name;
  std::vector<std::string> Publish;
  static void Describe(utils::RecordBuilder<PublishingProbe>& r) {
    r.Field("Name", &PublishingProbe::Name, R"(json:"name")");
    r.Field("Publish", &PublishingProbe::Publish, R"(json:"publish")");
  }
  PROBE_OPERATIONS
  errors::Status PublishToTenants(Context& c) { return RunProbe("PublishToTenants", Name, c); }
};

class ElementKindTest : public ::testing::Test {
 protected:
  ElementKindTest() : ctx(st.Make("web")) {
    auto m = std::make_shared<solution::Manifest>();
    m->Elements.push_back({.Name = "web", .Type = "probe", .Spec = json{{"name", "{{ property `web.url` | default `none` }}"}}});
    m->Elements.push_back({.Name = "bare", .Type = "probe"});
    m->Elements.push_back({.Name = "fails", .Type = "probe", .Spec = json{{"name", "fail"}}});
    ctx.Manifest = m;
    ctx.ArtifactDirectory = "as set";
  }
  ContextStand st;
  Context ctx;
  const solution::Element other{.Name = "other", .Type = "probe", .Spec = json{{"name", "other"}}};
};

TEST_F(ElementKindTest, EveryOperationDispatchesByNameOnANarrowedCopy) {
  elemType kind("probe", "", false, false, false, false, NewSpecOf<PublishingProbe>);
  EXPECT_TRUE(kind.HasScope());
  using Op = errors::Status (elemType::*)(Context&, const solution::Element&) const;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"Create", &elemType::Create},
      {"Remove", &elemType::Remove},
      {"Clean", &elemType::Clean},
      {"Upgrade", &elemType::Upgrade},
      {"CommitUpgrade", &elemType::CommitUpgrade},
      {"RollbackUpgrade", &elemType::RollbackUpgrade},
      {"PublishToTenants", &elemType::PublishToTenants},
  };
  std::string previous = "none";
  for (const auto& [name, op] : ops) {
    // The element passed is not consulted: the context's manifest and element name decide.
    ASSERT_TRUE((kind.*op)(ctx, other)) << name;
    EXPECT_EQ(last.operation, name);
    EXPECT_EQ(last.element, "web");
    // The definition read the property the previous operation wrote under "web.".
    EXPECT_EQ(last.name, previous) << name;
    previous = "by " + name;
    EXPECT_EQ(st.record->Object().Properties["web.url"], previous);
    EXPECT_FALSE(st.record->Object().Properties.contains("url"));
    EXPECT_EQ(ctx.ElementName, "web");
    EXPECT_EQ(ctx.ArtifactDirectory, "as set");  // no deliverables: left as the caller set it
  }
  EXPECT_TRUE(ctx.Properties->Get("web.url"));

  // No definition: a zero-valued record.
  ctx.ElementName = "bare";
  ASSERT_TRUE(kind.Create(ctx, other));
  EXPECT_EQ(last.name, "");
  // The operation's failure comes back unchanged.
  ctx.ElementName = "fails";
  auto failed = kind.Remove(ctx, other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "probe failed");

  ctx.ElementName = "missing";
  auto missing = kind.Create(ctx, other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "element missing does not exist");
  EXPECT_FALSE(kind.execute(ctx, "Destroy"));
}

TEST_F(ElementKindTest, KindsWithoutPublishSettingsOrARecordFailTheirCalls) {
  elemType plain("probe", "", false, false, false, false, NewSpecOf<Probe>);
  EXPECT_FALSE(plain.HasScope());
  last = {};
  auto refused = plain.PublishToTenants(ctx, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "element operation PublishToTenants is not supported by this element type");
  EXPECT_EQ(last.operation, "");

  elemType unbound("probe", "", false, false, false, true);
  EXPECT_TRUE(unbound.HasScope());  // the registry's flag until a record is bound
  EXPECT_FALSE(unbound.NewSpec());
  for (const char* element : {"web", "bare"}) {
    ctx.ElementName = element;
    auto none = unbound.Create(ctx, other);
    ASSERT_FALSE(none) << element;
    EXPECT_EQ(none.error().Plain(), "element type probe is not implemented");
  }
}

TEST_F(ElementKindTest, KindsWithDeliverablesGetTheirArtifactFolder) {
  struct Case {
    std::string name;
    bool shell;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"Portal", false, "/s/portal"}, {"Portal", true, "/s/Portal/dist"}}) {
    EXPECT_EQ(ElementArtifactDirIn("/s", c.name, c.shell), c.want);
  }

  elemType kind("probe", "", true, false, false, false, NewSpecOf<Probe>);
  // Without a folder there are no artifacts to find.
  auto lost = kind.Create(ctx, other);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Plain(), "current or provided folder is not a solutions folder");

  testsupport::TempDir folder;
  std::ofstream(folder / "manifest.yaml") << "name: db\n";
  FolderAt env(folder.path());
  solution::SolutionFolder run(solution::FolderOptions{.env = &env});
  ctx.Folder = &run;
  auto ran = kind.Create(ctx, other);
  auto dir = GetElementArtifactDir(&run, "Portal");
  ASSERT_TRUE(ran) << ran.error().Plain();
  ASSERT_TRUE(dir) << dir.error().Plain();
  const std::string root = dir->substr(0, dir->size() - std::string("/portal").size());
  EXPECT_EQ(*dir, root + "/portal");
  // Written into the caller's context, and seen by the operation.
  EXPECT_EQ(ctx.ArtifactDirectory, root + "/web");
  EXPECT_EQ(last.artifacts, root + "/web");
}

// The lower-case folder wins; the folder as written is taken only where no lower-case one exists,
// and a link is refused whichever of the two it is.
TEST_F(ElementKindTest, TheLowerCaseArtifactFolderWinsOverTheNameAsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // made in the solution folder
    std::string link;                  // made as a link to elsewhere
    std::string want;                  // the folder found, or a text of the error
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"none yet", {}, "", "portal"},
      {"lower case only", {"portal"}, "", "portal"},
      {"as written only", {"Portal"}, "", "Portal"},
      {"both", {"portal", "Portal"}, "", "portal"},
      {"a lower-case link", {"Portal"}, "portal", "links are not followed", true},
      {"a link as written", {}, "Portal", "links are not followed", true},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    // Wine's file system makes no links (and a real Windows one needs a right for them).
    if (!c.link.empty()) continue;
#endif
    testsupport::TempDir folder, elsewhere;
    std::ofstream(folder / "manifest.yaml") << "name: db\n";
    for (const auto& f : c.folders) std::filesystem::create_directory(folder / f);
    if (!c.link.empty()) std::filesystem::create_directory_symlink(elsewhere.path(), folder / c.link);
    FolderAt env(folder.path());
    solution::SolutionFolder run(solution::FolderOptions{.env = &env});
    auto dir = GetElementArtifactDir(&run, "Portal");
    if (c.fails) {
      ASSERT_FALSE(dir) << c.name << ": " << *dir;
      EXPECT_NE(dir.error().Plain().find(c.want), std::string::npos) << c.name << ": " << dir.error().Plain();
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().Plain();
#ifdef _WIN32
    // Names that differ only in case are one folder here: the lower-case name finds it.
    std::string got = std::filesystem::path(*dir).filename().string(), want = c.want;
    for (auto* t : {&got, &want})
      for (char& ch : *t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got, want) << c.name;
#else
    EXPECT_EQ(std::filesystem::path(*dir).filename(), c.want) << c.name;
#endif
  }
}

TEST(ElementKinds, BoundRecordsAnswerHasScopeAsTheRegistrysFlag) {
  for (const auto* kind : Kinds()) {
    if (auto spec = kind->NewSpec()) {
      EXPECT_EQ(spec->HasScope(), kind->HasScope()) << kind->Name();
    }
  }
  EXPECT_THROW(BindSpecType("database", NewSpecOf<Probe>), errors::Fault);
}

}  // namespace
}  // namespace yub::addon::elements::element
