// The real plr-ext against pellory-fake behind the fault proxy of the test support: a transfer
// address that Pellory hands back on another origin gets no byte and no token, a creating
// request whose answer is lost on a kept connection reaches Pellory once, whatever the layers
// under the element do (the element's look-up by name takes the object, and delete removes it),
// and a delete whose answers are lost ends well only with nothing left.
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/fault_proxy.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";

class BehindProxyTest : public PlrExtFakeTest {
 protected:
  BehindProxyTest() {
    testsupport::WriteFile(dir_ / "proxy-ca.pem", proxy_.ca().cert_pem);
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"orgs", {{{"name", "tenant1"}}}}});
  }
  std::string Upstream() const { return "https://127.0.0.1:" + fake_.port(); }
  // create or delete instance a1, connected through the proxy.
  RunResult Command(const std::string& verb, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {verb, "instance", "--host", "127.0.0.1", "--port", std::to_string(proxy_.port()),
                                     "--username", "admin", "--password", "pw", "--certificate-file",
                                     dir_ / "proxy-ca.pem", "--name", "a1", "--encryption-key", kKey};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, {{"PLR_EXT_DISABLE_DORVIK", "true"}});
  }
  // The requests of that method and path (a regex) that reached the fake.
  std::size_t Sent(const std::string& method, const std::string& path) {
    const std::regex re(path);
    std::size_t n = 0;
    for (const auto& r : fake_.Journal()) n += r["method"] == method && std::regex_match(r.value("path", ""), re);
    return n;
  }
  std::size_t RecordsLeft() {
    return Of(kInstanceType).size() + Of(kRequestType).size() + Of(kTaskType).size() + Of(kSagaType).size();
  }
  static std::vector<std::string> ErrorLines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& l : Lines(err)) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  testsupport::TempDir dir_{"origin-e2e"};
  testsupport::FaultProxy proxy_{Upstream(), testsupport::ReadFile(fake_.ca())};
};

constexpr const char* kPortalManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: Portal
    type: ui-plugin
)";

std::string PluginZip() {
  testsupport::TempDir tmp;
  const json manifest = {{"urn", "urn:acme:portal"}, {"name", "portal"}, {"version", "1.0.0"},
                         {"scope", {"Tenant"}},      {"vendor", "acme"}, {"license", "MIT"}};
  testsupport::WriteZip(tmp / "p.zip", {{"manifest.json", manifest.dump()}, {"bundle.js", "x = 1;"}});
  return testsupport::ReadFile(tmp / "p.zip");
}

// The plug-in registration's "Link" names the transfer address: on Pellory's own origin the zip
// goes there; on another port, or over plain HTTP, nothing reaches it and create fails naming it.
TEST_F(BehindProxyTest, AnUploadLinkOffTheSessionsOriginGetsNoByte) {
  UseManifest(kPortalManifest);
  folder_.Put("Portal/p.zip", PluginZip());
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  testsupport::RecordingListener other;
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
  struct Case {
    std::string name;
    std::string to;  // what the Link's "https://<fake>/transfer/" becomes; empty: the proxy's own
  };
  const std::vector<Case> cases = {
      {"own origin", ""},
      {"another port", "https://" + elsewhere + "/transfer/"},
      {"plain http", "http://" + elsewhere + "/transfer/"},
      {"plain http on the origin's port", "http://127.0.0.1:" + std::to_string(proxy_.port()) + "/transfer/"},
  };
  for (const Case& k : cases) {
    if (!k.to.empty()) {
      proxy_.Rewrite("POST", "/cloudapi/extensions/ui/.*/plugin", Upstream() + "/transfer/", k.to);
    }
    RunResult made = Command("create");
    const json plugins = State()["uiPlugins"];
    if (k.to.empty()) {
      EXPECT_EQ(made.exit_code, 0) << k.name << "\n" << made.out << made.err;
      ASSERT_EQ(plugins.size(), 1u) << k.name << plugins;
      EXPECT_EQ(plugins[0]["plugin_status"], "ready") << k.name;
    } else {
      EXPECT_EQ(made.exit_code, 1) << k.name << "\n" << made.out << made.err;
      const auto lines = ErrorLines(made.err);
      ASSERT_EQ(lines.size(), 1u) << k.name << "\n" << made.err;
      EXPECT_NE(lines[0].find(k.to), std::string::npos) << k.name << "\n" << lines[0];
      EXPECT_NE(lines[0].find("not on Pellory's origin"), std::string::npos) << k.name << "\n" << lines[0];
      ASSERT_EQ(plugins.size(), 1u) << k.name << plugins;
      EXPECT_EQ(plugins[0]["plugin_status"], "unavailable") << k.name;
    }
    EXPECT_EQ(other.Connections(), 0) << k.name;
    EXPECT_EQ(other.Received(), "") << k.name;
    RunResult removed = Command("delete");
    EXPECT_EQ(removed.exit_code, 0) << k.name << "\n" << removed.out << removed.err;
    EXPECT_TRUE(State()["uiPlugins"].empty()) << k.name;
    proxy_.Clear();
  }
}

// The OVA's descriptor goes to the upload link of the template's file record: elsewhere, it
// gets nothing, and create fails with the descriptor step's text and the address.
TEST_F(BehindProxyTest, AnOvaFileLinkOffTheSessionsOriginGetsNoByte) {
  testsupport::TempDir tmp;
  testsupport::WriteTar(tmp / "db.ova", {{"db.ovf", R"(<Envelope xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">)"
                                                    R"(<References/><VirtualSystem ovf:id="vm0"/></Envelope>)"}});
  UseManifest(std::string(kManifest) + "elements:\n  - name: vm\n    type: quelm\n");
  folder_.Put("vm/db.ova", testsupport::ReadFile(tmp / "db.ova"));
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  Control("/_fake/config", {{"solutionsOrganization", true}});
  testsupport::RecordingListener other;
  const std::string to = "https://127.0.0.1:" + std::to_string(other.port()) + "/transfer/";
  proxy_.Rewrite("GET", "/api/QuelmTemplate/.*", Upstream() + "/transfer/", to);
  RunResult made = Command("create");
  EXPECT_EQ(made.exit_code, 1) << made.out << made.err;
  const auto lines = ErrorLines(made.err);
  ASSERT_EQ(lines.size(), 1u) << made.err;
  EXPECT_TRUE(Said(lines[0], "failed to upload OVF file. Error")) << lines[0];
  EXPECT_NE(lines[0].find(to), std::string::npos) << lines[0];
  EXPECT_EQ(other.Connections(), 0);
  EXPECT_EQ(Sent("PUT", "/transfer/.*"), 0u);
}

// Pellory makes the object and the answer to the creating POST never arrives (the proxy closes
// the kept connection): the POST is sent once, create ends well with the object found by name,
// and delete leaves nothing.
TEST_F(BehindProxyTest, ALostAnswerToACreatingPostOnAKeptConnectionIsNeverSentAgain) {
  struct Case {
    std::string kind;
    std::string element;
    std::string post;  // the creating request's path, a regex
    std::function<std::size_t()> objects;
  };
  const std::vector<Case> cases = {
      {"defined-entity-instance", kCatalogElement,
       "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:acme:catalog:1\\.0\\.0",
       [this] { return Of("urn:nebrix:type:acme:catalog:1.0.0").size(); }},
      {"rights-bundle", R"(  - name: rb
    type: rights-bundle
    spec:
      name: 'Bundle-{{ instance `name` }}'
      rights: [Right A]
)",
       "/cloudapi/1\\.0\\.0/rightsBundles",
       [this] {
         std::size_t n = 0;
         const json state = State();
         for (const auto& b : state["rightsBundles"]) n += b.value("name", "") == "Bundle-a1";
         return n;
       }},
  };
  Control("/_fake/config", {{"solutionsOrganization", true}});
  Control("/_fake/seed",
          {{"entityTypes", {{{"vendor", "acme"}, {"nss", "catalog"}, {"version", "1.0.0"}, {"name", "catalog"}}}},
           {"rights", {{{"name", "Right A"}}}}});
  for (const Case& k : cases) {
    UseManifest(std::string(kManifest) + "elements:\n" + k.element);
    const std::size_t before = Sent("POST", k.post);
    proxy_.LoseAnswer("POST", k.post);
    const int lost = proxy_.Lost();
    RunResult made = Command("create");
    EXPECT_EQ(made.exit_code, 0) << k.kind << "\n" << made.out << made.err;
    EXPECT_EQ(proxy_.Lost(), lost + 1) << k.kind;
    EXPECT_EQ(Sent("POST", k.post) - before, 1u) << k.kind;
    EXPECT_EQ(k.objects(), 1u) << k.kind;
    RunResult removed = Command("delete");
    EXPECT_EQ(removed.exit_code, 0) << k.kind << "\n" << removed.out << removed.err;
    EXPECT_EQ(k.objects(), 0u) << k.kind;
    EXPECT_EQ(RecordsLeft(), 0u) << k.kind << "\n" << State();
  }
}

// The DELETE of one of the instance's records is carried out and its answer lost: the repeat's
// 404 counts as done, the delete goes on, and it ends well, in bounded time, only with nothing
// of the instance left. A delete cut off after the instance record went leaves records the next
// delete removes.
TEST_F(BehindProxyTest, ALostAnswerToADeleteEndsWellOnlyWithNothingLeft) {
  UseCatalogElement(kManifest);
  auto of = [](const std::string& what) { return "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:" + what + ":.*"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"instance record", of("halvek:solutions_add_on_instance")},
      {"request record", of("halvek:solutions_add_on_request")},
      {"task record", of("halvek:solutions_add_on_task")},
      {"element's entity", of("acme:catalog")},
  };
  for (const auto& [name, path] : cases) {
    ASSERT_EQ(Command("create").exit_code, 0) << name;
    proxy_.LoseAnswer("DELETE", path);
    const int lost = proxy_.Lost();
    const auto start = std::chrono::steady_clock::now();
    RunResult removed = Command("delete");
    const auto took = std::chrono::steady_clock::now() - start;
    proxy_.Clear();
    EXPECT_EQ(proxy_.Lost(), lost + 1) << name;
    EXPECT_EQ(removed.exit_code, 0) << name << "\n" << removed.out << removed.err;
    EXPECT_EQ(RecordsLeft(), 0u) << name;
    EXPECT_TRUE(Of(kCatalogType).empty()) << name;
    EXPECT_LT(took, std::chrono::seconds(60)) << name;
  }

  // The instance record is gone, its run's records are not.
  ASSERT_EQ(Command("create").exit_code, 0);
  Control("/_fake/remove", {{"entities", {Of(kInstanceType)[0]["id"]}}});
  ASSERT_GT(RecordsLeft(), 0u);
  RunResult removed = Command("delete");
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(RecordsLeft(), 0u);
}

}  // namespace
}  // namespace yub::addon
