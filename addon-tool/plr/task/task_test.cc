// Task reads, waits and cancels against the Pellory fake, on virtual time.
#include "addon-tool/plr/task/task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/platform/stop.h"
#include "addon-tool/plr/client_stand.h"
#include "addon-tool/retry/virtual_clock.h"
#include "testing/pellory_fake.h"
#include "testing/pellory_tasks.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::plr::task {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::PelloryTasks;

// A full URN, so tests can check that requests carry only the bare id at its end.
constexpr const char* kOrg = "urn:nebrix:org:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";

// Runs a real client against the fake server with a virtual clock, so waits of minutes or hours
// take no real time and each sleep can be inspected.
class TaskTest : public ::testing::Test {
 protected:
  TaskTest() {
    auto c = NewClient(FakeClientConfig(fake_, &clock_));
    EXPECT_TRUE(c) << c.error().Plain();
    client_ = *c;
    // Building the client may send requests of its own; clearing the journal lets tests count from
    // zero.
    fake_.https().ClearJournal();
  }

  // Scripts a task that reports running for the given number of reads, at 0, 10, 20 percent and so
  // on, and then the final status. A wait therefore needs reads + 1 polls: Running(2) takes three,
  // Running(0) just one.
  static PelloryTasks::Script Running(int reads, std::string end = "success") {
    PelloryTasks::Script s;
    for (int i = 0; i < reads; ++i) s.steps.push_back({"running", 10 * i});
    s.final_status = std::move(end);
    return s;
  }

  std::vector<testsupport::FakeRequest> Polls(const std::string& uuid) {
    return fake_.https().Requests("GET", "/api/task/" + uuid);
  }

  // Declaration order matters: tasks_ refers into fake_, and the client is given a pointer to
  // clock_, so both must be built before client_ and destroyed after it.
  testsupport::PelloryFake fake_;
  PelloryTasks& tasks_ = fake_.tasks();
  retry::VirtualClock clock_;
  ClientPtr client_;
};

TEST_F(TaskTest, SuccessAtTheFirstPollIsOneRequest) {
  // The ending is already there on the first read, so a correct wait neither sleeps nor polls
  // again.
  std::string uuid = tasks_.Add(Running(0));
  auto t = Await(*client_, "urn:nebrix:task:" + uuid, kOrg, {.Silent = true});
  ASSERT_TRUE(t) << t.error().Plain();
  EXPECT_EQ(t->Status, "success");
  EXPECT_EQ(t->Id, "urn:nebrix:task:" + uuid);
  EXPECT_EQ(t->Operation, "Working on thing");
  auto polls = Polls(uuid);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].Header("Accept"), client_->HeaderJSONPlusAccept());
  // The organization URN must arrive cut to the bare id.
  EXPECT_EQ(polls[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");
  EXPECT_TRUE(clock_.Waits().empty());
}

TEST_F(TaskTest, PollScheduleAndTimeOut) {
  std::string uuid = tasks_.Add(Running(1000));
  auto t = Await(*client_, uuid, "", {.Limit = 60s, .Delay = 5s, .Silent = true});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Plain(), "timed out while waiting for task: Working on thing");
  // Polls at 0, 5, ... 60 s are 13, with 12 sleeps between them; the poll on the limit itself
  // still happens.
  EXPECT_EQ(Polls(uuid).size(), 13u);
  EXPECT_EQ(clock_.Waits(), std::vector<std::chrono::nanoseconds>(12, 5s));

  // Without a delay or limit: every 5 s.
  std::string later = tasks_.Add(Running(2));
  auto done = Await(*client_, later, "", {.Silent = true});
  ASSERT_TRUE(done) << done.error().Plain();
  EXPECT_EQ(Polls(later).size(), 3u);
  // The clock keeps the sleeps of both waits: 12 from the first plus 2 between the three polls of
  // the second.
  EXPECT_EQ(clock_.Waits().size(), 14u);
  EXPECT_EQ(clock_.Waits().back(), 5s);
}

TEST_F(TaskTest, AStopOfTheRunEndsTheWaitWithItsError) {
  std::string uuid = tasks_.Add(Running(1000));
  for (auto [cause, text] : {std::pair{platform::StopCause::kCancelled, "operation cancelled by user"},
                             std::pair{platform::StopCause::kInterrupted, "interrupted"}}) {
    // The stop flag belongs to the whole process, so the first cause must be cleared before the
    // second is raised.
    platform::ResetStopForTesting();
    // Raised before the wait starts, so not even the first poll may go out; the count of zero
    // after the loop checks this for both causes.
    platform::RaiseStop(cause);
    auto t = Await(*client_, uuid, "", {.Silent = true});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Plain(), text);
  }
  EXPECT_EQ(Polls(uuid).size(), 0u);
  // Without this reset the wait below, and those of later tests in the process, would end at once.
  platform::ResetStopForTesting();
  std::string later = tasks_.Add(Running(1));
  EXPECT_TRUE(Await(*client_, later, "", {.Silent = true}));
}

TEST_F(TaskTest, FailedEnds) {
  struct Case {
    std::string end;
    bool ignore;
    std::string error;  // empty: the record comes back
  };
  // With the ignore flag the same two endings return the record instead of an error.
  for (const Case& k : {Case{"error", false, "'Working on thing':'error'"},
                        Case{"aborted", false, "'Working on thing':'aborted'"},
                        Case{"error", true, ""}, Case{"aborted", true, ""}}) {
    auto script = Running(2, k.end);
    script.error_message = "disk on fire";
    std::string uuid = tasks_.Add(script);
    auto t = Await(*client_, uuid, "", {.Silent = true, .IgnoreFailedState = k.ignore});
    // Two running reads and the ending make three polls, whatever the ending is and whether or not
    // it is ignored.
    EXPECT_EQ(Polls(uuid).size(), 3u) << k.end;
    if (k.error.empty()) {
      ASSERT_TRUE(t) << t.error().Plain();
      EXPECT_EQ(t->Status, k.end);
      if (k.end == "error") {
        // The task's message is available on the returned record, while the error text of the
        // other cases leaves it out.
        EXPECT_EQ(t->Error.Message, "disk on fire");
      }
    } else {
      ASSERT_FALSE(t) << k.end;
      EXPECT_EQ(t.error().Plain(), k.error);
    }
  }
}

TEST_F(TaskTest, ReadFailureEndsTheWaitAtOnce) {
  auto t = Await(*client_, "urn:nebrix:task:5a7e0c3d-1b2f-4e6a-9c8d-999999999999", "", {.Silent = true});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Plain().find("not found"), std::string::npos) << t.error().Plain();
  // One request in the whole journal shows that the failed read was not repeated.
  EXPECT_EQ(fake_.https().Journal().size(), 1u);
  EXPECT_EQ(fake_.https().Journal()[0].path, "/api/task/5a7e0c3d-1b2f-4e6a-9c8d-999999999999");
}

TEST_F(TaskTest, AwaitOfARecord) {
  // An ended record is answered without a request, whatever the options.
  Task aborted{.Id = "urn:nebrix:task:x", .Operation = "Deleting thing", .Status = "aborted"};
  // Ignoring failures does not help here: the record had already failed before any wait began.
  for (auto options : {std::optional<AwaitOptions>(), std::optional<AwaitOptions>({.IgnoreFailedState = true})}) {
    auto t = aborted.Await(*client_, "", options);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Plain(), "'Deleting thing':'aborted'");
  }
  Task done{.Id = "urn:nebrix:task:y", .Status = "success", .Progress = 100};
  auto same = done.Await(*client_, "");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Id, "urn:nebrix:task:y");
  // The ids end in "x" and "y" and name no task on the server; an empty journal proves that
  // neither was looked up.
  EXPECT_TRUE(fake_.https().Journal().empty());

  // A running record is polled by its id.
  std::string uuid = tasks_.Add(Running(1));
  // The stored status only makes the call wait. What follows depends on the fake's script, which
  // answers running once and then success.
  Task running{.Id = "urn:nebrix:task:" + uuid, .Status = "queued"};
  auto t = running.Await(*client_, "", AwaitOptions{.Silent = true});
  ASSERT_TRUE(t) << t.error().Plain();
  EXPECT_EQ(t->Status, "success");
  EXPECT_EQ(Polls(uuid).size(), 2u);
}

TEST_F(TaskTest, TheBarShowsTheMessageOrTheOperationName) {
  struct Case {
    // Null stands for a call without options, which is different from options with an empty
    // message.
    AwaitOptions* options;
    std::string operation_name, shown;
  };
  AwaitOptions given{.Message = "Deploying the group"};
  // Without options the operation name is shown, or the operation when that name is empty; a given
  // message beats both.
  for (const Case& k : {Case{nullptr, "thingWork", "thingWork"}, Case{nullptr, "", "Working on thing"},
                        Case{&given, "thingWork", "Deploying the group"}}) {
    auto script = Running(1);
    script.operation_name = k.operation_name;
    std::string uuid = tasks_.Add(script);
    Task running{.Id = uuid, .Operation = script.operation, .OperationName = k.operation_name,
                 .Status = "running"};
    // These waits are not silent, so the bar is drawn on standard output and can be captured.
    testing::internal::CaptureStdout();
    auto t = k.options ? running.Await(*client_, "", *k.options) : running.Await(*client_, "");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(t) << t.error().Plain();
    EXPECT_NE(out.find(k.shown), std::string::npos) << out;
  }
  std::string uuid = tasks_.Add(Running(1));
  testing::internal::CaptureStdout();
  // The same kind of wait must print nothing at all when silent, even with a message set.
  auto t = Await(*client_, uuid, "", {.Silent = true, .Message = "Quiet one"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(t);
}

TEST_F(TaskTest, ProgressOperationTracker) {
  for (bool undetermined : {false, true}) {
    auto script = Running(2);
    // Replaces the default 0 and 10 percent with values that differ clearly from the tracker's
    // start.
    script.steps = {{"running", 30}, {"running", 60}};
    std::string uuid = tasks_.Add(script);
    auto op = NewProgressOperation(*client_, "urn:nebrix:task:" + uuid, "", AwaitOptions{.Undetermined = undetermined, .Message = "m"});
    ASSERT_TRUE(op);
    auto tracker = (*op)->GetTracker();
    EXPECT_EQ(tracker->Message(), "m");
    EXPECT_EQ(tracker->Total(), undetermined ? 0 : 100);
    EXPECT_EQ(tracker->GetUnits().notation, undetermined ? "" : "%");
    // Run is called directly, without a display, so the tracker's value can come only from the
    // polls.
    auto value = (*op)->Run();
    ASSERT_TRUE(value) << value.error().Plain();
    EXPECT_EQ(std::any_cast<Task>(*value).Status, "success");
    // The last poll reports 100 and must still reach the tracker; an undetermined one stays at 0
    // throughout.
    EXPECT_EQ(tracker->Value(), undetermined ? 0 : 100) << undetermined;
  }
  // Building an operation sends nothing, so the id need not name a real task.
  auto defaults = NewProgressOperation(*client_, "t", "");
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->GetTracker()->Total(), 100);
  EXPECT_EQ((*defaults)->GetTracker()->Message(), "");
}

TEST_F(TaskTest, RequestCancel) {
  // The record has ended, so no request may go out.
  Task finished{.Id = "urn:nebrix:task:z", .Status = "success"};
  EXPECT_TRUE(finished.RequestCancel(*client_, kOrg));
  EXPECT_TRUE(fake_.https().Journal().empty());

  std::string uuid = tasks_.Add(Running(100));
  Task running{.Id = "urn:nebrix:task:" + uuid, .Operation = "Working on thing", .Status = "running"};
  ASSERT_TRUE(running.RequestCancel(*client_, kOrg));
  auto posts = fake_.https().Requests("POST", "/api/task/" + uuid + "/action/cancel");
  ASSERT_EQ(posts.size(), 1u);
  // A cancel carries the organization in this header and leaves the tenant context empty, the
  // reverse of what polls do.
  EXPECT_EQ(posts[0].Header("authHeader"), "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");
  EXPECT_EQ(posts[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
  EXPECT_EQ(posts[0].Header("Accept"), client_->HeaderJSONPlusAccept());
  EXPECT_EQ(tasks_.Cancels(uuid), 1);
  // The record in hand still says "running", so the wait polls and finds the aborted end that the
  // cancel caused.
  auto t = running.Await(*client_, "", AwaitOptions{.Silent = true});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Plain(), "'Working on thing':'aborted'");

  // Pellory refuses to cancel a task that has ended: its error comes back.
  auto refused = RequestCancel(*client_, uuid, "");
  // The free function does not look at a status first, so the request is sent and the refusal
  // comes from the server.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Plain().find("task is not running"), std::string::npos);
}

TEST_F(TaskTest, AwaitLocationTakesTheTaskIdFromTheAddressPath) {
  std::string uuid = tasks_.Add(Running(0));
  Response answer{.StatusCode = 202};
  // Header names are matched without regard to case: the code asks for "location". The query
  // checks that the id is taken from the path and not from the end of the address.
  answer.Header.Set("Location", fake_.BaseUrl() + "/api/task/" + uuid + "?x=1");
  auto t = AwaitLocation(*client_, answer, kOrg, {.Silent = true});
  ASSERT_TRUE(t) << t.error().Plain();
  EXPECT_EQ(Polls(uuid).size(), 1u);
  EXPECT_EQ(Polls(uuid)[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");

  // The port is not a number, so the address fails to parse before any task is polled.
  answer.Header.Set("Location", "https://host:port/api/task/x");
  auto bad = AwaitLocation(*client_, answer, kOrg, {.Silent = true});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Plain().find("parse"), std::string::npos) << bad.error().Plain();
  // Wrapping the parser's error adds the call stack that is checked here.
  EXPECT_TRUE(bad.error().Stack());
  answer.Header.Del("Location");
  auto none = AwaitLocation(*client_, answer, kOrg, {.Silent = true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Plain(), "the answer names no task");
}

TEST_F(TaskTest, RecordHelpers) {
  // Covers the three running statuses, two ended ones and an unknown one. The filter must keep the
  // order of the list, and "paused" must satisfy none of the predicates.
  std::vector<Task> list = {{.Id = "a", .Status = "queued"}, {.Id = "b", .Status = "success"},
                            {.Id = "c", .Status = "preRunning"}, {.Id = "d", .Status = "aborted"},
                            {.Id = "e", .Status = "running"}, {.Id = "f", .Status = "paused"}};
  std::vector<std::string> running;
  for (const Task* t : FilterRunningTasks(list)) running.push_back(t->Id);
  EXPECT_EQ(running, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_FALSE(list[5].IsRunning() || list[5].HasFailed() || list[5].HasSucceeded());

  // A nearly empty record must still write each key, nested objects included.
  auto doc = json::parse(Task{.Id = "a"}.ToString());
  for (const char* key : {"id", "href", "operation", "operationName", "status", "owner", "error",
                          "progress", "result"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["result"], json::parse(R"({"resultContent":"","resultReference":{"href":"","id":"","type":"","name":""}})"));
}

// Runs the lab program as a separate process. It cannot share the virtual clock, so delays and
// limits here are real milliseconds and kept small.
TEST_F(TaskTest, LabProgram) {
  testsupport::TempDir dir;
  std::string ca = dir / "ca.pem";
  testsupport::WriteFile(ca, fake_.https().ca().cert_pem);
  auto run = [&](std::vector<std::string> args) {
    // The program path must come first and the connection flags follow the command's own
    // arguments.
    args.insert(args.begin(), testsupport::Bin("plr-ext-lab"));
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(fake_.https().port()),
                             "--user", "admin", "--password", "secret-pw", "--ca-file", ca});
    return testsupport::RunProgram(args);
  };
  std::string uuid = tasks_.Add(Running(2));
  auto ok = run({"await-task", "urn:nebrix:task:" + uuid, "--delay-ms", "5", "--limit-ms", "5000"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  auto doc = json::parse(ok.out);
  EXPECT_EQ(doc["status"], "success");
  EXPECT_EQ(Polls(uuid).size(), 3u);

  // At 5 ms a poll, 100000 running reads cannot be used up within 20 ms, so only the limit can end
  // this wait.
  std::string slow = tasks_.Add(Running(100000));
  auto late = run({"await-task", slow, "--delay-ms", "5", "--limit-ms", "20"});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_NE(late.err.find("timed out while waiting for task: Working on thing"), std::string::npos)
      << late.err;
}

}  // namespace
}  // namespace yub::addon::plr::task
