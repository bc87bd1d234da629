// Media reads, uploads and cancels against the Pellory fake, on virtual time.
#include "addon-tool/plr/media/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "addon-tool/plr/content_stand.h"
#include "addon-tool/retry/virtual_clock.h"

namespace yub::addon::plr::media {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeRequest;
using testsupport::PelloryCatalogs;
using testsupport::PelloryTasks;


// Gives each test its own fake with one catalog and an image of 5003 bytes, 5000 filler characters
// and "end", held both on disk and in image_ for comparison.
class MediaTest : public ::testing::Test, protected ContentStand<retry::VirtualClock> {
 protected:
  MediaTest() {
    catalog_ = catalogs_.AddCatalog("cat");
    image_ = std::string(5000, 'i') + "end";
    // The temporary stream closes at the end of this statement, so the whole image is on disk
    // before a test opens it.
    std::ofstream(dir_ / "disk.iso", std::ios::binary) << image_;
  }

  // A new media of that shape, read back, and the upload of the image into it.
  errors::Status Upload(PelloryCatalogs::MediaShape shape, std::string* uuid) {
    // The shape has to be set before the media is added, because it describes the media made next.
    catalogs_.SetNewMedia(std::move(shape));
    *uuid = catalogs_.AddEmptyMedia(catalog_, "img", static_cast<int64_t>(image_.size()));
    auto m = GetMedia(*client_, "urn:nebrix:media:" + *uuid, kOrg);
    // The ASSERT macros work only in functions returning void, so the failure is recorded here and
    // the error returned by hand.
    EXPECT_TRUE(m) << m.error().Plain();
    if (!m) return std::unexpected(m.error());
    auto file = platform::Env::Default().OpenSequential(dir_ / "disk.iso");
    EXPECT_TRUE(file);
    // Drops the read above, so that the journal holds only the requests of the upload itself.
    fake_.https().ClearJournal();
    auto s = UploadMediaFile(*client_, *m, **file, static_cast<int64_t>(image_.size()), kOrg);
    (void)(*file)->Close();
    return s;
  }
  std::string catalog_, image_;
};

TEST_F(MediaTest, GetReadsTheRecordInTheOrganization) {
  std::string uuid = catalogs_.AddEmptyMedia(catalog_, "img", 42);
  fake_.https().ClearJournal();
  auto m = GetMedia(*client_, "urn:nebrix:media:" + uuid, kOrg);
  ASSERT_TRUE(m) << m.error().Plain();
  EXPECT_EQ(m->Name, "img");
  EXPECT_EQ(m->Size, 42);
  EXPECT_EQ(m->ImageType, "iso");
  ASSERT_EQ(m->FileList().size(), 1u);
  EXPECT_EQ(m->FileList()[0].Link[0].Ref.Href, transfer_.Link(uuid, "file"));
  ASSERT_EQ(m->TaskList().size(), 1u);
  auto sent = fake_.https().Requests("GET", "/api/media/" + uuid);
  ASSERT_EQ(sent.size(), 1u);
  // The call passes the organization's whole URN, but the header must carry only the uuid at its
  // end.
  EXPECT_EQ(sent[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), kOrgUuid);
  EXPECT_EQ(sent[0].Header("Accept"), client_->HeaderJSONPlusAccept());

  // A bare uuid is passed here, so the test also covers the id form without a URN prefix.
  auto missing = GetMedia(*client_, "c47a1090-2b3c-4d5e-8f60-999999999999", kOrg);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("does not exist"));
}

// Runs one table over the mixes of files and tasks. The count of PUT requests tells a refusal
// before the transfer from a failure after it: "two files" expects 0, the failing import after a
// transfer expects 1.
TEST_F(MediaTest, UploadRunsTheTransferAndTheTasks) {
  // This task reports 10 and then 50 percent before it ends in "error", so the failure comes only
  // after some polls.
  PelloryTasks::Script fails;
  fails.operation = "Importing media";
  fails.steps = {{"running", 10}, {"running", 50}};
  fails.final_status = "error";
  struct Case {
    const char* name;
    PelloryCatalogs::MediaShape shape;
    const char* error;  // empty: success
    size_t transfers;
  };
  const Case cases[] = {
      {"no tasks: the transfer alone", {.tasks = false}, "", 1},
      {"no files: the task decides", {.files = false}, "", 0},
      {"no files, failing task", {.files = false, .import = fails}, "'Importing media':'error'", 0},
      {"transfer done, then the task fails", {.import = fails}, "'Importing media':'error'", 1},
      {"two files", {.file_count = 2}, "media img lists 2 files, one is expected", 0},
  };
  for (const auto& c : cases) {
    std::string uuid;
    // Each case makes a media with its own uuid, which keeps the transfers of earlier cases out of
    // the count below.
    auto s = Upload(c.shape, &uuid);
    // Compares the whole text, with an empty string standing for success, so an unexpected error
    // shows its message.
    EXPECT_EQ(s ? "" : s.error().Plain(), c.error) << c.name;
    auto puts = Journal("PUT", "/transfer/" + uuid);
    EXPECT_EQ(puts.size(), c.transfers) << c.name;
    if (c.transfers) {
      EXPECT_EQ(transfer_.Bytes(uuid, "file"), image_) << c.name;
      EXPECT_EQ(puts[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), kOrgUuid) << c.name;
    }
  }
}

// Goes through three media: one with only an ended task, one with an ended and a running task, and
// one whose task ignores the cancel.
TEST_F(MediaTest, CancelAsksOnlyRunningTasksAndAnAbortedEndIsSuccess) {
  std::string ended = tasks_.Add(PelloryTasks::Script{});
  PelloryTasks::Script running;
  running.operation_name = "importMedia";
  // A hundred running steps keep the task alive until the cancel reaches it.
  running.steps.assign(100, {"running", 10});
  std::string run = tasks_.Add(running);
  auto entity = [&](const std::string& item) { return EntityOf(catalog_, item); };
  std::string idle = entity(catalogs_.AddMediaItem(catalog_, "idle", {ended}));
  std::string busy = entity(catalogs_.AddMediaItem(catalog_, "busy", {ended, run}));
  fake_.https().ClearJournal();

  // With nothing running, the call succeeds without sending a cancel.
  ASSERT_TRUE(CancelTasks(*client_, idle, kOrg));
  EXPECT_TRUE(Journal("POST", "/api/task/").empty());
  auto s = CancelTasks(*client_, "urn:nebrix:media:" + busy, kOrg);
  ASSERT_TRUE(s) << s.error().Plain();
  auto cancels = Journal("POST", "/api/task/");
  // Exactly one cancel for two tasks shows that the ended one was skipped.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].path, "/api/task/" + run + "/action/cancel");
  EXPECT_EQ(tasks_.Peek(run)["status"], "aborted");
  // The cancel goes without an organization; the media read with one.
  EXPECT_EQ(cancels[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
  EXPECT_EQ(fake_.https().Requests("GET", "/api/media/" + busy)[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), kOrgUuid);

  // A task that never ends: the wait gives up after 600 s.
  PelloryTasks::Script stuck;
  stuck.steps.assign(1000, {"running", 10});
  std::string never = tasks_.Add(stuck);
  std::string hung = entity(catalogs_.AddMediaItem(catalog_, "hung", {never}));
  // The cancel is answered with 204 but never reaches the task, which goes on running and leaves
  // the wait to its time limit.
  fake_.InjectFault("POST", "/api/task/.*/action/cancel", -1, {.status = 204, .body = ""});
  auto before = clock_.Elapsed();
  auto timed_out = CancelTasks(*client_, hung, kOrg);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Plain(), "error while canceling running media tasks");
  // Elapsed time is read from the virtual clock. The two bounds pin the wait to between 595 and
  // 600 s, so giving up early fails the test as well as overrunning.
  EXPECT_LE(clock_.Elapsed() - before, std::chrono::seconds(600));
  EXPECT_GE(clock_.Elapsed() - before, std::chrono::seconds(595));
}

}  // namespace
}  // namespace yub::addon::plr::media
