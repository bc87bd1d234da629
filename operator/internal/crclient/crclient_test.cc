// The polling watcher, the entity-backed app source against the Pellory fake, and the client
// that hands writes to per-kind sources.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/informer/pkg/sync/clock.h"
#include "operator/internal/crclient/client.h"
#include "operator/internal/crclient/watcher/watcher.h"
#include "operator/internal/crclient/yubapp/client.h"
#include "operator/kube/types.h"
#include "testing/pellory_entities.h"

namespace yub::op::internal::crclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace v1alpha1 = api::nebrix::v1alpha1;

// The namespace is the same for all objects, so the name alone tells two keys apart; the value
// under "v" is what a test varies to make a poll differ from the one before.
std::shared_ptr<kube::Object> Cm(const std::string& name, const std::string& value) {
  auto cm = std::make_shared<kube::ConfigMap>();
  cm->Meta().name = name;
  cm->Meta().namespace_ = "ns";
  cm->data["v"] = value;
  return cm;
}

using Poll = std::optional<std::vector<std::shared_ptr<kube::Object>>>;
// Objs({}) is a successful list of nothing, whereas Poll() is an empty optional and stands for a
// failed list.
Poll Objs(std::vector<std::shared_ptr<kube::Object>> objs) { return objs; }

// Answers the scripted lists in turn, then the last one again; a null entry fails the list.
class ScriptedLister : public informer::cache::Lister {
 public:
  explicit ScriptedLister(std::vector<Poll> polls)
      : polls_(polls.begin(), polls.end()) {}
  base::Result<std::unique_ptr<kube::ObjectList>> List(const informer::cache::ListOptions&) override {
    std::lock_guard g(mu_);
    auto p = polls_.front();
    // The last entry is never popped, since front() on an empty deque is undefined; a script
    // therefore needs at least one entry, and extra polls see no change.
    if (polls_.size() > 1) polls_.pop_front();
    if (!p) return base::Fail(base::Error::New("list refused"));
    std::unique_ptr<kube::ObjectList> l = informer::cache::NewList(kube::ConfigMap::Kind(), *p);
    return l;
  }

 private:
  std::mutex mu_;
  std::deque<Poll> polls_;
};

struct Seen {
  std::string type, name, value;
  friend bool operator==(const Seen&, const Seen&) = default;
};
Seen Of(const kube::WatchEvent& e) {
  // The cast is unchecked and at() throws when the key is missing, so this serves only events
  // about objects made by Cm.
  return {e.type, e.object->Name(), static_cast<const kube::ConfigMap&>(*e.object).data.at("v")};
}

// The watcher runs on a second thread while the test drives a fake clock. Tests that call Start
// end the run and join it themselves before the local lister and watcher go out of scope, since
// the thread uses both by reference.
class WatcherTest : public ::testing::Test {
 protected:
  // Lets the watcher finish one more poll and waits until it sleeps again.
  void NextPoll() {
    // A pending 10 s wait means that the previous poll is fully processed, so the advance ends
    // exactly that wait and starts one further poll.
    ASSERT_TRUE(clock.AwaitWaiter([](const auto& w) { return w.requested == 10s; }));
    clock.Advance(10s);
  }
  void Start(watcher::Watcher& w) {
    run = std::thread([&w] { w.Run(); });
  }
  void TearDown() override {
    if (run.joinable()) run.join();
  }

  informer::sync::FakeClock clock;
  // The logger's shared pointer owns the sink and this pointer only reads it. It must be declared
  // before log, which is initialised from it.
  base::MemorySink* sink = new base::MemorySink;
  base::Logger log{std::shared_ptr<base::Sink>(sink), 2};
  std::thread run;
};

// The snapshot starts as a=1, b=1. Poll 2 lists c=1, b=2: c is new, b differs and a is gone, so
// the add and the change come in list order and the delete last. Poll 3 equals the snapshot. Poll
// 4 changes b to 3 and drops c.
TEST_F(WatcherTest, ReportsAddsAndChangesInListOrderThenDeletesAndNothingForAnEqualPoll) {
  ScriptedLister lister({Objs({Cm("a", "1"), Cm("b", "1")}), Objs({Cm("c", "1"), Cm("b", "2")}),
                         Objs({Cm("c", "1"), Cm("b", "2")}), Objs({Cm("b", "3")})});
  base::Context bg;
  watcher::Watcher w(lister, {bg}, 10s, log, &clock);
  Start(w);
  NextPoll();  // the first poll seeded the snapshot only; this is the second
  std::vector<Seen> got;
  for (int i = 0; i < 3; ++i) got.push_back(Of(*w.ResultChan().Receive()));
  EXPECT_EQ(got, (std::vector<Seen>{{"ADDED", "c", "1"}, {"MODIFIED", "b", "2"}, {"DELETED", "a", "1"}}));
  NextPoll();  // equal to the snapshot
  // Only a new wait proves that the third poll is over; looking at the channel earlier could
  // succeed merely because the poll had not run yet.
  ASSERT_TRUE(clock.AwaitWaiter([](const auto& w) { return w.requested == 10s; }));
  EXPECT_FALSE(w.ResultChan().ReceiveFor(0ms));
  NextPoll();
  EXPECT_EQ(Of(*w.ResultChan().Receive()), (Seen{"MODIFIED", "b", "3"}));
  EXPECT_EQ(Of(*w.ResultChan().Receive()), (Seen{"DELETED", "c", "1"}));
  w.Stop();
  run.join();
  EXPECT_FALSE(w.ResultChan().Receive());  // closed once Run ended
  // One such line after four polls shows that the snapshot is seeded once and then only updated.
  EXPECT_EQ(sink->WithMessage("Initializing items").size(), 1u);
  EXPECT_EQ(sink->WithMessage("Watcher is stopped").at(0).Value("reason"), "context canceled");
}

TEST_F(WatcherTest, EndsAfterAFailedListAndWithItsStopSignal) {
  {
    // The very first list fails, so Run returns without reaching the clock wait and can be called
    // on the test's own thread.
    ScriptedLister lister({Poll()});
    watcher::Watcher w(lister, {base::Context()}, 10s, log, &clock);
    w.Run();
    EXPECT_FALSE(w.ResultChan().Receive());
    EXPECT_EQ(sink->WithMessage("failed to list objects").at(0).error_text, "list refused");
  }
  // An empty list is a success: the watcher seeds an empty snapshot and sleeps. Here the caller's
  // own stop signal ends it, without a call to Stop.
  ScriptedLister lister({Objs({})});
  auto [stop, close] = base::WithCancel(base::Context());
  watcher::Watcher w(lister, {stop}, 10s, log, &clock);
  Start(w);
  ASSERT_TRUE(clock.AwaitWaiter([](const auto& w) { return w.requested == 10s; }));
  close();
  run.join();
  EXPECT_FALSE(w.ResultChan().Receive());
}

// The empty first poll seeds the snapshot, so all 30 objects of the second are adds: 20 of them
// fill the queue and the send of the 21st blocks.
TEST_F(WatcherTest, AStopEndsTheWaitForRoomInAFullQueue) {
  std::vector<std::shared_ptr<kube::Object>> many;
  for (int i = 0; i < 30; ++i) many.push_back(Cm("cm" + std::to_string(i), "1"));
  ScriptedLister lister({Objs({}), Objs(many)});
  watcher::Watcher w(lister, {base::Context()}, 10s, log, &clock);
  Start(w);
  NextPoll();
  // Nobody reads: the watcher fills the queue of 20 and waits for room until stopped.
  while (w.ResultChan().Size() < watcher::kQueueSize) std::this_thread::yield();
  // Run is blocked in a send here and not in the clock wait, so the stop has to reach it through
  // the context given to that send.
  w.Stop();
  run.join();
  EXPECT_TRUE(w.ResultChan().Closed());
  int n = 0;
  while (w.ResultChan().Receive()) ++n;
  // Closing keeps what was already queued: the 20 events can still be read, while the one that was
  // waiting for room is dropped.
  EXPECT_EQ(n, static_cast<int>(watcher::kQueueSize));
}

// --- the entity-backed apps ---

constexpr const char* kAppType = "urn:nebrix:type:halvek:yubRel:1.0.0";

// Each test logs in to its own fake server and gives its sources the same session, clock and log
// sink.
class AppSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetVersions({{"38.0"}});
    fake.AddUser("admin@System", "pw");
    plrclient::Config cfg;
    cfg.url = fake.BaseUrl();
    cfg.insecure = true;
    cfg.tokenExpiration = 1h;
    auto c = plrclient::Client::New(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    auto s = c->Login(base::Context(), "admin", "pw", "System");
    ASSERT_TRUE(s) << s.error().Text();
    session = *s;
    // Drops the requests made by the login, so that the journal holds only what the source under
    // test sends.
    fake.https().ClearJournal();
  }
  // A zero interval is accepted here; it is Watch that refuses it.
  std::unique_ptr<yubapp::Client> Source(std::chrono::nanoseconds interval = 10s) {
    return std::make_unique<yubapp::Client>(
        yubapp::Settings{"cluster-1", session, interval, "plr-yub", "inst-a", log, &clock});
  }

  // store is built over fake, so fake is declared first and destroyed after it.
  testsupport::PelloryFake fake;
  testsupport::PelloryEntities store{fake};
  std::shared_ptr<plrclient::Session> session;
  informer::sync::FakeClock clock;
  base::MemorySink* sink = new base::MemorySink;
  base::Logger log{std::shared_ptr<base::Sink>(sink), 2};
};

// Three records go in. The first converts, its unknown field "other" being ignored; the second has
// a number where productInfo needs an object and is logged and skipped; the third has another name
// and is left out by the filter. One app remains.
TEST_F(AppSourceTest, ListsTheInstancesEntitiesAsAppsAndSkipsBodiesThatDoNotConvert) {
  const std::string id = "urn:nebrix:entity:halvek:yubRel:1.0.0:5e1f-77";
  store.AddEntity({{"id", id}, {"entityType", kAppType}, {"name", "inst-a"},
                   {"entity", {{"productInfo", {{"operatorVersion", "3.0.0"}}},
                               {"requestedDeletionDate", "2026-01-02T03:04:05Z"},
                               {"configuration", {{"uid", "cfg-1"}}}, {"other", 1}}}});
  store.AddEntity({{"entityType", kAppType}, {"name", "inst-a"}, {"entity", {{"productInfo", 7}}}});
  store.AddEntity({{"entityType", kAppType}, {"name", "inst-b"}, {"entity", json::object()}});

  auto list = Source()->List({base::Context()});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ((*list)->GetObjectKind().kind, "YUBAppList");
  EXPECT_EQ((*list)->GetObjectKind().group, v1alpha1::kGroup);
  ASSERT_EQ((*list)->Size(), 1u);
  auto& app = dynamic_cast<v1alpha1::YUBApp&>((*list)->At(0));
  // The name ends with the part of the id after the last colon, "5e1f-77", while the UID keeps the
  // whole id.
  EXPECT_EQ(app.Name(), "plr-yub-server-5e1f-77");
  EXPECT_EQ(app.Namespace(), "plr-yub");
  EXPECT_EQ(app.Meta().uid, id);
  EXPECT_TRUE(app.Meta().labels.empty());
  EXPECT_EQ(app.spec.productInfo.operatorVersion, "3.0.0");
  EXPECT_EQ(app.spec.configuration.uid, "cfg-1");
  EXPECT_TRUE(app.status.conditions.empty());
  EXPECT_EQ(sink->WithMessage("failed to convert entity to object").size(), 1u);
  EXPECT_EQ(sink->WithMessage("Property requestedDeletionDate is set").size(), 1u);
  auto gets = fake.https().Requests("GET", "/cloudapi/1.0.0/entities/types/halvek/yubRel/");
  ASSERT_FALSE(gets.empty());
  // The instance name travels in the query, so the selection is left to the server and not made
  // after the fetch.
  EXPECT_EQ(gets[0].Query("filter"), "name==inst-a");
}

TEST_F(AppSourceTest, AnEmptyListAndAFailedList) {
  auto source = Source();
  auto none = source->List({base::Context()});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Size(), 0u);
  EXPECT_EQ((*none)->GetObjectKind().kind, "YUBAppList");
  EXPECT_EQ(sink->WithMessage("Get no YUB defined entities").size(), 1u);

  // The same source goes from a good list to a failed one, which shows that an empty result and an
  // error stay distinct.
  fake.InjectFault("GET", "/cloudapi/1.0.0/entities/types/.*", -1,
                   testsupport::PelloryFake::ErrorFault(403, "no right"));
  auto failed = source->List({base::Context()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("failed to list YUB defined entities: [403 ")) << failed.error().Text();
  // The status error lies beneath the added text and is still found through the error chain, so
  // callers can examine the failure by type and not by its wording.
  const auto* status = failed.error().As<kube::StatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->kind, "YUBApp");
}

TEST_F(AppSourceTest, WritesOfAppsChangeNothingAndCreationIsRefused) {
  auto source = Source();
  v1alpha1::YUBApp app;
  app.Meta().name = "plr-yub-server-1";
  EXPECT_EQ(source->Create(base::Context(), app).error().Text(), "not supported");
  EXPECT_TRUE(source->Update(base::Context(), app));
  EXPECT_TRUE(source->UpdateStatus(base::Context(), app));
  EXPECT_TRUE(source->Delete(base::Context(), app));
  // Success of the three writes above means only that they were accepted: not one of the four
  // calls sent a request.
  EXPECT_TRUE(fake.https().Journal().empty());
}

// The entity is stored before the watches start, so the second watcher's first poll takes c1 into
// its snapshot silently and the later c2 counts as a change.
TEST_F(AppSourceTest, ASecondWatchStopsTheFirstAndAChangedEntityComesThrough) {
  const std::string id = store.AddEntity({{"entityType", kAppType}, {"name", "inst-a"},
                                          {"entity", {{"configuration", {{"uid", "c1"}}}}}});
  auto source = Source();
  auto first = source->Watch({base::Context()});
  ASSERT_TRUE(first) << first.error().Text();
  auto second = source->Watch({base::Context()});
  ASSERT_TRUE(second);
  // Blocks until the first run has ended. After that a 10 s wait on the clock can only be the
  // second watcher's, which the next step relies on.
  EXPECT_FALSE((*first)->ResultChan().Receive());  // closed by the second Watch

  ASSERT_TRUE(clock.AwaitWaiter([](const auto& w) { return w.requested == 10s; }));
  auto record = *store.Entity(id);
  record["entity"]["configuration"]["uid"] = "c2";
  // The record keeps its id and so replaces the stored one, which makes the app's key the same and
  // the event "MODIFIED" instead of "ADDED". It must be stored before the clock moves, as that
  // starts the poll.
  store.AddEntity(record);
  clock.Advance(10s);
  auto e = (*second)->ResultChan().Receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "MODIFIED");
  EXPECT_EQ(dynamic_cast<v1alpha1::YUBApp&>(*e->object).spec.configuration.uid, "c2");
  (*second)->Stop();
  EXPECT_FALSE((*second)->ResultChan().Receive());

  // With a zero interval the watcher would poll without a pause, so the call fails before one is
  // made.
  EXPECT_FALSE(Source(0s)->Watch({base::Context()}));
}

// --- the client over per-kind sources ---

class RecordingSource : public Client {
 public:
  // The client under test does not reach a source's List or Watch; they are here because the
  // interface requires them.
  base::Result<std::unique_ptr<kube::ObjectList>> List(const informer::cache::ListOptions&) override {
    return base::Fail(NotSupported());
  }
  base::Result<std::unique_ptr<kube::WatchInterface>> Watch(const informer::cache::ListOptions&) override {
    return base::Fail(NotSupported());
  }
  base::Status Create(const base::Context&, kube::Object& o) override { return Note("create", o); }
  base::Status Delete(const base::Context&, kube::Object& o) override { return Note("delete", o); }
  base::Status Update(const base::Context&, kube::Object& o) override { return Note("update", o); }
  base::Status UpdateStatus(const base::Context&, kube::Object& o) override { return Note("status", o); }
  std::vector<std::string> calls;

 private:
  // Verb and name go into one string, so that a single comparison checks which methods were
  // reached, for which object and in what order.
  base::Status Note(const std::string& what, const kube::Object& o) {
    calls.push_back(what + " " + o.Name());
    return {};
  }
};

TEST(ClientForTest, HandsWritesToTheKindsSourceAndRefusesTheRest) {
  auto source = std::make_shared<RecordingSource>();
  auto cf = std::make_shared<ClientFactoryFunc>([source](const kube::GroupVersionKind& gvk)
                                                    -> base::Result<std::shared_ptr<Client>> {
    // Only the kind is compared; the group and version serve for the error alone.
    if (gvk.kind != "YUBApp") return base::Fail(kube::NewNoKindMatch(gvk.group, gvk.kind, {gvk.version}));
    return source;
  });
  auto c = NewClient(cf);
  base::Context ctx;
  v1alpha1::YUBApp app;
  app.Meta().name = "a";
  EXPECT_TRUE(c->Create(ctx, app));
  EXPECT_TRUE(c->Update(ctx, app));
  EXPECT_TRUE(c->Status().Update(ctx, app));
  EXPECT_TRUE(c->Delete(ctx, app));
  // "status a" comes from Status().Update, which shows that the status writer reaches the same
  // source by another method than a plain update.
  EXPECT_EQ(source->calls, (std::vector<std::string>{"create a", "update a", "status a", "delete a"}));

  v1alpha1::YUBAppList list;
  kube::Patch patch;
  // The calls run while this table is built and the loop only checks their results. Where they
  // take an object, its kind has a source, so a refusal cannot come from the factory.
  const std::vector<std::pair<const char*, base::Status>> refused = {
      {"get", c->Get(ctx, {"ns", "a"}, app)},
      {"list", c->List(ctx, list)},
      {"patch", c->Patch(ctx, app, patch)},
      {"delete all", c->DeleteAllOf(ctx, app)},
      {"status patch", c->Status().Patch(ctx, app, patch)},
  };
  for (const auto& [what, s] : refused) {
    ASSERT_FALSE(s) << what;
    EXPECT_EQ(s.error().Text(), "not supported") << what;
  }
  kube::ConfigMap cm;
  auto other = c->Update(ctx, cm);
  ASSERT_FALSE(other);
  // A kind without a source gives the factory's own error, so a caller can tell an unknown kind
  // from an unsupported call.
  EXPECT_EQ(other.error().Text(), "no matches for kind \"ConfigMap\" in version \"v1\"");
}

}  // namespace
}  // namespace yub::op::internal::crclient
