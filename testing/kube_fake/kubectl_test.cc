// The fake API server as kubectl sees it: the program yub-fake-apiserver, driven by the
// kubectl this build found (YUB_KUBECTL).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "testing/kube_fake/kubectl_stand.h"

namespace yub::testsupport::kube {
namespace {

using nlohmann::json;

// Each test calls Start itself because the flags differ, and it must do so before using the other
// helpers, which all go through stand_. A test that needs a second server resets stand_ and calls
// Start again.
class KubectlTest : public ::testing::Test {
 protected:
  // Starts the program with these flags, kubectl sending `token`.
  void Start(std::vector<std::string> flags, const std::string& token = "", bool tls = false) {
    stand_ = std::make_unique<KubectlStand>(std::move(flags), token, tls);
    // ASSERT_TRUE returns from the enclosing function without a value, so Start has to stay void.
    ASSERT_TRUE(stand_->ok()) << stand_->ServerLog();
  }

  std::string kubeconfig() const { return stand_->kubeconfig(); }

  RunResult Kubectl(std::vector<std::string> args, const std::string& input = "") {
    return stand_->Kubectl(std::move(args), input);
  }

  // Fetches the server's JSON by URL path, past kubectl's own formatting. The parse is told not to
  // throw, so a body that is not JSON comes back as a discarded value.
  json Raw(const std::string& path) {
    RunResult r = Kubectl({"get", "--raw", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  std::unique_ptr<KubectlStand> stand_;
};

// Names no namespace, so it lands in the kubeconfig's "default". The text "one" must occur just
// once here, since a test replaces it by pattern to change data.key alone.
const char kConfigMap[] = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: demo}
data: {key: one, other: two}
)";

TEST_F(KubectlTest, ServerSideApplyKeepsVersionRecordsManagerAndReportsConflicts) {
  Start({});
  RunResult first = Kubectl({"apply", "--server-side", "--validate=false", "-f", "-"}, kConfigMap);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  json cm = Raw("/api/v1/namespaces/default/configmaps/demo");
  // Baseline for the later checks: an apply that changes nothing must keep this version, a forced
  // change must move it.
  std::string rv = cm["metadata"]["resourceVersion"];
  ASSERT_EQ(cm["metadata"]["managedFields"].size(), 1u);
  EXPECT_EQ(cm["metadata"]["managedFields"][0]["manager"], "kubectl");
  EXPECT_EQ(cm["metadata"]["managedFields"][0]["operation"], "Apply");
  // Only the data keys are owned; the name identifies the object and is not counted as a field.
  EXPECT_EQ(cm["metadata"]["managedFields"][0]["fieldsV1"],
            json::parse(R"({"f:data":{"f:key":{},"f:other":{}}})"));

  // The same manager sends the same content again, which must not count as a write.
  RunResult again = Kubectl({"apply", "--server-side", "--validate=false", "-f", "-"}, kConfigMap);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Raw("/api/v1/namespaces/default/configmaps/demo")["metadata"]["resourceVersion"], rv);

  // Only data.key differs now ("one" becomes "changed"); data.other stays "two", so the clash is
  // over the one field that "kubectl" owns with another value.
  std::string changed = std::regex_replace(std::string(kConfigMap), std::regex("one"), "changed");
  RunResult conflict = Kubectl({"apply", "--server-side", "--validate=false", "--field-manager=other",
                                "-f", "-"}, changed);
  EXPECT_NE(conflict.exit_code, 0);
  EXPECT_NE(conflict.err.find("conflict with \"kubectl\""), std::string::npos) << conflict.err;
  // A refused apply must leave the stored object untouched.
  EXPECT_EQ(Raw("/api/v1/namespaces/default/configmaps/demo")["data"]["key"], "one");

  RunResult forced = Kubectl({"apply", "--server-side", "--validate=false", "--field-manager=other",
                              "--force-conflicts", "-f", "-"}, changed);
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  cm = Raw("/api/v1/namespaces/default/configmaps/demo");
  EXPECT_EQ(cm["data"]["key"], "changed");
  EXPECT_NE(cm["metadata"]["resourceVersion"], rv);
}

TEST_F(KubectlTest, WatchShowsModifiedAndForegroundDeleteKeepsTheObjectForTheDelay) {
  Start({});
  ASSERT_EQ(Kubectl({"apply", "--server-side", "--validate=false", "-f", "-"}, kConfigMap).exit_code, 0);
  // Runs beside the commands below and collects the events. It gets the stand's HOME, as the
  // stand's own kubectl runs do.
  Background watch({YUB_KUBECTL, "--kubeconfig", kubeconfig(), "get", "configmaps", "-w",
                    "--output-watch-events", "-o", "json"},
                   {.env = {{"HOME", stand_->dir()}}});
  // The patch has to wait for this event. A watch that began after it would list the object with
  // "two" already in place and show one MODIFIED fewer.
  ASSERT_TRUE(watch.WaitForOutput("\"ADDED\"", std::chrono::seconds(20))) << watch.Err();
  RunResult patch = Kubectl({"patch", "configmap", "demo", "--type", "merge", "-p", R"({"data":{"key":"two"}})"});
  ASSERT_EQ(patch.exit_code, 0) << patch.err;
  EXPECT_TRUE(watch.WaitForOutput("\"MODIFIED\"", std::chrono::seconds(20))) << watch.Out();

  // With --wait=false kubectl returns once the server has accepted the delete, while the object is
  // still held for the stand's delay of 3s.
  RunResult del = Kubectl({"delete", "configmap", "demo", "--cascade=foreground", "--wait=false"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  // Polls until the get fails; 20 seconds leave ample room over the 3s delay.
  EXPECT_TRUE(Eventually([&] { return Kubectl({"get", "configmap", "demo"}).exit_code != 0; },
                         std::chrono::seconds(20)));
  // The output is copied only after the last event has arrived, otherwise the list below could be
  // short.
  ASSERT_TRUE(watch.WaitForOutput("\"DELETED\"", std::chrono::seconds(20))) << watch.Out();
  // The watch saw the object kept, marked and held by the finalizer, before it went (read from
  // the events: a read after the delete could come after the delay on a loaded machine).
  std::vector<json> events;
  const std::string out = watch.Out();
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Each event must sit on a line of its own for this to parse.
    if (!line.empty()) events.push_back(json::parse(line, nullptr, false));
  }
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.value("type", "?"));
  // The first MODIFIED is the patch, the second the deletion mark. This is an ASSERT because
  // events[2] is indexed next.
  ASSERT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "MODIFIED", "DELETED"})) << out;
  const json& marked = events[2]["object"]["metadata"];
  EXPECT_TRUE(marked.contains("deletionTimestamp")) << marked;
  EXPECT_EQ(marked["finalizers"], json::array({"foregroundDeletion"}));
  // Marking the object for deletion must not lose the patched value.
  EXPECT_EQ(events[2]["object"]["data"]["key"], "two");
}

TEST_F(KubectlTest, ErrorsInTheApiServersWordsAndGroupsOnRequest) {
  Start({});
  RunResult missing = Kubectl({"get", "cm", "nosuch"});
  EXPECT_NE(missing.exit_code, 0);
  // The request said "cm" but the message says "configmaps", so the short name was resolved to the
  // plural.
  EXPECT_NE(missing.err.find("configmaps \"nosuch\" not found"), std::string::npos) << missing.err;
  RunResult no_group = Kubectl({"get", "httpproxies"});
  EXPECT_NE(no_group.exit_code, 0);
  EXPECT_NE(no_group.err.find("httpproxies"), std::string::npos) << no_group.err;
  // Drops the first stand before the next is built; assignment alone would keep both until the new
  // one was ready.
  stand_.reset();
  // Two groups in one flag check the comma list as well: httpproxies comes from "contour",
  // clusterissuers from "cert-manager".
  Start({"--groups", "contour,cert-manager"});
  RunResult with_group = Kubectl({"get", "httpproxies"});
  EXPECT_EQ(with_group.exit_code, 0) << with_group.err;
  EXPECT_EQ(Kubectl({"get", "clusterissuers"}).exit_code, 0);
}

TEST_F(KubectlTest, NamespacesAreObjectsAndNamesAreCheckedAsARealServerDoes) {
  Start({"--namespaces", "team-a"});
  // Present from the start: the fixed ones and the flag's; the operator's are not asked for here.
  RunResult listed = Kubectl({"get", "namespaces", "-o", "name"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  for (const char* ns : {"namespace/default", "namespace/kube-system", "namespace/team-a"}) {
    EXPECT_NE(listed.out.find(ns), std::string::npos) << listed.out;
  }
  // The flag replaces the default list instead of adding to it, so plr-yub must be absent.
  EXPECT_EQ(listed.out.find("namespace/plr-yub"), std::string::npos) << listed.out;

  RunResult made = Kubectl({"create", "--validate=false", "-f", "-"}, "apiVersion: v1\nkind: Namespace\nmetadata: {name: ns1}\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The manifest sent no status, so the server filled in the phase.
  EXPECT_EQ(Raw("/api/v1/namespaces/ns1")["status"]["phase"], "Active");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string text;  // in the standard error
  };
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: NAME}\ndata: {a: b}\n";
  // The name goes in as raw YAML text, so a caller that wants quotes passes them along. A "$"
  // would be read as a group reference by regex_replace.
  auto named = [&](const std::string& n) { return std::regex_replace(cm, std::regex("NAME"), n); };
  // The length cases sit one past their limits: 254 characters against 253 for a name, 64 against
  // 63 for a label value. "1abc" would pass as a DNS-1123 label and fails only because a Service
  // name must start with a letter.
  const std::vector<Case> cases = {
      {"missing object in an existing namespace", {"get", "cm", "nosuch", "-n", "ns1"}, "",
       "configmaps \"nosuch\" not found"},
      {"create in a missing namespace", {"create", "--validate=false", "-n", "nope", "-f", "-"}, named("x"),
       "namespaces \"nope\" not found"},
      {"apply in a missing namespace", {"apply", "--server-side", "--validate=false", "-n", "nope", "-f", "-"},
       named("x"), "namespaces \"nope\" not found"},
      {"name with capitals and signs", {"create", "--validate=false", "-n", "ns1", "-f", "-"}, named("\"Op_8!\""),
       "The ConfigMap \"Op_8!\" is invalid: metadata.name: Invalid value: \"Op_8!\": a lowercase RFC 1123 subdomain "
       "must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric "
       "character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"name too long", {"create", "--validate=false", "-n", "ns1", "-f", "-"}, named(std::string(254, 'a')),
       "metadata.name: Invalid value: \"" + std::string(254, 'a') + "\": must be no more than 253 characters"},
      {"service name that is no DNS-1035 label", {"create", "--validate=false", "-n", "ns1", "-f", "-"},
       "apiVersion: v1\nkind: Service\nmetadata: {name: 1abc}\nspec: {ports: [{port: 80}]}\n",
       "The Service \"1abc\" is invalid: metadata.name: Invalid value: \"1abc\": a DNS-1035 label must consist of"},
      {"label value too long", {"create", "--validate=false", "-n", "ns1", "-f", "-"},
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: l, labels: {id: " + std::string(64, 'x') + "}}\n",
       "metadata.labels: Invalid value: \"" + std::string(64, 'x') + "\": must be no more than 63 characters"},
  };
  for (const auto& c : cases) {
    RunResult r = Kubectl(c.args, c.input);
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << "\n" << r.err;
    // This is the client's generic wording for a 404; its absence shows that the server gave a
    // specific reason.
    EXPECT_EQ(r.err.find("the server could not find the requested resource"), std::string::npos) << c.name;
  }

  // A namespace goes with what it holds.
  ASSERT_EQ(Kubectl({"create", "--validate=false", "-n", "ns1", "-f", "-"}, named("kept")).exit_code, 0);
  // kubectl delete waits by default until the object is gone, so the reads below do not race with
  // the removal.
  RunResult del = Kubectl({"delete", "namespace", "ns1"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  RunResult gone = Kubectl({"get", "cm", "kept", "-n", "ns1"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_NE(gone.err.find("not found"), std::string::npos) << gone.err;
  EXPECT_NE(Kubectl({"get", "namespace", "ns1"}).err.find("namespaces \"ns1\" not found"), std::string::npos);
}

TEST_F(KubectlTest, TokenAndHttps) {
  // kubectl uses credentials from a kubeconfig only towards a TLS server, so the token checks need
  // HTTPS. The refusal can be read only after the handshake, so this half also checks that the CA
  // is accepted.
  Start({"--token", "s3cret"}, "wrong", true);
  RunResult refused = Kubectl({"get", "configmaps"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("You must be logged in to the server"), std::string::npos) << refused.err;
  stand_.reset();
  Start({"--token", "s3cret"}, "s3cret", true);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(stand_->url().rfind("https://", 0), 0u);
  // (kubectl's typed create commands send protobuf, which the fake does not read)
  RunResult ok = Kubectl({"create", "--validate=false", "-f", "-"},
                         "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\ndata: {a: b}\n");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(Raw("/api/v1/namespaces/default/configmaps/x")["data"]["a"], "b");
}

TEST_F(KubectlTest, ProgramEndsOnSigterm) {
  Start({});
  // The program takes the signal with sigwait and returns 0 from main. An empty result from Stop
  // would not equal 0 and fails the test too.
  EXPECT_EQ(stand_->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace yub::testsupport::kube
