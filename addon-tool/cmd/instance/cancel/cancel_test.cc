// The wait of a cancel against the fake's request records, on a clock of the test's own: the
// other process's changes come in while the wait sleeps.
#include "addon-tool/cmd/instance/cancel/cancel.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "addon-tool/instance/task/task.h"
#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::cmd::instance::cancel {
namespace {

using nlohmann::json;
namespace request = ::yub::addon::instance::request;

// Sleeps pass at once; before each returns, the test's hook sees the new time (seconds since
// the start) and may change records as the running process would.
class HookClock final : public retry::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Time only moves forward: a target that has already passed leaves the clock as it is, but the
  // hook still runs.
  void SleepUntil(std::chrono::steady_clock::time_point t) override {
    int64_t at = 0;
    {
      std::lock_guard lock(mu_);
      if (t > now_) now_ = t;
      at = std::chrono::duration_cast<std::chrono::seconds>(now_ - std::chrono::steady_clock::time_point{}).count();
    }
    // The hook is called after the lock is released, because it may read this clock itself and
    // std::mutex cannot be locked twice by one thread.
    if (hook) hook(at);
  }
  int64_t Seconds() {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - std::chrono::steady_clock::time_point{}).count();
  }
  std::function<void(int64_t)> hook;

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
};

class CancelWaitTest : public ::testing::Test {
 protected:
  // EXPECT is used because the fatal ASSERT macros of GoogleTest are not meant for constructors.
  // Both entity types are realized here, since the tests create requests and a task of them.
  CancelWaitTest() {
    auto c = plr::NewClient(plr::FakeClientConfig(s.fake, &clock, 2));
    EXPECT_TRUE(c) << c.error().Plain();
    client = *c;
    EXPECT_TRUE(request::EntityTypeSpec().GetLocalType(client).Realize());
    EXPECT_TRUE(yub::addon::instance::task::EntityTypeSpec().GetLocalType(client).Realize());
  }
  request::Request Made() {
    auto r = request::NewRequest(client, {"acme", "db", "a1"}, "create", {}, "admin", 2, "");
    EXPECT_TRUE(r) << r.error().Plain();
    return std::move(*r);
  }
  json Stored(const std::string& id) { return s.entities.Entity(id)->at("entity"); }
  // Another process changes the record.
  void ChangeBehind(const std::string& id, const std::function<void(json&)>& change) {
    // The whole record is copied and only its payload under "entity" is changed, so the identifier
    // stays the same and the change lands on the same record.
    json rec = *s.entities.Entity(id);
    change(rec["entity"]);
    s.entities.AddEntity(rec);
  }
  // An empty Context is enough, because CancelRequest works on the request it is given and does
  // not touch Ctx.
  errors::Status Cancel(request::Request& r) {
    Context ctx;
    return RealizeContext{.Ctx = ctx}.CancelRequest(r);
  }

  // Members are destroyed in reverse order, so the client goes before the clock and the fake that
  // it was given.
  plr::rde::RdeStand s;
  HookClock clock;
  plr::ClientPtr client;
};

TEST_F(CancelWaitTest, ALiveRunIsWaitedForAndADeadOneIsFailedAfterItsIntervalAndFiveSeconds) {
  struct Case {
    const char* name;
    int64_t beats_until;   // the running process refreshes its time stamp until then (seconds)
    int64_t stops_at;      // it then ends its request with success; -1: never
    std::string status;    // the record's status at the end
    int64_t ends_at;       // the wait's end on its clock
  };
  // The hook first runs at 5 s, so a run that beats until 0 never refreshes its stamp and is
  // failed at 25 s. One that beats until 40 is failed 25 s after its last beat, at 65 s.
  const Case cases[] = {
      {"live run stops", 600, 30, "success", 30},
      {"dead from the start", 0, -1, "error", 25},
      {"dies after a while", 40, -1, "error", 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request::Request r = Made();
    auto step = r.NewTask("step one", {});
    ASSERT_TRUE(step);
    const std::string id = r.Entity()->Identifier();
    const std::string task_id = step->Entity()->Identifier();
    // The clock runs on from case to case, so times are taken relative to this base.
    const int64_t base = clock.Seconds();
    int64_t failed_at = -1;
    clock.hook = [&](int64_t now) {
      const int64_t t = now - base;
      json stored = Stored(id);
      // The failure is written after the hook of one poll and seen by the hook of the next, 5 s
      // later. Seen at 30, it was written at 25.
      if (stored["status"] == "error" && failed_at < 0) failed_at = t - 5;
      if (stored["status"] != "running") return;
      if (c.stops_at >= 0 && t >= c.stops_at) {
        ChangeBehind(id, [](json& m) { m["status"] = "success"; });
      } else if (t <= c.beats_until) {
        ChangeBehind(id, [t](json& m) { m["watchdogTimer"] = "beat " + std::to_string(t); });
      }
    };
    ASSERT_TRUE(Cancel(r));
    // The hook captures locals of this loop by reference, so it is removed before they go out of
    // scope.
    clock.hook = nullptr;
    json stored = Stored(id);
    EXPECT_EQ(stored["status"], c.status);
    json task = Stored(task_id);
    if (c.status == "error") {
      EXPECT_EQ(stored["error"], "operation cancelled by user");
      EXPECT_EQ(task["status"], "error");
      EXPECT_TRUE(task["error"].get<std::string>().starts_with("operation cancelled by user")) << task["error"];
      EXPECT_EQ(failed_at, c.ends_at);
    } else {
      EXPECT_EQ(stored["cancelling"], true);
      // Only a dead run has its tasks failed; the tasks of a run that stops by itself are left as
      // they were.
      EXPECT_EQ(task["status"], "running");
      EXPECT_EQ(clock.Seconds() - base, c.ends_at);
    }
  }
}

// The stamp changes during each sleep, so the run never looks dead and only the limit ends the
// wait. The first poll needs no sleep, which gives 600 / 5 = 120 hook calls.
TEST_F(CancelWaitTest, ARecordThatNeverStopsTimesOutAndKeepsItsFlag) {
  request::Request r = Made();
  const std::string id = r.Entity()->Identifier();
  const int64_t base = clock.Seconds();
  int polls = 0;
  clock.hook = [&](int64_t now) {
    ++polls;
    ChangeBehind(id, [now](json& m) { m["watchdogTimer"] = "beat " + std::to_string(now); });
  };
  auto s = Cancel(r);
  clock.hook = nullptr;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Plain(), "timed out while waiting for request: " + r.Identifier());
  EXPECT_EQ(clock.Seconds() - base, 600);
  EXPECT_EQ(polls, 120);
  EXPECT_EQ(Stored(id)["status"], "running");
  EXPECT_EQ(Stored(id)["cancelling"], true);
}

TEST_F(CancelWaitTest, AFlaggedRecordIsOnlyWaitedForAndAStoppedOneNotTouched) {
  request::Request flagged = Made();
  const std::string id = flagged.Entity()->Identifier();
  ChangeBehind(id, [](json& m) { m["cancelling"] = true; });
  // The flag was set behind this object's back. Without the reload it would not know of it and
  // would write the flag again, which the PUT check below would catch.
  ASSERT_TRUE(flagged.Reload());
  clock.hook = [&](int64_t) { ChangeBehind(id, [](json& m) { m["status"] = "success"; }); };
  s.fake.https().ClearJournal();
  ASSERT_TRUE(Cancel(flagged));
  clock.hook = nullptr;
  EXPECT_TRUE(s.Sent("PUT", "/cloudapi/1.0.0/entities/" + id).empty());
  EXPECT_EQ(Stored(id)["status"], "success");

  s.fake.https().ClearJournal();
  // The first wait reloaded the object as stopped, so this second cancel returns at its first
  // check without a single call to the fake.
  ASSERT_TRUE(Cancel(flagged));
  EXPECT_TRUE(s.Calls().empty());
}

}  // namespace
}  // namespace yub::addon::cmd::instance::cancel
