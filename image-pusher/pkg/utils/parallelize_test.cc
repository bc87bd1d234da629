#include "image-pusher/pkg/utils/parallelize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace yub::image_pusher::pkg::utils {
namespace {

TEST(ParallelizeTest, ResultsInItemOrderAndFailuresJoined) {
  const std::vector<std::string> items = {"a.tar", "b/c.tar", "d.tar", "e.tar"};
  for (int workers : {1, 2, 4, 9}) {
    std::atomic<int> calls{0};
    auto summary = Parallelize<std::string>(workers, items, [&](const std::string& item, std::size_t index)
                                                                -> std::expected<void, Error> {
      ++calls;
      EXPECT_EQ(items[index], item);
      if (index == 1 || index == 3) return std::unexpected(Error("no " + item));
      return {};
    });
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(summary.Results.size(), 4u);
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(summary.Results[i].Input, items[i]);
    EXPECT_FALSE(summary.Results[0].Error);
    ASSERT_TRUE(summary.Results[1].Error);
    auto err = summary.Error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text,
              "work item with input (b/c.tar) failed: no b/c.tar; work item with input (e.tar) failed: no e.tar");
  }
  EXPECT_FALSE(Parallelize<std::string>(3, {}, [](const std::string&, std::size_t) -> std::expected<void, Error> {
                 return std::unexpected(Error("never"));
               }).Error());
}

// Each piece of work waits for all others to have started: this finishes only when the given
// number of workers really run at once, and never more than that number run.
TEST(ParallelizeTest, RunsUpToTheWorkerCountAtOnce) {
  const std::vector<std::string> items(6, "x");
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, started = 0;
  auto summary = Parallelize<std::string>(3, items, [&](const std::string&, std::size_t) -> std::expected<void, Error> {
    std::unique_lock lock(mu);
    ++running;
    ++started;
    peak = std::max(peak, running);
    cv.notify_all();
    // The first three meet; later ones need not wait for anyone.
    bool met = cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= 3; });
    --running;
    cv.notify_all();
    if (!met) return std::unexpected(Error("workers did not run at once"));
    return {};
  });
  EXPECT_FALSE(summary.Error()) << summary.Error()->text;
  EXPECT_EQ(peak, 3);
}

}  // namespace
}  // namespace yub::image_pusher::pkg::utils
