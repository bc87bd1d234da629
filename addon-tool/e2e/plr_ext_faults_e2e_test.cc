// The real plr-ext against a pellory-fake that misbehaves: page counts it makes up, answers it
// holds, writes it refuses, and two runs of one create at the same time. Whatever the fake does,
// the tool ends in bounded time and leaves no record that no command can settle.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";
constexpr char kInstancePut[] =
    "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*";
constexpr char kInstancePost[] =
    "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:solutions_add_on_instance:1\\.0\\.0";

class FaultsTest : public PlrExtFakeTest {
 protected:
  FaultsTest() {
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }
  std::vector<std::string> Instance(const std::string& name = "a1") {
    return {"--name", name, "--encryption-key", kKey};
  }
  RunResult Command(const std::string& verb, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {verb, "instance"};
    for (const auto& a : Connection()) args.push_back(a);
    for (const auto& a : Instance()) args.push_back(a);
    env["PLR_EXT_DISABLE_DORVIK"] = "true";
    return Run(args, env);
  }
  json Counts(const std::string& name) { return State()["faultCounts"].value(name, json::object()); }
  // Every record the add-on model keeps of instance a1.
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
};

TEST_F(FaultsTest, AMadeUpPageCountEndsTheCommandAfterOnePageRead) {
  // Every entity list claims a billion pages; the first one read decides.
  Control("/_fake/fault", {{"method", "GET"},
                           {"path", "/cloudapi/1\\.0\\.0/entities/types/.*"},
                           {"serve", true},
                           {"patch", {{"pageCount", 1000000000}}},
                           {"name", "pages"}});
  RunResult r = Command("create");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto lines = ErrorLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("reports 1000000000 pages, more than the 1000 one read may take"), std::string::npos)
      << lines[0];
  const json counts = Counts("pages");
  EXPECT_EQ(counts.value("hits", 0), 1) << counts;
  EXPECT_EQ(counts.value("maxInFlight", 0), 1) << counts;
}

TEST_F(FaultsTest, AHeldAnswerIsGivenUpAtTheTimeLimitAndTheRequestRepeated) {
  // The fake holds the first read of the instances for 30 s; the tool waits 3 s for an answer.
  Control("/_fake/fault", {{"method", "GET"},
                           {"path", "/cloudapi/1\\.0\\.0/entities/types/halvek/solutions_add_on_instance/.*"},
                           {"status", 0},
                           {"delayMs", 30000},
                           {"times", 1},
                           {"name", "held"}});
  RunResult r = Command("create", {{"PLR_EXT_REQUEST_TIME_LIMIT", "3"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Done while the fake still holds the first answer.
  const json counts = Counts("held");
  EXPECT_EQ(counts.value("hits", 0), 1) << counts;
  EXPECT_EQ(counts.value("inFlight", 0), 1) << counts;
  ASSERT_EQ(Of(kInstanceType).size(), 1u);
  EXPECT_EQ(FirstInstance()["status"], "READY");
}

TEST_F(FaultsTest, RefusedInstanceWritesLeaveAnInstanceThatCancelAndRetrySettle) {
  // Every write of the instance record is refused: the create's end cannot be written and the
  // request record ends failed while the instance still says IN_PROGRESS.
  Control("/_fake/fault", {{"method", "PUT"}, {"path", kInstancePut}, {"status", 400}});
  RunResult failed = Command("create");
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_EQ(Of(kInstanceType).size(), 1u);
  EXPECT_EQ(FirstInstance()["status"], "IN_PROGRESS");
  ASSERT_EQ(Of(kRequestType).size(), 1u);
  EXPECT_EQ(Of(kRequestType)[0]["entity"]["status"], "error");
  fake_.Control("DELETE", "/_fake/fault");

  RunResult cancel = Command("cancel");
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  // Nothing was running, yet the cancel settled the instance: it says so.
  EXPECT_NE((cancel.out + cancel.err)
                .find("Instance 'a1' does not have any running requests; its operation 'CREATE' had ended, the "
                      "instance is now FAILED"),
            std::string::npos)
      << cancel.out << cancel.err;
  EXPECT_EQ(FirstInstance()["status"], "FAILED");
  EXPECT_EQ(FirstInstance()["requests"].back()["status"], "FAILED");
  RunResult retry = Command("retry");
  ASSERT_EQ(retry.exit_code, 0) << retry.out << retry.err;
  EXPECT_EQ(FirstInstance()["status"], "READY");
  RunResult removed = Command("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(RecordsLeft(), 0u) << State();

  // The same with cancel and delete.
  Control("/_fake/fault", {{"method", "PUT"}, {"path", kInstancePut}, {"status", 400}});
  ASSERT_EQ(Command("create").exit_code, 1);
  fake_.Control("DELETE", "/_fake/fault");
  ASSERT_EQ(Command("cancel").exit_code, 0);
  RunResult direct = Command("delete");
  ASSERT_EQ(direct.exit_code, 0) << direct.out << direct.err;
  EXPECT_EQ(RecordsLeft(), 0u) << State();
}

// An answer the tool cannot use ends the command with one line: what was asked, and Pellory's
// message or why the answer could not be read; not the answer's body.
TEST_F(FaultsTest, AnUnusableAnswerEndsWithOneReadableLine) {
  constexpr char kTypes[] = "/cloudapi/1\\.0\\.0/entities/types/.*";
  constexpr char kRequestPost[] =
      "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:solutions_add_on_request:1\\.0\\.0";
  struct Case {
    std::string name;
    json fault;
    std::string said;
    std::string not_said;
    std::string method = "GET";
    std::string path = kTypes;
  };
  const std::vector<Case> cases = {
      {"an error document", {{"status", 400}}, "returned 400 Bad Request: Bad request", "majorErrorCode"},
      {"no JSON", {{"status", 200}, {"body", "<html>busy</html>"}, {"contentType", "text/html"}},
       "cannot read the answer (200 OK) to the GET request to 'https://127.0.0.1:", "json.exception"},
      {"an error document to a creation",
       {{"status", 500}, {"body", R"({"majorErrorCode":500,"minorErrorCode":"X","message":"Disk full"})"}},
       "POST request to 'https://127.0.0.1:", "majorErrorCode", "POST", kRequestPost},
      {"an error document to a save",
       {{"status", 400}, {"body", R"({"majorErrorCode":400,"minorErrorCode":"X","message":"Bad record"})"}},
       "returned 400 Bad Request: Bad record", "majorErrorCode", "PUT", kInstancePut},
  };
  for (const Case& k : cases) {
    json fault = k.fault;
    fault["method"] = k.method;
    fault["path"] = k.path;
    Control("/_fake/fault", fault);
    RunResult r = Command("create");
    fake_.Control("DELETE", "/_fake/fault");
    EXPECT_EQ(r.exit_code, 1) << k.name;
    const auto lines = ErrorLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << k.name << "\n" << r.err;
    EXPECT_TRUE(Said(lines[0], k.said)) << k.name << "\n" << lines[0];
    EXPECT_EQ(lines[0].find(k.not_said), std::string::npos) << k.name << "\n" << lines[0];
    EXPECT_EQ(lines[0].find("<html>"), std::string::npos) << k.name << "\n" << lines[0];
    // What the failed run left is settled before the next case.
    (void)Command("cancel");
    (void)Command("delete");
  }
  // The debug log keeps Pellory's whole answer.
  Control("/_fake/fault", {{"method", "GET"}, {"path", kTypes}, {"status", 400}});
  RunResult debug = Command("create", {{"PLR_EXT_DEBUG", "true"}});
  fake_.Control("DELETE", "/_fake/fault");
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_NE((debug.out + debug.err).find("majorErrorCode"), std::string::npos) << debug.out << debug.err;
}

// Pellory's message reaches the terminal with its control characters escaped: it cannot set the
// window title, clear the screen, return the cursor or write a NUL; the tool's colours stay.
TEST_F(FaultsTest, ControlCharactersOfPelloryMessagesAreShownEscaped) {
  const json body = {{"majorErrorCode", 400},
                     {"minorErrorCode", "X"},
                     {"message", std::string("Bad\x1b]0;owned\x07 \x1b[2J\x1b[H record\rnul") + std::string(1, '\0') + "!"}};
  Control("/_fake/fault",
          {{"method", "GET"}, {"path", "/cloudapi/1\\.0\\.0/entities/types/.*"}, {"status", 400}, {"body", body.dump()}});
  RunResult r = Command("create");
  fake_.Control("DELETE", "/_fake/fault");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Bad\\x1b]0;owned\\a \\x1b[2J\\x1b[H record"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nul\\x00!"), std::string::npos) << r.err;
  for (const std::string& raw : std::vector<std::string>{"\x1b]", "\x1b[2J", "\x1b[H", "\r", std::string(1, '\0'), "\x07"}) {
    EXPECT_EQ(r.err.find(raw), std::string::npos) << testing::PrintToString(r.err);
  }
  EXPECT_NE(r.err.find("\x1b[31mERROR"), std::string::npos) << r.err;
}

// A solution folder that fails its checks ends the command with one line that names the file
// and why; the certificate's parser does not speak alone.
TEST_F(FaultsTest, AFolderThatFailsItsChecksEndsWithOneReadableLine) {
  const std::string signed_pem = testsupport::ReadFile(folder_ / "certificate.pem");
  const std::string signature_lines = signed_pem.substr(0, signed_pem.find("-----BEGIN"));
  struct Case {
    std::string name;
    std::string file, content;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a garbage certificate", "certificate.pem",
       signature_lines + "-----BEGIN CERTIFICATE-----\nZ2FyYmFnZQ==\n-----END CERTIFICATE-----\n",
       {"vendor certificate validation failed for file ", "certificate.pem: ", "not an X.509 certificate"}},
      {"a file changed after signing", "manifest.yaml", std::string(kManifest) + "# changed\n",
       {"vendor certificate validation failed for file ", "manifest.yaml: its digest is not the one manifest.mf lists"}},
      {"a digest list changed after signing", "manifest.mf", "SHA256(manifest.yaml)= 00\n",
       {"vendor certificate validation failed for file manifest.mf: its signature in certificate.pem does not match"}},
  };
  for (const Case& k : cases) {
    const std::string before = testsupport::ReadFile(folder_ / k.file);
    folder_.Put(k.file, k.content);
    RunResult r = Command("create");
    folder_.Put(k.file, before);
    EXPECT_EQ(r.exit_code, 1) << k.name;
    const auto lines = ErrorLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << k.name << "\n" << r.err;
    for (const auto& said : k.said) EXPECT_TRUE(Said(lines[0], said)) << k.name << "\n" << lines[0];
    EXPECT_FALSE(lines[0].ends_with(": ") || lines[0].ends_with(":")) << k.name << "\n" << lines[0];
    EXPECT_EQ(lines[0].find("asn1"), std::string::npos) << k.name << "\n" << lines[0];
  }
  // The parser's own words are in the debug log.
  folder_.Put("certificate.pem", cases[0].content);
  RunResult debug = Command("create", {{"PLR_EXT_DEBUG", "true"}});
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_NE((debug.out + debug.err).find("asn1"), std::string::npos) << debug.out << debug.err;
}

TEST_F(FaultsTest, ALostAnswerToAnElementsCreationMakesNoSecondObject) {
  UseCatalogElement(kManifest);
  // Pellory makes the entity, and its answer never arrives, or says a passing fault (as a busy
  // node or a proxy may after the work is done). The POST is not sent again: the entity is
  // looked up and taken.
  const std::vector<std::pair<std::string, json>> cases = {
      {"lost", {{"dropConnection", true}}},
      {"503", {{"status", 503}}},
      {"429", {{"status", 429}}},
      {"500", {{"status", 500}}},
      {"502", {{"status", 502}}},
  };
  for (const auto& [name, how] : cases) {
    json fault = {{"method", "POST"},
                  {"path", std::string("/cloudapi/1\\.0\\.0/entityTypes/") + kCatalogType},
                  {"serve", true},
                  {"times", 1},
                  {"name", name}};
    fault.update(how);
    Control("/_fake/fault", fault);
    RunResult made = Command("create");
    fake_.Control("DELETE", "/_fake/fault");
    EXPECT_EQ(made.exit_code, 0) << name << "\n" << made.out << made.err;
    EXPECT_EQ(Counts(name).value("hits", 0), 1) << name;
    EXPECT_EQ(Of(kCatalogType).size(), 1u) << name;
    EXPECT_EQ(ResourcesOf("catalog").size(), 1u) << name;
    RunResult removed = Command("delete");
    EXPECT_EQ(removed.exit_code, 0) << name << "\n" << removed.out << removed.err;
    EXPECT_TRUE(Of(kCatalogType).empty()) << name;
    EXPECT_EQ(RecordsLeft(), 0u) << name;
  }
}

// The POST of one of the run's own records (instance, request, task, transaction log) is
// carried out and its answer lost or refused in passing: the run finds the record it made and
// carries on; there is one of each, and delete leaves nothing.
TEST_F(FaultsTest, ALostAnswerToTheCreationOfARunsRecordLeavesNoStrayRecord) {
  UseManifest(std::string(kManifest) + R"(elements:
  - name: rb
    type: rights-bundle
    spec:
      name: 'Bundle-{{ instance `name` }}'
      rights: [Right A]
)");
  Control("/_fake/seed", {{"rights", {{{"name", "Right A"}}}}});
  auto post = [](const std::string& type) {
    return "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:solutions_add_on_" + type + ":1\\.0\\.0";
  };
  struct Case {
    std::string name;
    std::string path;
    json how;
  };
  const std::vector<Case> cases = {
      {"instance lost", kInstancePost, {{"dropConnection", true}}},
      {"instance 503", kInstancePost, {{"status", 503}}},
      {"request lost", post("request"), {{"dropConnection", true}}},
      {"task lost", post("task"), {{"dropConnection", true}}},
      {"task 504", post("task"), {{"status", 504}}},
      {"log lost", post("saga"), {{"dropConnection", true}}},
  };
  for (const Case& k : cases) {
    json fault = {{"method", "POST"}, {"path", k.path}, {"serve", true}, {"times", 1}, {"name", k.name}};
    fault.update(k.how);
    Control("/_fake/fault", fault);
    RunResult made = Command("create");
    fake_.Control("DELETE", "/_fake/fault");
    EXPECT_EQ(made.exit_code, 0) << k.name << "\n" << made.out << made.err;
    EXPECT_EQ(Counts(k.name).value("hits", 0), 1) << k.name;
    ASSERT_EQ(Of(kInstanceType).size(), 1u) << k.name;
    EXPECT_EQ(FirstInstance()["status"], "READY") << k.name;
    EXPECT_EQ(Of(kRequestType).size(), 1u) << k.name;
    // A second create is told the instance exists, not that an operation runs.
    RunResult again = Command("create");
    EXPECT_EQ(again.exit_code, 0) << k.name << "\n" << again.out << again.err;
    EXPECT_EQ(Of(kInstanceType).size(), 1u) << k.name;
    RunResult removed = Command("delete");
    EXPECT_EQ(removed.exit_code, 0) << k.name << "\n" << removed.out << removed.err;
    EXPECT_EQ(RecordsLeft(), 0u) << k.name;
  }
}

// An instance whose summary says an operation runs while no request of it exists (a run that
// took its request back): cancel and delete settle it, delete leaves nothing, and the name can
// be made again.
TEST_F(FaultsTest, AnInstanceLeftRunningWithoutARequestIsSettledByCancelAndDelete) {
  for (const std::string first : {"cancel", "delete"}) {
    Control("/_fake/fault", {{"method", "PUT"}, {"path", kInstancePut}, {"status", 400}});
    ASSERT_EQ(Command("create").exit_code, 1) << first;
    fake_.Control("DELETE", "/_fake/fault");
    ASSERT_EQ(FirstInstance()["status"], "IN_PROGRESS") << first;
    json ids = json::array();
    for (const auto& r : Of(kRequestType)) ids.push_back(r["id"]);
    Control("/_fake/remove", {{"entities", ids}});
    ASSERT_TRUE(Of(kRequestType).empty()) << first;

    RunResult settled = Command(first);
    EXPECT_EQ(settled.exit_code, 0) << first << "\n" << settled.out << settled.err;
    if (first == "cancel") {
      EXPECT_EQ(FirstInstance()["status"], "FAILED") << first;
      RunResult removed = Command("delete");
      EXPECT_EQ(removed.exit_code, 0) << first << "\n" << removed.out << removed.err;
    }
    EXPECT_EQ(RecordsLeft(), 0u) << first;
    RunResult made = Command("create");
    EXPECT_EQ(made.exit_code, 0) << first << "\n" << made.out << made.err;
    EXPECT_EQ(FirstInstance()["status"], "READY") << first;
    ASSERT_EQ(Command("delete").exit_code, 0) << first;
    EXPECT_EQ(RecordsLeft(), 0u) << first;
  }
}

// Each kind that makes its object with a POST: Pellory makes it and the answer is lost. The
// tool finds the object it made and records it; delete then removes it, and there never are two.
TEST_F(FaultsTest, ALostAnswerToAnyKindsCreationLeavesOneObjectThatDeleteRemoves) {
  struct Case {
    std::string kind;
    std::string element;  // the manifest's element, instance a1
    std::string post;     // the creating request's path
    std::string family;   // where the fake keeps such objects
    std::string field, value;
  };
  const std::vector<Case> cases = {
      {"rights-bundle", R"(  - name: rb
    type: rights-bundle
    spec:
      name: 'Bundle-{{ instance `name` }}'
      rights: [Right A]
)",
       "/cloudapi/1\\.0\\.0/rightsBundles", "rightsBundles", "name", "Bundle-a1"},
      {"role", R"(  - name: op
    type: role
    spec:
      name: 'Operator-{{ instance `name` }}'
      global: true
      rights: [Right A]
)",
       "/cloudapi/1\\.0\\.0/globalRoles", "globalRoles", "name", "Operator-a1"},
      {"user", R"(  - name: op
    type: user
    spec:
      username: 'Op{{ instance `name` }}'
      roleName: Org Admin
)",
       "/cloudapi/1\\.0\\.0/users", "users", "username", "opa1"},
      {"service-account", R"(  - name: sa
    type: service-account
    spec:
      name: 'SA {{ instance `name` }}'
      roleName: My Role
)",
       "/oauth/provider/register", "serviceAccounts", "name", "sa a1"},
      {"network-policy", R"(  - name: fw
    type: network-policy
    spec:
      vdc: urn:nebrix:vdc:5a1e0000-0000-4000-8000-0000000000d1
      type: allow
      sources: [a]
      services:
        - protocol: tcp
)",
       "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:network_policy:.*", "entities", "name", "acme.db-1.0.0-a1-fw"},
  };
  Control("/_fake/config", {{"solutionsOrganization", true}});
  Control("/_fake/seed", {{"rights", {{{"name", "Right A"}}}},
                          {"roles",
                           {{{"id", "urn:nebrix:role:org-admin"}, {"name", "Org Admin"}, {"org", "solutions-org"}},
                            {{"name", "My Role"}}}}});
  for (const Case& k : cases) {
    UseManifest(std::string(kManifest) + "elements:\n" + k.element);
    auto objects = [&] {
      std::size_t n = 0;
      const json state = State();
      for (const auto& o : state[k.family]) n += o.value(k.field, "") == k.value ? 1 : 0;
      return n;
    };
    Control("/_fake/fault", {{"method", "POST"},
                             {"path", k.post},
                             {"serve", true},
                             {"dropConnection", true},
                             {"times", 1},
                             {"name", "lost " + k.kind}});
    RunResult made = Command("create");
    fake_.Control("DELETE", "/_fake/fault");
    EXPECT_EQ(made.exit_code, 0) << k.kind << "\n" << made.out << made.err;
    EXPECT_EQ(Counts("lost " + k.kind).value("hits", 0), 1) << k.kind;
    EXPECT_EQ(objects(), 1u) << k.kind << "\n" << State()[k.family];
    RunResult removed = Command("delete");
    EXPECT_EQ(removed.exit_code, 0) << k.kind << "\n" << removed.out << removed.err;
    EXPECT_EQ(objects(), 0u) << k.kind << "\n" << State()[k.family];
    EXPECT_EQ(RecordsLeft(), 0u) << k.kind << "\n" << State();
  }
}

// A create that fails before its instance exists takes back its own request only: the records
// of a run that is making the instance at the same time stay, and that run completes.
TEST_F(FaultsTest, ACreateThatFailsBeforeItsInstanceExistsLeavesTheOtherRunsRecords) {
  ASSERT_EQ(Command("create").exit_code, 0);
  ASSERT_EQ(Command("delete").exit_code, 0);
  // The first run's instance POST is held while the second run fails its own.
  Control("/_fake/fault", {{"method", "POST"},
                           {"path", kInstancePost},
                           {"status", 0},
                           {"delayMs", 20000},
                           {"times", 1},
                           {"name", "held"}});
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  for (const auto& a : Instance()) argv.push_back(a);
  testsupport::Background first(
      argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}, {"PLR_EXT_REQUEST_TIME_LIMIT", "60"}}, .cwd = folder_.path()});
  ASSERT_TRUE(testsupport::Eventually([&] { return Counts("held").value("inFlight", 0) == 1; },
                                      std::chrono::seconds(60)));
  Control("/_fake/fault", {{"method", "POST"}, {"path", kInstancePost}, {"status", 400}, {"times", 1}});
  RunResult second = Command("create");
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  auto done = first.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 0) << first.Out() << first.Err();
  fake_.Control("DELETE", "/_fake/fault");
  ASSERT_EQ(Of(kInstanceType).size(), 1u) << State();
  EXPECT_EQ(FirstInstance()["status"], "READY");
  EXPECT_EQ(Of(kRequestType).size(), 1u) << State();
  RunResult removed = Command("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(RecordsLeft(), 0u) << State();
}

// Two first-ever creates of the add-on's instance together: one add-on record, one instance.
TEST_F(FaultsTest, TwoFirstCreatesTogetherMakeOneAddOnRecord) {
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  for (const auto& a : Instance()) argv.push_back(a);
  const testsupport::RunOptions options{.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()};
  for (int round = 0; round < 4; ++round) {
    // The first creation of the add-on record is held: the other run's look-up finds none.
    Control("/_fake/fault", {{"method", "POST"},
                             {"path", "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:solutions_add_on:1\\.0\\.0"},
                             {"status", 0},
                             {"delayMs", 5000},
                             {"times", 1}});
    testsupport::Background first(argv, options), second(argv, options);
    auto a = first.Wait(std::chrono::seconds(120));
    auto b = second.Wait(std::chrono::seconds(120));
    ASSERT_TRUE(a && b) << round;
    fake_.Control("DELETE", "/_fake/fault");
    EXPECT_TRUE(*a == 0 || *b == 0) << round << "\n" << first.Err() << "\n" << second.Err();
    auto addons = Of(kAddonType);
    ASSERT_EQ(addons.size(), 1u) << round << "\n" << State();
    auto instances = Of(kInstanceType);
    ASSERT_EQ(instances.size(), 1u) << round << "\n" << State();
    EXPECT_EQ(instances[0]["entity"]["prototype"], addons[0]["id"]) << round;
    RunResult removed = Command("delete");
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    ASSERT_EQ(RecordsLeft(), 0u) << round << "\n" << State();
    // The next round starts without the add-on's record again.
    Control("/_fake/remove", {{"entities", {addons[0]["id"]}}});
  }
}

TEST_F(FaultsTest, TwoCreatesOfOneInstanceTogetherMakeOneInstance) {
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  for (const auto& a : Instance()) argv.push_back(a);
  const testsupport::RunOptions options{.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()};
  // The add-on record and the record types exist before the runs meet.
  ASSERT_EQ(Command("create").exit_code, 0);
  ASSERT_EQ(Command("delete").exit_code, 0);
  for (int round = 0; round < 10; ++round) {
    testsupport::Background first(argv, options), second(argv, options);
    auto a = first.Wait(std::chrono::seconds(120));
    auto b = second.Wait(std::chrono::seconds(120));
    ASSERT_TRUE(a && b) << round;
    // One run owns the create; the other is refused as it is when it comes later, or finds the
    // instance made.
    const bool a_ok = *a == 0, b_ok = *b == 0;
    EXPECT_TRUE(a_ok || b_ok) << round << "\n" << first.Err() << "\n" << second.Err();
    for (const auto* run : {&first, &second}) {
      if (run->Err().empty()) continue;
      EXPECT_TRUE(Said(run->Err(), "instance has a running operation 'CREATE'")) << round << "\n" << run->Err();
    }
    auto instances = Of(kInstanceType);
    ASSERT_EQ(instances.size(), 1u) << round << "\n" << State();
    EXPECT_EQ(instances[0]["entity"]["status"], "READY") << round;
    // The refused run took back what it wrote: one request, of the run that made it.
    EXPECT_EQ(Of(kRequestType).size(), 1u) << round << "\n" << State();

    RunResult removed = Command("delete");
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    ASSERT_EQ(RecordsLeft(), 0u) << round << "\n" << State();
  }
}

}  // namespace
}  // namespace yub::addon
