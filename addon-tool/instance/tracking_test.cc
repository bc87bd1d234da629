// Following a remote run against the fake: the Pellory task before a request record shows up,
// the record's task records as they come, and the outcome with the invocation log's last error.
#include "addon-tool/instance/tracking.h"

#include <gtest/gtest.h>

#include <mutex>

#include "addon-tool/instance/request/request.h"
#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::instance {
namespace {

using nlohmann::json;

// Fixture around one stand that supplies the client, the stored entities and the clock. The tests
// compare elapsed time exactly, so waiting has to go through that clock.
class TrackingTest : public ::testing::Test {
 protected:
  TrackingTest() {
    // Both record types are realized before a test body runs, since the tests create request
    // records as well as task records.
    EXPECT_TRUE(request::EntityTypeSpec().GetLocalType(s.client).Realize());
    EXPECT_TRUE(task::EntityTypeSpec().GetLocalType(s.client).Realize());
  }
  // The Pellory task of the invocation: so many running reads, then that end.
  std::string Invocation(const std::string& status, const std::string& message, int running_reads = 0) {
    // An empty message leaves the error object out altogether, which makes the tracker build its
    // text from the operation and the status.
    json t = {{"status", status}, {"operation", "createInstance"}};
    if (!message.empty()) t["error"] = {{"message", message}};
    return s.entities.AddTask(t, running_reads);
  }
  // The record gets the same instance key that Track looks up, and its invocation id is the one
  // under which the log is read later.
  request::Request Running(const std::string& invocation = "inv-1") {
    auto r = request::NewRequest(s.client, {"acme", "db", "prod"}, "create", {}, "admin", 3, invocation);
    EXPECT_TRUE(r) << r.error().Plain();
    return std::move(*r);
  }
  void SetStatus(const std::string& id, const std::string& status) {
    // The record is copied, changed and stored again with the rest of its content kept. The id
    // must name a stored entity, because the lookup result is dereferenced directly.
    json rec = *s.entities.Entity(id);
    rec["entity"]["status"] = status;
    s.entities.AddEntity(rec);
  }
  // Without an invoked entity the tracker gets an empty log reader and asks for no invocation log.
  errors::Status Track(const std::string& task, const request::RequestEntity* invoked = nullptr) {
    return TrackBehaviorInvocation(s.client, {"acme", "db", "prod"}, invoked, task, "createInstance");
  }

  plr::rde::RdeStand s;
};

TEST_F(TrackingTest, InvocationsThatEndBeforeARequestRuns) {
  // An empty want stands for success; otherwise it is the whole plain text of the expected error.
  struct Case {
    std::string status, message, want;
  } cases[] = {{"error", "remote failure", "remote failure"},
               {"error", "", "'createInstance':'error'"},
               {"aborted", "", "'createInstance':'aborted'"},
               {"success", "", ""}};
  for (const auto& c : cases) {
    // Two running reads make the sequence read, wait 5 s, read, wait 5 s, read: three reads and
    // ten seconds, with no wait after the final one.
    std::string task = Invocation(c.status, c.message, 2);
    auto t0 = s.clock.Elapsed();
    auto tracked = Track(task);
    EXPECT_EQ(s.clock.Elapsed() - t0, std::chrono::seconds(10)) << c.status;
    EXPECT_EQ(s.entities.TaskReads(task), 3) << c.status;
    if (c.want.empty()) {
      EXPECT_TRUE(tracked) << tracked.error().Plain();
      continue;
    }
    ASSERT_FALSE(tracked) << c.status;
    EXPECT_EQ(tracked.error().Plain(), c.want);
  }
  // A request record that no longer runs is not followed.
  request::Request done = Running();
  // The request is completed before tracking starts, so the newest record exists but does not run,
  // and the outcome comes from the task alone.
  ASSERT_TRUE(done.Complete());
  EXPECT_TRUE(Track(Invocation("success", "")));
}

TEST_F(TrackingTest, TaskRecordsAreFollowedOnceInOrder) {
  request::Request r = Running();
  const std::string request_id = r.Entity()->Identifier();
  const std::string tasks_path = "/cloudapi/1.0.0/entities/types/halvek/solutions_add_on_task";
  std::mutex mu;
  std::vector<std::string> task_ids;
  int lists = 0;
  // The remote run: one more running task record per listing, each done when it is read; after
  // the third the request ends.
  s.fake.https().SetObserver([&](const testsupport::FakeRequest& req) {
    // The observer changes the counter and the id list under the lock, so requests from more than
    // one thread cannot interleave here.
    std::lock_guard lock(mu);
    if (req.method == "GET" && req.path == tasks_path) {
      // Listings one to three each add a record. The fourth ends the request instead, so the
      // follow loop stops at its next reload.
      if (++lists <= 3) {
        auto m = task::NewModel("acme", "db", "prod", r.Identifier(), "step " + std::to_string(lists), {}, "admin");
        // Start times rise with the step number, 00:00:01Z for the first, so ordering the records
        // by start time keeps the step order.
        m.StartedOn = "2026-01-01T00:00:0" + std::to_string(lists) + "Z";
        auto body = utils::EncodeJsonValue(utils::TypeOf<task::Model>(), &m);
        task_ids.push_back(s.entities.AddEntity({{"name", "t" + std::to_string(lists)},
                                                 {"entityType", "urn:nebrix:type:halvek:solutions_add_on_task:1.0.0"},
                                                 {"state", "PRE_CREATED"},
                                                 {"entity", *body}}));
      } else {
        SetStatus(request_id, "success");
      }
      return;
    }
    // Reading a task record by its id marks it as done, which lets the wait for that record
    // finish.
    for (const auto& id : task_ids) {
      if (req.method == "GET" && req.path == "/cloudapi/1.0.0/entities/" + id) SetStatus(id, "success");
    }
  });
  ASSERT_TRUE(Track(Invocation("success", "")));
  // The observer refers to locals of this test and must be gone before they are.
  s.fake.https().SetObserver(nullptr);

  // Reads of single task records are picked out of the sent requests in sending order. Equality
  // with task_ids then proves both the order and that no record was read twice.
  std::vector<std::string> awaited;
  for (const auto& req : s.SentMatching("GET", "/cloudapi/1.0.0/entities/urn.*")) {
    for (const auto& id : task_ids) {
      if (req.path == "/cloudapi/1.0.0/entities/" + id) awaited.push_back(id);
    }
  }
  EXPECT_EQ(awaited, task_ids);
  EXPECT_EQ(task_ids.size(), 3u);
}

TEST_F(TrackingTest, OutcomeWithTheInvocationLog) {
  // The error line sits between two info lines, so the last error differs from the last line, and
  // its percent sign has to come through unchanged.
  const std::string log =
      "{\"msg\":\"starting\",\"level\":\"info\"}\n"
      "{\"msg\":\"100% disk full\",\"level\":\"error\",\"element\":\"vm\"}\n"
      "{\"msg\":\"rolled back\",\"level\":\"info\"}\n";
  s.types.SetInvocationLog("inv-1", log);
  for (const std::string end : {"error", "success"}) {
    request::Request r = Running();
    const std::string id = r.Entity()->Identifier();
    // The remote run ends at once, without task records.
    s.fake.https().SetObserver([&](const testsupport::FakeRequest& req) {
      // The request record ends as an error in both rounds, yet the second round must succeed: the
      // outcome follows the Pellory task, not the record.
      if (req.method == "GET" && req.path.ends_with("/solutions_add_on_task")) SetStatus(id, "error");
    });
    auto tracked = Track(Invocation(end, "invocation failed"), &*r.Entity());
    s.fake.https().SetObserver(nullptr);
    // Sent requests add up over the rounds, so one log read after the first and two after the
    // second show that the log is read on success too.
    EXPECT_EQ(s.SentMatching("GET", ".*/invocations/inv-1/log").size(), end == "error" ? 1u : 2u);
    if (end == "success") {
      EXPECT_TRUE(tracked) << tracked.error().Plain();
      continue;
    }
    ASSERT_FALSE(tracked);
    ASSERT_TRUE(tracked.error().Cause());
    EXPECT_EQ(tracked.error().Cause().Plain(), "100% disk full");
  }

  // A remote delete that removes its own record: the Pellory task decides, no log is read.
  request::Request gone = Running("inv-2");
  // Reading the record by id answers 404, so the reload fails and the lookup by id finds nothing
  // either. The tracker then drops the record, and with it the invocation id a log read would
  // need.
  s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/" + gone.Entity()->Identifier(), -1,
                     testsupport::PelloryFake::ErrorFault(404, "gone"));
  auto tracked = Track(Invocation("error", "remote failure"), &*gone.Entity());
  ASSERT_FALSE(tracked);
  EXPECT_FALSE(tracked.error().Cause());
  EXPECT_TRUE(s.SentMatching("GET", ".*/invocations/inv-2/log").empty());
}

}  // namespace
}  // namespace yub::addon::instance
