/*
 * Drives the auto-start loop and the heartbeat with fake services, a real message queue and a
 * clock the tests can set. Items reach the loop either by a direct Handle call, which keeps a test
 * on one thread, or through the queue while Start runs on a thread of its own. In the threaded
 * tests the clock is an atomic read through Now, progress is seen by polling the queue or the log
 * files, and Stop comes before join. The two log tests also redirect the output KLOG writes to, so
 * they put the earlier one back at the end.
 */
#include "keeper/server/auto_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "keeper/server/heartbeat.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"
#include "keeper/service/system.h"
#include "keeper/service/validate.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::keeper::server {
namespace {

using service::Fail;
using service::Result;
using testsupport::Eventually;
using testsupport::ReadFile;

// Converts to the fields mktime expects: 2027-01-01 becomes tm_year 127 and tm_mon 0. The -1 in
// tm_isdst leaves it to mktime to find out whether daylight saving applies on that date.
std::time_t LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
  tm.tm_hour = hour, tm.tm_min = minute, tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Counts its calls and answers from two flags the test sets. StartAPI leaves running alone, so
// after a start the middleware still looks down until the test says otherwise.
class FakeSystem : public service::SystemServiceObject {
 public:
  FakeSystem() : SystemServiceObject(nullptr, "", 443) {}
  Status Init() override { return {}; }
  bool TestAPI() override { return tests++, running; }
  Result<std::string> StopAPI() override { return stops++, std::string(); }
  Result<std::string> StartAPI() override {
    starts++;
    if (fail_start) return Fail("start failed");
    return std::string("started");
  }
  bool running = false, fail_start = false;
  int tests = 0, stops = 0, starts = 0;
};

class FakeValidate : public service::ValidateServiceObject {
 public:
  FakeValidate() : ValidateServiceObject(nullptr) {}
  std::vector<service::Item> QuickValidate() override { return items; }
  std::vector<service::Item> items;
};

class FakePLR : public service::PLRServiceObject {
 public:
  FakePLR() : PLRServiceObject(nullptr, "") {}
  // Returns false after counting; the UIPLUGIN item goes on to stop and start the middleware all
  // the same.
  bool AutoUpgradeUI() override { return ++upgrades, false; }
  int upgrades = 0;
};

// The service map owns the fakes, and the raw pointers give tests access to their flags and
// counters. The object under test is given the addresses of services and queue, so it is declared
// last and destroyed first.
struct Loop {
  Loop(bool auto_start = false) {
    services["SYSTEM"] = std::make_unique<FakeSystem>();
    services["VALIDATE"] = std::make_unique<FakeValidate>();
    services["PLR"] = std::make_unique<FakePLR>();
    system = static_cast<FakeSystem*>(services["SYSTEM"].get());
    validate = static_cast<FakeValidate*>(services["VALIDATE"].get());
    plr = static_cast<FakePLR*>(services["PLR"].get());
    ::mkdir((dir / "log").c_str(), 0755);
    ::mkdir((dir / "log/keeper").c_str(), 0775);
    object = std::make_unique<AutoStartServerObject>(ServiceServerObject{&services, &queue},
                                                     dir.path(), -1, "", auto_start);
  }
  testsupport::TempDir dir;
  service::WYXServicesMap services;
  MessageQueue queue;
  FakeSystem* system;
  FakeValidate* validate;
  FakePLR* plr;
  std::unique_ptr<AutoStartServerObject> object;
};

TEST(AutoStartLoop, ItemsDriveTheSwitchAndTheMiddlewareStart) {
  Loop l(false);
  ASSERT_TRUE(l.object->Init());
  auto& o = *l.object;
  o.Handle({"HEART", true});  // switch off: ignored
  EXPECT_EQ(l.system->tests, 0);
  o.Handle({"UIPLUGIN", true});  // plug-in check, start, switch on
  EXPECT_EQ(l.plr->upgrades, 1);
  EXPECT_EQ(l.system->stops, 1);
  EXPECT_EQ(l.system->starts, 1);
  EXPECT_TRUE(o.AutoStart());
  o.Handle({"HEART", true});
  EXPECT_EQ(l.system->starts, 2);
  l.system->running = true;  // running (or still coming up): nothing more
  o.Handle({"HEART", true});
  EXPECT_EQ(l.system->starts, 2);
  // Three probes for three items: UIPLUGIN and the two HEARTs after it. The last one found the
  // middleware running, which is why starts stayed at 2.
  EXPECT_EQ(l.system->tests, 3);
  // With the middleware down again a HEART would start it if the switch were on. The unchanged
  // probe count shows that the switch is consulted before TestAPI.
  l.system->running = false;
  o.Handle({"AutoStarter", false});
  EXPECT_FALSE(o.AutoStart());
  o.Handle({"HEART", true});
  EXPECT_EQ(l.system->tests, 3);
  for (const char* ignored : {"Certificate", "PLR", "heart", "HEART ", ""}) o.Handle({ignored, true});
  EXPECT_EQ(l.system->tests, 3);
  o.Handle({"AutoStarter", true});
  EXPECT_TRUE(o.AutoStart());

  // The fields are name, required, connectivity and detail. One failed item makes checkAndStart
  // return an error with its name before StartAPI is reached, so starts stays at 2.
  l.validate->items = {{"Database", true, true, ""}, {"Pellory", true, false, "unreachable"}};
  auto r = o.checkAndStart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "auto start YUB, ERROR: Pellory has failed");
  EXPECT_EQ(l.system->starts, 2);
  // With no items nothing has failed, so the call gets as far as StartAPI, whose error comes back
  // without a prefix.
  l.validate->items = {};
  l.system->fail_start = true;
  EXPECT_EQ(o.checkAndStart().error(), "start failed");
}

TEST(AutoStartLoop, InitNeedsSystemAndValidate) {
  for (const char* missing : {"SYSTEM", "VALIDATE"}) {
    Loop l;
    // Init looks the services up in the map, so erasing one after construction is enough to make
    // it fail. This also destroys the fake, so the matching raw pointer in Loop must not be used
    // afterwards.
    l.services.erase(missing);
    auto r = l.object->Init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AutoStart Error");
  }
}

TEST(AutoStartLoop, ConsumesEveryItemSoSendersNeverBlock) {
  Loop l(true);
  ASSERT_TRUE(l.object->Init());
  std::thread loop([&] { (void)l.object->Start(); });
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const char* items[] = {"HEART", "Certificate", "unknown", "AutoStarter", "PLR", "UIPLUGIN"};
    // This makes 20 rounds of the six items. As six is even, each item always carries the same
    // flag: HEART, unknown and PLR get true, the other three false, so UIPLUGIN is handled here
    // with false.
    for (int i = 0; i < 120; ++i)
      if (l.queue.Post({items[i % 6], i % 2 == 0})) ++sent;
  });
  EXPECT_TRUE(Eventually([&] { return sent == 120; }, std::chrono::seconds(20)));
  // An empty queue only shows that the last item was taken, not that its handling is over. The
  // count is therefore read after join, since upgrades is a plain int written by the loop thread.
  EXPECT_TRUE(Eventually([&] { return l.queue.Size() == 0; }, std::chrono::seconds(20)));
  sender.join();
  ASSERT_TRUE(l.object->Stop());
  loop.join();
  EXPECT_GT(l.plr->upgrades, 0);
}

TEST(AutoStartLoop, RestartSignalsTheOwnProcess) {
  Loop l;
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // SIGINT must be blocked before Handle sends it, or its default action would end the test
  // process. Blocked, it stays pending until sigtimedwait collects it, for at most five seconds,
  // and only then is the old mask restored.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  l.object->Handle({"RESTART", false});
  timespec wait{5, 0};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &wait), SIGINT);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(AutoStartLoop, DayChangeSwitchesTheLogAndZipsTheOldOne) {
  testsupport::TempDir dir;
  ::mkdir((dir / "log").c_str(), 0755);
  ::mkdir((dir / "log/keeper").c_str(), 0775);
  const std::string old_name = LogFilePath(dir.path(), "2026-12-31");
  const std::string new_name = LogFilePath(dir.path(), "2027-01-01");
  int fd = ::open(old_name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  // Returns the descriptor in use before, which is kept to be restored once the loop has ended.
  int before = service::SwitchLogOutput(fd);
  KLOG("a line of the old day");

  service::WYXServicesMap services;
  MessageQueue queue;
  AutoStartServerObject loop({&services, &queue}, dir.path(), fd, old_name, false);
  std::atomic<std::time_t> now{LocalTime(2026, 12, 31, 23, 0)};
  loop.Now = [&] { return now.load(); };
  std::thread t([&] { (void)loop.Start(); });
  const std::string zip = dir / "log/keeper/yub-keeper_2026-12-31.log.zip";
  queue.Post({"HOURBEAT", true});  // same day: nothing
  // Seeing this line in the old file proves that the loop was already running on 31 December. If
  // the clock moved earlier, the loop could take 1 January as its first day and find no change.
  ASSERT_TRUE(Eventually([&] { return ReadFile(old_name).find("Hour beat message") != std::string::npos; },
                         std::chrono::seconds(20)));
  now = LocalTime(2027, 1, 1, 0, 0);
  queue.Post({"HOURBEAT", true});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(zip) && !std::filesystem::exists(old_name); },
                         std::chrono::seconds(20)));
  queue.Post({"HOURBEAT", true});  // the new day again: the file in use stays
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 0; }, std::chrono::seconds(20)));
  (void)loop.Stop();
  t.join();
  // By now the loop has put its own descriptor for the new day in place. The swap hands that one
  // back, and the test closes it.
  int current = service::SwitchLogOutput(before);
  if (current >= 0) ::close(current);

  std::string fresh = ReadFile(new_name);
  // The message must start before the first line break, that is, on the first line. If it is
  // missing, find gives npos, the largest value, and the comparison fails.
  EXPECT_TRUE(fresh.find("[RotateLog] Change log file to " + new_name + "\n") <
              fresh.find('\n'))
      << fresh;
  EXPECT_NE(fresh.find("Compress and delete old log file successfully"), std::string::npos);
  // The search begins after the first line, so a hit would mean a second switch on the same day.
  EXPECT_EQ(fresh.find("Change log file to", fresh.find('\n')), std::string::npos);
  auto list = testsupport::RunProgram({"unzip", "-v", zip});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // "Defl:N" is how unzip lists an entry packed with normal deflate rather than merely stored.
  EXPECT_NE(list.out.find("Defl:N"), std::string::npos) << list.out;
  // The space before the name and the line break after it show that the entry carries no directory
  // part.
  EXPECT_NE(list.out.find(" yub-keeper_2026-12-31.log\n"), std::string::npos);
  EXPECT_NE(list.out.find("1 file"), std::string::npos);
  auto content = testsupport::RunProgram({"unzip", "-p", zip});
  EXPECT_NE(content.out.find("a line of the old day"), std::string::npos);
  // The day change is logged before the output is switched, so it ends up in the zipped file,
  // while the compress message below is already in the new one.
  EXPECT_NE(content.out.find("[Start] Day 31 changes to 1, rotate logfile"), std::string::npos);
  EXPECT_NE(fresh.find("[switchAndZipLogFile] Try to compress old log file " + old_name),
            std::string::npos);
}

TEST(AutoStartLoop, FailedZipKeepsTheOldFileAndNeverTouchesTheFileInUse) {
  testsupport::TempDir dir;
  ::mkdir((dir / "log").c_str(), 0755);  // no "log/keeper": the zip cannot be made
  const std::string old_name = LogFilePath(dir.path(), "2026-03-09");
  const std::string new_name = LogFilePath(dir.path(), "2026-03-10");
  int fd = ::open(old_name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  int before = service::SwitchLogOutput(fd);
  service::WYXServicesMap services;
  MessageQueue queue;
  AutoStartServerObject loop({&services, &queue}, dir.path(), fd, old_name, false);
  std::atomic<std::time_t> now{LocalTime(2026, 3, 9, 12, 0)};
  loop.Now = [&] { return now.load(); };
  std::thread t([&] { (void)loop.Start(); });
  // Waits until the loop has noted day 9, so that the move to day 10 counts as a change.
  ASSERT_TRUE(Eventually([&] { return ReadFile(old_name).find("[Start] Day is 9") != std::string::npos; },
                         std::chrono::seconds(20)));
  now = LocalTime(2026, 3, 10, 0, 0);
  for (int i = 0; i < 3; ++i) queue.Post({"HOURBEAT", true});
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 0; }, std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually(
      [&] {
        std::string s = ReadFile(new_name);
        size_t n = 0;
        // Stepping one character past each hit keeps find from returning the same one forever. Of
        // the three beats the first is logged in the old file before the switch, which leaves two
        // for the new file.
        for (size_t at = 0; (at = s.find("Hour beat message has been received", at)) != std::string::npos; ++at) ++n;
        return n == 2;
      },
      std::chrono::seconds(20)));
  (void)loop.Stop();
  t.join();
  int current = service::SwitchLogOutput(before);
  if (current >= 0) ::close(current);
  std::string fresh = ReadFile(new_name);
  EXPECT_NE(fresh.find("[switchAndZipLogFile] Failed to compress old log file, ERROR: "),
            std::string::npos);
  // With no zip made, the old file is the only copy of that day's log and has to stay.
  EXPECT_TRUE(std::filesystem::exists(old_name));
  EXPECT_TRUE(std::filesystem::exists(new_name));
  EXPECT_EQ(fresh.find("Try to compress old log file " + new_name), std::string::npos);
}

TEST(Heartbeat, PostsHeartAndHourbeatInMinuteZeroWithoutPauseAtZero) {
  MessageQueue queue;
  // An interval of 0 removes the pause between beats, so the messages follow each other at once.
  HeartbeatServerObject beat({nullptr, &queue}, 0);
  std::atomic<std::time_t> now{LocalTime(2026, 6, 1, 10, 0)};
  beat.Now = [&] { return now.load(); };
  std::thread t([&] { (void)beat.Start(); });
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(queue.Take()->Item);
  EXPECT_EQ(got, (std::vector<std::string>{"HEART", "HOURBEAT", "HEART", "HOURBEAT"}));
  now = LocalTime(2026, 6, 1, 10, 1);
  // Past minute 0 only "HEART" follows (after what was already queued).
  bool only_heart = Eventually(
      [&] {
        auto m = queue.Take();
        static int hearts = 0;
        // Each call takes one message, so the count has to outlive the call. Beats queued during
        // minute 0 alternate HEART and HOURBEAT and keep resetting it; twelve in a row can only
        // come from the time after.
        if (m->Item == "HEART") ++hearts; else hearts = 0;
        return hearts >= 12;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(only_heart);
  ASSERT_TRUE(beat.Stop());
  t.join();
}

}  // namespace
}  // namespace yub::keeper::server
