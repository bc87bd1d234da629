// The activity engine against the fake's records: stub activities whose runs the tests script.
#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/context_test_peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::cmd::instance {
namespace {

namespace request = yub::addon::instance::request;
namespace saga = yub::addon::instance::saga;
namespace task = yub::addon::instance::task;

// A step whose identifier, text and outcome the test chooses; it notes its runs in `trail`.
class Stub final : public Activity {
 public:
  // A step built without run succeeds. The trail is held by reference, so all stubs of a test note
  // into the same vector and their entries show the order across steps.
  Stub(std::string id, std::string operation, std::vector<std::string>& trail,
       std::function<errors::Status()> run = {})
      : id_(std::move(id)), operation_(std::move(operation)), trail_(trail), run_(std::move(run)) {}
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override { return operation_; }
  errors::Status Run() override {
    // The note comes before the scripted outcome, so a run that fails or throws is in the trail as
    // well.
    trail_.push_back(id_);
    return run_ ? run_() : errors::Status();
  }

 private:
  std::string id_, operation_;
  std::vector<std::string>& trail_;
  std::function<errors::Status()> run_;
};

errors::Status Fail(const std::string& text) { return std::unexpected(errors::New(text)); }

// Drives the engine through a Context whose parts are set by the test peer. The request, task and
// transaction-log types must be realized first, as every test stores records of all three.
class ActivityTest : public ::testing::Test {
 protected:
  ActivityTest() {
    for (auto realized : {request::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          task::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          saga::EntityTypeSpec().GetLocalType(s.client).Realize()}) {
      EXPECT_TRUE(realized);
    }
    ContextTestPeer::Inputs(ctx).Client = s.client;
    NewRun();
  }

  // A new request and the chain as stored, as a retry starts.
  void NewRun() {
    auto r = request::NewRequest(s.client, {"acme", "db", "prod"}, "create", {}, "admin", 3, "");
    ASSERT_TRUE(r) << r.error().Plain();
    // The request is moved into the context's list first and the current-request pointer is taken
    // from there; a pointer to the local result would dangle once this method returns.
    ContextTestPeer::Requests(ctx).push_back(std::move(*r));
    ContextTestPeer::Request(ctx) = &ctx.Requests().back();
    LoadChain();
  }
  void LoadChain() {
    // Loading must also work when nothing is stored for the instance: the first run of each test
    // starts that way.
    auto t = saga::LoadTransaction(s.client, {"acme", "db", "prod"});
    ASSERT_TRUE(t) << t.error().Plain();
    ContextTestPeer::Transaction(ctx) = *t;
  }
  ActivityPtr Step(const std::string& id, const std::string& operation,
                   std::function<errors::Status()> run = {}) {
    return std::make_shared<Stub>(id, operation, trail, std::move(run));
  }
  // "<log id>=<status>" from root to head, as stored.
  std::vector<std::string> Chain() {
    // The chain is loaded anew instead of being taken from ctx, so the expectations check what was
    // stored and not what the engine holds in memory.
    auto t = saga::LoadTransaction(s.client, {"acme", "db", "prod"});
    EXPECT_TRUE(t);
    std::vector<std::string> out;
    for (const auto& l : t->Logs()) out.push_back(l->Identifier() + "=" + l->Status());
    return out;
  }
  // "<operation>=<status>" of the current request's task records, oldest first.
  std::vector<std::string> Tasks() {
    auto tasks = ctx.Request()->GetTasks();
    EXPECT_TRUE(tasks);
    tasks->SortByStartedDate(false);
    std::vector<std::string> out;
    for (const auto& t : *tasks) out.push_back(t.Operation() + "=" + t.Status());
    return out;
  }
  int64_t Steps() {
    // The count is read from the stored request, hence the reload before it.
    EXPECT_TRUE(ctx.Request()->Reload());
    return ctx.Request()->CompletedSteps();
  }

  // Declared before ctx, so it is destroyed after it and the client outlives the context that
  // points to it.
  plr::rde::RdeStand s;
  Context ctx;
  std::vector<std::string> trail;
};

TEST_F(ActivityTest, EmptyListReadsNothing) {
  // The fixture has already made calls to the fake; without clearing them the check for no calls
  // at all would fail.
  s.fake.https().ClearJournal();
  EXPECT_TRUE(ActivityList{}.Execute(ctx));
  EXPECT_TRUE(ActivityList{}.ExecuteRollback(ctx));
  EXPECT_TRUE(s.Calls().empty());
}

// Covers a whole successful run. Of the three steps the middle one has an empty text, so there are
// three chain entries but two task records and two counted steps.
TEST_F(ActivityTest, StepsInOrderWithEntriesTasksAndCounts) {
  ActivityList list{Step("/create/prelude", "Executing global 'pre-create' action"),
                    Step("/create/element/db", ""), Step("/create/prologue", "post")};
  auto done = list.Execute(ctx);
  ASSERT_TRUE(done) << done.error().Plain();
  EXPECT_EQ(trail, (std::vector<std::string>{"/create/prelude", "/create/element/db", "/create/prologue"}));
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/create/prelude=success", "/create/element/db=success",
                                               "/create/prologue=success"}));
  // The step without a text has an entry but no task record and is not counted.
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"Executing global 'pre-create' action=success", "post=success"}));
  EXPECT_EQ(Steps(), 2);
  EXPECT_FALSE(ctx.Task());
}

TEST_F(ActivityTest, RetrySkipsSuccessesAndResumesTheFailedHead) {
  // The lambda captures this flag by reference, so one and the same list fails at /b in the first
  // run and passes there in the second.
  bool broken = true;
  ActivityList list{Step("/a", "A"), Step("/b", "B", [&] { return broken ? Fail("b broke") : errors::Status(); }),
                    Step("/c", "C")};
  auto failed = list.Execute(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "b broke");
  EXPECT_EQ(trail, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/a=success", "/b=error"}));
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"A=success", "B=error"}));
  // A failed step counts as completed too: A succeeded and B failed, which makes 2.
  EXPECT_EQ(Steps(), 2);

  EXPECT_EQ(list.FilterOutSuccessfulActivities(*ctx.Transaction()).size(), 2u);  // b, c
  auto executed = list.FilterOutNotExecutedActivities(*ctx.Transaction());
  ASSERT_EQ(executed.size(), 2u);
  EXPECT_EQ(executed[0]->GetIdentifier(), "/a");
  EXPECT_EQ(executed[1]->GetIdentifier(), "/b");

  broken = false;
  trail.clear();
  // The new request starts with no tasks and a count of zero, while the chain keeps /a=success
  // below /b=error. That is the state in which a retry finds the instance.
  NewRun();
  auto retried = list.Execute(ctx);
  ASSERT_TRUE(retried) << retried.error().Plain();
  // Only /b and /c run. /b's entry goes from error to success in place, so the chain has three
  // entries and not four.
  EXPECT_EQ(trail, (std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/a=success", "/b=success", "/c=success"}));
  // The skipped step's task record still succeeds and counts.
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"A=success", "B=success", "C=success"}));
  EXPECT_EQ(Steps(), 3);
  EXPECT_TRUE(list.FilterOutSuccessfulActivities(*ctx.Transaction()).empty());
}

// An entry can be resumed when it is the head and has failed. Here /a has failed but lies under
// /b, and /b is the head but still running, so each breaks one of the two conditions.
TEST_F(ActivityTest, EntriesThatCannotBeResumed) {
  auto a = ctx.Transaction()->NewLog("/a", {});
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Fail(errors::New("earlier")));
  auto b = ctx.Transaction()->NewLog("/b", {});
  ASSERT_TRUE(b);

  struct Case {
    std::string id;
    std::string error;
  };
  for (const Case& c : {Case{"/a", "cannnot resume transaction log which is not at the head"},
                        Case{"/b", "cannot resume transaction log in status running"}}) {
    SCOPED_TRACE(c.id);
    trail.clear();
    auto result = ActivityList{Step(c.id, "step " + c.id)}.Execute(ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Plain(), c.error);
    // The refusal comes before the step's own code is run, yet the task record is already made and
    // ends in error, as the last check of the test shows.
    EXPECT_TRUE(trail.empty());
  }
  EXPECT_EQ(Chain(), (std::vector<std::string>{"/a=error", "/b=running"}));
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"step /a=error", "step /b=error"}));
}

TEST_F(ActivityTest, CancelSeenBeforeTheNextStep) {
  struct Case {
    std::string name;
    // Acts on a second Request object loaded by id, so the change reaches the store while the copy
    // in ctx still says running. The engine can notice it only by reading the request again.
    std::function<errors::Status(request::Request&)> other;  // what another process does
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](request::Request& r) { return r.RequestCancel(); }, "operation cancelled by user"},
      {"failed", [](request::Request& r) { return r.Fail("gone"); }, "request is not in running state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trail.clear();
    // The chain of the previous case holds /a=success. If it stayed, /a would be skipped here and
    // the change made inside it would not happen.
    ASSERT_TRUE(saga::DeleteTransaction(s.client, {"acme", "db", "prod"}));
    NewRun();
    const std::string id = ctx.Request()->Entity()->Identifier();
    ActivityList list{Step("/a", "A",
                           [&] {
                             auto other = request::GetRequestById(s.client, id);
                             if (!other) return errors::Status(std::unexpected(other.error()));
                             return c.other(*other);
                           }),
                      Step("/b", "B")};
    auto result = list.Execute(ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Plain(), c.error);
    EXPECT_EQ(trail, std::vector<std::string>{"/a"});
    // The running step ended normally.
    EXPECT_EQ(Chain(), std::vector<std::string>{"/a=success"});
    EXPECT_EQ(Tasks(), std::vector<std::string>{"A=success"});
  }
}

// An exception thrown by a step is turned into an ordinary error with the exception's text. Entry
// and task record end in error, and /b is not reached.
TEST_F(ActivityTest, FaultInAStepFailsIt) {
  ActivityList list{Step("/a", "A", []() -> errors::Status { throw std::runtime_error("exploded"); }),
                    Step("/b", "B")};
  auto result = list.Execute(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Plain(), "exploded");
  EXPECT_EQ(Chain(), std::vector<std::string>{"/a=error"});
  EXPECT_EQ(Tasks(), std::vector<std::string>{"A=error"});
}

TEST_F(ActivityTest, FailedFinishingWriteTakesOverTheError) {
  // The first write after the run is the entry's finish.
  ActivityList list{Step("/a", "A", [&] {
    // The fault is set up from inside the step, so the writes that start the entry and the task
    // record have already passed and the first PUT afterwards meets it.
    s.fake.InjectFault("PUT", "/cloudapi/1.0.0/entities/.*", 1, testsupport::PelloryFake::ErrorFault(400, "down"));
    return Fail("a broke");
  })};
  auto result = list.Execute(ctx);
  ASSERT_FALSE(result);
  const std::string text = result.error().Plain();
  EXPECT_NE(text.find("down"), std::string::npos) << text;
  // The error of the write comes first and the step's own follows as its cause. The 9 characters
  // compared are the length of ": a broke".
  EXPECT_EQ(text.substr(text.size() - 9), ": a broke") << text;
  // The later writes still ran.
  EXPECT_EQ(Tasks(), std::vector<std::string>{"A=error"});
  EXPECT_EQ(Steps(), 1);
}

// The stored chain says that /a succeeded, which would skip it if the context had the transaction
// loaded. Without one both steps run, and the stored chain stays as it was, with no entry for /b.
TEST_F(ActivityTest, WithoutTransactionEveryStepRuns) {
  ctx.ForgetTransaction();
  auto a = saga::LoadTransaction(s.client, {"acme", "db", "prod"});
  ASSERT_TRUE(a);
  auto log = a->NewLog("/a", {});
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Complete());
  ActivityList list{Step("/a", "A"), Step("/b", "")};
  ASSERT_TRUE(list.Execute(ctx));
  EXPECT_EQ(trail, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(Chain(), std::vector<std::string>{"/a=success"});
}

TEST_F(ActivityTest, RollbackFromTheHead) {
  ActivityList steps{Step("/a", "A"), Step("/b", "B"), Step("/c", "C")};
  // Leaves /a, /b and /c in the chain with /c as the head, so a rollback has to begin with /c.
  ASSERT_TRUE(steps.Execute(ctx));
  trail.clear();

  // An undo whose entry is not the head fails on it; nothing is removed.
  auto not_head = ActivityList{Step("/b", "undo B")}.ExecuteRollback(ctx);
  ASSERT_FALSE(not_head);
  EXPECT_EQ(not_head.error().Plain(), "cannot rollback activity /b since its not at the head of the transaction log");
  auto missing = ActivityList{Step("/x", "")}.ExecuteRollback(ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "transaction log not found for activity /x");
  EXPECT_TRUE(trail.empty());

  // A failed undo keeps its entry at the head for the next attempt.
  auto failed = ActivityList{Step("/c", "undo C", [] { return Fail("stuck"); })}.ExecuteRollback(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "stuck");
  EXPECT_EQ(Chain().size(), 3u);

  // The full undo runs from the head back. Removing /c makes /b the head, and removing /b makes /a
  // the head, so each undo meets the condition that the first check above failed on.
  auto undone = ActivityList{Step("/c", "undo C"), Step("/b", "undo B"), Step("/a", "")}.ExecuteRollback(ctx);
  ASSERT_TRUE(undone) << undone.error().Plain();
  // The first /c is the failed attempt and the second the repeated one; the two refused undos left
  // no trace here.
  EXPECT_EQ(trail, (std::vector<std::string>{"/c", "/c", "/b", "/a"}));
  EXPECT_TRUE(Chain().empty());
  // The loaded transaction is emptied along with the stored chain, so the context needs no reload
  // after a rollback.
  EXPECT_EQ(ctx.Transaction()->Count(), 0u);
  // The undo refused for not being the head still has a task record, in error. The undos of /x and
  // /a have no text and so no record.
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"A=success", "B=success", "C=success", "undo B=error",
                                               "undo C=error", "undo C=success", "undo B=success"}));
}

}  // namespace
}  // namespace yub::addon::cmd::instance
