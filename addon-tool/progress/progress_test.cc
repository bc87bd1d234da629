/*
 * Runs Progress and its operations on real threads, mostly with a string stream in place of the
 * console. Where the order of events matters, the tests poll the running count or a tracker
 * instead of sleeping, relying on a task being counted until its result was taken. The stream is
 * declared before the Progress that draws to it, so the drawing has stopped by the time the stream
 * is destroyed. The last tests call Run on an operation directly, without a Progress around it.
 */
#include "addon-tool/progress/progress.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process.h"

namespace yub::addon::progress {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs a function as the operation.
class FuncOperation : public Operation {
 public:
  FuncOperation(std::string message, int64_t total, std::function<errors::Result<std::any>()> f)
      : tracker_(std::make_shared<Tracker>(std::move(message), total)), f_(std::move(f)) {}
  std::shared_ptr<Tracker> GetTracker() override { return tracker_; }
  errors::Result<std::any> Run() override { return f_(); }

 private:
  std::shared_ptr<Tracker> tracker_;
  std::function<errors::Result<std::any>()> f_;
};

// Gives up after 30 seconds and returns false, so a condition that never comes true fails a check
// instead of hanging the test.
bool WaitUntil(const std::function<bool()>& pred) {
  return testsupport::Eventually(pred, 30s);
}

TEST(Progress, ResultsComeBackInCompletionOrder) {
  auto first = NewGenericOperation("first", 10ms);
  auto second = NewGenericOperation("second", 10ms);
  std::ostringstream out;
  auto p = NewProgress();
  p.SetOutput(out);
  p.Track(first).Track(second);

  // Run blocks the main thread until both results are in, so the operations have to be finished
  // from another one.
  std::thread driver([&] {
    WaitUntil([&] { return p.RunningCount() == 2; });
    second.get()->Fail(errors::New("second failed"));
    // The second result has been taken once its task is gone.
    WaitUntil([&] { return p.RunningCount() == 1; });
    // Finishing first only now makes the order certain: second, although tracked later, has
    // already delivered its result.
    first->Done(std::string("first value"));
  });
  auto [results, ok] = p.Run();
  driver.join();

  EXPECT_FALSE(ok);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Error.Plain(), "second failed");
  EXPECT_FALSE(results[0].Value.has_value());
  EXPECT_FALSE(results[1].Error);
  EXPECT_EQ(std::any_cast<std::string>(results[1].Value), "first value");
  EXPECT_TRUE(first->GetTracker()->IsDone());
  EXPECT_FALSE(first->GetTracker()->IsErrored());
  EXPECT_TRUE(second->GetTracker()->IsErrored());
  EXPECT_FALSE(first->IsRunning());

  // The drawing went to the stream; the last frame shows both bars finished.
  std::string drawn = out.str();
  EXPECT_THAT(drawn, HasSubstr("first"));
  EXPECT_THAT(drawn, HasSubstr("fail!"));
  // This ANSI sequence moves the cursor up two lines, which shows that a frame with both bars was
  // drawn over an earlier one.
  EXPECT_THAT(drawn, HasSubstr("\x1b[2A"));
}

TEST(Progress, AllSucceedingGivesTrueInAnyOrder) {
  std::ostringstream out;
  auto p = NewProgress();
  p.SetOutput(out);
  for (int i = 0; i < 5; ++i) {
    p.Track(std::make_shared<FuncOperation>("op", 3, [i]() -> errors::Result<std::any> {
      return std::any(i);
    }));
  }
  auto [results, ok] = p.Run();
  EXPECT_TRUE(ok);
  std::vector<int> values;
  for (const auto& r : results) values.push_back(std::any_cast<int>(r.Value));
  // The five tasks may finish in any order, so the values are sorted before they are compared.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
  // The function never touches its tracker; the 3/3 comes from RunOne setting the value to the
  // total when the operation ends.
  EXPECT_THAT(out.str(), HasSubstr("100.0% (3/3) done!"));
}

TEST(Progress, FaultInsideOperationBecomesItsError) {
  const std::vector<std::pair<std::function<void()>, std::string>> faults = {
      {[] { throw std::runtime_error("disk gone"); }, "disk gone"},
      {[] { throw std::string("text fault"); }, "text fault"},
      {[] { throw "literal fault"; }, "literal fault"},
  };
  // The three faults are an exception object, a std::string and a string literal, so the
  // conversion has to cope with types not derived from std::exception.
  for (const auto& [raise, text] : faults) {
    auto op = std::make_shared<FuncOperation>("faulty", 0, [raise]() -> errors::Result<std::any> {
      raise();
      return std::any(1);
    });
    std::ostringstream out;
    auto p = NewProgress();
    p.SetOutput(out);
    p.Track(op);
    auto [results, ok] = p.Run();
    EXPECT_FALSE(ok);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].Value.has_value());
    EXPECT_EQ(results[0].Error.Plain(), text);
    EXPECT_TRUE(op->GetTracker()->IsErrored());
    // Run can return a moment before the task has left RunOne, so the count is polled rather than
    // read once.
    EXPECT_TRUE(WaitUntil([&] { return p.RunningCount() == 0; }));
  }
}

TEST(Progress, NoProgressFlagRunsOperationsButDrawsNothing) {
  // Has to come before NewProgress, because the constructor is what reads the flag.
  SetSilent(true);
  std::ostringstream out;
  auto p = NewProgress();
  p.SetOutput(out);
  auto src = std::make_shared<std::istringstream>("0123456789");
  std::string seen;
  auto reader = NewReaderOperation("read", 10, src, [&](std::istream& in) -> errors::Status {
    // Reads straight from the operation's stream buffer to its end, which shows that a silent run
    // still performs the work.
    seen.assign(std::istreambuf_iterator<char>(in), {});
    return {};
  });
  p.Track(reader).Track(std::make_shared<FuncOperation>("fails", 1, [] {
    return errors::Result<std::any>(std::unexpected(errors::New("nope")));
  }));
  auto [results, ok] = p.Run();
  // The flag is process-wide, so it is put back for the tests that follow.
  SetSilent(false);
  EXPECT_FALSE(ok);
  // One operation succeeds and one fails; their order is left open, so only the number of results
  // is checked.
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(seen, "0123456789");
  EXPECT_EQ(out.str(), "");
}

TEST(Progress, TrackAfterStartRunsAtOnceAndRunDoesNotWait) {
  auto first = NewGenericOperation("first", 10ms);
  auto late = NewGenericOperation("late bar", 10ms);
  std::ostringstream out;
  auto p = NewProgress();
  p.SetOutput(out);
  p.Track(first);
  std::vector<OperationResult> results;
  // Run gets a thread of its own so that this one can call Track while it is waiting.
  std::thread runner([&] { results = p.Run().first; });
  ASSERT_TRUE(WaitUntil([&] { return p.RunningCount() == 1; }));
  p.Track(late);
  // The run has already started, so Track itself must have launched the late operation.
  ASSERT_TRUE(WaitUntil([&] { return p.RunningCount() == 2; }));
  first->Done(1);
  runner.join();  // returns with the one result while the late operation still runs
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(results[0].Value), 1);
  EXPECT_TRUE(late->IsRunning());
  late->Done(2);
  // The tracker is marked before the task blocks in Send, so the bar shows done although nobody
  // receives the result.
  ASSERT_TRUE(WaitUntil([&] { return late->GetTracker()->IsDone(); }));
  // Ends the drawing before the stream is read below.
  p.Stop();
  EXPECT_THAT(out.str(), HasSubstr("late bar"));
  // Nobody takes the late result: dropping the Progress releases its task.
}

TEST(Progress, DroppingReleasesTasksWhoseResultsNobodyTook) {
  for (bool by_assignment : {false, true}) {
    // A weak pointer watches the operation without keeping it alive, so it expires only when the
    // task has let go as well.
    std::weak_ptr<GenericOperation> watched;
    {
      std::ostringstream out;
      auto p = NewProgress();
      p.SetOutput(out);
      auto op = NewGenericOperation("never collected", 10ms);
      watched = op;
      p.Track(op);
      // Starts the task without anyone to receive, so its Send stays blocked until the queue is
      // closed.
      p.RunAsync();
      op->Done(1);
      ASSERT_TRUE(WaitUntil([&] { return op->GetTracker()->IsDone(); }));
      // Covers the release in the move assignment; in the other round the destructor does it at
      // the end of the block.
      if (by_assignment) p = NewProgress();
    }
    // The task let go of its result and ended, dropping the last hold on the operation.
    EXPECT_TRUE(WaitUntil([&] { return watched.expired(); })) << by_assignment;
  }
}

TEST(GenericOperation, DoneWakesRunAtOnceAndFailGivesTheError) {
  auto op = NewGenericOperation("wait", 1h);  // a Run that slept the delay would hang here
  EXPECT_TRUE(op->IsRunning());
  EXPECT_EQ(op->GetTracker()->Total(), 0);
  EXPECT_EQ(op->GetTracker()->Message(), "wait");
  // Done may come before or after Run starts waiting. Either way Run returns at once, because it
  // tests the flag before its first wait.
  std::thread t([&] { op->Done(std::string("v")); });
  auto r = op->Run();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::any_cast<std::string>(*r), "v");
  EXPECT_FALSE(op->IsRunning());

  auto failing = NewGenericOperation("wait", 1h);
  // Fails before Run is called, so Run never waits and returns the stored error.
  failing->Fail(errors::New("gave up"));
  auto f = failing->Run();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Plain(), "gave up");
}

TEST(ReaderOperation, CountsEveryByteReadAndReturnsTheReadError) {
  auto src = std::make_shared<std::istringstream>("0123456789");
  std::string seen;
  auto op = NewReaderOperation("upload", 10, src, [&](std::istream& in) -> errors::Status {
    char c;
    while (in.get(c)) seen += c;
    return {};
  });
  auto t = op->GetTracker();
  EXPECT_EQ(t->Total(), 10);
  ASSERT_TRUE(op->Run());
  EXPECT_EQ(seen, "0123456789");
  // Run is called directly here, so this is the count made by the reads themselves and not the
  // total that RunOne would have set.
  EXPECT_EQ(t->Value(), 10);

  auto failing = NewReaderOperation("upload", 4, std::make_shared<std::istringstream>("ab"),
                                    [](std::istream& in) -> errors::Status {
                                      // A single character is taken, yet the buffer fetches both
                                      // bytes of "ab", so the tracker stands at 2 of its total of
                                      // 4.
                                      in.get();
                                      return std::unexpected(errors::New("server closed"));
                                    });
  auto r = failing->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "server closed");
  EXPECT_EQ(failing->GetTracker()->Value(), 2);  // the whole chunk read from the source
}

}  // namespace
}  // namespace yub::addon::progress
