// Objects, manifests, errors, the REST mapper and configuration loading, without a server.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/kube/config.h"
#include "operator/kube/decode.h"
#include "operator/kube/discovery.h"
#include "operator/kube/errors.h"
#include "operator/kube/node_pool.h"
#include "operator/kube/scheme.h"
#include "operator/kube/types.h"
#include "operator/kube/watch.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::op::kube {
namespace {

using nlohmann::json;

// Reads each case into the type the scheme picks for it and expects the very same JSON back. A
// field that a type does not model, such as futureField or the Lease's strategy, must survive, or
// an update written from the object would drop it on the server.
TEST(Objects, JsonRoundTripsKeepUnmodelledFieldsAndFullMetadata) {
  const json cases[] = {
      json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"n",
        "labels":{"x":"y"},"annotations":{"k":"v"},"uid":"u1","resourceVersion":"7","generation":2,
        "creationTimestamp":"2026-01-01T00:00:00Z","finalizers":["f"],"selfLink":"/keep/me",
        "ownerReferences":[{"apiVersion":"v1","kind":"X","name":"o","uid":"u0","controller":true}],
        "managedFields":[{"manager":"m","operation":"Apply","apiVersion":"v1","fieldsType":"FieldsV1",
          "fieldsV1":{"f:data":{"f:a":{}}}}]},
        "data":{"a":"b"},"binaryData":{"bin":"AAE="},"futureField":{"nested":[1,2]}})"),
      json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"n"},
        "type":"Opaque","data":{"k":"c2VjcmV0"},"immutable":true,"other":1})"),
      json::parse(R"({"apiVersion":"coordination.k8s.io/v1","kind":"Lease","metadata":{"name":"l"},
        "spec":{"holderIdentity":"me","leaseDurationSeconds":15,"renewTime":"2026-01-01T00:00:00.000000Z",
          "strategy":"unknown"}})"),
      json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"n",
        "deletionTimestamp":"2026-01-01T00:00:00Z"},"spec":{"replicas":1},"status":{"readyReplicas":1}})"),
      json::parse(R"({"apiVersion":"example.io/v1","kind":"Widget","metadata":{"name":"w"},"spec":{"a":[{}]}})"),
  };
  Scheme scheme;
  ASSERT_TRUE(AddBuiltinTypes(scheme));
  for (const auto& c : cases) {
    GroupVersion gv = GroupVersion::Parse(c["apiVersion"]);
    // Widget is not a built-in type, so this case runs the same checks on the unstructured
    // fallback.
    auto obj = scheme.New({gv.group, gv.version, c["kind"]});
    ASSERT_TRUE(obj->FromJson(c)) << c.dump();
    EXPECT_EQ(obj->ToJson(), c);
    auto copy = obj->DeepCopyObject();
    // If the copy shared its label map with the original, this label would show up in the
    // original's JSON below.
    copy->Meta().labels["changed"] = "1";
    EXPECT_EQ(obj->ToJson(), c) << "a deep copy shares nothing";
  }
  ConfigMap cm;
  ASSERT_TRUE(cm.FromJson(cases[0]));
  // The length is given because the value starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(cm.binary_data.at("bin"), std::string("\0\1", 2));
  EXPECT_EQ(cm.Meta().owner_references.at(0).controller, true);
  EXPECT_EQ(cm.Meta().managed_fields.at(0).manager, "m");
  Secret secret;
  ASSERT_TRUE(secret.FromJson(cases[1]));
  // The typed field holds the decoded bytes, while ToJson above had to give back the base64 text.
  EXPECT_EQ(secret.data.at("k"), "secret");
  EXPECT_EQ(Subject(secret), "Secret/n/s");
  // Without a namespace that part is left out along with its slash, so a cluster-scoped object
  // gives kind/name.
  EXPECT_EQ(Subject(*scheme.New({"example.io", "v1", "Widget"})), "Widget/");
}

TEST(Objects, SchemeKindsAndLists) {
  Scheme scheme;
  ASSERT_TRUE(AddBuiltinTypes(scheme));
  EXPECT_NE(dynamic_cast<Deployment*>(scheme.New(Deployment::Kind()).get()), nullptr);
  EXPECT_NE(dynamic_cast<Unstructured*>(scheme.New({"x.io", "v1", "Y"}).get()), nullptr);
  Deployment d;
  d.SetGroupVersionKind({});  // typed objects answer their registered kind regardless
  EXPECT_EQ(scheme.KindFor(d)->String(), "apps/v1, Kind=Deployment");
  // An unstructured object knows its kind only from its content, and this one has none.
  EXPECT_FALSE(scheme.KindFor(Unstructured{}));
  DeploymentList typed;
  EXPECT_EQ(scheme.ItemKindFor(typed)->kind, "Deployment");
  UnstructuredList list;
  list.SetGroupVersionKind({"x.io", "v1", "YList"});
  // An unstructured list has no registered item kind, so it comes from the list's own: YList gives
  // Y. The kind Y below has no List ending to take off, so no item kind can be told.
  EXPECT_EQ(scheme.ItemKindFor(list)->kind, "Y");
  list.SetGroupVersionKind({"x.io", "v1", "Y"});
  EXPECT_FALSE(scheme.ItemKindFor(list));
  // The item carries neither apiVersion nor kind, as items in a server's list may, so the kind
  // passed along is the one it must report.
  ASSERT_TRUE(list.Append(json::parse(R"({"metadata":{"name":"a"}})"), {"x.io", "v1", "Y"}));
  EXPECT_EQ(list.At(0).GetObjectKind().kind, "Y");
}

TEST(Manifests, MultiDocumentYamlAndBadInput) {
  auto docs = DecodeManifests(R"(---
apiVersion: v1
kind: ConfigMap
metadata: {name: a, namespace: plr-yub}
data: {port: "8080", flag: "true"}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: b}
spec: {replicas: 2}
)");
  ASSERT_TRUE(docs) << docs.error().Text();
  // The separator at the very start does not count as an empty document before the first.
  ASSERT_EQ(docs->size(), 2u);
  // The quoted port must stay a string, while the unquoted replicas below becomes a number.
  EXPECT_EQ((*docs)[0].Content()["data"]["port"], "8080");
  EXPECT_EQ((*docs)[1].Content()["spec"]["replicas"], 2);
  EXPECT_EQ(Subject((*docs)[0]), "ConfigMap/plr-yub/a");
  EXPECT_FALSE(DecodeManifests("kind: [unclosed\n  - x: {"));
  // This is valid YAML, a single scalar, so it gets past the parser and is refused for not being
  // an object.
  EXPECT_FALSE(DecodeManifests("just text"));
  EXPECT_FALSE(DecodeUnstructured("metadata: {name: a}\n"));  // no kind
}

TEST(Watch, ReceiveManyTakesWhatWaitsUpToItsLimitThenEnds) {
  EventChannel ch;
  // All three sends must return with no receiver running, since the test has a single thread.
  for (const char* t : {kAdded, kModified, kDeleted}) ASSERT_TRUE(ch.Send({t, nullptr, {}}));
  base::Context ctx;
  std::vector<WatchEvent> got;
  ch.ReceiveMany(ctx, got, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, kModified);
  // The second call replaces what got held: one event is left in the channel, and the size is 1,
  // not 3.
  ch.ReceiveMany(ctx, got, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, kDeleted);
  auto ended = base::WithCancel(base::Context::Background());
  // Sent before the cancel, so an event is waiting when the ended context is used. It must stay in
  // the channel, as the receive after Close expects to find it.
  ASSERT_TRUE(ch.Send({kAdded, nullptr, {}}));
  ended.cancel();
  ch.ReceiveMany(ended.ctx, got, 2);  // the context has ended: nothing
  EXPECT_TRUE(got.empty());
  ch.Close();
  ch.ReceiveMany(ctx, got, 2);  // closed: what is left, then nothing
  EXPECT_EQ(got.size(), 1u);
  ch.ReceiveMany(ctx, got, 2);
  EXPECT_TRUE(got.empty());
}

TEST(Watch, EventsKeepTheirOrderWhileSendsAndReceivesInterleave) {
  // Enough waiting and taken events that the channel empties many of its chunks and fills them again.
  EventChannel ch;
  base::Context ctx;
  std::vector<WatchEvent> got;
  int sent = 0, received = 0;
  auto send = [&](int n) {
    // Each event carries its running number as its type, which lets take() check the order.
    for (int i = 0; i < n; ++i, ++sent) ASSERT_TRUE(ch.Send({std::to_string(sent), nullptr, {}}));
  };
  auto take = [&](std::size_t max) {
    ch.ReceiveMany(ctx, got, max);
    // Compares with the next number due, so a lost, repeated or swapped event fails at once.
    for (const auto& e : got) ASSERT_EQ(e.type, std::to_string(received++));
  };
  send(3000);
  for (int round = 0; round < 200; ++round) {
    take(37);
    // Sends 50 in 67 of the rounds and 5 in the other 133, so with the first 3000 there are 7015
    // events. The 200 takes ask for up to 7400, so the backlog shrinks until takes come back
    // short. Even then at least 5 events from the round before are waiting.
    send(round % 3 == 0 ? 50 : 5);
  }
  while (received < sent) take(500);
  EXPECT_EQ(ch.Size(), 0u);
  // A channel that has been drained must take and deliver new events as before.
  send(2);
  take(10);
  EXPECT_EQ(received, sent);
}

TEST(NodePool, ContainersOnAPoolMatchPlainOnesAndLargeArraysHoldWhatWasPut) {
  // Declared before the containers so that it is destroyed after them: their destructors still
  // give nodes back to it.
  NodePool pool;
  std::map<int, std::string, std::less<>, PoolAllocator<std::pair<const int, std::string>>> pooled{
      PoolAllocator<int>(&pool)};
  std::map<int, std::string> plain;
  std::deque<int, PoolAllocator<int>> order{PoolAllocator<int>(&pool)};
  unsigned seed = 1;
  for (int i = 0; i < 60000; ++i) {  // past several of the pool's blocks, with reuse
    // Unsigned arithmetic wraps without undefined behaviour, and the fixed seed makes each run use
    // the same sequence.
    seed = seed * 1103515245 + 12345;
    // The shift leaves a value that fits a positive int, so the keys lie in 0 to 4999. With 60000
    // steps they repeat often, which mixes overwrites and erases of missing keys into the run.
    int k = static_cast<int>(seed >> 16) % 5000;
    // Multiplier and increment are both odd, so the lowest bit flips at each step: inserts and
    // erases take turns, starting with an erase.
    if (seed & 1) {
      // Both maps get the same value, whose length follows from the key: 1234 gives 34 characters.
      pooled[k] = plain[k] = std::string(k % 40, 'x');
      order.push_back(k);
    } else {
      pooled.erase(k);
      plain.erase(k);
      // The first step is an erase while the deque is still empty, and pop_front on an empty deque
      // is undefined.
      if (!order.empty()) order.pop_front();
    }
  }
  // Both maps iterate in key order, so equal contents give equal sequences. Passing both ends
  // makes a difference in size fail too.
  EXPECT_TRUE(std::equal(pooled.begin(), pooled.end(), plain.begin(), plain.end()));
  // With an eight-byte size_t the elements take 80, 320,000 and 5,600,000 bytes, one size for each
  // kind of storage.
  for (std::size_t n : {std::size_t{10}, std::size_t{40000}, std::size_t{700000}}) {  // heap, mapped, huge pages
    BulkVector<std::size_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(i * 3);
    // Gathers the result in one flag, so a broken array gives one failure instead of up to
    // 700,000.
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same = same && v[i] == i * 3;
    EXPECT_TRUE(same) << n;
  }
}

TEST(Errors, StatusErrorsAreFoundInTheChain) {
  Error e = StatusErrorFrom(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure",
    "message":"configmaps \"x\" not found","reason":"NotFound","details":{"name":"x","kind":"configmaps"},"code":404})");
  // Two layers deep, so the checks below pass only if they search the chain and do not stop at the
  // outermost error.
  Error wrapped = base::Wrap(base::Wrap(e, "read settings"), "reconcile");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_EQ(wrapped.Text(), "reconcile: read settings: configmaps \"x\" not found");
  EXPECT_EQ(wrapped.As<StatusError>()->name, "x");
  EXPECT_FALSE(IsConflict(wrapped));
  // A body that holds no Status leaves the HTTP code to decide the reason.
  EXPECT_TRUE(IsConflict(StatusErrorFrom(409, "not json")));
  EXPECT_TRUE(IsGone(StatusErrorFrom(410, "")));
  EXPECT_EQ(NewNotFound({"apps", "deployments"}, "d").Text(), "deployments.apps \"d\" not found");
  EXPECT_FALSE(IsNotFound(Error{}));

  Error kind = NewNoKindMatch("projectcontour.io", "HTTPProxy", {"v1"});
  EXPECT_EQ(kind.Text(), "no matches for kind \"HTTPProxy\" in version \"projectcontour.io/v1\"");
  EXPECT_TRUE(IsNoMatchError(base::Wrap(kind, "delete")));
  EXPECT_TRUE(IsNoMatchError(NewNoResourceMatch({"x.io", "v1", "ys"})));
  EXPECT_FALSE(IsNoMatchError(Error{}));
  // A missing object is not a missing kind: a NotFound answer must not pass for a no-match.
  EXPECT_FALSE(IsNoMatchError(e));
}

TEST(RestMapper, RediscoversRateLimitedBeforeNoMatch) {
  std::vector<APIResource> served = {{"", "v1", "configmaps", "configmap", "ConfigMap", true, {}, {}}};
  // The clock stands still until the test moves it, so the rate limit is checked without sleeping.
  auto now = std::chrono::steady_clock::time_point{};
  // Captures served by reference but returns a copy, so a resource added later is seen only after
  // another discovery.
  DynamicRESTMapper mapper([&]() -> base::Result<std::vector<APIResource>> { return served; },
                           {.rediscover_interval = std::chrono::seconds(1), .now = [&] { return now; }});
  auto cm = mapper.RESTMappingFor({"", "ConfigMap"}, {"v1"});
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->resource.resource, "configmaps");
  EXPECT_TRUE(cm->namespaced);
  EXPECT_EQ(mapper.Discoveries(), 1);

  served.push_back({"example.io", "v1", "widgets", "widget", "Widget", false, {}, {}});
  // The clock has not moved since the first discovery: 0 s is less than the 1 s interval, so the
  // old list is searched twice.
  auto early = mapper.RESTMappingFor({"example.io", "Widget"}, {"v1"});
  EXPECT_TRUE(IsNoMatchError(early.error())) << "no new discovery within the interval";
  EXPECT_EQ(mapper.Discoveries(), 1);
  // 2 s is past the interval, so the next miss may run discovery again.
  now += std::chrono::seconds(2);
  auto later = mapper.RESTMappingFor({"example.io", "Widget"}, {"v1"});
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->namespaced);
  EXPECT_EQ(mapper.Discoveries(), 2);
  EXPECT_EQ(mapper.KindFor({"example.io", "v1", "widgets"})->kind, "Widget");
  // Moves past the interval once more, so this no-match comes after a fresh discovery and not from
  // the rate limit.
  now += std::chrono::seconds(2);
  EXPECT_TRUE(IsNoMatchError(mapper.KindFor({"x.io", "v1", "nothing"}).error()));
}

TEST(Config, KubeconfigInClusterAndTheSearchOrder) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "ca.pem", "CA PEM");
  testsupport::WriteFile(dir / "config", R"(apiVersion: v1
kind: Config
current-context: b
clusters:
- {name: one, cluster: {server: "https://a:6443", certificate-authority: ca.pem}}
- {name: two, cluster: {server: "http://b:8080", insecure-skip-tls-verify: true}}
users:
- {name: u, user: {token: tok, client-certificate-data: )" +
                                             common::encoding::Base64Encode("CERT") + R"(}}
contexts:
- {name: a, context: {cluster: one, user: u, namespace: ns1}}
- {name: b, context: {cluster: two, user: u}}
)");
  // No context is named, so current-context picks b, which has no namespace and must get the
  // default.
  auto b = LoadKubeconfig(dir / "config");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->host, "http://b:8080");
  EXPECT_TRUE(b->insecure);
  EXPECT_EQ(b->namespace_, "default");
  // The named context wins over current-context.
  auto a = LoadKubeconfig(dir / "config", "a");
  ASSERT_TRUE(a) << a.error().Text();
  // The kubeconfig names ca.pem by a relative path, which is resolved against the file's own
  // directory, not the working directory.
  EXPECT_EQ(a->ca_pem, "CA PEM");
  EXPECT_EQ(a->bearer_token, "tok");
  EXPECT_EQ(a->client_cert_pem, "CERT");
  EXPECT_EQ(a->namespace_, "ns1");
  EXPECT_FALSE(LoadKubeconfig(dir / "config", "none"));
  EXPECT_FALSE(LoadKubeconfig(dir / "missing"));

  std::filesystem::create_directories(dir / "sa");
  // The file ends with a newline that must not reach the token, since a line break has no place in
  // an Authorization header.
  testsupport::WriteFile(dir / "sa/token", "sa-token\n");
  testsupport::WriteFile(dir / "sa/namespace", "plr-yub");
  // Setting host and port keeps the process's own environment variables out of the test. The
  // directory holds no CA file, and loading must still succeed.
  InClusterEnv env{.service_account_dir = dir / "sa", .host = "10.0.0.1", .port = "443"};
  auto in = InClusterConfig(env);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->host, "https://10.0.0.1:443");
  EXPECT_EQ(in->bearer_token, "sa-token");
  EXPECT_EQ(in->namespace_, "plr-yub");
  EXPECT_FALSE(InClusterConfig({.service_account_dir = dir / "sa", .host = "", .port = ""}));

  // The explicit path wins; without any source the search fails.
  EXPECT_EQ(GetConfig(dir / "config", env)->host, "http://b:8080");
  ::setenv("KUBECONFIG", (dir / "nothing-here").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  // KUBECONFIG names a missing file, which does not end the search: it moves on to the service
  // account.
  EXPECT_EQ(GetConfig("", env)->host, "https://10.0.0.1:443");
  // The last place is closed as well: HOME is the temporary directory, which has no .kube/config.
  auto none = GetConfig("", {.service_account_dir = dir / "no-sa", .host = "", .port = ""});
  EXPECT_FALSE(none);
  ::setenv("KUBECONFIG", (dir / "config").c_str(), 1);
  // The same env gave the in-cluster address above, so this shows that a KUBECONFIG file that
  // exists comes before it.
  EXPECT_EQ(GetConfig("", env)->host, "http://b:8080");
  ::unsetenv("KUBECONFIG");
}

}  // namespace
}  // namespace yub::op::kube
