// plr-ext-lab's operation-record commands: the declared schemas of request and task records with
// the failed payloads checked by a real draft-07 validator, and the request search of an instance
// run as a program against the fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/plr/rde/rde_stand.h"
#include "testing/json_schema_check.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::instance::request {
namespace {

using nlohmann::json;
using testsupport::Bin;
using testsupport::RunProgram;
using testsupport::RunResult;

RunResult Lab(std::vector<std::string> args) {
  args.insert(args.begin(), Bin("plr-ext-lab"));
  return RunProgram(args);
}

// Output that is not JSON becomes a discarded value, so the parse itself does not throw after a
// failed run.
json Printed(const std::vector<std::string>& args) {
  auto r = Lab(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

TEST(LabRecords, FailedPayloadsMeetTheirSchemas) {
  // Pairs the kind named on the command line with the library's own specification, so that the
  // printed schema can be compared with the one used in process.
  struct Case {
    const char* kind;
    const entity::TypeSpecBase* spec;
    const char* payload;
  } cases[] = {{"request", &EntityTypeSpec(), "request-failed"}, {"task", &task::EntityTypeSpec(), "task-failed"}};
  for (const auto& c : cases) {
    json schema = Printed({"schema", c.kind});
    EXPECT_EQ(schema, *c.spec->GetLocalSchema()) << c.kind;
    json failed = Printed({"payload", c.payload});
    EXPECT_EQ(failed["status"], "error") << c.kind;
    EXPECT_EQ(failed["startedBy"], "admin") << c.kind;
    EXPECT_EQ(failed["ready"], false) << c.kind;
    EXPECT_EQ(testsupport::Draft7Check(schema, failed), "valid") << c.kind;
    failed.erase("ready");  // the form that never resolves
    EXPECT_EQ(testsupport::Draft7Check(schema, failed), "'ready' is a required property") << c.kind;
  }
  json request = Printed({"payload", "request-failed"});
  EXPECT_EQ(request["error"], "x");
  // A failed request is closed with its step count full, so the counts alone do not tell it from a
  // finished one; the status does.
  EXPECT_EQ(request["completedSteps"], request["totalSteps"]);
  EXPECT_EQ(request["watchdogInterval"], 15);
  // A prefix test, because the task's error may carry more text after the "x", whereas the
  // request's must be exactly "x".
  EXPECT_TRUE(Printed({"payload", "task-failed"})["error"].get<std::string>().starts_with("x"));

  json saga_schema = Printed({"schema", "saga"});
  EXPECT_EQ(saga_schema, *saga::EntityTypeSpec().GetLocalSchema());
  json log = Printed({"payload", "saga"});
  EXPECT_EQ(log["addonTransactionId"], "acme.db-prod");
  // The key is left out and not written as null, and the schema accepts the record without it.
  EXPECT_FALSE(log.contains("previousId"));
  EXPECT_EQ(testsupport::Draft7Check(saga_schema, log), "valid");
  log["addonTransactionLogId"] = "";
  EXPECT_EQ(testsupport::Draft7Check(saga_schema, log), "'' is too short");
}

TEST(LabRecords, FindRequestsOldestFirst) {
  plr::rde::RdeStand s;
  ASSERT_TRUE(EntityTypeSpec().GetLocalType(s.client).Realize());
  std::vector<std::string> names;
  // The later start comes first, so creation order is the reverse of start order and the search
  // passes just when it sorts by startedOn.
  for (const char* started : {"2026-03-01T00:00:00Z", "2026-01-01T00:00:00Z"}) {
    auto r = NewRequest(s.client, {"acme", "db", "prod"}, "create", {}, "admin", 1, "");
    ASSERT_TRUE(r) << r.error().Plain();
    // NewRequest is given no start time, so the stored record is copied, its startedOn changed,
    // and the copy put back under the same id.
    json rec = *s.entities.Entity(r->Entity()->Identifier());
    rec["entity"]["startedOn"] = started;
    s.entities.AddEntity(rec);
    // Inserting at the front turns the list round: the March request goes in first and the January
    // one before it, which gives the oldest first.
    names.insert(names.begin(), r->Entity()->Name());
  }
  testsupport::TempDir tmp;
  // The program takes the certificate as a file path, so the text is written to disk first.
  testsupport::WriteFile(tmp / "ca.pem", s.fake.https().ca().cert_pem);
  std::vector<std::string> login = {"--host", "127.0.0.1", "--port", std::to_string(s.fake.https().port()),
                                    "--user", "admin", "--password", "secret-pw", "--ca-file", tmp / "ca.pem"};
  auto args = [&](const std::string& instance) {
    std::vector<std::string> a = {"find-requests", "acme", "db", instance};
    a.insert(a.end(), login.begin(), login.end());
    return a;
  };
  EXPECT_EQ(Printed(args("prod")), json({{"names", names}}));
  // An instance without requests gives an empty list and exit code 0, which Printed checks.
  EXPECT_EQ(Printed(args("stage")), json({{"names", json::array()}}));
  // A comma is reserved in filter values, so the name is refused with an error instead of being
  // searched for. The whole of standard error is compared, so nothing else may be printed there.
  auto refused = Lab(args("prod,stage"));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "filter value \"prod,stage\" contains a reserved character\n");
}

}  // namespace
}  // namespace yub::addon::instance::request
