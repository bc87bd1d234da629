// The real plr-ext in agent mode against the pellory-fake program with the landing zone: the
// solutions service account runs `create instance` in the agent add-on's folder (solutions-agent
// by halvek, its machine a Quelm element "appliance"), which carries out an operation on an
// instance of the target add-on acme/db 1.0.0 (one element, its ISO in cat1). The fake's agent
// machine deciphers the arguments and ends as the test configures it.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "common/encoding/base64.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K";
// AgentArgv puts this name in place of "admin" in the connection arguments. The user decides what
// the run is: the last test gives the same inputs as the administrator and gets an ordinary
// instance of the agent add-on.
constexpr char kServiceAccount[] = "service-account-solutions-system-user";
constexpr char kWidgetType[] = "urn:nebrix:type:acme:widget:1.0.0";

// The instance's name is part of the entity's name and several instances are allowed, so a test
// can keep two of them side by side, as the one with a1 and a2 does.
constexpr const char* kTargetManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
policies:
  supportsMultipleInstances: true
elements:
  - name: widget
    type: defined-entity-instance
    spec:
      name: "w-{{ instance `name` }}"
      vendor: acme
      nss: widget
      version: 1.0.0
      entity:
        size: 3
)";

// The four inputs are the ones AgentArgv fills: name, vendor and version select the target add-on,
// and arguments carries the operation as Base64 of a JSON document.
constexpr const char* kAgentManifest = R"(name: solutions-agent
version: 1.0.0
vendor: halvek
friendlyName: Solutions Agent
inputs:
  - name: name
  - name: vendor
  - name: version
  - name: arguments
elements:
  - name: appliance
    type: quelm
    spec:
      name: solutions-agent-vm
      networks:
        - assignment: auto
      readyCondition:
        guestinfo.solution.key.public: ""
      timeoutMinutes: 1
)";

json Value(json v) { return {{"value", std::move(v)}}; }

// The template Pellory makes of the agent's OVA: one network, one machine.
json TemplateContent() {
  // In nlohmann's initializer lists, a list made up of pairs that start with a string becomes an
  // object, and other lists become arrays. The extra braces around the items below are what makes
  // them arrays, even where there is just one item.
  json hardware = {{"_type", "VirtualHardwareSectionType"},
                   {"item",
                    {{{"resourceType", Value("3")}, {"virtualQuantity", Value(1)}},
                     {{"resourceType", Value("4")}, {"virtualQuantity", Value(1024)}}}}};
  json vm = {{"id", "urn:nebrix:vm:6a7b8c9d-0000-4000-8000-000000000001"},
             {"name", "agent-vm"},
             {"section",
              {{{"_type", "NetworkConnectionSectionType"},
                {"primaryNetworkConnectionIndex", 0},
                {"networkConnection", {{{"network", "VM Network"}, {"isConnected", true}}}}},
               hardware}}};
  return {{"section",
           {{{"_type", "NetworkConfigSectionType"}, {"networkConfig", {{{"networkName", "VM Network"}}}}}}},
          {"children", {{"vm", {vm}}}}};
}

std::string Ova() {
  // The directory is removed when this function returns, so the archive is handed back as bytes,
  // ready for a folder's Put.
  testsupport::TempDir tmp;
  testsupport::WriteTar(tmp / "agent.ova",
                        {{"agent.ovf", R"(<Envelope xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"><References/>)"
                                       R"(<VirtualSystem ovf:id="vm0"/></Envelope>)"}});
  return testsupport::ReadFile(tmp / "agent.ova");
}

std::string Base64(const std::string& text) { return common::encoding::Base64Encode(text); }

// What the machine logs while it runs the operation.
const json kMachineLog = json::array({{{"level", "info"}, {"msg", "agent deleting a1 inside the machine"}, {"element", "widget"}},
                                      {{"level", "warn"}, {"msg", "agent warning from the machine"}}});

class AgentTest : public PlrExtFakeTest {
 protected:
  // Both folders are signed after their last file is put in, because a signature made earlier
  // would not cover it; a test that changes a folder later signs it again. One test key signs for
  // both vendors, so the same authority certificate is registered under each vendor's alias. The
  // last call gives the machine a default behaviour, success with a short log, which tests replace
  // through Machine.
  AgentTest() {
    folder_.Put("manifest.yaml", kTargetManifest);
    folder_.Put("db.iso", "ISO-IMAGE-BYTES");
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    agent_.Put("manifest.yaml", kAgentManifest);
    agent_.Put("appliance/agent.ova", Ova());
    agent_.Sign(pki_.rsa, {pki_.ca.pem});
    Control("/_fake/seed",
            {{"libraryCertificates",
              {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}},
               {{"alias", "addon.halvek"}, {"certificate", pki_.ca.pem}}}},
             {"entityTypes", {{{"vendor", "acme"}, {"nss", "widget"}, {"version", "1.0.0"}, {"name", "widget"}}}}});
    Control("/_fake/config", {{"solutionsOrganization", true},
                              {"quelmTemplate", TemplateContent()},
                              {"quelm", {{"readyAfterPolls", 0}, {"extraConfig", json::object()}}}});
    Machine({{"exitcode", "0"}, {"log", kMachineLog}});
  }

  // Can also be called while a run is waiting: tests first set a large runningPolls to hold the
  // machine in its running state, then post exit code 0 to let it end.
  void Machine(const json& settings) { Control("/_fake/config", {{"agent", settings}}); }

  // An admin command in a folder.
  RunResult Admin(const solution::fixture::SignedFolder& folder, std::vector<std::string> words,
                  std::vector<std::string> extra = {}) {
    auto c = Connection();
    words.insert(words.end(), c.begin(), c.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return Run(words, {{"PLR_EXT_DISABLE_DORVIK", "true"}}, "", folder.path());
  }
  RunResult CreateTarget(const std::string& name, const solution::fixture::SignedFolder* folder = nullptr) {
    return Admin(folder ? *folder : folder_, {"create", "instance"},
                 {"--name", name, "--encryption-key", kKey, "--iso", "db.iso"});
  }

  // The whole command line of the agent run as the service account.
  std::vector<std::string> AgentArgv(const json& arguments, const std::string& target = "db") {
    // Holds the program's path as its first word, because Background starts a complete command
    // line. Arguments given as a JSON string are passed on untouched, which lets a test send text
    // that is not Base64; anything else is dumped and encoded.
    std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
    for (const auto& a : Connection()) argv.push_back(a == "admin" ? kServiceAccount : a);
    for (const std::string& a : {std::string("--name"), std::string("agent-run"), std::string("--input-name"), target,
                                 std::string("--input-vendor"), std::string("acme"), std::string("--input-version"),
                                 std::string("1.0.0"), std::string("--input-arguments"),
                                 arguments.is_string() ? arguments.get<std::string>() : Base64(arguments.dump())}) {
      argv.push_back(a);
    }
    return argv;
  }
  RunResult AgentRun(const json& arguments, const std::string& target = "db") {
    auto argv = AgentArgv(arguments, target);
    // Run adds the program itself, so the path must go.
    argv.erase(argv.begin());
    return Run(argv, {{"PLR_EXT_DISABLE_DORVIK", "true"}}, "", agent_.path());
  }
  static json Operation(const std::string& operation, const std::string& name) {
    return {{"operation", operation},
            {"name", name},
            {"encryption-key", kKey},
            {"context", {{"owner", "requester"}, {"invocationId", "inv-1"}, {"taskId", "task-1"}}}};
  }

  // The records that name the instance.
  std::vector<json> Records(const std::string& name) {
    // The name is searched for with its quotes, so "a1" does not match "w-a1" or "a10". It may
    // stand in any field, which also finds records that refer to the instance without being named
    // after it.
    std::vector<json> out;
    for (const char* type : {kInstanceType, kRequestType, kTaskType, kSagaType}) {
      for (auto& rec : Of(type)) {
        if (rec.dump().find("\"" + name + "\"") != std::string::npos) out.push_back(rec);
      }
    }
    return out;
  }
  std::vector<json> RequestsOf(const std::string& name) {
    std::vector<json> out;
    // The order is the one in which the fake lists its records; tests take the last one as the
    // newest request.
    for (auto& rec : Of(kRequestType)) {
      if (rec.dump().find("\"" + name + "\"") != std::string::npos) out.push_back(rec);
    }
    return out;
  }
  json InstanceOf(const std::string& name) {
    // An unknown name gives a null value, which tests use to show that an instance does not exist.
    for (auto& rec : Of(kInstanceType)) {
      if (rec["entity"]["name"] == name) return rec["entity"];
    }
    return json();
  }
  json Runs() { return State()["agent"]; }
  std::size_t Instantiations() {
    // Counts requests in the journal, so a machine that has since been deleted still counts,
    // unlike in the quelms of the state. Together the two tell "deployed and removed" from "not
    // deployed".
    std::size_t n = 0;
    for (const auto& sent : fake_.Journal()) {
      if (sent["method"] == "POST" && sent["path"].get<std::string>().ends_with("/action/instantiateQuelmTemplate")) ++n;
    }
    return n;
  }

  solution::fixture::SignedFolder agent_;
};

TEST_F(AgentTest, ADeleteIsHandedToTheMachineAndCompleted) {
  ASSERT_EQ(CreateTarget("a1").exit_code, 0);
  RunResult r = AgentRun(Operation("delete instance", "a1"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json items = State()["catalogItems"];
  ASSERT_EQ(items.size(), 2u) << items;  // the ISO and the agent's template

  const json runs = Runs();
  ASSERT_EQ(runs.size(), 1u) << runs;
  ASSERT_EQ(runs[0]["error"], "") << runs;
  const json& args = runs[0]["arguments"];
  EXPECT_EQ(args["host"], "127.0.0.1");
  // The fake's port is held as text, while the machine must get a number, so it is converted
  // before the comparison.
  EXPECT_EQ(args["port"], std::stoi(fake_.port()));
  ASSERT_TRUE(args["auth-token"].is_string());
  // Kept to check further down that the token handed to the machine does not appear in what the
  // run prints.
  const std::string token = args["auth-token"];
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(args["api-version"].is_string() && !args["api-version"].get<std::string>().empty()) << args;
  EXPECT_EQ(args["no-progress"], true);
  EXPECT_EQ(args["log-format"], "json");
  EXPECT_EQ(args["encryption-key"], kKey);
  EXPECT_EQ(args["name"], "a1");
  EXPECT_EQ(args["operation"], "delete instance");
  // Operation() sets neither scope nor scope-all, so the empty string and false are values that
  // the agent filled in.
  EXPECT_EQ(args["scope"], "");
  EXPECT_EQ(args["scope-all"], false);
  EXPECT_EQ(args["context"], json({{"owner", "requester"}, {"invocationId", "inv-1"}, {"taskId", "task-1"}}));
  // The ISO of cat1 was mounted.
  ASSERT_TRUE(runs[0]["media"].is_object()) << runs;
  // The catalogue name of the ISO is not known beforehand, so it is looked up among the items by
  // type; the agent's template is the other item.
  std::string iso_name;
  for (const auto& i : items) {
    if (i["type"] == "media") iso_name = i["name"];
  }
  EXPECT_EQ(runs[0]["media"]["name"], iso_name);

  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("agent deleting a1 inside the machine"), std::string::npos) << said;
  EXPECT_NE(said.find("agent warning from the machine"), std::string::npos) << said;
  EXPECT_EQ(said.find(token), std::string::npos);
  // The machine is gone, and so are a1 and its records.
  EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
  // An empty list of machines alone would also fit a run that made none; the journal shows that
  // one was deployed.
  EXPECT_EQ(Instantiations(), 1u);
  EXPECT_TRUE(Records("a1").empty()) << json(Records("a1")).dump(1);
}

TEST_F(AgentTest, ALongMachineLogIsReadInAboutTheTimeOfAShortOne) {
  // About 10,000 pieces: read in one pass, not one scan of the list per piece.
  json lines = json::array();
  // The numbers are chosen to pass 10,000 pieces of 96 characters: the 16,701 lines come to about
  // 724,000 bytes, so about 965,000 characters of Base64 and 10,052 pieces. Shorter messages or
  // fewer lines could fall below the check that follows.
  for (int i = 0; i < 16700; ++i) lines.push_back({{"level", "info"}, {"msg", "machine step " + std::to_string(i)}});
  lines.push_back({{"level", "info"}, {"msg", "the last step of the machine"}, {"k\u001b[2Jey", "v"}});
  ASSERT_GE(Base64([&] {
              std::string text;
              for (const auto& l : lines) text += l.dump() + "\n";
              return text;
            }()).size() / 96,
            10000u);
  std::chrono::steady_clock::duration took[2];
  // The short log runs first and gives the baseline for the same steps on the same machine, so a
  // slow host shifts both times and not just the one being judged.
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "short" : "long";
    ASSERT_EQ(CreateTarget(name).exit_code, 0);
    Machine({{"exitcode", "0"}, {"log", i == 0 ? kMachineLog : lines}});
    const auto start = std::chrono::steady_clock::now();
    RunResult r = AgentRun(Operation("delete instance", name));
    // Taken right after the run, so that searching the long output is not part of the time.
    took[i] = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    if (i == 1) {
      const std::string said = r.out + r.err;
      EXPECT_NE(said.find("the last step of the machine"), std::string::npos);
      // The machine's key is shown escaped.
      EXPECT_NE(said.find("k\\x1b[2Jey"), std::string::npos);
      // The raw bytes would be a terminal control sequence, so they must not reach the output; the
      // check above finds the same key with the escape byte written out as text.
      EXPECT_EQ(said.find("\x1b[2J"), std::string::npos);
    }
  }
  RecordProperty("short_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took[0]).count()));
  RecordProperty("long_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took[1]).count()));
  // Replaying 10,000 log lines costs the instrumented program more; one scan of the list per
  // piece would still cost it minutes.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::chrono::seconds kMargin{40};
#else
  constexpr std::chrono::seconds kMargin{10};
#endif
  // Allows a fixed extra time, not a ratio: if the short run took 3 seconds, the long one must
  // stay below 13, or below 43 with the address sanitizer.
  EXPECT_LT(took[1], took[0] + kMargin)
      << std::chrono::duration_cast<std::chrono::seconds>(took[0]).count() << " s, then "
      << std::chrono::duration_cast<std::chrono::seconds>(took[1]).count() << " s";
}

TEST_F(AgentTest, AFailedOperationInTheMachineFailsTheTargetAndRemovesTheMachine) {
  ASSERT_EQ(CreateTarget("b1").exit_code, 0);
  struct Case {
    json machine;
    std::vector<std::string> said;
  };
  // The cases are a failing exit code with a log, a machine that names its own error, and one that
  // powers off. The %s and %n in the first log must come out unchanged, which shows that machine
  // text is not used as a format string.
  const std::vector<Case> cases = {
      {{{"exitcode", "1"},
        {"log", json::array({{{"level", "info"}, {"msg", "starting"}}, {{"level", "error"}, {"msg", "boom %s %n"}}})}},
       {"operation completed with error 1", "boom %s %n"}},
      {{{"exitcode", "1"}, {"exitmsg", "ERROR_MOUNT_CDROM"}}, {"unable to mount Solution ISO in agent VM"}},
      {{{"powerOff", true}}, {"agent VM is not powered on: status 8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said.front());
    Machine(c.machine);
    // The three cases use the same instance: a failed delete leaves b1 in place as FAILED, and the
    // next case can ask for its deletion again.
    RunResult r = AgentRun(Operation("delete instance", "b1"));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    for (const auto& text : c.said) EXPECT_TRUE(Said(r.out + r.err, text)) << r.out << r.err;
    const json b1 = InstanceOf("b1");
    EXPECT_EQ(b1["status"], "FAILED") << b1;
    EXPECT_EQ(b1["requests"].back()["operation"], "DELETE");
    EXPECT_EQ(b1["requests"].back()["status"], "FAILED");
    // The machine has to be removed after a failure too, or the next case would find it still
    // there.
    EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
  }
  // The request records failed with the machine's result.
  const auto requests = RequestsOf("b1");
  // One request record from creating b1 and one from each of the three failed deletes make 4.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.back()["entity"]["status"], "error") << requests.back();
}

TEST_F(AgentTest, BadArgumentsAndUnknownOperationsWriteNothing) {
  ASSERT_EQ(CreateTarget("a1").exit_code, 0);
  // Counted before the bad runs, because creating a1 has already left a request record; the
  // comparison at the end is with this number, not with zero.
  const std::size_t requests = RequestsOf("a1").size();
  json scope_text = Operation("create instance", "n1");
  // A text where a boolean belongs, so the document decodes and parses but has a field of the
  // wrong type. The first case below fails earlier, since a JSON string is sent without encoding.
  scope_text["scope-all"] = "yes";
  struct Case {
    json arguments;
    std::string said;  // empty: any failure
  };
  const std::vector<Case> cases = {
      {json("%%% not base64 %%%"), ""},
      {scope_text, "scope-all"},
      {Operation("frob", "a1"), "unsupported operation frob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    RunResult r = AgentRun(c.arguments);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    if (!c.said.empty()) {
      EXPECT_TRUE(Said(r.out + r.err, c.said)) << r.out << r.err;
    }
    // The name n1 occurs in just one of the cases, but checking it each time costs little and
    // keeps the loop free of special cases. Together with a1 still being READY, this shows that a
    // refusal leaves both new and existing instances alone.
    EXPECT_TRUE(InstanceOf("n1").is_null());
    EXPECT_TRUE(RequestsOf("n1").empty());
    EXPECT_EQ(InstanceOf("a1")["status"], "READY");
    EXPECT_EQ(Instantiations(), 0u);
    EXPECT_TRUE(Runs().empty());
  }
  // The unsupported operation made no request record either.
  EXPECT_EQ(RequestsOf("a1").size(), requests);
}

TEST_F(AgentTest, ATargetWithAQuelmElementNeedsTheLandingZoneBeforeAnythingIsWritten) {
  solution::fixture::SignedFolder qdb;
  qdb.Put("manifest.yaml", std::string("name: qdb\nversion: 1.0.0\nvendor: acme\nfriendlyName: Q\nelements:\n") +
                               "  - name: vm\n    type: quelm\n    spec:\n      networks:\n        - assignment: auto\n");
  qdb.Put("vm/q.ova", Ova());
  qdb.Sign(pki_.rsa, {pki_.ca.pem});
  // Registers the add-on without making an instance, so that the run below finds its target and
  // can fail on the landing zone and not on an unknown add-on.
  RunResult registered = Admin(qdb, {"create", "solution"});
  ASSERT_EQ(registered.exit_code, 0) << registered.out << registered.err;
  std::string id;
  // The expected message names the add-on by its record's id, which the fake assigns, so it is
  // looked up by the record's name.
  for (const auto& rec : Of(kAddonType)) {
    if (rec["name"] == "acme.qdb-1.0.0") id = rec["id"];
  }
  ASSERT_FALSE(id.empty()) << json(Of(kAddonType)).dump(1);
  const json org = State()["solutionsOrganizations"].at(0);
  // Takes the landing zone away again. This has to come after the registration and before the
  // journal is measured, so that the removal is not among the requests examined.
  fake_.Control("POST", "/_fake/remove", {{"entities", {org["id"]}}});

  const std::size_t journal = fake_.Journal().size();
  RunResult r = AgentRun(Operation("create instance", "q1"), "qdb");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.out + r.err, "solutions landing zone is required for solution " + id)) << r.out << r.err;
  EXPECT_TRUE(Records("q1").empty());
  // No instance or request record was made or changed (the record types may be realized).
  const std::regex record_write(
      "/cloudapi/1\\.0\\.0/(entityTypes/urn:nebrix:type|entities/urn:nebrix:entity):halvek:"
      "solutions_add_on_(instance|request)(:1\\.0\\.0)?(:[^/]*)?");
  const auto sent = fake_.Journal();
  for (std::size_t i = journal; i < sent.size(); ++i) {
    const std::string path = sent[i]["path"];
    // Reads are allowed. The pattern must fit the whole path and takes no slash after the record's
    // type, version and id, so a write to a sub-path is not counted as writing a record.
    EXPECT_FALSE(sent[i]["method"] != "GET" && std::regex_match(path, record_write)) << sent[i]["method"] << " " << path;
  }
}

TEST_F(AgentTest, ATargetWithoutElementRecordsIsDeletedWithoutAMachine) {
  solution::fixture::SignedFolder bare;
  bare.Put("manifest.yaml", "name: bare\nversion: 1.0.0\nvendor: acme\nfriendlyName: Bare\n");
  bare.Sign(pki_.rsa, {pki_.ca.pem});
  RunResult made = Admin(bare, {"create", "instance"}, {"--name", "e1", "--encryption-key", kKey});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  // Shows that e1 was there before the run; without this the empty record list afterwards would
  // prove nothing.
  ASSERT_FALSE(InstanceOf("e1").is_null());

  RunResult r = AgentRun(Operation("delete instance", "e1"), "bare");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Records("e1").empty()) << json(Records("e1")).dump(1);
  // The add-on has no elements, so there is nothing for a machine to delete: the agent finishes by
  // itself, and the journal must show no deployment, not even one that was cleaned up.
  EXPECT_EQ(Instantiations(), 0u);
  EXPECT_TRUE(Runs().empty());
}

// Killed while it waits for the machine: the cancel fails the request and the instance; the
// retry's machine replaces the one left behind, found by its name.
TEST_F(AgentTest, AKilledRunIsCancelledAndTheRetryReplacesTheLeftMachine) {
  ASSERT_EQ(CreateTarget("c1").exit_code, 0);
  // So many polls keep the machine in its running state long enough for the kill to arrive while
  // the agent is waiting for it.
  Machine({{"exitcode", "0"}, {"runningPolls", 100000}});
  std::string left;
  {
    testsupport::Background run(AgentArgv(Operation("delete instance", "c1")),
                                {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = agent_.path()});
    // An entry in the run list means that the machine has been started for this operation, so the
    // kill cannot come before there is a machine to leave behind.
    ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() == 1; }, std::chrono::seconds(120)))
        << run.Out() << run.Err();
    // SIGKILL cannot be caught, so the program gets no chance to clean up. The status expected is
    // 128 + 9 = 137.
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  const json quelms = State()["quelms"];
  ASSERT_EQ(quelms.size(), 1u);
  const auto killed = RequestsOf("c1");
  ASSERT_FALSE(killed.empty());
  // The newest request record carries the id of the killed run, and its first eight characters end
  // the machine's name. That suffix tells one run's machine from another's for the same target.
  const std::string run_id = killed.back()["entity"]["addonRequestId"];
  // Named after its target and its run.
  EXPECT_EQ(quelms[0]["name"], "solutions-agent-vm-c1-" + run_id.substr(0, 8));
  left = quelms[0]["id"];
  // The kill leaves the instance in the middle of its operation; the cancel below has to bring it
  // to FAILED before it is tried again.
  EXPECT_EQ(InstanceOf("c1")["status"], "PENDING");

  RunResult cancel = Admin(folder_, {"cancel", "instance"}, {"--name", "c1", "--encryption-key", kKey});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  const json c1 = InstanceOf("c1");
  EXPECT_EQ(c1["status"], "FAILED") << c1;
  const auto requests = RequestsOf("c1");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["entity"]["status"], "error") << requests.back();

  // Makes the retry's machine finish at once, where the earlier setting would have kept it
  // running.
  Machine({{"exitcode", "0"}});
  const std::size_t journal = fake_.Journal().size();
  json retry = Operation("retry instance", "c1");
  RunResult r = AgentRun(retry);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The left machine was deleted before the new one was deployed.
  const std::string uuid = left.substr(left.size() - 36);
  // 0 stands for "not seen". It cannot be a real position here, because the loop starts at the
  // journal's present length and earlier commands have already filled it. Just the first match of
  // each kind is kept, so the comparison is between the first deletion and the first deployment.
  std::size_t deleted = 0, deployed = 0;
  const auto sent = fake_.Journal();
  for (std::size_t i = journal; i < sent.size(); ++i) {
    const std::string path = sent[i]["path"];
    if (deleted == 0 && sent[i]["method"] == "DELETE" && path == "/api/Quelm/quelm-" + uuid) deleted = i;
    if (deployed == 0 && path.ends_with("/action/instantiateQuelmTemplate")) deployed = i;
  }
  EXPECT_NE(deleted, 0u);
  EXPECT_NE(deployed, 0u);
  EXPECT_LT(deleted, deployed);
  EXPECT_EQ(Runs().size(), 2u);
  // The list keeps the killed run as entry 0, so the retry is entry 1.
  EXPECT_EQ(Runs()[1]["arguments"]["operation"], "retry instance");
  EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
  // Retrying a failed delete carries the delete through, so success here means that c1 and its
  // records are gone, not that c1 is READY again.
  EXPECT_TRUE(Records("c1").empty()) << json(Records("c1")).dump(1);
}

// The second run deploys its machine while the first one waits for its own: neither removes the
// other's, and each removes its own.
TEST_F(AgentTest, TwoRunsAtOnceEachHaveAndRemoveTheirOwnMachine) {
  ASSERT_EQ(CreateTarget("a1").exit_code, 0);
  ASSERT_EQ(CreateTarget("a2").exit_code, 0);
  // A few polls keep the first machine running for a while, so the second run can start next to it
  // without the test having to end either by hand.
  Machine({{"exitcode", "0"}, {"runningPolls", 3}});
  const testsupport::RunOptions options{.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = agent_.path()};
  testsupport::Background first(AgentArgv(Operation("delete instance", "a1")), options);
  // The second run is started after the first one's machine is at work, because a run that clears
  // away machines it takes for leftovers would do harm just then.
  ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() == 1; }, std::chrono::seconds(120)))
      << first.Out() << first.Err();
  testsupport::Background second(AgentArgv(Operation("delete instance", "a2")), options);
  // Both runs are waited for before either result is judged, so a failure of the first does not
  // end the test with the second still unattended.
  const auto ended_first = first.Wait(std::chrono::seconds(180));
  const auto ended_second = second.Wait(std::chrono::seconds(180));
  ASSERT_EQ(ended_first, 0) << first.Out() << first.Err();
  ASSERT_EQ(ended_second, 0) << second.Out() << second.Err();

  const json runs = Runs();
  ASSERT_EQ(runs.size(), 2u) << runs;
  EXPECT_NE(runs[0]["vm"], runs[1]["vm"]);
  // Counts deletions per machine path. Two paths with one deletion each mean that neither machine
  // was missed and neither was deleted twice, which an empty list at the end could not show.
  std::map<std::string, int> deletions;
  for (const auto& sent : fake_.Journal()) {
    const std::string path = sent["path"];
    if (sent["method"] == "DELETE" && path.starts_with("/api/Quelm/quelm-")) ++deletions[path];
  }
  EXPECT_EQ(deletions.size(), 2u) << json(deletions);
  for (const auto& [path, count] : deletions) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(Instantiations(), 2u);
  EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
  EXPECT_TRUE(Records("a1").empty());
  EXPECT_TRUE(Records("a2").empty());
}

// The machine's part played by the real plr-ext with the document the agent wrote into the
// machine, in the target's folder: the custom operation runs there under the agent's request, and
// the agent completes it.
TEST_F(AgentTest, AnInvokeIsHandedToTheMachineAndCompleted) {
  testsupport::TempDir scratch;
  // Replaces the manifest written by the fixture with one that adds an operation. The folder is
  // signed again below, once the new manifest and the script are in place.
  folder_.Put("manifest.yaml", std::string(kTargetManifest) +
                                   "operations:\n  - name: backup\n    description: Back up\n    action: backup\n    inputs:\n"
                                   "      - name: Target\n");
  // The action stores its standard input in a file outside the add-on's folder, so the test can
  // read what the operation was given. The slash binds tighter than the plus signs, so the path is
  // put together first.
  folder_.Put("backup/linux", "#!/bin/sh\ncat > " + scratch / "backup.json" + "\n");
  ::chmod((folder_ / "backup/linux").c_str(), 0755);
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  RunResult made = CreateTarget("i1");
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  // Kept for the comparison at the end: a custom operation gets a request record of its own, but
  // must leave the list of requests inside the instance as it was.
  const json before = InstanceOf("i1");
  Machine({{"exitcode", "0"}, {"runningPolls", 100000}});
  // The machine logs in with the agent's access token, which it takes for one by its form.
  Control("/_fake/config", {{"jwtAccessTokens", true}});
  json invoke = Operation("invoke backup instance", "i1");
  invoke["input-Target"] = "/x";
  testsupport::Background run(AgentArgv(invoke),
                              {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = agent_.path()});
  // Waits for the arguments as well as for the run's entry, because they are read from the same
  // entry right afterwards and must be complete by then.
  ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() == 1 && Runs()[0]["arguments"].is_object(); },
                                      std::chrono::seconds(120)))
      << run.Out() << run.Err();
  const json arguments = Runs()[0]["arguments"];
  EXPECT_EQ(arguments["operation"], "invoke backup instance");

  // Plays the machine: the document captured by the fake goes to the standard input of a second
  // program in the target's folder, while the agent's run is still waiting in the background.
  RunResult inside = Run({"--source", "stdin"}, {{"PLR_EXT_DISABLE_DORVIK", "true"}}, arguments.dump(), folder_.path());
  ASSERT_EQ(inside.exit_code, 0) << inside.out << inside.err;
  const json doc = json::parse(testsupport::ReadFile(scratch / "backup.json"));
  // The field "input-Target" of the document has become the property "Target", without its prefix,
  // by the time the action sees it.
  EXPECT_EQ(doc["properties"]["Target"], "/x");
  // Lets the machine end with success, but not before the operation has really run. With the
  // opposite order the agent could complete the request without any work behind it.
  Machine({{"exitcode", "0"}});
  ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << run.Out() << run.Err();

  const auto requests = RequestsOf("i1");
  ASSERT_FALSE(requests.empty());
  const json& request = requests.back()["entity"];
  EXPECT_EQ(request["operation"], "backup");
  EXPECT_EQ(request["status"], "success") << request;
  EXPECT_EQ(InstanceOf("i1")["requests"], before["requests"]);
  EXPECT_EQ(InstanceOf("i1")["status"], "READY");
  EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
}

// No element records: the operation is still handed to the machine and runs there; its request
// ends "success" only once it ran.
TEST_F(AgentTest, AnInvokeOfATargetWithoutElementRecordsRunsTheOperation) {
  testsupport::TempDir scratch;
  solution::fixture::SignedFolder bare;
  bare.Put("manifest.yaml",
           "name: bare\nversion: 1.0.0\nvendor: acme\nfriendlyName: Bare\n"
           "operations:\n  - name: backup\n    description: Back up\n    action: backup\n");
  bare.Put("backup/linux", "#!/bin/sh\ncat > " + scratch / "backup.json" + "\n");
  // This target has no elements but does have an ISO, which its instance is created with below, so
  // there is an image for the machine to work from.
  bare.Put("bare.iso", "ISO-IMAGE-BYTES");
  ::chmod((bare / "backup/linux").c_str(), 0755);
  bare.Sign(pki_.rsa, {pki_.ca.pem});
  RunResult made =
      Admin(bare, {"create", "instance"}, {"--name", "e1", "--encryption-key", kKey, "--iso", "bare.iso"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  Machine({{"exitcode", "0"}, {"runningPolls", 100000}});
  Control("/_fake/config", {{"jwtAccessTokens", true}});
  testsupport::Background run(AgentArgv(Operation("invoke backup instance", "e1"), "bare"),
                              {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = agent_.path()});
  // A deletion of such a target needs no machine, as an earlier test shows. Seeing a run here is
  // therefore part of what is tested: an operation must not be closed early for lack of elements.
  ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() == 1 && Runs()[0]["arguments"].is_object(); },
                                      std::chrono::seconds(120)))
      << run.Out() << run.Err();
  RunResult inside =
      Run({"--source", "stdin"}, {{"PLR_EXT_DISABLE_DORVIK", "true"}}, Runs()[0]["arguments"].dump(), bare.path());
  ASSERT_EQ(inside.exit_code, 0) << inside.out << inside.err;
  // The saved input proves that the script itself ran; the request's status alone would not tell
  // that from a request that was merely marked as done.
  EXPECT_EQ(json::parse(testsupport::ReadFile(scratch / "backup.json"))["event"], "OnOperation");
  Machine({{"exitcode", "0"}});
  ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << run.Out() << run.Err();
  const auto requests = RequestsOf("e1");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["entity"]["operation"], "backup");
  EXPECT_EQ(requests.back()["entity"]["status"], "success");
  EXPECT_TRUE(State()["quelms"].empty()) << State()["quelms"];
}

TEST_F(AgentTest, TheAdminsCreateInTheAgentFolderIsAnOrdinaryCreate) {
  // Gives the same four inputs as an agent run but connects as the administrator. The target db
  // and the instance a1 do not exist in this test, so a run that tried to carry out the operation
  // could not succeed.
  RunResult r = Admin(agent_, {"create", "instance"},
                      {"--name", "ag1", "--encryption-key", kKey, "--input-name", "db", "--input-vendor", "acme",
                       "--input-version", "1.0.0", "--input-arguments",
                       Base64(Operation("delete instance", "a1").dump())});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json ag1 = InstanceOf("ag1");
  ASSERT_FALSE(ag1.is_null());
  EXPECT_EQ(ag1["addonInstanceSolutionName"], "solutions-agent");
  EXPECT_EQ(ag1["status"], "READY");
  // The machine belongs to the instance ag1 and stays after the command, whereas an agent run
  // removes the one it made.
  const json quelms = State()["quelms"];
  ASSERT_EQ(quelms.size(), 1u);
  // Named as any add-on's Quelm, not by the agent's own name.
  EXPECT_EQ(quelms[0]["name"], "halvek.solutions-agent-1.0.0-ag1-solutions-agent-vm");
  // The machine was deployed but was handed no operation, so the arguments were treated as plain
  // input values.
  EXPECT_TRUE(Runs().empty());
}

}  // namespace
}  // namespace yub::addon
