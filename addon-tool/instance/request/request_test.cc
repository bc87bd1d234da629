// Request records against the fake (whose resolve checks the declared schema), and the watchdog
// on a clock of the test's own.
#include "addon-tool/instance/request/request.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "addon-tool/platform/stop.h"
#include "addon-tool/plr/rde/rde_stand.h"
#include "addon-tool/retry/retry.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::instance::request {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Time that moves only when the test (or a slow fake write) moves it; the watchdog's waits end
// when it reaches their deadline.
class ManualClock final : public WatchdogClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() override {
    std::lock_guard lock(mu_);
    // The clock's zero is the start of 2026, so wall and steady time move together and a refresh
    // begun at 15 s is stamped 00:00:15.
    return std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + (now_ - std::chrono::steady_clock::time_point{});
  }
  void WaitUntil(std::chrono::steady_clock::time_point t, const std::function<bool()>& woken) override {
    std::unique_lock lock(mu_);
    // Publishes the deadline before blocking, which lets the test see where the watchdog has got
    // to; the notify wakes a test sitting in Waiting().
    waiting_ = t;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= t || woken(); });
    waiting_.reset();
  }
  void Notify() override {
    // Holding the mutex keeps the notify from falling between a waiter's test of woken() and its
    // block.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Also called from the fake's write hook in the middle of a refresh, when the watchdog is not in
  // WaitUntil and so does not hold the mutex.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits for the watchdog to wait (its refresh done); the deadline, as seconds from the clock's
  // start.
  int64_t Waiting() {
    std::unique_lock lock(mu_);
    // The 30 s are real time: a watchdog that does not come to wait fails the test instead of
    // hanging it.
    bool waiting = cv_.wait_for(lock, seconds(30), [&] { return waiting_.has_value(); });
    EXPECT_TRUE(waiting);
    if (!waiting) return -1;
    return std::chrono::duration_cast<seconds>(*waiting_ - std::chrono::steady_clock::time_point{}).count();
  }
  // Waiting, then lets the deadline come.
  int64_t NextTick() {
    int64_t at = Waiting();
    std::lock_guard lock(mu_);
    // Moves forward only; a clock that a slow write has already carried past the deadline stays
    // where it is.
    if (waiting_ && now_ < *waiting_) now_ = *waiting_;
    // Cleared here and not left to the watchdog, which may wake later: the next Waiting() would
    // otherwise take the old deadline for a new one.
    waiting_.reset();
    cv_.notify_all();
    return at;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{};
  std::optional<std::chrono::steady_clock::time_point> waiting_;
};

// Registers the request and the task type in the fake first, because NewRequest looks its type up
// there and fails without it.
class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    auto own = EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(own.Realize());
    auto tasks = task::EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(tasks.Realize());
  }
  Request Made(const std::string& instance = "prod", int64_t total = 3) {
    auto r = NewRequest(s.client, {"acme", "db", instance}, "create", {}, "admin", total, "");
    EXPECT_TRUE(r) << r.error().Plain();
    return std::move(*r);
  }
  // Reads what the fake has stored, not the copy that the Request holds, so the tests check what
  // was really written.
  json Stored(const Request& r) { return s.entities.Entity(r.Entity()->Identifier())->at("entity"); }
  std::string State(const Request& r) { return s.entities.Entity(r.Entity()->Identifier())->at("state"); }
  // Another process changes the record.
  void ChangeBehind(const Request& r, const std::function<void(json&)>& change) {
    json rec = *s.entities.Entity(r.Entity()->Identifier());
    change(rec["entity"]);
    s.entities.AddEntity(rec);
  }
  // Counts every PUT sent for the record, including those answered with a conflict.
  std::vector<testsupport::FakeRequest> Puts(const Request& r) {
    return s.Sent("PUT", "/cloudapi/1.0.0/entities/" + r.Entity()->Identifier());
  }

  plr::rde::RdeStand s;
};

// Follows records from creation through search to deletion, with a second instance as the control
// that has to stay untouched.
TEST_F(RequestTest, NewRequestsAndTheirSearch) {
  Request r = Made();
  EXPECT_TRUE(std::regex_match(r.Entity()->Name(), std::regex("acme\\.db-prod:[0-9a-f-]{36}"))) << r.Entity()->Name();
  EXPECT_EQ(r.Entity()->Name(), "acme.db-prod:" + r.Identifier());
  json stored = Stored(r);
  EXPECT_EQ(stored["status"], "running");
  EXPECT_EQ(stored["watchdogInterval"], 15);
  EXPECT_EQ(stored["ready"], false);
  EXPECT_EQ(stored["inputs"], json::object());
  // NewModel takes the time once for both fields.
  EXPECT_EQ(stored["watchdogTimer"], stored["startedOn"]);
  EXPECT_FALSE(stored.contains("cancelling"));
  EXPECT_FALSE(r.IsWatchdogTimerRunning());

  // A stand without the types registered, to reach the error for a missing type.
  plr::rde::RdeStand bare;
  auto missing = NewRequest(bare.client, {"acme", "db", "prod"}, "create", {}, "admin", 1, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "solution request type with version 1.0.0 does not exist");

  // Oldest first by startedOn, whatever the store's order.
  Request newer = Made();
  // Created second but dated 2020, so it has to come first; creation order alone would give the
  // opposite result.
  ChangeBehind(newer, [](json& m) { m["startedOn"] = "2020-01-01T00:00:00Z"; });
  Made("stage");
  // Emptied so that the list calls counted below are those of this one search.
  s.fake.https().ClearJournal();
  auto found = FindRequests(s.client, {"acme", "db", "prod"});
  ASSERT_TRUE(found) << found.error().Plain();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Identifier(), newer.Identifier());
  auto lists = s.Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/solutions_add_on_request");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("filter"),
            "entity.addonRequestSolutionName==db;entity.addonRequestSolutionVendor==acme;"
            "entity.addonRequestInstanceName==prod");
  EXPECT_TRUE(FindRequests(s.client, {"acme", "db", "none"})->empty());
  auto by_id = GetRequestById(s.client, r.Entity()->Identifier());
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Identifier(), r.Identifier());

  s.fake.https().ClearJournal();
  // The comma is a reserved character in a filter, so the name is refused while the filter is
  // built, and the empty journal shows that no call went out.
  auto refused = DeleteAllInstanceRequests(s.client, {"acme", "db", "x,y"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "filter value \"x,y\" contains a reserved character");
  EXPECT_TRUE(s.Calls().empty());
  ASSERT_TRUE(DeleteAllInstanceRequests(s.client, {"acme", "db", "prod"}));
  EXPECT_TRUE(FindRequests(s.client, {"acme", "db", "prod"})->empty());
  EXPECT_EQ(FindRequests(s.client, {"acme", "db", "stage"})->size(), 1u);
}

// Takes three requests to their ends, one by success, one by failure and one by cancel and delete,
// and checks what each end still allows.
TEST_F(RequestTest, UpdatesAndTheirEnds) {
  Request r = Made();
  ASSERT_TRUE(r.CompleteStep());  // unconditional: no tag yet
  ChangeBehind(r, [](json& m) { m["completedSteps"] = 2; });
  ASSERT_TRUE(r.CompleteStep());  // 412, re-read, applied to the fresh record
  EXPECT_EQ(Stored(r)["completedSteps"], 3);
  // One PUT for the first step, then the refused one and its retry for the second.
  EXPECT_EQ(Puts(r).size(), 3u);
  ASSERT_TRUE(r.UpdateTotalSteps(5));
  EXPECT_EQ(Stored(r)["totalSteps"], 5);

  ASSERT_TRUE(r.Finish(errors::Error()));
  EXPECT_EQ(State(r), "RESOLVED");
  json done = Stored(r);
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["ready"], true);
  // Three steps were counted of five; completing raises the counter to the total.
  EXPECT_EQ(done["completedSteps"], 5);
  size_t puts = Puts(r).size();
  auto twice = r.Complete();
  ASSERT_FALSE(twice);
  // Complete names the platform id in its error, while RequestCancel and Fail name the entity
  // name, as the checks further down show.
  EXPECT_EQ(twice.error().Plain(), "request " + r.Entity()->Identifier() +
                                       " status cannot be changed to completed, current status is success");
  ASSERT_TRUE(r.CompleteStep());  // finished with equal counters: nothing written
  EXPECT_EQ(Puts(r).size(), puts);
  auto cancel = r.RequestCancel();
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Plain(),
            "request " + r.Entity()->Name() + " status cannot be cancelled, current status is success");
  auto ended = r.EnsureRunning();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Plain(), "request is not in running state");

  Request failed = Made("prod", 4);
  ASSERT_TRUE(failed.Finish(errors::New("disk full")));
  EXPECT_EQ(State(failed), "RESOLVED");
  json stored = Stored(failed);
  EXPECT_EQ(stored["status"], "error");
  EXPECT_EQ(stored["ready"], false);
  EXPECT_EQ(stored["completedSteps"], 4);
  // Only the start is compared, since Finish stores the detailed text of the error, which may say
  // more than the message.
  EXPECT_TRUE(stored["error"].get<std::string>().starts_with("disk full"));
  auto refail = failed.Fail("again");
  ASSERT_FALSE(refail);
  EXPECT_EQ(refail.error().Plain(),
            "request " + failed.Entity()->Name() + " status cannot be changed to failed, current status is error");

  Request cancelled = Made();
  ASSERT_TRUE(cancelled.EnsureRunning());
  ASSERT_TRUE(cancelled.RequestCancel());
  EXPECT_EQ(Stored(cancelled)["cancelling"], true);
  auto stop = cancelled.EnsureRunning();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), ErrOperationCancelled());
  EXPECT_EQ(stop.error().Plain(), "operation cancelled by user");
  EXPECT_EQ(ErrOperationTimedOut().Plain(), "operation timed out");

  // Kept beforehand, because Entity() is empty once the record is deleted.
  std::string id = cancelled.Entity()->Identifier();
  ASSERT_TRUE(cancelled.Delete());
  EXPECT_FALSE(cancelled.Entity());
  EXPECT_FALSE(s.entities.Entity(id));
  // This request was cancelled but not completed, so it was still unresolved, and Delete has to
  // resolve it once on the way.
  EXPECT_EQ(s.Sent("POST", "/cloudapi/1.0.0/entities/" + id + "/resolve").size(), 1u);
}

TEST_F(RequestTest, TasksOfARequest) {
  Request r = Made();
  auto first = r.NewTask("step one", {});
  ASSERT_TRUE(first) << first.error().Plain();
  EXPECT_EQ(first->Object().RequestId, r.Identifier());
  EXPECT_EQ(first->Entity()->Name(), "acme.db-prod:" + r.Identifier() + ":" + first->Id());
  ASSERT_TRUE(r.NewTask("step two", {}));
  ASSERT_TRUE(first->Complete());
  // The first task is complete by now and must keep its success; just the one still running is
  // failed.
  ASSERT_TRUE(r.FailAllRunningTasks(ErrOperationTimedOut()));
  auto tasks = r.GetTasks();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  std::vector<std::string> statuses{(*tasks)[0].Status(), (*tasks)[1].Status()};
  // Sorted so that the check does not depend on the order in which the tasks come back.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"error", "success"}));
}

// The clock is moved by hand and by the fake's writes, so every deadline is exact: slow writes
// must not shift the schedule, and a stop must end it.
TEST_F(RequestTest, WatchdogStampsOneIntervalApart) {
  Request r = Made();
  ManualClock clock;
  const std::string id = r.Entity()->Identifier();
  // Every write takes 3 s.
  s.entities.OnPut([&](const std::string& put) {
    if (put == id) clock.Advance(seconds(3));
  });
  r.StartWatchdogTimer({.Clock = &clock});
  // The first stamp is written before the start returns.
  EXPECT_EQ(Puts(r).size(), 1u);
  // A second start while the watchdog runs must change nothing; a second thread would show up as
  // extra stamps below.
  r.StartWatchdogTimer({.Clock = &clock});
  EXPECT_TRUE(r.IsWatchdogTimerRunning());
  // Stamps at 0, 15, 30 and 45 s; between two, the record is looked at for a cancel at 5 and 10 s.
  for (int64_t at = 5; at <= 45; at += 5) EXPECT_EQ(clock.NextTick(), at);
  // The refresh at 45 s is done and the first look after it is due at 50 s. Its write took 3 s, so
  // the clock stands at 48 s when the watchdog is stopped.
  EXPECT_EQ(clock.Waiting(), 50);
  r.StopWatchdogTimer();
  EXPECT_FALSE(r.IsWatchdogTimerRunning());
  r.StopWatchdogTimer();

  std::vector<std::string> stamps;
  for (const auto& put : Puts(r)) stamps.push_back(json::parse(put.body)["entity"]["watchdogTimer"]);
  EXPECT_EQ(stamps, (std::vector<std::string>{"2026-01-01T00:00:00Z", "2026-01-01T00:00:15Z",
                                              "2026-01-01T00:00:30Z", "2026-01-01T00:00:45Z"}));
  // Carries the clock from 48 to 108 s, where the second half of the test begins.
  clock.Advance(seconds(60));
  EXPECT_EQ(Puts(r).size(), 4u);  // none after the stop

  // A refresh longer than the interval is followed at once by the next.
  Request slow = Made("stage");
  const std::string slow_id = slow.Entity()->Identifier();
  int slow_writes = 0;
  // The first two writes take 20 s against an interval of 15 s; later ones take no time.
  s.entities.OnPut([&](const std::string& put) {
    if (put == slow_id && ++slow_writes <= 2) clock.Advance(seconds(20));
  });
  slow.StartWatchdogTimer({.Interval = seconds(15), .Clock = &clock});  // at 108 s
  // Refreshes start at 108, 128 and 148 s, the second and third straight after the slow one before
  // them. The third is quick, so the next look is due 5 s after 148.
  EXPECT_EQ(clock.Waiting(), 148 + 5);
  slow.StopWatchdogTimer();
  stamps.clear();
  for (const auto& put : Puts(slow)) stamps.push_back(json::parse(put.body)["entity"]["watchdogTimer"]);
  EXPECT_EQ(stamps, (std::vector<std::string>{"2026-01-01T00:01:48Z", "2026-01-01T00:02:08Z",
                                              "2026-01-01T00:02:28Z"}));
  // The hook refers to local variables of this test, which the stand outlives.
  s.entities.OnPut(nullptr);

  // The stop before Complete: the record ends resolved with the watchdog gone.
  slow.StartWatchdogTimer({.Clock = &clock});
  ASSERT_TRUE(slow.Complete());
  EXPECT_FALSE(slow.IsWatchdogTimerRunning());
  EXPECT_EQ(State(slow), "RESOLVED");
}

// In both cases the change is found by a look between two refreshes, before the next stamp is due.
TEST_F(RequestTest, TheWatchdogStopsTheRunWhenAnotherProcessCancelsOrEndsIt) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
  };
  const Case cases[] = {
      {"cancelling", [](json& m) { m["cancelling"] = true; }},
      {"ended", [](json& m) { m["status"] = "error"; }},
  };
  for (const Case& c : cases) {
    // The raised stop outlives a single request, so it is cleared before each case and once more
    // at the end for the tests that follow.
    platform::ResetStopForTesting();
    Request r = Made(c.name);
    ManualClock clock;
    r.StartWatchdogTimer({.Clock = &clock});
    EXPECT_EQ(clock.NextTick(), 5);
    // Waiting for 10 s proves that the look at 5 s is over, so the check for no stop does not race
    // with it.
    EXPECT_EQ(clock.Waiting(), 10);
    EXPECT_EQ(platform::StopRaised(), platform::StopCause::kNone) << c.name;
    ChangeBehind(r, c.change);
    clock.NextTick();
    // Again the next deadline proves that the look at 10 s is done. The refresh due at 15 s has
    // not run, so it was the look that raised the stop.
    EXPECT_EQ(clock.Waiting(), 15);
    EXPECT_EQ(platform::StopRaised(), platform::StopCause::kCancelled) << c.name;
    r.StopWatchdogTimer();
  }
  platform::ResetStopForTesting();
}

TEST_F(RequestTest, StaleOnceTheStampIsOlderThanTheIntervalAndFiveSeconds) {
  Request r = Made();
  const auto stamp = *utils::ParseTimeRfc3339(r.WatchdogTimer());
  // The limit itself, 15 + 5 = 20 s, still counts as fresh.
  EXPECT_FALSE(r.IsStale(stamp + seconds(20)));
  EXPECT_TRUE(r.IsStale(stamp + seconds(21)));
  ChangeBehind(r, [](json& m) { m["watchdogTimer"] = "not a time"; });
  ASSERT_TRUE(r.Reload());
  // Even at the moment of the original stamp, a text that is not a time makes the request stale.
  EXPECT_TRUE(r.IsStale(stamp));
}

// Time for the take-over's watch: a sleep moves it to the deadline and lets the test act there.
class SteppingClock final : public retry::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now; }
  void SleepUntil(std::chrono::steady_clock::time_point t) override {
    // A deadline already past leaves the time alone, so the clock does not run backwards.
    if (t > now) now = t;
    ++sleeps;
    // Called after the time has moved but before IsGone reads the record again, so a change made
    // at sleep 7 is seen by the seventh read.
    if (at_sleep) at_sleep(sleeps);
  }
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  std::function<void(int)> at_sleep;
};

// Plays the owner's side through a hook on each sleep and counts the sleeps to see how long IsGone
// watched.
TEST_F(RequestTest, ARunIsGoneOnlyWhenItsStampStaysTheSameForTheStalePeriodOnThisClock) {
  Request r = Made();
  const auto stamp = *utils::ParseTimeRfc3339(r.WatchdogTimer());
  EXPECT_EQ(r.StalePeriod(), seconds(20));
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point now;  // this machine's wall clock
    std::function<void(int, Request&)> behind;  // what the owner does during the watch
    bool gone;
    // An upper bound on sleeps: 0 where no watch may start, 11 for a full one, else the sleep at
    // which the owner acted.
    int max_sleeps;
  };
  const std::vector<Case> cases = {
      {"fresh by this clock: live, no watch", stamp + seconds(5), nullptr, false, 0},
      // Killed long ago, or this machine's clock a minute ahead of a live run's: the watch tells.
      {"stale and never written again", stamp + seconds(75), nullptr, true, 11},
      {"stale-looking, written again", stamp + seconds(75),
       [this](int sleep, Request& req) {
         if (sleep == 7) ChangeBehind(req, [](json& m) { m["watchdogTimer"] = "2040-01-01T00:00:15Z"; });
       },
       false, 7},
      {"ended during the watch", stamp + seconds(75),
       [this](int sleep, Request& req) {
         if (sleep == 3) ChangeBehind(req, [](json& m) { m["status"] = "success"; });
       },
       false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Made("case-" + std::to_string(&c - cases.data()));
    // Gives every case the stamp of r, since the cases state their wall time relative to it.
    ChangeBehind(req, [&](json& m) { m["watchdogTimer"] = r.WatchdogTimer(); });
    SteppingClock clock;
    if (c.behind) clock.at_sleep = [&](int n) { c.behind(n, req); };
    auto gone = req.IsGone(clock, c.now);
    ASSERT_TRUE(gone) << gone.error().Plain();
    EXPECT_EQ(*gone, c.gone);
    EXPECT_LE(clock.sleeps, c.max_sleeps);
    // A verdict of gone needs more than the full 20 s on this clock, which the last read at 20.001
    // s provides.
    if (c.gone) EXPECT_GT(clock.now - std::chrono::steady_clock::time_point{}, seconds(20));
  }
  // A request that does not run is never gone.
  ChangeBehind(r, [](json& m) { m["status"] = "error"; });
  SteppingClock clock;
  // The changed status is seen because IsGone reloads first, and it answers without a single
  // sleep.
  EXPECT_FALSE(*r.IsGone(clock, stamp + seconds(75)));
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(RequestCollection, SearchesAndInvokeOperations) {
  // No client is needed: the records are built in memory, and the searches do not leave the
  // collection.
  auto type = EntityTypeSpec().GetLocalType(nullptr);
  auto list = [&](std::vector<std::pair<const char*, const char*>> items) {
    Collection out;
    int n = 0;
    for (auto [op, status] : items) {
      auto rec = std::make_shared<plr::rde::Entity<Model>>();
      // The day rises with the position, so a list reads oldest first, as the searches expect.
      rec->Content = {.Operation = op, .Status = status, .StartedOn = "2026-01-0" + std::to_string(++n)};
      out.emplace_back(RequestEntity(rec, type, nullptr));
    }
    return out;
  };
  struct Case {
    Collection requests;
    int last_failed;     // position, or -1
    int upgrade_failed;  // position, or -1
  } cases[] = {
      {list({{"create", "error"}, {"create", "success"}}), -1, -1},
      {list({{"create", "success"}, {"create", "error"}, {"upgrade", "error"}}), 2, 2},
      {list({{"create", "success"}, {"upgrade", "error"}, {"publish", "error"}}), 2, 1},
      {list({{"upgrade", "error"}, {"publish", "running"}}), 0, 0},
      {list({}), -1, -1},
  };
  for (const auto& c : cases) {
    // Turns the returned pointer into a position in the collection, with -1 for none.
    auto at = [&](const Request* r) { return r ? static_cast<int>(r - c.requests.data()) : -1; };
    EXPECT_EQ(at(c.requests.FindLastFailed()), c.last_failed);
    EXPECT_EQ(at(c.requests.FindLastFailedByOperation("upgrade")), c.upgrade_failed);
  }
  Collection mixed = list({{"a", "running"}, {"b", "success"}, {"c", "running"}});
  EXPECT_EQ(mixed.FindFirstByStatus("running"), &mixed[0]);
  EXPECT_EQ(mixed.FilterByStatus("running").size(), 2u);
  EXPECT_FALSE(mixed.FindFirstByStatus("error"));
  mixed.SortByStartedDate(true);
  // The newest of the three is the last one listed, so sorting downwards brings it to the front.
  EXPECT_EQ(mixed[0].Operation(), "c");

  struct Invoke {
    const char* text;
    std::optional<std::string> want;
  } invokes[] = {{"invoke backup instance", "backup"}, {"invoke   backup\tinstance", "backup"},
                 {"invoke  instance", std::nullopt},   {"invokeinstance", std::nullopt},
                 {"run backup instance", std::nullopt}, {"invoke backup", std::nullopt}};
  // Covers extra blanks and a tab around the name, blanks with no name, nothing at all between the
  // two words, a wrong first word and a missing last one.
  for (const auto& i : invokes) EXPECT_EQ(GetInvokeOperation(i.text), i.want) << i.text;
}

}  // namespace
}  // namespace yub::addon::instance::request
