// The real plr-ext's create instance against the pellory-fake program, in a signed solution
// folder acme/db 1.0.0 with the inputs DbPort, DbPassword (secure) and Mode, one instance only.
#include <sys/stat.h>

#include <cctype>
#include <map>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Good() passes this key by default, and the tests decipher stored secrets with it, so both sides
// have to use the same constant.
constexpr char kKey[] = "K-instance-key";
// Distinctive enough that a plain text search through output, logs and stored state finds it just
// where the password leaked.
constexpr char kPassword[] = "pa55-w0rd-in-clear";

// DbPort is the one required input and has a lower bound, DbPassword may be left out, and Mode
// accepts "a" or "b". The policy allows one instance, so a second name must be refused. The tests'
// expected messages and property values depend on these details.
constexpr const char* kDbManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
policies:
  supportsMultipleInstances: false
inputs:
  - name: DbPort
    type: Integer
    required: true
    minValue: 1024
  - name: DbPassword
    secure: true
  - name: Mode
    values:
      a: Mode A
      b: Mode B
)";

// Gives each test a signed folder holding kDbManifest and a fake that already knows the signing
// certificate and two orgs. Tests run the program through Create() and then read back what the
// fake has stored or journalled.
class CreateInstanceTest : public PlrExtFakeTest {
 protected:
  // The manifest goes in before Sign, so that the signature is made over the folder's final
  // content. The CA certificate used for signing is also seeded as a library certificate of the
  // fake.
  CreateInstanceTest() {
    folder_.Put("manifest.yaml", kDbManifest);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"orgs", {{{"name", "tenant1"}}, {{"name", "tenant2"}}}}});
  }

  RunResult Create(std::vector<std::string> extra) {
    return RunConnected({"create", "instance"}, std::move(extra));
  }
  // A complete, valid set of flags. The value of --input-mode must stay last: a later test changes
  // the mode by overwriting the final element.
  std::vector<std::string> Good(const std::string& name = "a1", const std::string& key = kKey) {
    return {"--name", name, "--encryption-key", key, "--input-dbport", "5432", "--input-dbpassword", kPassword,
            "--input-mode", "a"};
  }
};

// One run has to report all its flag errors, not stop at the first. In the first case the name is
// absent, 80 is below the minimum 1024 and "c" is not among the values a and b, so three messages
// are expected.
TEST_F(CreateInstanceTest, BadFlagsAreReportedTogetherAndNothingIsSent) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {{"--input-dbport", "80", "--input-mode", "c"},
       {"Flag name is required.", "Flag input-dbport must be greater or equal than 1024.",
        "Flag input-mode does not fall within the list of allowed values."}},
      {{"--name", "a1", "--input-dbport", "x"}, {"input-dbport must be a valid integer"}},
  };
  // The fixture's own calls to the fake are journalled too, so the test compares counts before and
  // after instead of expecting an empty journal.
  const std::size_t before = fake_.Journal().size();
  for (const Case& c : cases) {
    RunResult r = Create(c.flags);
    EXPECT_EQ(r.exit_code, 1);
    for (const auto& m : c.messages) EXPECT_TRUE(Said(r.err, m)) << m << "\n" << r.err;
  }
  EXPECT_EQ(fake_.Journal().size(), before);
}

// The runs build on each other: the first creates a1, and the later ones need it to exist to show
// a repeat, a second name and a wrong key.
TEST_F(CreateInstanceTest, CreatesTheInstanceWithEncipheredSecretsOnceAndOnlyOnce) {
  testsupport::TempDir logs;
  std::vector<std::string> traced = Good();
  // Tracing and a debug log widen what the run writes, which gives the later search for the clear
  // password more text to cover.
  traced.insert(traced.end(), {"--trace", "--debug-log-file", logs / "debug.log"});
  RunResult r = Create(traced);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto instances = Of(kInstanceType);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["name"], "acme.db-1.0.0-a1");
  const json& payload = instances[0]["entity"];
  EXPECT_EQ(payload["status"], "READY");
  ASSERT_EQ(payload["requests"].size(), 1u);
  EXPECT_EQ(payload["requests"][0]["operation"], "CREATE");
  EXPECT_EQ(payload["requests"][0]["status"], "READY");
  EXPECT_EQ(payload["requests"][0]["startedBy"], "admin");
  const json& props = payload["properties"];
  EXPECT_TRUE(props["DbPort"].is_number());
  EXPECT_EQ(props["DbPort"], 5432);
  // The stored property is the text "secure@" followed by the ciphertext. The prefix has 7
  // characters, hence substr(7). What was enciphered is the JSON form of the value, so the
  // deciphered text includes the double quotes that dump() adds.
  const std::string secure = props["DbPassword"].get<std::string>();
  ASSERT_TRUE(secure.starts_with("secure@")) << secure;
  EXPECT_EQ(Decipher(kKey, secure.substr(7)), json(kPassword).dump());

  auto requests = Of(kRequestType);
  ASSERT_EQ(requests.size(), 1u);
  const json& req = requests[0]["entity"];
  EXPECT_EQ(req["operation"], "create");
  EXPECT_EQ(req["status"], "success");
  // In the request record the ciphertext stands without the "secure@" prefix, so it is deciphered
  // whole.
  EXPECT_EQ(Decipher(kKey, req["inputs"]["DbPassword"].get<std::string>()), json(kPassword).dump());
  // Step logs serve to resume a failed create; after a success none may remain.
  EXPECT_TRUE(Of(kSagaType).empty());

  // Calls below /_fake come from the test itself and carry no request id. The others must all
  // share one id made from the command, the instance name and the solution, with the dots of
  // acme.db-1.0.0 turned into hyphens.
  for (const auto& sent : fake_.Journal()) {
    if (sent["path"].get<std::string>().starts_with("/_fake")) continue;
    EXPECT_EQ(sent["headers"].value("x-halvek-nebrix-client-request-id", ""),
              "plrext-create-instance-a1-acme-db-1-0-0")
        << sent["path"];
  }
  const std::string debug_log = testsupport::ReadFile(logs / "debug.log");
  // Without this check an empty log would let the search for the password pass without proving
  // anything.
  EXPECT_FALSE(debug_log.empty());
  const std::string everything = r.out + r.err + debug_log + State().dump() + json(fake_.Journal()).dump();
  EXPECT_EQ(everything.find(kPassword), std::string::npos);

  // Repeating the create with the same name and key counts as success, but must not add a second
  // request record.
  RunResult again = Create(Good());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE((again.out + again.err).find("Solution instance already exist"), std::string::npos) << again.err;
  EXPECT_EQ(Of(kRequestType).size(), 1u);

  // A different name runs into the one-instance policy. Neither an instance nor a request record
  // for a2 may be left behind.
  RunResult second = Create(Good("a2"));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(Said(second.err, "solution acme.db-1.0.0 does not support multiple instances"))
      << second.err;
  EXPECT_EQ(Of(kInstanceType).size(), 1u);
  for (const auto& rec : Of(kRequestType)) EXPECT_NE(rec["entity"]["addonRequestInstanceName"], "a2");

  // For an existing instance the key is checked too: the right name with another key is an error,
  // not the "already exist" success above.
  RunResult wrong = Create(Good("a1", "not-the-key"));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(Said(wrong.err, "instance 'a1' has invalid encryption key")) << wrong.err;
}

// "A1" and "a1" are different instances here. If letter case were ignored, the create would find
// its own instance; instead it must meet the one-instance policy and leave no request record.
TEST_F(CreateInstanceTest, AnInstanceNamedInAnotherLetterCaseIsASibling) {
  Reseed({{"name", "acme.db-1.0.0-A1"},
          {"entityType", kInstanceType},
          {"state", "RESOLVED"},
          {"entity",
           {{"name", "A1"}, {"addonInstanceSolutionName", "db"}, {"addonInstanceSolutionVendor", "acme"},
            {"addonInstanceSolutionVersion", "1.0.0"}, {"status", "READY"}, {"prototype", ""},
            {"encryptionKey", ""}, {"runtime", nullptr}, {"properties", json::object()},
            {"requests", {{{"status", "READY"}, {"operation", "CREATE"}, {"startedBy", "admin"},
                           {"startedOn", "2026-01-01T00:00:00Z"}}}},
            {"resources", json::array()}, {"elements", json::array()}}}});
  RunResult r = Create(Good());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.err, "solution acme.db-1.0.0 does not support multiple instances")) << r.err;
  EXPECT_EQ(Of(kInstanceType).size(), 1u);
  EXPECT_TRUE(Of(kRequestType).empty());
}

TEST_F(CreateInstanceTest, WithoutAKeyPelloryIsAskedToRunTheCreate) {
  std::vector<std::string> flags = {"--name", "a1", "--input-dbport", "5432", "--input-mode", "b",
                                    "--scope", "tenant1,tenant2"};
  SetVersion("10.4.0.0");
  RunResult old = Create(flags);
  EXPECT_EQ(old.exit_code, 1);
  EXPECT_TRUE(Said(old.err, "encryption key is required to create solution instance on Pellory 10.4.0.0")) << old.err;
  EXPECT_TRUE(State()["invocations"].empty());

  SetVersion("10.6.0.0");
  RunResult r = Create(flags);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json invocations = State()["invocations"];
  ASSERT_EQ(invocations.size(), 1u) << invocations;
  EXPECT_NE(invocations[0]["behavior"].get<std::string>().find("createInstance"), std::string::npos);
  EXPECT_EQ(invocations[0]["entityId"], Of(kAddonType)[0]["id"]);
  const json& args = invocations[0]["arguments"];
  EXPECT_EQ(args["operation"], "create instance");
  EXPECT_EQ(args["name"], "a1");
  EXPECT_EQ(args["scope"], "tenant1,tenant2");
  EXPECT_EQ(args["scope-all"], false);
  // The flag was --input-dbport, but the argument carries the manifest's spelling DbPort, and its
  // value is a JSON number, not the text "5432".
  EXPECT_TRUE(args["input-DbPort"].is_number_integer());
  EXPECT_EQ(args["input-DbPort"], 5432);
  EXPECT_FALSE(args.dump().find(kKey) != std::string::npos);
  // The fake records the invocation without carrying it out, so no instance appears.
  EXPECT_TRUE(Of(kInstanceType).empty());

  // The connection flags are rebuilt with the service account in place of admin, which is why this
  // run uses Run() with a full argument list instead of Create().
  std::vector<std::string> as_service = {"create", "instance"};
  for (auto a : Connection()) {
    as_service.push_back(a == "admin" ? "service-account-solutions-system-user" : a);
  }
  as_service.insert(as_service.end(), flags.begin(), flags.end());
  RunResult service = Run(as_service, {{"PLR_EXT_DISABLE_DORVIK", "true"}});
  EXPECT_EQ(service.exit_code, 1);
  EXPECT_TRUE(Said(service.err, "operations executed by solutions service account must provide encryption key"))
      << service.err;
  // The one invocation is the earlier admin run's; the service account's run was refused before
  // sending its own.
  EXPECT_EQ(State()["invocations"].size(), 1u);
}

TEST_F(CreateInstanceTest, AKilledCreateLeavesNothingTheNextCreateKeeps) {
  // Holds the POST that stores the instance for 60 seconds, which leaves a window to kill the run
  // inside it. The path is a pattern, hence the escaped dots. With times set to 1, the next
  // create's POST is not held up.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:solutions_add_on_instance:1\\.0\\.0"}, {"status", 503},
                 {"delayMs", 60000}, {"times", 1}});
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  for (const auto& a : Good()) argv.push_back(a);
  {
    testsupport::Background run(argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    // The kill must wait until the POST is in the journal; earlier, the run might not have written
    // its request record. The 30 second limit lies well inside the 60 second delay.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          for (const auto& sent : fake_.Journal()) {
            if (sent["method"] == "POST" && sent["path"] == std::string("/cloudapi/1.0.0/entityTypes/") + kInstanceType)
              return true;
          }
          return false;
        },
        std::chrono::seconds(30)));
    // SIGKILL cannot be caught, so the run gets no chance to clean up. Its number is 9, giving
    // status 137.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  // The request record is written before the instance, so the killed run leaves it behind.
  EXPECT_EQ(Of(kRequestType).size(), 1u);

  RunResult next = Create(Good());
  ASSERT_EQ(next.exit_code, 0) << next.err;
  auto instances = Of(kInstanceType);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["entity"]["status"], "READY");
  auto requests = Of(kRequestType);
  // Still one record, and a successful one: the dead run's unfinished request does not remain
  // beside it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["entity"]["status"], "success");
}

TEST_F(CreateInstanceTest, ARunningRequestOfADeadRunIsTimedOutAndTheCreateResumesUnderItsOwn) {
  ASSERT_EQ(Create(Good()).exit_code, 0);
  // The instance as a failed create leaves it, and a request of a run that is gone.
  json instance = Of(kInstanceType)[0];
  instance["entity"]["status"] = "FAILED";
  instance["entity"]["requests"][0]["status"] = "FAILED";
  Reseed(instance);
  json stale = Of(kRequestType)[0];
  // A new id and name make this a second record next to the finished request it was copied from,
  // instead of overwriting that one.
  stale["id"] = "urn:nebrix:entity:halvek:solutions_add_on_request:stale";
  stale["name"] = "acme.db-a1:stale";
  stale["entity"]["addonRequestId"] = "stale";
  stale["entity"]["status"] = "running";
  stale["entity"]["startedOn"] = "2030-01-01T00:00:00Z";
  // Its watchdog stopped long ago: a stamp that still changes would be a live run's.
  stale["entity"]["watchdogTimer"] = "2020-01-01T00:00:00Z";
  // The copy comes from a finished request, and a running one has no completion time.
  stale["entity"].erase("completedOn");
  Reseed(stale);

  RunResult r = Create(Good());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Of(kInstanceType)[0]["entity"]["status"], "READY");
  int own = 0;
  for (const auto& rec : Of(kRequestType)) {
    if (rec["id"] == stale["id"]) {
      EXPECT_EQ(rec["entity"]["status"], "error");
      EXPECT_EQ(rec["entity"]["error"], "operation timed out");
    } else if (rec["entity"]["status"] == "success") {
      ++own;
    }
  }
  // One success is the first create's and the other the resumed run's. Had the resumed run taken
  // over the stale record, there would be no second one.
  EXPECT_EQ(own, 2);
}

// Add-on triggers around the create: the prelude sets a property and counts its runs, the
// prologue fails until it is allowed to pass.
class CreateWithTriggersTest : public CreateInstanceTest {
 protected:
  // The base constructor has already signed the plain manifest. This one replaces it and adds two
  // programs, so the folder has to be signed again after the last change.
  CreateWithTriggersTest() {
    folder_.Put("manifest.yaml", std::string(kDbManifest) +
                                     "triggers:\n  - event: PreCreate\n    action: setup\n"
                                     "  - event: PostCreate\n    action: check\n"
                                     "elements:\n  - name: widget\n    type: defined-entity-instance\n"
                                     "    spec:\n      vendor: acme\n      nss: widget\n      version: 1.0.0\n"
                                     "      entity:\n        size: 3\n");
    // Appends one line to the scratch file per run, which PreludeRuns() counts, and prints a
    // property line that ends up as Greeting on the instance. The operator / binds tighter than +,
    // so the path is joined before the script text is put together.
    folder_.Put("setup/linux", "#!/bin/sh\necho run >> " + scratch_ / "prelude" +
                                   "\necho 'property:{\"name\":\"Greeting\",\"value\":\"hi\"}'\n");
    // Fails with "not yet" until a file named "pass" exists in the scratch folder. A test lets the
    // prologue through by creating that file between two runs.
    folder_.Put("check/linux", "#!/bin/sh\n[ -e " + scratch_ / "pass" + " ] || { echo 'not yet' >&2; exit 1; }\n");
    for (const char* program : {"setup/linux", "check/linux"}) ::chmod((folder_ / program).c_str(), 0755);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    // The widget element is an entity of this type, so the type must be known to the fake before a
    // create runs.
    fake_.Control("POST", "/_fake/seed",
                  {{"entityTypes", {{{"vendor", "acme"}, {"nss", "widget"}, {"version", "1.0.0"}, {"name", "widget"}}}}});
  }
  std::vector<json> Widgets() { return Of("urn:nebrix:type:acme:widget:1.0.0"); }
  int PreludeRuns() { return static_cast<int>(Lines(testsupport::ReadFile(scratch_ / "prelude")).size()); }

  testsupport::TempDir scratch_;
};

// The prologue fails after the prelude and the element have succeeded. The second run must skip
// those two and continue at the prologue.
TEST_F(CreateWithTriggersTest, AFailedCreateKeepsItsLogsAndTheNextCreateResumesAtTheFailedStep) {
  RunResult failed = Create(Good());
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(Said(failed.err, "not yet")) << failed.err;
  json instance = Of(kInstanceType).at(0)["entity"];
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["properties"]["Greeting"], "hi");
  // Keyed by log id, so the order in which the fake returns the records does not matter, while a
  // missing or additional step still fails the comparison.
  std::map<std::string, std::string> logs;
  for (const auto& rec : Of(kSagaType)) logs[rec["entity"]["addonTransactionLogId"]] = rec["entity"]["status"];
  EXPECT_EQ(logs, (std::map<std::string, std::string>{{"/create/prelude", "success"},
                                                       {"/create/element/widget", "success"},
                                                       {"/create/prologue", "error"}}));
  EXPECT_EQ(PreludeRuns(), 1);
  ASSERT_EQ(Widgets().size(), 1u);
  EXPECT_EQ(Widgets()[0]["entity"]["size"], 3);
  ASSERT_EQ(instance["elements"].size(), 1u);
  EXPECT_EQ(instance["elements"][0]["status"], "READY");

  testsupport::WriteFile(scratch_ / "pass", "");
  RunResult resumed = Create(Good());
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(Of(kInstanceType).at(0)["entity"]["status"], "READY");
  // Still one run: the prelude's success log made the resumed create pass over it. The widget
  // count below shows the same for the element.
  EXPECT_EQ(PreludeRuns(), 1);
  EXPECT_TRUE(Of(kSagaType).empty());
  int succeeded = 0;
  for (const auto& rec : Of(kRequestType)) succeeded += rec["entity"]["status"] == "success";
  // The failed run's request does not count as a success, so one is expected from two runs.
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(Widgets().size(), 1u);
}

// With other inputs the finished steps no longer apply, so the second run starts over instead of
// resuming at the prologue.
TEST_F(CreateWithTriggersTest, ChangedInputsAfterAFailedCreateRemoveTheElementsAndCreateThemAnew) {
  ASSERT_EQ(Create(Good()).exit_code, 1);
  ASSERT_EQ(Widgets().size(), 1u);
  const std::string first = Widgets()[0]["id"];

  testsupport::WriteFile(scratch_ / "pass", "");
  std::vector<std::string> changed = Good();
  // The last element of Good() is the value of --input-mode, so this turns Mode from "a" into "b".
  changed.back() = "b";
  RunResult r = Create(changed);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto widgets = Widgets();
  ASSERT_EQ(widgets.size(), 1u);
  // The count alone would also fit a widget that was kept; the different id shows that it was
  // removed and created again.
  EXPECT_NE(widgets[0]["id"], first);
  json instance = Of(kInstanceType).at(0)["entity"];
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["properties"]["Mode"], "b");
  EXPECT_EQ(instance["properties"]["Greeting"], "hi");
  // One run from the failed create and one from the restart, where a resume with unchanged inputs
  // would leave the count at 1.
  EXPECT_EQ(PreludeRuns(), 2);
  ASSERT_EQ(instance["elements"].size(), 1u);
  EXPECT_EQ(instance["elements"][0]["status"], "READY");
  EXPECT_TRUE(Of(kSagaType).empty());
}

}  // namespace
}  // namespace yub::addon
