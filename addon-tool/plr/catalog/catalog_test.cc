// Catalog reads, deletes, finds and both uploads with their same-name policies, against the
// Pellory fake on virtual time.
#include "addon-tool/plr/catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/content_stand.h"
#include "addon-tool/retry/virtual_clock.h"
#include "testing/zip_files.h"

namespace yub::addon::plr::catalog {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::FakeRequest;
using testsupport::PelloryCatalogs;
using testsupport::PelloryTasks;

// The href "disk1.vmdk" has to equal the name of the second tar member written in the constructor,
// because the template test later looks up the uploaded disk under that same name.
constexpr const char* kDescriptor = R"(<Envelope xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:href="disk1.vmdk"/></References><VirtualSystem ovf:id="app"/></Envelope>)";

// Each test gets a fresh fixture, so catalogs, tasks and the request journal start anew, but
// within one test they accumulate unless the journal is cleared. The client, the fakes and the
// temporary directory come from ContentStand.
class CatalogTest : public ::testing::Test, protected ContentStand<retry::PacedClock> {
 protected:
  CatalogTest() {
    catalog_ = catalogs_.AddCatalog("solutions");
    // The upload test expects this file to be declared with size 3000 and image type "iso", so the
    // upper-case extension also covers the lowering of its case.
    std::ofstream(dir_ / "disk.ISO", std::ios::binary) << std::string(3000, 'x');
    std::ofstream(dir_ / "noext", std::ios::binary) << "x";
    testsupport::WriteTar(dir_ / "app.ova", {{"app.ovf", kDescriptor}, {"disk1.vmdk", std::string(4000, 'd')}});
    // Drops whatever the setup sent. The bad-file test expects an empty journal and does not clear
    // it itself.
    fake_.https().ClearJournal();
  }

  // Gives "name/kind" in catalog order and keeps duplicates, so comparing the list checks position
  // and count as well as presence.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& i : catalogs_.Items(catalog_)) out.push_back(i.name + "/" + i.kind);
    return out;
  }
  std::string Urn() const { return "urn:nebrix:catalog:" + catalog_; }
  // Loads a new appliance for each call. Tests pass *Ova() directly: the temporary owner lives
  // until the end of the full expression, which covers the whole upload.
  std::unique_ptr<ova::Appliance> Ova() {
    auto a = ova::Load(dir_ / "app.ova");
    EXPECT_TRUE(a);
    return std::move(*a);
  }

  std::string catalog_;
};

TEST_F(CatalogTest, ReadsFindsAndDeletesInTheOrganization) {
  std::string media_item = catalogs_.AddMediaItem(catalog_, "image");
  std::string template_item = catalogs_.AddTemplateItem(catalog_, "app", 8);
  std::string other = catalogs_.AddCatalog("other");
  // Sits in a second catalog, so the two hits expected from Find show that the filter restricts
  // the search to the first one.
  catalogs_.AddMediaItem(other, "elsewhere");

  auto c = Get(*client_, Urn(), kOrg);
  ASSERT_TRUE(c) << c.error().Plain();
  EXPECT_EQ(c->Name, "solutions");
  ASSERT_EQ(c->CatalogItems.CatalogItem.size(), 2u);
  EXPECT_EQ(c->CatalogItems.CatalogItem[1].Name, "app");
  auto item = GetCatalogItem(*client_, "urn:nebrix:catalogitem:" + template_item, kOrg);
  ASSERT_TRUE(item) << item.error().Plain();
  EXPECT_THAT(item->Entity.Id, ::testing::StartsWith("urn:nebrix:quelmtemplate:"));

  auto filter = Filter("catalog", Urn());
  ASSERT_TRUE(filter);
  auto found = Find(*client_, kOrg, {{"filter", *filter}});
  ASSERT_TRUE(found) << found.error().Plain();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Id, "urn:nebrix:catalogitem:" + media_item);

  ASSERT_TRUE(DeleteCatalogItem(*client_, "urn:nebrix:catalogitem:" + media_item, kOrg));
  EXPECT_EQ(Names(), std::vector<std::string>{"app/template"});
  // This delete names the same item by its bare id instead of its URN, and it has to report the
  // absence rather than pass as a success.
  auto again = DeleteCatalogItem(*client_, media_item, kOrg);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Plain(), HasSubstr("does not exist"));
  for (const auto& r : fake_.https().Journal()) {
    // The prefix without a trailing slash matches both /api/catalog/ and /api/catalogItem/ paths;
    // requests on other paths are not checked here. The tenant header must hold the bare UUID even
    // though the calls pass kOrg.
    if (!r.path.starts_with("/api/catalog")) continue;
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), kOrgUuid) << r.path;
    EXPECT_EQ(r.Header("Accept"), client_->HeaderJSONPlusAccept()) << r.path;
  }
}

TEST_F(CatalogTest, CreateBodiesAndCancelsByKind) {
  auto m = CreateMedia(*client_, Urn(), kOrg, "img", "iso", 3000);
  ASSERT_TRUE(m) << m.error().Plain();
  // The catalog is given as a bare id here and as a URN in the media call above, so both forms are
  // covered.
  auto t = CreateQuelmTemplate(*client_, catalog_, kOrg, "tpl", "");
  ASSERT_TRUE(t) << t.error().Plain();
  auto posts = Journal("POST", "/api/catalog/");
  ASSERT_EQ(posts.size(), 2u);
  // Both sides are parsed, so key order and spacing in the body do not matter.
  EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({"name":"img","size":3000,"imageType":"iso"})"));
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/vnd.halvek.nebrix.media+json;charset=UTF-8");
  EXPECT_EQ(json::parse(posts[1].body), json::parse(R"({"name":"tpl","description":""})"));
  EXPECT_EQ(posts[1].Header("Content-Type"),
            "application/vnd.halvek.nebrix.uploadQuelmTemplateParams+json;charset=UTF-8");
  EXPECT_THAT(m->Entity.Id, ::testing::StartsWith("urn:nebrix:media:"));

  // Each cancel reads the item and leaves the other kind alone.
  fake_.https().ClearJournal();
  ASSERT_TRUE(CancelMediaTasks(*client_, t->Id, kOrg));
  ASSERT_TRUE(CancelQuelmTemplateTasks(*client_, m->Id, kOrg));
  auto sent = fake_.https().Journal();
  // Two requests for two cancels leave no room for a task cancellation: the media call was given
  // the template item, the template call the media item, and both stopped after the read.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].path, HasSubstr("/api/catalogItem/"));
  EXPECT_THAT(sent[1].path, HasSubstr("/api/catalogItem/"));
}

TEST_F(CatalogTest, MediaUploadPolicies) {
  PelloryTasks::Script running;
  // Fifty running steps keep the task unfinished through the earlier cases, so the replace case
  // still finds something to cancel.
  running.steps.assign(50, {"running", 5});
  std::string old_task = tasks_.Add(running);
  catalogs_.AddMediaItem(catalog_, "image", {old_task});
  catalogs_.AddMediaItem(catalog_, "IMAGE");
  // The after list is the whole catalog once the case has run, while the three counts cover that
  // case's requests alone, since the journal is cleared before each one.
  struct Case {
    const char* name;
    std::string item;
    int policy;
    std::vector<std::string> after;
    size_t cancels, deletes, uploads;
  };
  // The cases share one catalog and build on each other, so their order matters: the item count
  // goes 2, 2, 3, 4, 4. The last case removes the original "image", leaves the "image" added by
  // the case before it, and appends the new one at the end.
  const Case cases[] = {
      {"keep returns the same-name item", "image", 0, {"image/media", "IMAGE/media"}, 0, 0, 0},
      {"another case does not match", "Image", 0, {"image/media", "IMAGE/media", "Image/media"}, 0, 0, 1},
      {"any other policy adds one", "image", 2, {"image/media", "IMAGE/media", "Image/media", "image/media"}, 0, 0, 1},
      {"replace cancels and deletes the first", "image", 1, {"IMAGE/media", "Image/media", "image/media", "image/media"},
       1, 1, 1},
  };
  for (const auto& c : cases) {
    fake_.https().ClearJournal();
    auto item = UploadMediaFile(*client_, Urn(), kOrg, c.item, dir_ / "disk.ISO", c.policy);
    ASSERT_TRUE(item) << c.name << ": " << item.error().Plain();
    EXPECT_EQ(item->Name, c.item) << c.name;
    EXPECT_EQ(Names(), c.after) << c.name;
    EXPECT_EQ(Journal("POST", "/api/task/").size(), c.cancels) << c.name;
    EXPECT_EQ(Journal("DELETE").size(), c.deletes) << c.name;
    auto creates = Journal("POST", "/api/catalog/");
    ASSERT_EQ(creates.size(), c.uploads) << c.name;
    // The keep case creates nothing, so there is no creates[0] to look at.
    if (c.uploads) {
      EXPECT_EQ(json::parse(creates[0].body), json({{"name", c.item}, {"size", 3000}, {"imageType", "iso"}})) << c.name;
      // A UUID in text form has 36 characters, so this cuts the bare id off the end of the URN to
      // find the uploaded bytes.
      std::string media = item->Entity.Id.substr(item->Entity.Id.size() - 36);
      EXPECT_EQ(transfer_.Size(media, "file"), 3000) << c.name;
    }
  }
  // Shows that the cancel reached the replaced item's own task, beyond the request count checked
  // in the loop.
  EXPECT_EQ(tasks_.Peek(old_task)["status"], "aborted");
}

TEST_F(CatalogTest, MediaUploadRefusesBadFilesBeforeAnyRequest) {
  auto missing = UploadMediaFile(*client_, Urn(), kOrg, "img", dir_ / "absent.iso", 0);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("absent.iso"));
  auto bare = UploadMediaFile(*client_, Urn(), kOrg, "img", dir_ / "noext", 0);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Plain(), "media file " + dir_ / "noext" + " has no extension");
  // Covers both refusals: not even the lookup of a same-name item may go out before the file has
  // been checked.
  EXPECT_TRUE(fake_.https().Journal().empty());
}

TEST_F(CatalogTest, TemplateUploadPolicies) {
  // The last argument is the template's status: under kKeepExisting, 8 counts as a good import and
  // 4 as a failed one.
  std::string good = catalogs_.AddTemplateItem(catalog_, "good", 8);
  std::string broken = catalogs_.AddTemplateItem(catalog_, "broken", 4);

  // Keep: a good import stays and nothing is uploaded.
  auto kept = UploadQuelmTemplateFile(*client_, Urn(), kOrg, "good", "d", *Ova(), kKeepExisting);
  ASSERT_TRUE(kept) << kept.error().Plain();
  EXPECT_EQ(kept->Id, "urn:nebrix:catalogitem:" + good);
  EXPECT_TRUE(Journal("POST", "/api/catalog/").empty());

  // Keep: status 4 after the tasks is replaced.
  auto replaced = UploadQuelmTemplateFile(*client_, Urn(), kOrg, "broken", "d", *Ova(), kKeepExisting);
  ASSERT_TRUE(replaced) << replaced.error().Plain();
  // The names alone cannot tell the old "broken" from its replacement, so the ids are compared.
  EXPECT_NE(replaced->Id, "urn:nebrix:catalogitem:" + broken);
  EXPECT_EQ(Names(), (std::vector<std::string>{"good/template", "broken/template"}));
  // The journal has not been cleared since the start of the test, so this single DELETE also
  // proves that the keep call before it deleted nothing.
  ASSERT_EQ(Journal("DELETE").size(), 1u);
  EXPECT_EQ(Journal("DELETE")[0].path, "/api/catalogItem/" + broken);
  std::string tpl = replaced->Entity.Id.substr(replaced->Entity.Id.size() - 36);
  EXPECT_EQ((*catalogs_.Template(tpl))["status"], 8);
  EXPECT_EQ(transfer_.Size(tpl, "disk1.vmdk"), 4000);

  // Any other policy adds a second item of the name and deletes nothing.
  fake_.https().ClearJournal();
  auto added = UploadQuelmTemplateFile(*client_, Urn(), kOrg, "good", "d", *Ova(), 2);
  ASSERT_TRUE(added) << added.error().Plain();
  EXPECT_TRUE(Journal("DELETE").empty());
  EXPECT_EQ(Names().size(), 3u);

  // Replace deletes the first of the name.
  fake_.https().ClearJournal();
  auto again = UploadQuelmTemplateFile(*client_, Urn(), kOrg, "good", "d", *Ova(), kReplaceExisting);
  ASSERT_TRUE(again) << again.error().Plain();
  ASSERT_EQ(Journal("DELETE").size(), 1u);
  // Two items are named "good" by now, and the path shows that the older one was chosen.
  EXPECT_EQ(Journal("DELETE")[0].path, "/api/catalogItem/" + good);
}

// The item has an unfinished task, so keeping or replacing it depends on reading that task. When
// the read fails the outcome is unknown, and the upload must stop without touching the item.
TEST_F(CatalogTest, TemplateKeepReportsAFailedReadAndDeletesNothing) {
  PelloryTasks::Script running;
  running.steps.assign(10, {"running", 5});
  std::string task = tasks_.Add(running);
  catalogs_.AddTemplateItem(catalog_, "app", 0, {task});
  fake_.InjectFault("GET", "/api/task/.*", -1, testsupport::PelloryFake::ErrorFault(404, "task went away"));
  auto r = UploadQuelmTemplateFile(*client_, Urn(), kOrg, "app", "d", *Ova(), kKeepExisting);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Plain(), HasSubstr("task went away"));
  EXPECT_TRUE(Journal("DELETE").empty());
  // No POST at all means that neither a task cancellation nor a new template was sent.
  EXPECT_TRUE(Journal("POST").empty());
  EXPECT_EQ(Names(), std::vector<std::string>{"app/template"});
}

}  // namespace
}  // namespace yub::addon::plr::catalog
