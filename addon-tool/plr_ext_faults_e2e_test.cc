// The real plr-ext against a pellory-fake that misbehaves: page counts it makes up, answers it
// holds, writes it refuses, and two runs of one create at the same time. Whatever the fake does,
// the tool ends in bounded time and leaves no record that no command can settle.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/plr_ext_e2e_fixture.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";
constexpr char kInstancePut[] =
    "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*";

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
  struct Case {
    std::string name;
    json fault;
    std::string said;
    std::string not_said;
  };
  const std::vector<Case> cases = {
      {"an error document", {{"status", 400}}, "returned 400 Bad Request: Bad request", "majorErrorCode"},
      {"no JSON", {{"status", 200}, {"body", "<html>busy</html>"}, {"contentType", "text/html"}},
       "cannot read the answer (200 OK) to the GET request to 'https://127.0.0.1:", "json.exception"},
  };
  for (const Case& k : cases) {
    json fault = k.fault;
    fault["method"] = "GET";
    fault["path"] = "/cloudapi/1\\.0\\.0/entities/types/.*";
    Control("/_fake/fault", fault);
    RunResult r = Command("create");
    fake_.Control("DELETE", "/_fake/fault");
    EXPECT_EQ(r.exit_code, 1) << k.name;
    const auto lines = ErrorLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << k.name << "\n" << r.err;
    EXPECT_TRUE(Said(lines[0], k.said)) << k.name << "\n" << lines[0];
    EXPECT_EQ(lines[0].find(k.not_said), std::string::npos) << k.name << "\n" << lines[0];
    EXPECT_EQ(lines[0].find("<html>"), std::string::npos) << k.name << "\n" << lines[0];
  }
}

TEST_F(FaultsTest, ALostAnswerToAnElementsCreationMakesNoSecondObject) {
  constexpr char kCatalogType[] = "urn:nebrix:type:acme:catalog:1.0.0";
  UseManifest(std::string(kManifest) + R"(elements:
  - name: catalog
    type: defined-entity-instance
    spec:
      name: cat
      vendor: acme
      nss: catalog
      version: 1.0.0
      entity:
        size: 1
)");
  Control("/_fake/seed",
          {{"entityTypes", {{{"vendor", "acme"}, {"nss", "catalog"}, {"version", "1.0.0"}, {"name", "catalog"}}}}});
  Control("/_fake/config", {{"solutionsOrganization", true}});
  // Pellory makes the entity, and its answer never arrives.
  Control("/_fake/fault", {{"method", "POST"},
                           {"path", std::string("/cloudapi/1\\.0\\.0/entityTypes/") + kCatalogType},
                           {"serve", true},
                           {"dropConnection", true},
                           {"times", 1},
                           {"name", "lost"}});
  RunResult made = Command("create");
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(Counts("lost").value("hits", 0), 1);
  EXPECT_EQ(Of(kCatalogType).size(), 1u) << State();
  EXPECT_EQ(ResourcesOf("catalog").size(), 1u);
  RunResult removed = Command("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(Of(kCatalogType).empty()) << State();
  EXPECT_EQ(RecordsLeft(), 0u) << State();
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
