// Quelm template upload, import wait and cancel against the Pellory fake, on virtual time.
#include "addon-tool/plr/quelm/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addon-tool/plr/content_stand.h"
#include "addon-tool/retry/virtual_clock.h"
#include "testing/zip_files.h"

namespace yub::addon::plr::quelm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::FakeRequest;
using testsupport::PelloryCatalogs;
using testsupport::PelloryTasks;


// Names disk1.vmdk twice and disk2.vmdk once.
constexpr const char* kDescriptor = R"(<?xml version="1.0"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References>
    <File ovf:href="disk1.vmdk" ovf:id="f1"/><File ovf:href="disk2.vmdk" ovf:id="f2"/><File ovf:href="disk1.vmdk" ovf:id="f3"/>
  </References>
  <VirtualSystem ovf:id="app"/>
</Envelope>)";

// Gives the tests a catalog and a package whose member names differ from the listed ones in case
// and folder, so that name matching is exercised throughout.
class TemplateTest : public ::testing::Test, protected ContentStand<retry::PacedClock> {
 protected:
  TemplateTest() {
    catalog_ = catalogs_.AddCatalog("cat");
    // The disks are 70,003 and 1,003 bytes long, with different fill and endings, so a swapped or
    // truncated file fails the byte comparison.
    disk1_ = std::string(70000, 'a') + "one";
    disk2_ = std::string(1000, 'b') + "two";
    testsupport::WriteTar(dir_ / "app.ova", {{"folder/APP.OVF", kDescriptor}, {"DISK1.vmdk", disk1_}, {"disk2.vmdk", disk2_}});
    // Requests made during the setup must not count in the tests' journals.
    fake_.https().ClearJournal();
  }

  // A package that fails to load is recorded as a test failure and answered with null.
  std::unique_ptr<ova::Appliance> Ova(const std::string& name = "app.ova") {
    auto a = ova::Load(dir_ / name);
    EXPECT_TRUE(a) << a.error().Plain();
    return a ? std::move(*a) : nullptr;
  }
  std::vector<FakeRequest> Transfers() { return Journal("PUT", "/transfer/"); }
  std::vector<FakeRequest> Cancels() { return Journal("POST", "/api/task/"); }

  std::string catalog_, disk1_, disk2_;
};

TEST_F(TemplateTest, UploadSendsTheDescriptorThenEachListedFileOnce) {
  PelloryTasks::Script import;
  import.steps = {{"running", 40}};
  catalogs_.SetNewTemplates({.import = import});
  std::string id = catalogs_.AddEmptyTemplate(catalog_, "app");
  auto ova = Ova();
  // The id goes in with its urn prefix, while the reads checked below use the bare id in their
  // path.
  auto s = UploadTemplateFile(*client_, "urn:nebrix:quelmtemplate:" + id, kOrg, *ova);
  ASSERT_TRUE(s) << s.error().Plain();

  // The bytes come from "folder/APP.OVF" but are stored under the name Pellory listed.
  EXPECT_EQ(transfer_.Bytes(id, "descriptor.ovf"), kDescriptor);
  EXPECT_EQ(transfer_.Bytes(id, "disk1.vmdk"), disk1_);
  EXPECT_EQ(transfer_.Bytes(id, "disk2.vmdk"), disk2_);
  auto puts = Transfers();
  // One descriptor and two disks, although kDescriptor names disk1.vmdk twice.
  ASSERT_EQ(puts.size(), 3u);
  // Only the descriptor's place is fixed; the test leaves the order of the two disks open.
  EXPECT_EQ(puts[0].path, "/transfer/" + id + "/descriptor.ovf");
  for (const auto& r : puts) EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), kOrgUuid) << r.path;
  // The template's reads carry no organization; the import task's do.
  for (const auto& r : fake_.https().Requests("GET", "/api/QuelmTemplate/quelmTemplate-" + id)) {
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
    EXPECT_THAT(r.Header("Accept"), ::testing::StartsWith("application/*+json;version="));
  }
  auto t = catalogs_.Template(id);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["status"], 8);
  // Drops the first 16 characters of the task's id, leaving the part that ends its request path.
  std::string task = (*t)["tasks"]["task"][0]["id"].get<std::string>().substr(16);
  auto polls = fake_.https().Requests("GET", "/api/task/" + task);
  // The script's single running step answers the first poll and the final state the second.
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), kOrgUuid);
}

// Runs one upload per way of failing. The number of transfers shows how far it got: 0 means it
// stopped before the descriptor, 1 after it, and 3 that the files were all sent and the import
// itself failed.
TEST_F(TemplateTest, UploadFailures) {
  testsupport::WriteTar(dir_ / "bare.ova", {{"disk1.vmdk", "d"}});
  // Has the descriptor and disk1 but not the disk2.vmdk that the descriptor names.
  testsupport::WriteTar(dir_ / "lacking.ova", {{"folder/APP.OVF", kDescriptor}, {"DISK1.vmdk", disk1_}});
  PelloryTasks::Script failing;
  failing.final_status = "error";
  failing.error_message = "bad disk";
  struct Case {
    const char* name;
    PelloryCatalogs::TemplateShape shape;
    const char* ova;
    std::string error;  // how the text begins
    size_t transfers;
    // The empty default matches any text, so cases without a cause pass that check.
    std::string cause = "";  // and what it holds after
  };
  const Case cases[] = {
      {"ends at status 4", {.end_status = 4}, "app.ova",
       "Quelm template is not in valid state. Expecting status to be 8 but was 4", 3},
      {"never lists a second file", {.list_files = false}, "app.ova",
       "failed to upload OVF file. Error: timed out while waiting for Quelm Template deployment", 1},
      {"import task fails", {.import = failing}, "app.ova", "failed to upload OVA file(s): task ", 3,
       "ended error: bad disk"},
      {"no descriptor in the package", {}, "bare.ova", "unable to find file in ova: no descriptor (*.ovf) in " + (dir_ / "bare.ova"), 0},
      {"a listed file the package lacks", {}, "lacking.ova",
       "unable to find file in ova: no file named 'disk2.vmdk' in " + (dir_ / "lacking.ova"), 1},
  };
  for (const auto& c : cases) {
    // The shape applies to templates added afterwards, so it is set before the new one is made.
    catalogs_.SetNewTemplates(c.shape);
    std::string id = catalogs_.AddEmptyTemplate(catalog_, c.name);
    // Keeps the transfers of earlier cases out of this case's count.
    fake_.https().ClearJournal();
    // The clock runs on across the cases, so only the difference belongs to this one.
    auto before = clock_.Elapsed();
    auto ova = Ova(c.ova);
    auto s = UploadTemplateFile(*client_, id, kOrg, *ova);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().Plain(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_THAT(s.error().Plain(), HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(Transfers().size(), c.transfers) << c.name;
    if (!c.shape.list_files) {
      // About 300 s of reads every 3 s, not a day.
      auto waited = clock_.Elapsed() - before;
      // The first read comes at once and the others 3 s apart: 99 pauses make 297 s and 100 make
      // 300 s, so either way of treating the limit passes.
      EXPECT_GE(waited, 297s) << c.name;
      EXPECT_LE(waited, 300s) << c.name;
    }
  }
}

TEST_F(TemplateTest, WaitForTheImport) {
  // Has no tasks, so the wait goes straight to the status check.
  std::string ready = catalogs_.AddTemplateItem(catalog_, "ready", 8);
  std::string broken = catalogs_.AddTemplateItem(catalog_, "broken", 4);
  PelloryTasks::Script fails;
  fails.final_status = "error";
  std::string failed_task = tasks_.Add(fails);
  // Status 8 together with a failed task shows that the task's failure decides, whatever the
  // status says.
  std::string with_failed = catalogs_.AddTemplateItem(catalog_, "failed", 8, {failed_task});
  auto entity = [&](const std::string& item) { return EntityOf(catalog_, item); };

  auto ok = WaitForTemplateFileUploadTasks(*client_, entity(ready), kOrg);
  EXPECT_TRUE(ok) << ok.error().Plain();
  // The failed task belongs to another template, so waiting for "ready" must not have asked for
  // it.
  EXPECT_TRUE(fake_.https().Requests("GET", "/api/task/" + failed_task).empty());
  auto bad = WaitForTemplateFileUploadTasks(*client_, entity(broken), kOrg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Plain(), "Quelm template is not in valid state. Expecting status to be 8 but was 4");
  auto failed = WaitForTemplateFileUploadTasks(*client_, entity(with_failed), kOrg);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Plain(), ::testing::StartsWith("failed to upload OVA file(s): task "));
  // The script sets no error message, which brings out the fallback text.
  EXPECT_THAT(failed.error().Plain(), ::testing::EndsWith(" ended error: no message"));

  // The check tells an import that ended badly from a read that failed.
  auto bad_end = CheckTemplateImport(*client_, entity(with_failed), kOrg);
  // A true result means only that the reads worked; the reason the import went wrong is in the
  // value.
  ASSERT_TRUE(bad_end);
  EXPECT_THAT(bad_end->Plain(), ::testing::StartsWith("failed to upload OVA file(s): task "));
  auto good_end = CheckTemplateImport(*client_, entity(ready), kOrg);
  ASSERT_TRUE(good_end);
  // An empty error inside a good result stands for an import that ended well.
  EXPECT_FALSE(*good_end);
  // Injected only now because the checks above need this task to be readable. The same template
  // then gives an error where it gave a value before.
  fake_.InjectFault("GET", "/api/task/.*", -1, testsupport::PelloryFake::ErrorFault(404, "task gone"));
  auto unread = CheckTemplateImport(*client_, entity(with_failed), kOrg);
  ASSERT_FALSE(unread);
  EXPECT_THAT(unread.error().Plain(), HasSubstr("task gone"));
  // Here the template's own read fails, before any task is looked at.
  auto missing = CheckTemplateImport(*client_, "c47a1090-2b3c-4d5e-8f60-999999999999", kOrg);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("does not exist"));
}

// Covers a template with nothing to cancel, one with a finished and a running task, and a cancel
// that Pellory refuses.
TEST_F(TemplateTest, CancelAsksOnlyRunningTasks) {
  PelloryTasks::Script running;
  running.operation_name = "vdcUploadOvfContents";
  // A hundred running steps keep the task from ending by itself before the cancel arrives.
  running.steps.assign(100, {"running", 10});
  std::string finished = tasks_.Add(PelloryTasks::Script{});
  std::string run = tasks_.Add(running);
  std::string idle = catalogs_.AddTemplateItem(catalog_, "idle", 8, {finished});
  // Lists both tasks, so the single cancel expected below proves that the finished one is passed
  // over.
  std::string busy = catalogs_.AddTemplateItem(catalog_, "busy", 0, {finished, run});
  auto entity = [&](const std::string& item) { return EntityOf(catalog_, item); };

  ASSERT_TRUE(CancelTemplateTasks(*client_, entity(idle)));
  EXPECT_TRUE(Cancels().empty());
  auto s = CancelTemplateTasks(*client_, "urn:nebrix:quelmtemplate:" + entity(busy));
  ASSERT_TRUE(s) << s.error().Plain();
  auto cancels = Cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].path, "/api/task/" + run + "/action/cancel");
  // The task has reached its end by the time the call returns.
  EXPECT_EQ(tasks_.Peek(run)["status"], "aborted");

  // Set after the successful cancel, which it would otherwise have refused too.
  fake_.InjectFault("POST", "/api/task/.*/action/cancel", -1, testsupport::PelloryFake::ErrorFault(403, "no right"));
  // The earlier task is aborted by now and would not be asked again, so the refusal needs a new
  // running one.
  std::string again = tasks_.Add(running);
  std::string busy2 = catalogs_.AddTemplateItem(catalog_, "busy2", 0, {again});
  auto refused = CancelTemplateTasks(*client_, entity(busy2));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Plain(), HasSubstr("no right"));
}

}  // namespace
}  // namespace yub::addon::plr::quelm
