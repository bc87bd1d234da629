// The client, the apply engine and the fake API server together, in process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operator/kube/apply.h"
#include "operator/kube/client.h"
#include "operator/kube/decode.h"
#include "operator/kube/discovery.h"
#include "operator/kube/rest.h"
#include "operator/kube/types.h"
#include "testing/kube_fake/api_server.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::op::kube {
namespace {

using nlohmann::json;
using testsupport::kube::FakeApiServer;
using testsupport::kube::FakeApiServerOptions;
using testsupport::kube::JournalEntry;

// Each test builds its own Stand: a fake server, a kubeconfig written by that server, and a client
// made from the loaded file, so the kubeconfig path is exercised every time. The constructor uses
// EXPECT because the ASSERT macros return from the function, which a constructor does not allow.
struct Stand {
  explicit Stand(FakeApiServerOptions o = {}) : server(o) {
    server.WriteKubeconfig(dir / "kubeconfig");
    auto c = LoadKubeconfig(dir / "kubeconfig");
    EXPECT_TRUE(c) << c.error().Text();
    config = *c;
    // Only the logger is set, so the client falls back to the built-in scheme and discovers
    // resources from the server. The sink is ready here because member initializers run before the
    // constructor body.
    auto made = NewClient(config, {.log = base::Logger(sink, 2)});
    EXPECT_TRUE(made) << made.error().Text();
    client = std::move(*made);
  }
  std::vector<JournalEntry> Writes() {
    std::vector<JournalEntry> out;
    for (auto& e : server.Journal())
      if (e.method != "GET" && !e.path.starts_with("/api")) out.push_back(e);
    return out;
  }

  // Members are destroyed in reverse order, so keep this one: the client goes before the server it
  // talks to, and the server goes before the directory holding its kubeconfig.
  testsupport::TempDir dir;
  FakeApiServer server;
  RestConfig config;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::unique_ptr<WithWatch> client;
  Context ctx;
};

// The tests rely on the single entry k=v, which they change, remove or compare, and on the
// namespace plr-yub, which their list options and request paths repeat.
ConfigMap MakeConfigMap(const std::string& name, std::map<std::string, std::string> labels = {}) {
  ConfigMap cm;
  cm.Meta().name = name;
  cm.Meta().namespace_ = "plr-yub";
  cm.Meta().labels = std::move(labels);
  cm.data = {{"k", "v"}};
  return cm;
}

TEST(Client, CrudWithTheApiServersErrors) {
  Stand s;
  ConfigMap cm = MakeConfigMap("settings");
  ASSERT_TRUE(s.client->Create(s.ctx, cm)) << "create";
  EXPECT_FALSE(cm.Meta().uid.empty());
  // This version is kept to compare against later reads and writes; cm itself also goes on holding
  // it.
  std::string rv = cm.Meta().resource_version;

  ConfigMap again = MakeConfigMap("settings");
  auto exists = s.client->Create(s.ctx, again);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsAlreadyExists(exists.error()));

  ConfigMap read;
  ASSERT_TRUE(s.client->Get(s.ctx, {"plr-yub", "settings"}, read));
  EXPECT_EQ(read.data.at("k"), "v");
  EXPECT_EQ(read.Meta().resource_version, rv);

  // Only read moves to a new version here. Nothing refreshes cm, which still carries the version
  // from its creation and so becomes the outdated writer of the next step.
  read.data["k"] = "w";
  ASSERT_TRUE(s.client->Update(s.ctx, read));
  EXPECT_NE(read.Meta().resource_version, rv);

  // A PUT with the old resourceVersion: 409, reason Conflict.
  cm.data["k"] = "stale";
  auto stale = s.client->Update(s.ctx, cm);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error()));
  // As finds the StatusError inside the returned error's chain, so the HTTP code stays reachable
  // as well as the reason that IsConflict checks.
  EXPECT_EQ(stale.error().As<StatusError>()->code, 409);

  ConfigMap missing;
  auto nf = s.client->Get(s.ctx, {"plr-yub", "nosuch"}, missing);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(IsNotFound(nf.error()));
  EXPECT_EQ(nf.error().Text(), "configmaps \"nosuch\" not found");

  // Secrets: stringData becomes data.
  Secret secret;
  secret.Meta().name = "creds";
  secret.Meta().namespace_ = "plr-yub";
  secret.string_data = {{"password", "p@ss"}};
  ASSERT_TRUE(s.client->Create(s.ctx, secret));
  // The client's data map holds the plain bytes, not their base64 form. The answer has replaced
  // the whole object, which is why string_data is empty and a type the test never set can be read
  // back.
  EXPECT_EQ(secret.data.at("password"), "p@ss");
  EXPECT_TRUE(secret.string_data.empty());
  EXPECT_EQ(secret.type, "Opaque");

  // Patches of every type.
  ConfigMap p = MakeConfigMap("settings");
  // p is built afresh with no resourceVersion, so these patches cannot fail as outdated. The
  // stored data is {k: w} at this point; the merge adds m, the strategic merge adds s and the JSON
  // patch removes k, leaving {m: 1, s: 2}.
  ASSERT_TRUE(s.client->Patch(s.ctx, p, {PatchType::kMerge, R"({"data":{"m":"1"}})"}));
  ASSERT_TRUE(s.client->Patch(s.ctx, p, {PatchType::kStrategicMerge, R"({"data":{"s":"2"}})"}));
  ASSERT_TRUE(s.client->Patch(s.ctx, p, {PatchType::kJsonPatch, R"([{"op":"remove","path":"/data/k"}])"}));
  EXPECT_EQ(p.data, (std::map<std::string, std::string>{{"m", "1"}, {"s", "2"}}));

  // A write that changes nothing keeps the resourceVersion.
  std::string unchanged_rv = p.Meta().resource_version;
  // The object's version alone would not show a write made elsewhere, so the server's own counter
  // is compared too.
  uint64_t counter = s.server.ResourceVersion();
  ASSERT_TRUE(s.client->Update(s.ctx, p));
  EXPECT_EQ(p.Meta().resource_version, unchanged_rv);
  EXPECT_EQ(s.server.ResourceVersion(), counter);

  // A one-shot failure answers once, in the API server's form.
  s.server.FailNext("GET", ".*/configmaps/settings", 503);
  // The injected failure is used up by one request. Seeing it here therefore also shows that the
  // client hands a 503 back instead of retrying the GET itself, since a retry would have succeeded
  // as the call below does.
  auto injected = s.client->Get(s.ctx, {"plr-yub", "settings"}, read);
  ASSERT_FALSE(injected);
  EXPECT_EQ(ReasonOf(injected.error()), "ServiceUnavailable");
  EXPECT_TRUE(s.client->Get(s.ctx, {"plr-yub", "settings"}, read));

  ASSERT_TRUE(s.client->Delete(s.ctx, p));
  EXPECT_TRUE(IsNotFound(s.client->Get(s.ctx, {"plr-yub", "settings"}, read).error()));
}

TEST(Client, ListsFollowContinueAndSelectorsSelect) {
  Stand s;
  // The labels make every expected count below derivable: 0, 2, 4 and 6 are even, 1, 3 and 5 are
  // odd, and n equals the index except on cm-6, which loses it.
  for (int i = 0; i < 7; ++i) {
    ConfigMap cm = MakeConfigMap("cm-" + std::to_string(i),
                                 {{"app", i % 2 ? "odd" : "even"}, {"n", std::to_string(i)}});
    if (i == 6) cm.Meta().labels.erase("n");
    ASSERT_TRUE(s.client->Create(s.ctx, cm));
  }
  // An eighth object in a second namespace tells a namespaced list from one over all namespaces.
  // It has no labels, and its namespace must exist before the create.
  ConfigMap other = MakeConfigMap("elsewhere");
  other.Meta().namespace_ = "other";
  s.server.CreateNamespace("other");
  ASSERT_TRUE(s.client->Create(s.ctx, other));

  struct Case {
    ListOptions opts;
    size_t want;
  };
  // Negative selectors also match objects lacking the label: "n notin (1,2)" drops cm-1 and cm-2
  // from seven and keeps cm-6, giving 5, while "!n" finds cm-6 alone. The space in "(1, 2,3)"
  // checks that values are trimmed. A limit of 2 still yields all 7, because it sets the page size
  // and not the total.
  const Case cases[] = {
      {{.namespace_ = "plr-yub"}, 7},
      {{}, 8},
      {{.namespace_ = "plr-yub", .label_selector = "app=odd"}, 3},
      {{.namespace_ = "plr-yub", .label_selector = "app==even"}, 4},
      {{.namespace_ = "plr-yub", .label_selector = "app!=odd"}, 4},
      {{.namespace_ = "plr-yub", .label_selector = "n in (1, 2,3)"}, 3},
      {{.namespace_ = "plr-yub", .label_selector = "n notin (1,2)"}, 5},
      {{.namespace_ = "plr-yub", .label_selector = "n"}, 6},
      {{.namespace_ = "plr-yub", .label_selector = "!n"}, 1},
      {{.namespace_ = "plr-yub", .label_selector = "app=odd,n=3"}, 1},
      {{.field_selector = "metadata.name=elsewhere"}, 1},
      {{.field_selector = "metadata.namespace=other"}, 1},
      {{.namespace_ = "plr-yub", .field_selector = "metadata.name!=cm-0"}, 6},
      {{.namespace_ = "plr-yub", .limit = 2}, 7},
  };
  for (const auto& c : cases) {
    ConfigMapList list;
    ASSERT_TRUE(s.client->List(s.ctx, list, c.opts)) << c.opts.label_selector;
    EXPECT_EQ(list.items.size(), c.want) << c.opts.label_selector << c.opts.field_selector;
    EXPECT_FALSE(list.Meta().resource_version.empty());
  }
  size_t pages = 0;
  // One case alone sets a limit, and the follow-up requests repeat it beside their continue token,
  // so counting these queries counts pages: 2 + 2 + 2 + 1 items.
  for (const auto& e : s.server.Journal())
    if (e.query.find("limit=2") != std::string::npos) ++pages;
  EXPECT_EQ(pages, 4u) << "7 items in pages of 2";
  ConfigMapList bad;
  // The unclosed parenthesis must surface as a failed call, not as a selector that matches nothing
  // or everything.
  EXPECT_FALSE(s.client->List(s.ctx, bad, {.label_selector = "a in (b"}));

  UnstructuredList any;
  // An unstructured list has no C++ type from which the scheme could tell its kind, so the kind
  // must be set before the call.
  any.SetGroupVersionKind({"", "v1", "ConfigMapList"});
  ASSERT_TRUE(s.client->List(s.ctx, any, {.namespace_ = "other"}));
  ASSERT_EQ(any.items.size(), 1u);
  EXPECT_EQ(any.items[0].GetObjectKind().kind, "ConfigMap") << "items carry their kind";

  // This object serves only to name the kind. Its own name, x, belongs to nothing stored and plays
  // no part in the selection: the three odd maps go and the four even ones stay.
  ConfigMap one = MakeConfigMap("x");
  DeleteAllOfOptions del;
  del.list = {.namespace_ = "plr-yub", .label_selector = "app=odd"};
  ASSERT_TRUE(s.client->DeleteAllOf(s.ctx, one, del));
  ConfigMapList left;
  ASSERT_TRUE(s.client->List(s.ctx, left, {.namespace_ = "plr-yub"}));
  EXPECT_EQ(left.items.size(), 4u);
}

TEST(Client, WatchesFromAVersionAndFromNothing) {
  Stand s;
  ConfigMap first = MakeConfigMap("first");
  ASSERT_TRUE(s.client->Create(s.ctx, first));
  ConfigMapList list;
  ASSERT_TRUE(s.client->List(s.ctx, list, {.namespace_ = "plr-yub"}));

  // Watching from the version the list returned leaves no gap and no repeats: first, already in
  // the list, is not sent again, and each later change to second is.
  auto w = s.client->Watch(s.ctx, list, {.namespace_ = "plr-yub", .resource_version = list.Meta().resource_version});
  ASSERT_TRUE(w) << w.error().Text();
  ConfigMap second = MakeConfigMap("second");
  ASSERT_TRUE(s.client->Create(s.ctx, second));
  second.data["k"] = "changed";
  ASSERT_TRUE(s.client->Update(s.ctx, second));
  ASSERT_TRUE(s.client->Delete(s.ctx, second));
  std::vector<std::string> types;
  for (int i = 0; i < 3; ++i) {
    // The twenty seconds are only a ceiling for a stuck watch; an event that is ready ends the
    // wait at once.
    auto e = (*w)->ResultChan().ReceiveFor(std::chrono::seconds(20));
    ASSERT_TRUE(e);
    types.push_back(e->type);
    auto* cm = dynamic_cast<ConfigMap*>(e->object.get());
    ASSERT_NE(cm, nullptr) << "events come out typed";
    EXPECT_EQ(cm->Name(), "second");
  }
  EXPECT_EQ(types, (std::vector<std::string>{kAdded, kModified, kDeleted}));
  (*w)->Stop();
  // After Stop the channel yields an empty result, which is how a reading loop learns that the
  // watch has ended.
  EXPECT_FALSE((*w)->ResultChan().Receive());

  // Unset: the current objects first, as ADDED. Never a bookmark request.
  auto from_now = s.client->Watch(s.ctx, list, {.namespace_ = "plr-yub"});
  ASSERT_TRUE(from_now);
  auto e = (*from_now)->ResultChan().ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, kAdded);
  // second has been deleted by now, so first is the only object the initial events can carry.
  EXPECT_EQ(e->object->Name(), "first");
  // The journal was never cleared in this test, so the check covers both watches opened so far.
  for (const auto& j : s.server.Journal()) EXPECT_EQ(j.query.find("allowWatchBookmarks"), std::string::npos);

  // A version the server no longer keeps: an ERROR event with 410.
  s.server.Compact();
  auto old = s.client->Watch(s.ctx, list, {.namespace_ = "plr-yub", .resource_version = "1"});
  // Opening the watch succeeds even though the version is gone. The expiry arrives as an event, so
  // callers have to look at the event type as well as at the result of Watch.
  ASSERT_TRUE(old);
  auto gone = (*old)->ResultChan().ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, kError);
  EXPECT_TRUE(IsGone(gone->error));

  // Stopping a quiet watch returns at once; a cancelled context ends one too.
  auto derived = base::WithCancel(s.ctx);
  // The namespace holds no objects, so no event can arrive and mask the effect of the
  // cancellation.
  auto quiet = s.client->Watch(derived.ctx, list, {.namespace_ = "nothing-here"});
  ASSERT_TRUE(quiet);
  derived.cancel();
  EXPECT_FALSE((*quiet)->ResultChan().ReceiveFor(std::chrono::seconds(20)));
  // An empty ReceiveFor could also mean that the time ran out; Closed tells the two apart.
  EXPECT_TRUE((*quiet)->ResultChan().Closed());
}

// The API server's answers as a hostile one might send them: each path's answer (and the
// first watch line) replaced by the test's text.
class ReplacingRest : public RestClient {
 public:
  explicit ReplacingRest(std::shared_ptr<RestClient> inner) : inner_(std::move(inner)) {}
  // The request still reaches the inner client, and only the body is swapped, so the status code
  // stays the server's own. A failed call has no response to alter and is passed on as it is.
  base::Result<RestResponse> Do(const Context& ctx, const RestRequest& request) override {
    auto r = inner_->Do(ctx, request);
    if (auto it = answers.find(request.path); r && it != answers.end()) r->body = it->second;
    return r;
  }
  base::Result<RestResponse> Stream(const Context& ctx, const RestRequest& request,
                                    const std::function<void(int)>& on_status,
                                    const std::function<bool(std::string_view)>& on_data) override {
    // The extra line goes out just before the first real chunk, so it appears only once the server
    // has sent something. If the reader refuses it by returning false, the stream ends without
    // delivering that chunk.
    bool first = true;
    return inner_->Stream(ctx, request, on_status, [&](std::string_view chunk) {
      if (first && !first_watch_line.empty() && !on_data(first_watch_line)) return false;
      first = false;
      return on_data(chunk);
    });
  }
  const RestConfig& Config() const override { return inner_->Config(); }

  std::map<std::string, std::string> answers;  // by path with its query
  std::string first_watch_line;

 private:
  std::shared_ptr<RestClient> inner_;
};

TEST(Client, AnswersNestedTooDeepAreRefusedAndTheClientGoesOn) {
  Stand s;
  auto rest = RestClient::New(s.config);
  ASSERT_TRUE(rest);
  auto replacing = std::make_shared<ReplacingRest>(*rest);
  auto client = NewClientWith(replacing, {});
  // This is valid, balanced JSON of 300,000 levels, far beyond the limit of 512, so it is the
  // depth and not the syntax that has to be refused.
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  ConfigMap cm = MakeConfigMap("x");
  // No replacement is set yet, so this create goes through unchanged and leaves a real object for
  // the later reads and the watch.
  ASSERT_TRUE(client->Create(s.ctx, cm));

  // An object, then an error answer, nested too deep.
  const std::string path = "/api/v1/namespaces/plr-yub/configmaps/x";
  replacing->answers[path] = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x","labels":)" + deep + "}}";
  ConfigMap got;
  auto r = client->Get(s.ctx, {"plr-yub", "x"}, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET " + path + ": the answer is refused: nesting deeper than 512 levels");
  // The server's own answer for this name is a 404, and that code survives the replacement.
  // IsNotFound must therefore hold even though the Status body cannot be read.
  replacing->answers["/api/v1/namespaces/plr-yub/configmaps/missing"] = R"({"kind":"Status","details":)" + deep + "}";
  auto missing = client->Get(s.ctx, {"plr-yub", "missing"}, got);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  replacing->answers.clear();
  // The same client reads the real object again, which shows that a refused answer leaves no
  // lasting damage in it.
  ASSERT_TRUE(client->Get(s.ctx, {"plr-yub", "x"}, got));

  // A watch line nested too deep is passed over; the next event comes through.
  replacing->first_watch_line = R"({"type":"ADDED","object":)" + deep + "}\n";
  ConfigMapList list;
  auto w = client->Watch(s.ctx, list, {.namespace_ = "plr-yub"});
  ASSERT_TRUE(w) << w.error().Text();
  // The first event received must be the real one for x. Had the bad line produced an event of its
  // own, or ended the watch, the checks below would fail.
  auto e = (*w)->ResultChan().ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, kAdded);
  EXPECT_EQ(e->object->Name(), "x");
  (*w)->Stop();

  // Discovery nested too deep: an error, not a crash.
  replacing->answers["/api/v1"] = R"({"resources":)" + deep + "}";
  // Discovery is called directly on the replaced transport, as the client made above would have no
  // need to ask for the resource list again here. It reports the excess depth with its own text.
  auto resources = DiscoverResources(s.ctx, *replacing);
  ASSERT_FALSE(resources);
  EXPECT_NE(resources.error().Text().find("the answer is not JSON"), std::string::npos) << resources.error().Text();
}

TEST(Client, TheFakeSendsBookmarksOnlyWhenAsked) {
  // The short interval makes the silent case meaningful: the unasked watch lasts one second, time
  // for about a hundred bookmarks of 10 ms, and none may appear.
  testsupport::kube::FakeApiServer server({.bookmark_interval = std::chrono::milliseconds(10)});
  auto rest = RestClient::New(RestConfig{.host = server.BaseUrl()});
  ASSERT_TRUE(rest);
  for (bool ask : {true, false}) {
    std::string body;
    // Limits for a hung stream only: asked for, the first bookmark ends the read; else the
    // watch's own timeoutSeconds ends it, with nothing sent.
    auto deadline = base::WithTimeout(Context{}, std::chrono::seconds(60));
    auto r = (*rest)->Stream(
        deadline.ctx,
        {"GET", std::string("/api/v1/configmaps?watch=1") + (ask ? "&timeoutSeconds=30&allowWatchBookmarks=true" : "&timeoutSeconds=1"), "", ""},
        [](int) {}, [&](std::string_view chunk) {
          // Chunks need not match lines, so the text is gathered until a newline shows that one
          // whole event is there; returning false then ends the stream. The server holds no config
          // maps, so that first line can only be a bookmark.
          body.append(chunk);
          return body.find('\n') == std::string::npos;
        });
    deadline.cancel();
    // One comparison covers both rounds: the bookmark must be present when asked for and absent
    // when not.
    EXPECT_EQ(body.find("\"BOOKMARK\"") != std::string::npos, ask) << body;
  }
}

TEST(Client, StatusSubresourceGenerationAndForegroundDelete) {
  // The delay keeps a foreground-deleted object in place for a second, so that its marked state
  // exists for the watch to report.
  Stand s({.foreground_delay = std::chrono::seconds(1)});
  Deployment d;
  d.Meta().name = "x";
  d.Meta().namespace_ = "plr-yub";
  d.spec = json::parse(R"({"selector":{"matchLabels":{"a":"b"}},"replicas":1})");
  d.status = json::parse(R"({"readyReplicas":5})");
  ASSERT_TRUE(s.client->Create(s.ctx, d));
  EXPECT_TRUE(d.status->is_null()) << "create ignores status";
  EXPECT_EQ(d.Meta().generation, 1);
  // Both halves are changed before the status write to show which one counts. The answer refills
  // d, so the 3 replicas set locally fall back to the stored 1, and the generation stays at 1
  // because the spec did not change.
  d.status = json::parse(R"({"readyReplicas":1})");
  d.spec.get()["replicas"] = 3;
  ASSERT_TRUE(s.client->Status().Update(s.ctx, d));
  EXPECT_EQ(d.spec.get()["replicas"], 1) << "a status write keeps the desired state";
  EXPECT_EQ(d.status.get()["readyReplicas"], 1);
  EXPECT_EQ(d.Meta().generation, 1);
  // The mirror image of the step above: the main write takes the 2 replicas and drops the status
  // of 9. The changed spec raises the generation from 1 to 2.
  d.spec.get()["replicas"] = 2;
  d.status = json::parse(R"({"readyReplicas":9})");
  ASSERT_TRUE(s.client->Update(s.ctx, d));
  EXPECT_EQ(d.status.get()["readyReplicas"], 1) << "a main write keeps the status";
  EXPECT_EQ(d.Meta().generation, 2);

  // The object is kept with its deletion mark, then removed: seen on a watch, in order, however
  // long the kept state lasts on a loaded machine.
  DeploymentList before;
  // The list is taken before the delete for its version, so the watch cannot miss the marked state
  // even if the removal follows quickly.
  ASSERT_TRUE(s.client->List(s.ctx, before, {.namespace_ = "plr-yub"}));
  auto w = s.client->Watch(s.ctx, before, {.namespace_ = "plr-yub", .resource_version = before.Meta().resource_version});
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE(s.client->Delete(s.ctx, d, {.propagation_policy = "Foreground"}));
  auto marked = (*w)->ResultChan().ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(marked);
  // A foreground delete first shows up as a modification: the deletion time is set and the
  // foregroundDeletion finalizer holds the object until it is removed.
  EXPECT_EQ(marked->type, kModified);
  auto* live = dynamic_cast<Deployment*>(marked->object.get());
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->Meta().deletion_timestamp.has_value());
  EXPECT_EQ(live->Meta().finalizers, std::vector<std::string>{"foregroundDeletion"});
  auto removed = (*w)->ResultChan().ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->type, kDeleted);
  (*w)->Stop();
  Deployment gone;
  EXPECT_TRUE(IsNotFound(s.client->Get(s.ctx, {"plr-yub", "x"}, gone).error()));
}

// The order of the env entries matters to the apply test, which reaches them by index: 0 is A and
// 1 is B.
const char kDeployment[] = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: x
  namespace: plr-yub
  labels: {app: yub}
spec:
  replicas: 1
  selector: {matchLabels: {app: yub}}
  template:
    metadata: {labels: {app: yub}}
    spec:
      containers:
      - name: server
        image: yub:1
        env:
        - {name: A, value: "1"}
        - {name: B, value: "2"}
)";

TEST(ApplyEngine, CreatedUnchangedConfiguredAndAFailureNamesTheSubject) {
  Stand s;
  ApplyEngine engine(*s.client, "yub-operator");
  auto obj = DecodeUnstructured(kDeployment);
  ASSERT_TRUE(obj) << obj.error().Text();
  // Apply writes the server's answer into the object it is given, so each step works on its own
  // copy and obj stays as the manifest has it.
  Unstructured first = *obj;
  auto created = engine.Apply(s.ctx, first);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(*created, kCreated);
  std::string rv = first.Meta().resource_version;

  // Clearing the journal here leaves only the requests of the second apply to be counted.
  s.server.ClearJournal();
  Unstructured second = *obj;
  auto unchanged = engine.Apply(s.ctx, second);
  ASSERT_TRUE(unchanged) << unchanged.error().Text();
  EXPECT_EQ(*unchanged, kUnchanged);
  auto journal = s.server.Journal();
  // The size is asserted, not merely expected, because the lines below index both entries. A dry
  // run stores nothing, so this pair is what an unchanged object costs.
  ASSERT_EQ(journal.size(), 2u) << "a GET and a forced dry run, nothing else";
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].path, "/apis/apps/v1/namespaces/plr-yub/deployments/x");
  EXPECT_EQ(journal[1].method, "PATCH");
  EXPECT_EQ(journal[1].content_type, "application/apply-patch+yaml");
  for (const char* q : {"fieldManager=yub-operator", "force=true", "dryRun=All"})
    EXPECT_NE(journal[1].query.find(q), std::string::npos) << journal[1].query;
  // The server's counter still equals the version the first apply returned, so nothing at all was
  // stored since.
  EXPECT_EQ(s.server.ResourceVersion(), std::stoull(rv)) << "no write";

  Unstructured changed = *obj;
  changed.Content()["spec"]["template"]["spec"]["containers"][0]["env"][1]["value"] = "3";
  auto configured = engine.Apply(s.ctx, changed);
  ASSERT_TRUE(configured) << configured.error().Text();
  EXPECT_EQ(*configured, kConfigured);
  EXPECT_EQ(changed.Content()["spec"]["template"]["spec"]["containers"][0]["env"][1]["value"], "3");
  EXPECT_EQ(changed.Meta().managed_fields.at(0).manager, "yub-operator");

  // Dropping a field this manager applied removes it.
  Unstructured fewer = changed;
  // fewer starts from the server's answer to the previous apply, so B keeps its 3 and dropping A
  // is the only difference. Server-side apply removes a field once the manager that owned it alone
  // stops sending it.
  fewer.Content()["spec"]["template"]["spec"]["containers"][0]["env"].erase(0);
  // value_or turns a failed apply into an empty text, so the comparison fails cleanly instead of
  // reading a missing value.
  ASSERT_EQ(engine.Apply(s.ctx, fewer).value_or(""), kConfigured);
  EXPECT_EQ(fewer.Content()["spec"]["template"]["spec"]["containers"][0]["env"].size(), 1u);

  Deployment before;
  ASSERT_TRUE(s.client->Get(s.ctx, {"plr-yub", "x"}, before));
  Unstructured selector = *obj;
  // The server rejects the new selector as Invalid. The engine puts the kind, namespace and name
  // in front of the message, yet IsInvalid still finds the StatusError in the chain.
  selector.Content()["spec"]["selector"]["matchLabels"]["app"] = "other";
  auto failed = engine.Apply(s.ctx, selector);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("Deployment/plr-yub/x apply failed, error: "))
      << failed.error().Text();
  EXPECT_TRUE(IsInvalid(failed.error()));
  Deployment after;
  ASSERT_TRUE(s.client->Get(s.ctx, {"plr-yub", "x"}, after));
  EXPECT_EQ(after.ToJson(), before.ToJson()) << "the object is unchanged";
}

TEST(ApplyEngine, AnotherManagersFieldConflictsUnlessForced) {
  Stand s;
  auto obj = DecodeUnstructured("{apiVersion: v1, kind: ConfigMap, metadata: {name: c, namespace: plr-yub}, data: {a: '1'}}");
  ASSERT_TRUE(obj);
  Unstructured mine = *obj;
  // With empty data an apply patch sends the object itself, and this one makes "someone" the owner
  // of .data.a. The same patch from another manager with a different value then conflicts, as
  // force is not set.
  ASSERT_TRUE(s.client->Patch(s.ctx, mine, {PatchType::kApply, ""}, {.field_manager = "someone"}));
  Unstructured theirs = *obj;
  theirs.Content()["data"]["a"] = "2";
  auto conflict = s.client->Patch(s.ctx, theirs, {PatchType::kApply, ""}, {.field_manager = "other"});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(conflict.error().Text(), "Apply failed with 1 conflict: conflict with \"someone\" using v1: .data.a");
  ApplyEngine engine(*s.client, "yub-operator");
  // The failed patch left theirs with the value 2. The engine applies with force, so it takes the
  // field over from "someone" and reports a change.
  EXPECT_EQ(engine.Apply(s.ctx, theirs).value_or("failed"), kConfigured);
}

TEST(Client, NoMatchBadConfigAndUnreachableServer) {
  Stand s;
  // No resource is served for this kind, so the mapper cannot build a path. Callers can tell this
  // case from a missing object, since it is a no-match error and not a 404.
  Unstructured proxy({"projectcontour.io", "v1", "HTTPProxy"});
  proxy.Meta().name = "p";
  proxy.Meta().namespace_ = "plr-yub";
  auto del = s.client->Delete(s.ctx, proxy);
  ASSERT_FALSE(del);
  EXPECT_TRUE(IsNoMatchError(del.error())) << del.error().Text();
  EXPECT_EQ(del.error().Text(), "no matches for kind \"HTTPProxy\" in version \"projectcontour.io/v1\"");

  // A manifest that is not YAML: a decode error and nothing sent.
  s.server.ClearJournal();
  EXPECT_FALSE(DecodeManifests("apiVersion: v1\nkind: [ConfigMap\n"));
  EXPECT_TRUE(s.server.Journal().empty());

  // A kubeconfig naming a closed port: an error, no hang.
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  testsupport::WriteFile(dir / "config",
                         "apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters: [{name: c, cluster: {server: "
                         "\"http://127.0.0.1:" + std::to_string(port) + "\"}}]\ncontexts: [{name: c, context: {cluster: c}}]\n");
  auto config = LoadKubeconfig(dir / "config");
  ASSERT_TRUE(config) << config.error().Text();
  auto client = NewClient(*config);
  // Making the client succeeds although nothing listens on the port, because no request goes out
  // before the first call; the failure belongs to the Get.
  ASSERT_TRUE(client);
  ConfigMap cm;
  auto refused = (*client)->Get(s.ctx, {"plr-yub", "x"}, cm);
  ASSERT_FALSE(refused);
  // An unreachable server must not look like a missing object, or a caller might go on to create
  // or forget something that exists.
  EXPECT_FALSE(IsNotFound(refused.error()));
  // A host without a scheme is turned down when the client is made, not at the first request.
  EXPECT_FALSE(NewClient(RestConfig{.host = "127.0.0.1:6443"}));
}

TEST(Client, TokenClientCertificateAndHttpsWithTheTokenNeverLogged) {
  // Declared before the Stand, so the TLS directory outlives the server that uses it.
  testsupport::TempDir tls;
  Stand s({.token = "t0ken-value", .tls_dir = tls.path(), .require_client_cert = true});
  EXPECT_TRUE(s.config.host.starts_with("https://"));
  ConfigMap cm = MakeConfigMap("over-tls");
  ASSERT_TRUE(s.client->Create(s.ctx, cm));
  // The trace line is checked first, because the absence of the token would prove nothing if no
  // request had been logged.
  EXPECT_NE(s.sink->AllText().find("==> HTTP"), std::string::npos) << "requests are traced";
  EXPECT_EQ(s.sink->AllText().find("t0ken-value"), std::string::npos) << "the token is masked";

  // Each of the three copies below spoils one thing and keeps the rest valid. This one still has
  // its certificate, so the handshake passes and the refusal comes as an HTTP answer with a
  // reason.
  RestConfig wrong = s.config;
  wrong.bearer_token = "nope";
  auto c = NewClient(wrong);
  ASSERT_TRUE(c);
  auto refused = (*c)->Get(s.ctx, {"plr-yub", "over-tls"}, cm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ReasonOf(refused.error()), "Unauthorized");

  RestConfig no_cert = s.config;
  no_cert.client_cert_pem.clear();
  no_cert.client_key_pem.clear();
  auto c2 = NewClient(no_cert);
  ASSERT_TRUE(c2);
  EXPECT_FALSE((*c2)->Get(s.ctx, {"plr-yub", "over-tls"}, cm)) << "the handshake needs the certificate";
  RestConfig no_ca = s.config;
  no_ca.ca_pem.clear();
  auto c3 = NewClient(no_ca);
  ASSERT_TRUE(c3);
  EXPECT_FALSE((*c3)->Get(s.ctx, {"plr-yub", "over-tls"}, cm)) << "the fake's CA is not a system root";
}

}  // namespace
}  // namespace yub::op::kube
