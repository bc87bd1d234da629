// Routing of the delegating cache and client by API group, and their start and sync of both
// sides.
#include <gtest/gtest.h>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/internal/delegating/delegating.h"
#include "operator/kube/types.h"

namespace yub::op::internal::delegating {
namespace {

namespace v1alpha1 = api::nebrix::v1alpha1;

// Records "<side> <call>" into a shared log.
struct Journal {
  std::vector<std::string> calls;
  // Guards Add. The tests read calls without it, after the calls they made on their own task have
  // returned.
  std::mutex mu;
  void Add(std::string s) {
    std::lock_guard g(mu);
    calls.push_back(std::move(s));
  }
};

// One side: notes "<side> <call>".
class Side {
 public:
  // Keeps a reference to the journal, so the journal has to outlive the side; the tests declare it
  // before the cache or client that owns the sides.
  Side(std::string side, Journal& j) : side_(std::move(side)), j_(j) {}

 protected:
  // Succeeds whatever the call, so the tests learn the route from the journal and not from the
  // status.
  base::Status Note(const char* what) {
    j_.Add(side_ + " " + what);
    return {};
  }
  std::string side_;
  Journal& j_;
};

class FakeCache : public kube::Cache, public Side {
 public:
  using Side::Side;
  base::Status Get(const base::Context&, const kube::ObjectKey&, kube::Object&) override { return Note("get"); }
  base::Status List(const base::Context&, kube::ObjectList&, const kube::ListOptions&) override { return Note("list"); }
  base::Result<kube::Informer*> GetInformer(const base::Context&, const kube::Object&) override {
    // A null informer still counts as success here, since the routing test checks for an error and
    // never uses the pointer.
    j_.Add(side_ + " informer");
    return nullptr;
  }
  base::Result<kube::Informer*> GetInformerForKind(const base::Context&, const kube::GroupVersionKind&) override {
    j_.Add(side_ + " informer-for-kind");
    return nullptr;
  }
  base::Status IndexField(const base::Context&, const kube::Object&, const std::string&, kube::IndexerFunc) override {
    return Note("index");
  }
  base::Status Start(const base::Context& ctx) override {
    // A side with start_error set fails at once. Any other side blocks until its context ends, so
    // stopped turns true only when the cancellation has really reached it.
    if (start_error) return base::Fail(base::Error::New(start_error));
    ctx.Wait();
    stopped = true;
    return {};
  }
  bool WaitForCacheSync(const base::Context& ctx) override {
    // Checked before synced, so a side with both flags set still waits and then answers false.
    if (never_syncs) {
      ctx.Wait();
      return false;
    }
    return synced;
  }

  const char* start_error = nullptr;
  bool synced = true;
  bool never_syncs = false;  // waits for its context
  // Atomic because Start sets it on a group task while the test holds a pointer to the cache and
  // reads it from its own.
  std::atomic<bool> stopped{false};
};

// Client and status writer in one: Update and Patch have the same signature in both bases, so one
// override serves both. A status write is thus logged with the same words as a plain one, and its
// place in the expected list tells them apart.
class FakeClient : public kube::Client, public kube::StatusWriter, public Side {
 public:
  using Side::Side;
  base::Status Get(const base::Context&, const kube::ObjectKey&, kube::Object&) override { return Note("get"); }
  base::Status List(const base::Context&, kube::ObjectList&, const kube::ListOptions&) override { return Note("list"); }
  base::Status Create(const base::Context&, kube::Object&, const kube::CreateOptions&) override { return Note("create"); }
  base::Status Update(const base::Context&, kube::Object&, const kube::UpdateOptions&) override { return Note("update"); }
  base::Status Patch(const base::Context&, kube::Object&, const kube::Patch&, const kube::PatchOptions&) override {
    return Note("patch");
  }
  base::Status Delete(const base::Context&, kube::Object&, const kube::DeleteOptions&) override { return Note("delete"); }
  base::Status DeleteAllOf(const base::Context&, kube::Object&, const kube::DeleteAllOfOptions&) override {
    return Note("delete-all");
  }
  kube::StatusWriter& Status() override { return *this; }
  const kube::Scheme& GetScheme() const override { return scheme_; }
  // Ends the process if a side were ever asked for its mapper; the delegating client answers with
  // the one it was given.
  kube::RESTMapper& GetRESTMapper() override { std::abort(); }

 private:
  // Left empty on purpose of the last check in the client test: a scheme answered by a side would
  // not recognize YUBApp.
  kube::Scheme scheme_;
};

std::shared_ptr<const kube::Scheme> Scheme() {
  auto s = std::make_shared<kube::Scheme>();
  EXPECT_TRUE(kube::AddBuiltinTypes(*s));
  EXPECT_TRUE(v1alpha1::AddToScheme(*s));
  return s;
}

// The same group twice, which must behave like one entry.
const std::vector<std::string> kIntercept = {v1alpha1::kGroup, v1alpha1::kGroup};

TEST(DelegatingCacheTest, RoutesByTheKindsGroup) {
  Journal j;
  auto def = std::make_unique<FakeCache>("default", j);
  auto icp = std::make_unique<FakeCache>("intercept", j);
  auto cache = NewCache(Scheme(), std::move(def), std::move(icp), kIntercept);
  base::Context ctx;
  v1alpha1::YUBApp app;
  v1alpha1::YUBAppList apps;
  kube::ConfigMap cm;
  kube::UnstructuredList ulist;
  // An untyped list has no Go-like type to look up, so its group comes from the kind set here.
  ulist.SetGroupVersionKind({v1alpha1::kGroup, v1alpha1::kVersion, "YUBAppList"});
  kube::Unstructured uapp(v1alpha1::YUBAppGVK());
  kube::Unstructured unknown;  // no kind at all
  EXPECT_TRUE(cache->Get(ctx, {"plr-yub", "a"}, app));
  EXPECT_TRUE(cache->Get(ctx, {"plr-yub", "a"}, uapp));
  EXPECT_TRUE(cache->List(ctx, apps));
  EXPECT_TRUE(cache->List(ctx, ulist));
  EXPECT_TRUE(cache->GetInformer(ctx, app));
  EXPECT_TRUE(cache->GetInformerForKind(ctx, v1alpha1::YUBAppGVK()));
  EXPECT_TRUE(cache->IndexField(ctx, app, "f", nullptr));
  EXPECT_TRUE(cache->Get(ctx, {"ns", "c"}, cm));
  // With no kind the group is empty, and kIntercept does not hold the empty group, so this read
  // goes to the default side.
  EXPECT_TRUE(cache->Get(ctx, {"ns", "c"}, unknown));
  EXPECT_TRUE(cache->GetInformerForKind(ctx, kube::ConfigMap::Kind()));
  // The journal keeps call order: the first seven calls concern the operator's group and the last
  // three do not.
  EXPECT_EQ(j.calls, (std::vector<std::string>{"intercept get", "intercept get", "intercept list", "intercept list",
                                               "intercept informer", "intercept informer-for-kind", "intercept index",
                                               "default get", "default get", "default informer-for-kind"}));

  // Nothing intercepted: the operator's group reaches the default side too.
  Journal k;
  auto plain = NewCache(Scheme(), std::make_unique<FakeCache>("default", k), std::make_unique<FakeCache>("intercept", k), {});
  EXPECT_TRUE(plain->GetInformerForKind(ctx, v1alpha1::YUBAppGVK()));
  EXPECT_TRUE(plain->List(ctx, apps));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"default informer-for-kind", "default list"}));
}

TEST(DelegatingCacheTest, AFailingSideEndsTheOtherAndSyncNeedsBoth) {
  Journal j;
  auto def = std::make_unique<FakeCache>("default", j);
  auto icp = std::make_unique<FakeCache>("intercept", j);
  def->start_error = "default cache broke";
  // A plain pointer kept before the move, valid for as long as cache lives.
  FakeCache* intercept = icp.get();
  auto cache = NewCache(Scheme(), std::move(def), std::move(icp), kIntercept);
  // This context never ends by itself, so the intercept side can return only because the failing
  // default side cancelled it.
  auto s = cache->Start(base::Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "default cache broke");
  EXPECT_TRUE(intercept->stopped);

  // A side that is not synced ends the other side's wait: with a context that never ends the
  // call still comes back.
  struct Case {
    bool def_synced, icp_synced, icp_waits, want;
  };
  // In the second case the default side answers false at once and the intercept side waits for its
  // context; the call returns only if that first answer ends the wait. The third shows that one
  // unsynced side is enough for false.
  for (const Case& c : std::vector<Case>{{true, true, false, true}, {false, true, true, false},
                                         {true, false, false, false}}) {
    auto d = std::make_unique<FakeCache>("default", j);
    auto i = std::make_unique<FakeCache>("intercept", j);
    d->synced = c.def_synced;
    i->synced = c.icp_synced;
    i->never_syncs = c.icp_waits;
    auto both = NewCache(Scheme(), std::move(d), std::move(i), kIntercept);
    EXPECT_EQ(both->WaitForCacheSync(base::Context()), c.want) << c.def_synced << c.icp_synced;
  }
}

TEST(DelegatingClientTest, RoutesEveryCallAndTheStatusWriterByGroup) {
  Journal j;
  // The mapper may be null because this test never asks for it.
  auto client = NewClient(Scheme(), nullptr, std::make_unique<FakeClient>("default", j),
                          std::make_unique<FakeClient>("intercept", j), kIntercept);
  base::Context ctx;
  v1alpha1::YUBApp app;
  v1alpha1::YUBAppList apps;
  kube::Secret secret;
  kube::Patch patch;
  EXPECT_TRUE(client->Get(ctx, {"plr-yub", "a"}, app));
  EXPECT_TRUE(client->List(ctx, apps));
  EXPECT_TRUE(client->Create(ctx, app));
  EXPECT_TRUE(client->Update(ctx, app));
  EXPECT_TRUE(client->Patch(ctx, app, patch));
  EXPECT_TRUE(client->Delete(ctx, app));
  EXPECT_TRUE(client->DeleteAllOf(ctx, app));
  EXPECT_TRUE(client->Status().Update(ctx, app));
  EXPECT_TRUE(client->Status().Patch(ctx, app, patch));
  EXPECT_TRUE(client->Update(ctx, secret));
  EXPECT_TRUE(client->Status().Update(ctx, secret));
  // Nine calls on the app reach the intercept side, the last two of them through Status(). The two
  // on the secret, one plain and one through Status(), reach the default side.
  EXPECT_EQ(j.calls, (std::vector<std::string>{"intercept get", "intercept list", "intercept create",
                                               "intercept update", "intercept patch", "intercept delete",
                                               "intercept delete-all", "intercept update", "intercept patch",
                                               "default update", "default update"}));
  // True only when the scheme passed to NewClient is answered, as the fakes' own schemes are
  // empty.
  EXPECT_TRUE(client->GetScheme().Recognizes(v1alpha1::YUBAppGVK()));
}

}  // namespace
}  // namespace yub::op::internal::delegating
