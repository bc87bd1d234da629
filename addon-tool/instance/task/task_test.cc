// Task records against the fake (whose resolve checks the declared schema); waits on the stand's
// virtual clock.
#include "addon-tool/instance/task/task.h"

#include <gtest/gtest.h>

#include <regex>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::instance::task {
namespace {

using nlohmann::json;

// The type is realized in the constructor because NewTask looks it up before it creates anything.
// Each test gets its own stand, so records do not carry over between tests.
class TaskTest : public ::testing::Test {
 protected:
  TaskTest() {
    auto own = EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(own.Realize());
  }
  Task Made(const std::string& instance = "prod", const std::string& request = "req-1",
            const std::string& operation = "step") {
    auto t = NewTask(s.client, "acme", "db", instance, request, operation, {});
    EXPECT_TRUE(t) << t.error().Plain();
    return std::move(*t);
  }
  // Reads the JSON held by the fake, not the Task's copy, so the checks see what was really
  // written.
  json Stored(const Task& t) { return s.entities.Entity(t.Entity()->Identifier())->at("entity"); }
  // Another process writes the record.
  void ChangeBehind(const Task& t, const std::string& status) {
    // Changes a copy of the stored record and puts it back under the same id. The Task in hand
    // does not notice and goes on reporting its old status until it reloads.
    json rec = *s.entities.Entity(t.Entity()->Identifier());
    rec["entity"]["status"] = status;
    s.entities.AddEntity(rec);
  }
  // Counts every PUT so far, so tests compare the number before and after a call.
  size_t Writes() { return s.SentMatching("PUT", ".*").size(); }

  plr::rde::RdeStand s;
};

TEST_F(TaskTest, NewTasksAndChildren) {
  Task t = Made();
  EXPECT_TRUE(std::regex_match(t.Entity()->Name(), std::regex("acme\\.db-prod:req-1:[0-9a-f-]{36}")))
      << t.Entity()->Name();
  EXPECT_EQ(t.Entity()->Name(), "acme.db-prod:req-1:" + t.Id());
  json stored = Stored(t);
  EXPECT_EQ(stored["status"], "running");
  EXPECT_EQ(stored["ready"], false);
  EXPECT_EQ(stored["data"], json::object());
  EXPECT_EQ(stored["startedBy"], "admin");
  EXPECT_FALSE(stored.contains("parentId"));
  // The record stays pre-created while the task runs; Complete and Fail resolve it.
  EXPECT_EQ(t.Entity()->State(), "PRE_CREATED");

  auto child = t.NewTask("sub-step", {{"n", 1}});
  ASSERT_TRUE(child) << child.error().Plain();
  EXPECT_EQ(child->Entity()->Name(), "acme.db-prod:req-1:" + child->Id());
  EXPECT_EQ(child->Object().ParentId, t.Entity()->Identifier());
  // Both ids belong to the parent, so this rules out that the child was given the parent's random
  // TaskId in place of its platform id.
  EXPECT_NE(child->Object().ParentId, t.Id());
  EXPECT_EQ(Stored(*child)["data"], json({{"n", 1}}));

  // A second stand on which the type was never realized.
  plr::rde::RdeStand bare;
  auto missing = NewTask(bare.client, "acme", "db", "prod", "r", "step", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "solution task type with version 1.0.0 does not exist");
}

TEST_F(TaskTest, CompleteFailAndData) {
  Task done = Made();
  size_t writes = Writes();
  ASSERT_TRUE(done.SetData({}));
  EXPECT_EQ(Writes(), writes);
  ASSERT_TRUE(done.SetData({{"a", 1}, {"b", "x"}}));
  // The second write changes a and must leave b alone.
  ASSERT_TRUE(done.SetData({{"a", 2}}));
  EXPECT_EQ(Stored(done)["data"], json({{"a", 2}, {"b", "x"}}));

  ASSERT_TRUE(done.Complete());
  EXPECT_EQ(s.entities.Entity(done.Entity()->Identifier())->at("state"), "RESOLVED");
  EXPECT_EQ(Stored(done)["ready"], true);
  EXPECT_FALSE(Stored(done)["completedOn"].get<std::string>().empty());
  // Counted again after Complete, so the check below shows that the refused second call wrote
  // nothing.
  writes = Writes();
  auto again = done.Complete();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Plain(), "task " + done.Entity()->Identifier() +
                                       " status cannot be changed to completed, current status is success");
  EXPECT_EQ(Writes(), writes);

  Task failed = Made();
  ASSERT_TRUE(failed.Finish(errors::New("disk full")));
  json stored = Stored(failed);
  EXPECT_EQ(stored["status"], "error");
  EXPECT_EQ(stored["ready"], false);
  // Compares the beginning only, because the detailed text may hold more than the message.
  EXPECT_TRUE(stored["error"].get<std::string>().starts_with("disk full"));
  EXPECT_EQ(s.entities.Entity(failed.Entity()->Identifier())->at("state"), "RESOLVED");
  auto refail = failed.Fail(errors::New("x"));
  ASSERT_FALSE(refail);
  EXPECT_EQ(refail.error().Plain(), "task " + failed.Entity()->Identifier() +
                                        " status cannot be changed to failed, current status is error");

  // The id is copied first, since Delete empties the Task's entity and it could not be asked for
  // afterwards.
  std::string id = failed.Entity()->Identifier();
  ASSERT_TRUE(failed.Delete());
  EXPECT_FALSE(failed.Entity());
  EXPECT_FALSE(s.entities.Entity(id));
}

TEST_F(TaskTest, AwaitFollowsTheRecord) {
  Task done = Made();
  ASSERT_TRUE(done.Complete());
  // Counts reads of single entities, the kind a Reload would add.
  size_t reads = s.SentMatching("GET", "/cloudapi/1.0.0/entities/urn.*").size();
  ASSERT_TRUE(done.Await());
  EXPECT_EQ(s.SentMatching("GET", "/cloudapi/1.0.0/entities/urn.*").size(), reads);  // nothing read

  Task later = Made("prod", "req-1", "deploy");
  // The held copy still says running, so the first look finds nothing. Await sleeps once, reloads
  // and sees success, which makes exactly 5 s on the virtual clock.
  ChangeBehind(later, "success");
  auto t0 = s.clock.Elapsed();
  ASSERT_TRUE(later.Await());
  EXPECT_EQ(s.clock.Elapsed() - t0, std::chrono::seconds(5));

  Task broken = Made("prod", "req-1", "deploy");
  json rec = *s.entities.Entity(broken.Entity()->Identifier());
  rec["entity"]["status"] = "error";
  // The stored cause is set to show that Await does not report it: the error names the operation
  // and the status alone.
  rec["entity"]["error"] = "the real cause";
  s.entities.AddEntity(rec);
  auto failed = broken.Await();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "'deploy':'error'");
}

TEST_F(TaskTest, SearchesAndBulkChanges) {
  Task a = Made("prod", "r1");
  Task b = Made("prod", "r2");
  Task other = Made("stage", "r1");
  // A finished task among the running ones, to show that the bulk failure passes over it instead
  // of stopping at it.
  ASSERT_TRUE(a.Complete());
  s.fake.https().ClearJournal();

  auto found = FindInstanceTasks(s.client, "acme", "db", "prod");
  ASSERT_TRUE(found) << found.error().Plain();
  ASSERT_EQ(found->size(), 2u);
  // Equal times are allowed, as the two records may have been started at the same instant.
  EXPECT_LE((*found)[0].Object().StartedOn, (*found)[1].Object().StartedOn);
  auto lists = s.Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/solutions_add_on_task");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("filter"),
            "entity.addonTaskSolutionName==db;entity.addonTaskSolutionVendor==acme;entity.addonTaskInstanceName==prod");
  // The request search crosses instances: r1 covers a in prod and other in stage.
  EXPECT_EQ(FindRequestTasks(s.client, "r1")->size(), 2u);

  ASSERT_TRUE(FailAllRunningInstantTasks(s.client, {"acme", "db", "prod"}, errors::New("gone")));
  EXPECT_EQ(Stored(a)["status"], "success");
  EXPECT_EQ(Stored(b)["status"], "error");
  EXPECT_EQ(Stored(other)["status"], "running");
  size_t writes = Writes();
  ASSERT_TRUE(FailAllRunningInstantTasks(s.client, {"acme", "db", "prod"}, errors::New("gone")));
  // By now a is in success and b in error, so the second pass finds both but has nothing to write.
  EXPECT_EQ(Writes(), writes);  // nothing left running
  // Of the two tasks of r1, a has succeeded and is skipped, so other is the one that changes.
  ASSERT_TRUE(FailAllRunningRequestTasks(s.client, "r1", errors::New("late")));
  EXPECT_EQ(Stored(other)["status"], "error");

  // Cleared so that the empty journal below shows that refused values, r1;x among them, are
  // stopped before any request goes out.
  s.fake.https().ClearJournal();
  for (auto [instance, request] : std::vector<std::pair<std::string, std::string>>{{"prod,stage", ""}, {"p*", ""}}) {
    auto refused = DeleteAllInstanceTasks(s.client, {"acme", "db", instance});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Plain(), "filter value \"" + instance + "\" contains a reserved character");
  }
  EXPECT_FALSE(FailAllRunningRequestTasks(s.client, "r1;x", errors::New("x")));
  EXPECT_TRUE(s.Calls().empty());
  // The refused deletes removed nothing, so both prod tasks are still there to be deleted here,
  // and the stage task must remain.
  ASSERT_TRUE(DeleteAllInstanceTasks(s.client, {"acme", "db", "prod"}));
  EXPECT_TRUE(FindInstanceTasks(s.client, "acme", "db", "prod")->empty());
  EXPECT_EQ(FindInstanceTasks(s.client, "acme", "db", "stage")->size(), 1u);
}

}  // namespace
}  // namespace yub::addon::instance::task
