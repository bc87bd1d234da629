/*
 * Exercises the queue with real threads, checking order, blocking at the capacity limit and
 * release on close.
 */
#include "keeper/server/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/process.h"

namespace yub::keeper::server {
namespace {

TEST(MessageQueue, KeepsOrderAndBlocksSendersWhileTenWait) {
  MessageQueue q;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Post({std::to_string(i), i % 2 == 0}));
  std::atomic<bool> posted{false};
  std::thread sender([&] {
    q.Post({"10", true});
    posted = true;
  });
  // The eleventh sender waits until the consumer makes room.
  EXPECT_FALSE(testsupport::Eventually([&] { return posted.load(); }, std::chrono::milliseconds(200)));
  // Eleven takes for ten stored items: the first frees the slot that lets "10" in, and the last
  // waits for it if the sender is slow.
  for (int i = 0; i <= 10; ++i) {
    auto m = q.Take();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Item, std::to_string(i));
  }
  sender.join();
  EXPECT_TRUE(posted);
}

TEST(MessageQueue, CloseWakesWaitersOnBothSides) {
  MessageQueue q(1);
  ASSERT_TRUE(q.Post({"a", true}));
  std::thread sender([&] { EXPECT_FALSE(q.Post({"b", true})); });
  MessageQueue empty;
  std::thread taker([&] { EXPECT_FALSE(empty.Take()); });
  // The result is the same whether Close runs before or after the threads begin to wait, since "a"
  // fills the only slot.
  q.Close();
  empty.Close();
  sender.join();
  taker.join();
  EXPECT_FALSE(q.Take());
}

}  // namespace
}  // namespace yub::keeper::server
