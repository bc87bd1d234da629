/*
 * Drives DeltaFIFO through its public calls and checks what comes out: pending changes are grouped
 * per key, keys leave in queue order, and HasSynced turns true when the first listing has been
 * popped. Objects are plain strings and the store of known objects is an in-memory map, so a test
 * decides exactly which deletions become tombstones. Calls that return an error are wrapped in
 * ASSERT_FALSE, where false means success. Apart from two tests that pop on a second thread,
 * everything runs on one thread, so a Pop on an open, empty queue would hang the test.
 */
#include "operator/informer/pkg/internal/queue/delta_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

namespace yub::op::informer::queue {
namespace {

// Objects are "key=version" texts; the key is what stands before "=".
using Obj = std::string;
using Q = DeltaFIFO<Obj>;

// Cuts at the first "=", so "a=1" and "a=2" share the key "a" and land in the same pending entry.
// Text without "=" is an error, which BadInput uses to provoke key failures.
base::Result<std::string> KeyOfText(const Obj& o) {
  auto p = o.find('=');
  if (p == std::string::npos) return base::Fail(base::Error::New("no key in " + o));
  return o.substr(0, p);
}

// Known objects under the test's control. The queue holds a pointer to it and reads it on later
// calls, so edits made after the queue is built take effect, and popping does not change it.
class Known : public KeyListerGetter<Obj> {
 public:
  std::map<std::string, Obj> objects;
  bool fail = false;
  // Three outcomes matter to Delete: an error, an empty optional for an unknown key, and the
  // object itself.
  base::Result<std::optional<Obj>> GetByKeyForQueue(const std::string& key) const override {
    if (fail) return base::Fail(base::Error::New("lookup failed"));
    auto it = objects.find(key);
    if (it == objects.end()) return std::optional<Obj>{};
    return std::optional<Obj>{it->second};
  }
  // The map iterates in key order, which makes the order of tombstones predictable; the first test
  // relies on "a" coming before "b".
  std::vector<std::string> ListKeysForQueue() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : objects) out.push_back(k);
    return out;
  }
};

std::vector<std::string> Types(const Deltas<Obj>& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x.type);
  return out;
}

// Gives a copy of the pending deltas, empty when the key has none. The result is dereferenced
// without a check, so a failed lookup must not get here.
Deltas<Obj> Pending(const Q& q, const std::string& key) { return q.GetByKey(key)->first; }

TEST(DeltaFifoTest, FirstEmptyReplaceQueuesTombstonesAndSyncsWithTheLastPop) {
  Known known;
  known.objects = {{"a", "a=1"}, {"b", "b=1"}};
  Q q(KeyOfText, &known);
  EXPECT_FALSE(q.HasSynced());
  // An empty listing against two known objects queues one tombstone for each, and both count
  // towards the initial sync.
  ASSERT_FALSE(q.Replace({}, "0"));
  EXPECT_EQ(q.Len(), 2u);
  auto first = q.Pop({});
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(first.items[0].type, kDeleted);
  const auto& tomb = std::get<DeletedFinalStateUnknown<Obj>>(first.items[0].object);
  EXPECT_EQ(tomb.key, "a");
  EXPECT_EQ(tomb.obj, std::optional<Obj>("a=1"));
  EXPECT_FALSE(q.HasSynced());
  ASSERT_FALSE(q.Pop({}).err);
  EXPECT_TRUE(q.HasSynced());
}

TEST(DeltaFifoTest, ReplaceCountsDuplicateKeysAndKeepsPendingDeletions) {
  Q q(KeyOfText);
  ASSERT_FALSE(q.Replace({"a=1", "a=2", "b=1"}, "0"));
  EXPECT_EQ(Types(Pending(q, "a")), (std::vector<std::string>{kSync, kSync}));
  q.Pop({});
  EXPECT_FALSE(q.HasSynced());  // the count is 3, two keys popped so far
  q.Pop({});
  EXPECT_FALSE(q.HasSynced());
  // "c" was not listed, yet popping it takes the count from 1 to 0: the count tracks pops, not
  // which keys were listed. The duplicate "a" had made it 3 for two keys.
  ASSERT_FALSE(q.Add("c=1"));
  q.Pop({});
  EXPECT_TRUE(q.HasSynced());

  Known known;
  known.objects = {{"x", "x=1"}};
  Q r(KeyOfText, &known);
  ASSERT_FALSE(r.Delete("x=1"));
  // "x" is in the listing, so it gets no tombstone; the Sync is appended after the deletion that
  // was already pending.
  ASSERT_FALSE(r.Replace({"x=2"}, "0"));
  EXPECT_EQ(Types(Pending(r, "x")), (std::vector<std::string>{kDeleted, kSync}));
}

TEST(DeltaFifoTest, DeletionsInARowCollapse) {
  Known known;
  known.objects = {{"a", "a=1"}, {"b", "b=1"}};
  Q q(KeyOfText, &known);
  ASSERT_FALSE(q.Delete("a=1"));
  // The store still knows "a", so this deletion is accepted, then merged with the one before it.
  ASSERT_FALSE(q.Delete("a=2"));
  auto a = Pending(q, "a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<Obj>(a[0].object), "a=1");  // the older one

  // The older one a tombstone: the newer stays.
  known.objects.erase("a");
  ASSERT_FALSE(q.Replace({}, "0"));  // tombstone for b only (a is not known any more)
  // A tombstone carries the last known state, here "b=1", while this deletion carries an object
  // actually seen, so it replaces the tombstone.
  ASSERT_FALSE(q.Delete("b=9"));
  auto b = Pending(q, "b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::get<Obj>(b[0].object), "b=9");

  Q r(KeyOfText, &known);
  known.objects["c"] = "c=1";
  ASSERT_FALSE(r.Delete("c=1"));
  ASSERT_FALSE(r.Replace({"c=1"}, "0"));
  // Merging looks at neighbouring deletions; the Sync in between keeps both.
  ASSERT_FALSE(r.Delete("c=1"));
  EXPECT_EQ(Types(Pending(r, "c")), (std::vector<std::string>{kDeleted, kSync, kDeleted}));
}

TEST(DeltaFifoTest, DeleteOfAnUnknownKeyQueuesNothingUnlessTheLookupFails) {
  Known known;
  Q q(KeyOfText, &known);
  ASSERT_FALSE(q.Delete("z=1"));
  EXPECT_EQ(q.Len(), 0u);
  // The dropped Delete still marks the queue as populated, with nothing left to count down. An
  // untouched queue reports false, as the first test shows.
  EXPECT_TRUE(q.HasSynced());
  // With a failing lookup the key cannot be ruled out as unknown, so the deletion is queued and
  // the lookup error is not returned.
  known.fail = true;
  ASSERT_FALSE(q.Delete("z=1"));
  EXPECT_EQ(Types(Pending(q, "z")), (std::vector<std::string>{kDeleted}));
  // Without a store, pending changes alone decide whether a key exists, and there are none.
  Q plain(KeyOfText);
  ASSERT_FALSE(plain.Delete("z=1"));
  EXPECT_EQ(plain.Len(), 0u);
}

TEST(DeltaFifoTest, RequeueComesBackWithItsInnerErrorAtTheEnd) {
  Q q(KeyOfText);
  q.Add("a=1");
  q.Update("a=2");
  q.Add("b=1");
  // Len counts deltas, not keys: two for "a" and one for "b".
  EXPECT_EQ(q.Len(), 3u);
  // The requeue wrapper is stripped, so the caller sees the inner text, and the items are returned
  // even though they also go back in the queue.
  auto popped = q.Pop([](Deltas<Obj>&) { return ErrRequeue(base::Error::New("try later")); });
  EXPECT_EQ(popped.err.Text(), "try later");
  EXPECT_EQ(Types(popped.items), (std::vector<std::string>{kAdded, kUpdated}));
  EXPECT_EQ(q.Pop({}).items.size(), 1u);  // b first now
  auto again = q.Pop({});
  EXPECT_EQ(Types(again.items), (std::vector<std::string>{kAdded, kUpdated}));
  EXPECT_FALSE(again.err);

  // A wrapped requeue is an ordinary error: nothing goes back.
  q.Add("c=1");
  auto wrapped = q.Pop([](Deltas<Obj>&) { return base::Wrap(ErrRequeue(base::Error::New("x")), "w"); });
  EXPECT_EQ(wrapped.err.Text(), "w: requeue: x");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(DeltaFifoTest, ReadsAreCopiesAndCountDeltas) {
  Known known;
  known.objects = {{"b", "b=1"}};
  Q q(KeyOfText, &known);
  q.Add("a=1");
  q.Update("a=2");
  q.Delete("b=1");
  EXPECT_EQ(q.Len(), 3u);
  auto keys = q.ListKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  // Only the key part matters for the lookup; version 0 was never queued.
  auto got = q.Get("a=0");
  ASSERT_TRUE(got);
  got->first.clear();
  EXPECT_EQ(Pending(q, "a").size(), 2u);
  // A missing key is a successful result with a false flag, not an error.
  auto none = q.GetByKey("q");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
  EXPECT_TRUE(none->first.empty());
}

TEST(DeltaFifoTest, ClosedQueueHandsOutWhatItHoldsThenFails) {
  Q q(KeyOfText);
  q.Add("a=1");
  q.Add("b=1");
  q.Close();
  EXPECT_TRUE(q.IsClosed());
  EXPECT_EQ(std::get<Obj>(q.Pop({}).items[0].object), "a=1");
  EXPECT_EQ(std::get<Obj>(q.Pop({}).items[0].object), "b=1");
  auto end = q.Pop({});
  EXPECT_EQ(end.err, ErrFIFOClosed());
  EXPECT_EQ(end.err.Text(), "DeltaFIFO: manipulating with closed queue");
}

TEST(DeltaFifoTest, CloseWakesAWaitingPop) {
  // Close may run before or after the thread starts waiting, so many rounds give both orders a
  // chance. If the wake-up were lost, join would hang.
  for (int i = 0; i < 200; ++i) {
    Q q(KeyOfText);
    Q::Popped got;
    std::thread t([&] { got = q.Pop({}); });
    q.Close();
    // Joining first makes it legal to read what the thread wrote to got.
    t.join();
    EXPECT_EQ(got.err, ErrFIFOClosed());
  }
}

TEST(DeltaFifoTest, BadInput) {
  Q q(KeyOfText);
  EXPECT_EQ(q.AddIfNotPresent(NotDeltas{"&v1.Pod{Name:\"x\"}"}).Text(),
            "object must be of type deltas, but got: &v1.Pod{Name:\"x\"}");
  // Empty deltas hold no object to take a key from. The KeyError wraps the cause, so it can be
  // found both by type and by identity.
  Error empty = q.AddIfNotPresent(Deltas<Obj>{});
  ASSERT_NE(empty.As<KeyError>(), nullptr);
  EXPECT_TRUE(empty.Is(ErrZeroLengthDeltasObject()));
  EXPECT_EQ(empty.Text(), "couldn't create key for object []: 0 length Deltas object; can't get key");
  // The type name depends on the compiler, so the expected text is built at run time.
  EXPECT_EQ(q.Add("nokey").Text(), std::string("couldn't create key for object ") +
                                      typeid(Obj).name() + ": no key in nokey");
  EXPECT_TRUE(q.Replace({"a=1", "bad"}, "0").As<KeyError>());
  EXPECT_EQ(q.Len(), 1u);  // what came before the failure stays

  q.Add("c=1");
  // "c" is already pending, so the call succeeds and leaves the entry alone. "d" below is absent
  // and is stored with both its deltas.
  EXPECT_FALSE(q.AddIfNotPresent(Deltas<Obj>{{kAdded, Obj("c=2")}}));
  EXPECT_EQ(Pending(q, "c").size(), 1u);
  EXPECT_FALSE(q.AddIfNotPresent(Deltas<Obj>{{kAdded, Obj("d=1")}, {kAdded, Obj("d=2")}}));
  EXPECT_EQ(Pending(q, "d").size(), 2u);
}

std::vector<std::string> Keys(const std::vector<Q::Entry>& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch) out.push_back(e.key);
  return out;
}

TEST(DeltaFifoTest, BatchPopsKeepTheOrderAndSyncOnlyWithTheLastListedKeyAlone) {
  Known known;
  known.objects = {{"gone", "gone=1"}};
  // Both forms of Replace must give the same batches.
  for (bool keyed : {false, true}) {
    Q q(KeyOfText, &known);
    if (keyed) {
      ASSERT_FALSE(q.ReplaceKeyed({"a=1", "b=1", "c=1"}, {"a", "b", "c"}, "0"));
    } else {
      ASSERT_FALSE(q.Replace({"a=1", "b=1", "c=1"}, "0"));
    }
    std::vector<Q::Entry> batch;
    ASSERT_FALSE(q.PopBatch(100, batch));
    // Four to take (three listed, one tombstone): the batch leaves the last alone.
    EXPECT_EQ(Keys(batch), (std::vector<std::string>{"a", "b", "c"})) << keyed;
    EXPECT_EQ(Types(batch[0].deltas), (std::vector<std::string>{kSync}));
    EXPECT_FALSE(q.HasSynced());
    // PopBatch replaces the old contents of the batch. The held-back tombstone now comes alone, so
    // HasSynced turns true with no other key in the same batch.
    ASSERT_FALSE(q.PopBatch(100, batch));
    EXPECT_EQ(Keys(batch), (std::vector<std::string>{"gone"}));
    EXPECT_EQ(std::get<DeletedFinalStateUnknown<Obj>>(batch[0].deltas[0].object).obj, std::optional<Obj>("gone=1"));
    EXPECT_TRUE(q.HasSynced());

    // Synced: no such limit; at most `max` a time.
    for (const char* o : {"x=1", "y=1", "x=2", "z=1"}) q.Add(o);
    // "x=2" joined the entry of "x", so three keys wait; the limit of 2 counts keys, and "x"
    // brings both its deltas.
    ASSERT_FALSE(q.PopBatch(2, batch));
    EXPECT_EQ(Keys(batch), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(Types(batch[0].deltas), (std::vector<std::string>{kAdded, kAdded}));
    q.Close();
    // Even a limit of 0 yields the one key left.
    ASSERT_FALSE(q.PopBatch(0, batch));  // a closed queue still hands out what it holds
    EXPECT_EQ(Keys(batch), (std::vector<std::string>{"z"}));
    EXPECT_EQ(q.PopBatch(2, batch), ErrFIFOClosed());
    EXPECT_TRUE(batch.empty());
  }
}

TEST(DeltaFifoTest, AListingHandedOverInPartsKeepsItsLastKeyBackUntilItEnds) {
  Known known;
  {
    known.objects = {{"gone", "gone=1"}};
    Q q(KeyOfText, &known);
    EXPECT_FALSE(q.BeginListing());  // known objects: their tombstones need the whole listing
    known.objects.clear();
  }
  Q q(KeyOfText, &known);
  ASSERT_TRUE(q.BeginListing());
  EXPECT_FALSE(q.BeginListing());
  q.AppendListing({"a=1", "b=1"}, {"a", "b"});
  std::vector<Q::Entry> batch;
  ASSERT_FALSE(q.PopBatch(100, batch));
  EXPECT_EQ(Keys(batch), std::vector<std::string>{"a"});  // "b" may be the last
  // The arrival of "c" proves "b" was not the last key, so "b" is released and "c" is held
  // instead.
  q.AppendListing({"c=1"}, {"c"});
  ASSERT_FALSE(q.PopBatch(100, batch));
  EXPECT_EQ(Keys(batch), std::vector<std::string>{"b"});
  EXPECT_FALSE(q.HasSynced());
  EXPECT_EQ(q.Len(), 1u);
  // Ending the listing settles that "c" is the last, but sync still waits for it to be popped.
  q.EndListing();
  EXPECT_FALSE(q.HasSynced());
  ASSERT_FALSE(q.PopBatch(100, batch));
  EXPECT_EQ(Keys(batch), std::vector<std::string>{"c"});
  EXPECT_EQ(Types(batch[0].deltas), (std::vector<std::string>{kSync}));
  EXPECT_TRUE(q.HasSynced());

  // Closed while the listing is handed over: what it holds comes out, the last key too.
  Q closing(KeyOfText, &known);
  ASSERT_TRUE(closing.BeginListing());
  closing.AppendListing({"a=1"}, {"a"});
  closing.Close();
  ASSERT_FALSE(closing.PopBatch(100, batch));
  EXPECT_EQ(Keys(batch), std::vector<std::string>{"a"});
  EXPECT_EQ(closing.PopBatch(100, batch), ErrFIFOClosed());
  // The listing was never ended, so draining it does not count as a sync.
  EXPECT_FALSE(closing.HasSynced());
}

TEST(DeltaFifoTest, AListingPoppedWhileItIsQueuedArrivesWholeAndSyncsWithItsLastKey) {
  Known known;
  known.objects = {{"gone", "gone=1"}};
  Q q(KeyOfText, &known);
  const int n = 5000;  // several slices
  kube::BulkVector<Obj> list;
  kube::BulkVector<std::string> keys;
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) {
    keys.push_back("k" + std::to_string(i));
    list.push_back(keys.back() + "=1");
  }
  want.assign(keys.begin(), keys.end());
  want.push_back("gone");
  std::vector<std::string> got;
  std::vector<bool> synced_after;  // HasSynced after each batch
  // The popper may start before anything is queued and then waits. Until join, it alone touches
  // got and synced_after.
  std::thread popper([&] {
    std::vector<Q::Entry> batch;
    while (got.size() < want.size()) {
      ASSERT_FALSE(q.PopBatch(512, batch));
      for (const auto& e : batch) got.push_back(e.key);
      synced_after.push_back(q.HasSynced());
    }
  });
  ASSERT_FALSE(q.ReplaceKeyed(list, keys, "0"));
  popper.join();
  EXPECT_EQ(got, want);
  ASSERT_FALSE(synced_after.empty());
  EXPECT_TRUE(synced_after.back());
  // The final batch is set aside; no earlier one may have reported a sync.
  synced_after.pop_back();
  EXPECT_EQ(std::count(synced_after.begin(), synced_after.end(), true), 0);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(DeltaFifoTest, AWaitingFirstListingIsReadAndJoinedLikeAnyOtherPendingChange) {
  Known known;
  known.objects = {{"gone", "gone=1"}};
  // Each way of touching the queue, then the order and contents Pop hands out.
  struct Case {
    const char* name;
    std::function<void(Q&)> touch;
    std::vector<std::string> order;
    // Types expected for "a" once touch has run.
    std::vector<std::string> a_types;
  };
  std::vector<Case> cases{
      {"read only", [](Q&) {}, {"b", "a", "c", "gone"}, {kSync}},
      {"update", [](Q& q) { ASSERT_FALSE(q.Update("a=2")); }, {"b", "a", "c", "gone"}, {kSync, kUpdated}},
      {"new key", [](Q& q) { ASSERT_FALSE(q.Add("d=1")); }, {"b", "a", "c", "gone", "d"}, {kSync}},
      {"delete", [](Q& q) { ASSERT_FALSE(q.Delete("a=1")); }, {"b", "a", "c", "gone"}, {kSync, kDeleted}},
      {"resync", [](Q& q) { ASSERT_FALSE(q.Resync()); }, {"b", "a", "c", "gone"}, {kSync}},
  };
  for (const auto& c : cases) {
    Q q(KeyOfText, &known);
    // Listed out of alphabetical order, so that queue order and the sorted order of ListKeys can
    // be told apart.
    ASSERT_FALSE(q.ReplaceKeyed({"b=1", "a=1", "c=1"}, {"b", "a", "c"}, "0"));
    EXPECT_EQ(q.ListKeys(), (std::vector<std::string>{"a", "b", "c", "gone"})) << c.name;
    EXPECT_EQ(q.List().size(), 4u);
    EXPECT_EQ(Types(Pending(q, "gone")), (std::vector<std::string>{kDeleted}));
    EXPECT_FALSE(q.GetByKey("x")->second);
    c.touch(q);
    EXPECT_EQ(Types(Pending(q, "a")), c.a_types) << c.name;
    std::vector<std::string> order;
    while (q.Len() > 0) order.push_back(q.Pop({}).key);
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_TRUE(q.HasSynced()) << c.name;
  }
}

TEST(DeltaFifoTest, QueuedChangesActAsAddUpdateAndDeleteInOrder) {
  Known known;
  known.objects = {{"b", "b=1"}};
  Q q(KeyOfText, &known);
  std::vector<Q::Change> changes{{kAdded, "a=1", "a"},   {kUpdated, "a=2", "a"}, {kDeleted, "b=1", "b"},
                                 {kDeleted, "z=1", "z"}, {kDeleted, "a=2", "a"}, {kDeleted, "b=2", "b"}};
  // "a" is not in the store, but its pending changes are enough for its deletion to be kept. That
  // leaves three deltas for "a" and one for "b", hence a Len of 4.
  q.QueueChanges(changes);
  EXPECT_TRUE(q.HasSynced());  // populated, nothing listed
  EXPECT_EQ(Types(Pending(q, "a")), (std::vector<std::string>{kAdded, kUpdated, kDeleted}));
  auto b = Pending(q, "b");  // two deletions in a row: the older stays
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::get<Obj>(b[0].object), "b=1");
  EXPECT_FALSE(q.GetByKey("z")->second);  // unknown everywhere: dropped
  EXPECT_EQ(q.Len(), 4u);
  auto popped = q.Pop({});
  EXPECT_EQ(popped.key, "a");
  EXPECT_EQ(q.Pop({}).key, "b");
}

TEST(DeltaFifoTest, ResyncQueuesKnownObjectsWithoutPendingChanges) {
  Known known;
  known.objects = {{"a", "a=1"}, {"b", "b=1"}};
  Q q(KeyOfText, &known);
  q.Update("a=2");
  // "a" already has a newer change waiting, so it is skipped; a Sync with the known "a=1" would
  // put older state behind it.
  ASSERT_FALSE(q.Resync());
  EXPECT_EQ(Types(Pending(q, "a")), (std::vector<std::string>{kUpdated}));
  EXPECT_EQ(Types(Pending(q, "b")), (std::vector<std::string>{kSync}));
}

}  // namespace
}  // namespace yub::op::informer::queue
