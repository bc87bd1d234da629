// Trigger activities: identifiers and texts, and runs of small shell-script programs through the
// engine against the fake's records.
#include "addon-tool/cmd/instance/triggers.h"
#include "addon-tool/cmd/instance/context_test_peer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/plr/rde/rde_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon::cmd::instance {
namespace {

namespace inst = yub::addon::instance;
namespace request = yub::addon::instance::request;
namespace saga = yub::addon::instance::saga;
namespace task = yub::addon::instance::task;
using nlohmann::json;

// Streams the whole buffer, so line ends and blanks come back unchanged and the text can be
// compared character by character with a JSON dump. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the order of the list and any repeated event, which the tests with two "PreCreate" entries
// depend on. The last member of a trigger is 0 throughout.
solution::TriggerList Triggers(std::initializer_list<std::pair<const char*, const char*>> list) {
  solution::TriggerList out;
  for (const auto& [event, action] : list) out.push_back({event, action, 0});
  return out;
}

// Only builds activities and reads their fields; nothing is executed, so a default context without
// instance, request or client is enough.
TEST(TriggersBuild, IdentifiersAndTexts) {
  Context ctx;
  // The two "PreCreate" entries stand apart, so a count of 2 shows that the whole list is searched
  // and not just a run of neighbours.
  const auto triggers = Triggers({{"PreCreate", "pre"}, {"PostCreate", "post"}, {"PreCreate", "pre2"},
                                  {"OnError", "err"}, {"OnOperation", "op"}, {"Custom", "c"}});
  solution::Element db{.Name = "db", .Type = "defined-entity"};

  // With no matching trigger the builder returns null, not an empty activity, so callers have to
  // test the pointer before they queue it. The second check shows that event names match by exact
  // case.
  EXPECT_EQ(BuildPreludeTriggersActivity(ctx, triggers, "PreDelete", nullptr, "/delete"), nullptr);
  EXPECT_EQ(BuildPreludeTriggersActivity(ctx, triggers, "precreate", nullptr, "/create"), nullptr);

  struct Case {
    TriggersActivityPtr activity;
    std::string id, operation;
    std::size_t count;
  };
  // The identifier is the prefix plus the phase, plus "/element/<name>" when an element is given:
  // "/create" with db becomes "/create/prelude/element/db". The plain builder leaves its prefix as
  // it is. Known events turn into hyphenated words in the text, while an unknown one such as
  // "Custom" is shown unchanged.
  const std::vector<Case> cases = {
      {BuildPreludeTriggersActivity(ctx, triggers, "PreCreate", nullptr, "/create"), "/create/prelude",
       "Executing global 'pre-create' action", 2},
      {BuildPreludeTriggersActivity(ctx, triggers, "PreCreate", &db, "/create"), "/create/prelude/element/db",
       "Executing pre-create actions for db (Defined Entity Types)", 2},
      {BuildPrologueTriggersActivity(ctx, triggers, "PostCreate", nullptr, "/create"), "/create/prologue",
       "Executing global 'post-create' action", 1},
      {BuildTriggerOperationsActivity(ctx, triggers, "OnOperation", nullptr, "/invoke"), "/invoke/operation",
       "Executing 'on-operation' action", 1},
      {BuildOnErrorTriggersActivity(ctx, triggers, "/create", errors::New("boom")), "/create/error",
       "Executing global 'on-error' action", 1},
      {BuildTriggersActivity(ctx, triggers, "Custom", nullptr, "/x", errors::Error()), "/x",
       "Executing global 'Custom' action", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Fatal, because the checks after it dereference the pointer.
    ASSERT_NE(c.activity, nullptr);
    EXPECT_EQ(c.activity->GetIdentifier(), c.id);
    EXPECT_EQ(c.activity->GetOperation(), c.operation);
    EXPECT_EQ(c.activity->Triggers.size(), c.count);
    // Compares addresses: the activity refers to the caller's context and holds no copy, so the
    // context has to outlive it.
    EXPECT_EQ(c.activity->Ctx, &ctx);
  }
  // Triggers of one event keep their list order, so "pre2" from the third entry of the list comes
  // second here.
  EXPECT_EQ(cases[0].activity->Triggers[1].Action, "pre2");
  // The on-error builder takes no event name; it fills in "OnError" itself and carries the error
  // given to it, whereas a prelude activity has none.
  EXPECT_EQ(cases[4].activity->Event, "OnError");
  EXPECT_EQ(cases[4].activity->Error.Plain(), "boom");
  EXPECT_FALSE(cases[0].activity->Error);
}

// Sets up one stored instance "a1" of acme db 1.0.0 on the fake, and fills the context through its
// test peer instead of through a command's own loading. Each test gets a fresh stand, folder and
// context.
class TriggersRun : public ::testing::Test {
 protected:
  TriggersRun() {
    // The types are realized before the first record of each is made. EXPECT is used throughout
    // because a fatal assertion cannot be used in a constructor.
    for (auto realized : {request::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          task::EntityTypeSpec().GetLocalType(s.client).Realize(),
                          saga::EntityTypeSpec().GetLocalType(s.client).Realize()}) {
      EXPECT_TRUE(realized);
    }
    auto own = inst::EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(own.Realize());
    auto made = own.CreateEntity("acme.db-1.0.0-a1", inst::Instance{.Name = "a1", .SolutionName = "db",
                                                                    .SolutionVendor = "acme",
                                                                    .SolutionVersion = "1.0.0"});
    EXPECT_TRUE(made) << made.error().Plain();
    ContextTestPeer::Inputs(ctx).Client = s.client;
    ContextTestPeer::InstanceName(ctx) = "a1";
    // One input and one element are enough to let a test look at the nested records of the
    // document a program receives.
    auto manifest = std::make_shared<solution::Manifest>();
    manifest->Vendor = "acme";
    manifest->Name = "db";
    manifest->Version = "1.0.0";
    manifest->Inputs.push_back(solution::Input{.Name = "DbPort", .Type = "Integer"});
    manifest->Elements.push_back(solution::Element{.Name = "db", .Type = "defined-entity"});
    ContextTestPeer::Manifest(ctx) = manifest;
    // The entity moves into the context first and the instance pointer is taken from there
    // afterwards; taken from the local result, it would refer to a moved-from object.
    ContextTestPeer::EntityInstance(ctx) = std::move(*made);
    ContextTestPeer::Instance(ctx) = &ctx.EntityInstance()->Object();
    ContextTestPeer::Properties(ctx) = ctx.Instance()->NewPropertyBag();
    auto r = request::NewRequest(s.client, {"acme", "db", "a1"}, "create", {}, "admin", 2, "");
    EXPECT_TRUE(r) << r.error().Plain();
    // Same order as for the entity: store the request, then point at the stored one.
    ContextTestPeer::Requests(ctx).push_back(std::move(*r));
    ContextTestPeer::Request(ctx) = &ctx.Requests().back();
    // Nothing has been logged yet for this instance, and loading still has to succeed.
    auto t = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
    EXPECT_TRUE(t);
    ContextTestPeer::Transaction(ctx) = *t;
  }

  // The program of the action: a shell script with this body in its own folder.
  void Program(const std::string& action, const std::string& body) {
    // The folder carries the action's name and the script inside it is called "linux", the path
    // the engine is expected to start.
    std::string dir = tmp / action;
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is made executable and started.
    std::ofstream(dir + "/linux") << "#!/bin/sh\n" << body << "\n";
    ::chmod((dir + "/linux").c_str(), 0755);
  }

  // Points the action names at the folders made by Program and runs the activity as a list of one,
  // so the engine's task and transaction handling takes part.
  errors::Status Execute(TriggersActivityPtr activity) {
    EXPECT_NE(activity, nullptr);
    activity->ArtifactDir = [this](const std::string& name) -> errors::Result<std::string> {
      return tmp / name;
    };
    return ActivityList{activity}.Execute(ctx);
  }

  // Reads the record the fake holds, not the object in the context, so a change that was never
  // saved would show up.
  json Stored() { return s.entities.Entity(ctx.EntityInstance()->Identifier())->at("entity"); }

  // "<operation>=<status>" of the request's task records that have this parent (none: top level).
  std::vector<std::string> Tasks(const std::string& parent) {
    auto tasks = ctx.Request()->GetTasks();
    EXPECT_TRUE(tasks);
    // Passing false puts the oldest task first; the expectations list child tasks in the order the
    // program announced them.
    tasks->SortByStartedDate(false);
    std::vector<std::string> out;
    for (const auto& t : *tasks) {
      if (t.Object().ParentId == parent) out.push_back(t.Operation() + "=" + t.Status());
    }
    return out;
  }
  // Gives the first task with this text, or an empty string if there is none. An empty result
  // passed to Tasks would select the top-level tasks instead, so check it first where that
  // matters.
  std::string TaskId(const std::string& operation) {
    auto tasks = ctx.Request()->GetTasks();
    for (const auto& t : *tasks) {
      if (t.Operation() == operation) return t.Entity()->Identifier();
    }
    return "";
  }

  // Members are destroyed in reverse order, so the context goes first, while the stand its client
  // and request belong to still exists.
  plr::rde::RdeStand s;
  testsupport::TempDir tmp{"triggers"};
  Context ctx;
};

// Follows one activity with two programs from the document on standard input, through the prefixed
// output lines, to the stored instance, tasks and transaction log.
TEST_F(TriggersRun, OutputBecomesPropertiesTasksAndLogData) {
  // The script saves its input under a relative name and the test finds it in pre/doc.json, so a
  // program has to run inside its own folder. "property" and "output" lines both end up as
  // instance properties; a "task" line takes either JSON with an operation or plain text.
  Program("pre",
          "cat > doc.json\n"
          "echo 'property:{\"name\":\"greeting\",\"value\":\"hi\"}'\n"
          "echo 'output:{\"name\":\"count\",\"value\":2}'\n"
          "echo 'task:{\"operation\":\"Step one\",\"n\":1}'\n"
          "echo 'task:Step two'\n"
          "echo 'transaction:{\"k\":1}'\n"
          "echo 'log:{\"msg\":\"from pre\",\"level\":\"warn\",\"step\":3}'");
  Program("pre2", "cat > doc.json");
  // Drops the requests made by the fixture, so that the count of instance writes below covers the
  // activity alone.
  s.fake.https().ClearJournal();
  auto done = Execute(BuildPreludeTriggersActivity(ctx, Triggers({{"PreCreate", "pre"}, {"PreCreate", "pre2"}}),
                                                   "PreCreate", nullptr, "/create"));
  ASSERT_TRUE(done) << done.error().Plain();

  std::string text = ReadAll(tmp / "pre/doc.json");
  json doc = json::parse(text);
  // A default dump has no blanks or final newline, so equality also fixes the compact form of the
  // document.
  EXPECT_EQ(text, doc.dump());  // keys in sorted order
  EXPECT_EQ(doc["event"], "PreCreate");
  EXPECT_EQ(doc["operation"], "CREATE");
  EXPECT_EQ(doc["instanceName"], "a1");
  // A global trigger has an empty element name, not a missing key. The bag and the transaction
  // data likewise start as empty objects, not null.
  EXPECT_EQ(doc["element"], "");
  EXPECT_EQ(doc["instanceCount"], 1);
  EXPECT_EQ(doc["transaction"], json::object());
  EXPECT_EQ(doc["properties"], json::object());
  // These two keys appear only when there is something to report; the on-error test covers the
  // case where both are present.
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_FALSE(doc.contains("execution"));
  EXPECT_EQ(doc["pellory"]["host"], s.client->Host());
  EXPECT_TRUE(doc["pellory"]["port"].is_number());
  EXPECT_EQ(doc["pellory"]["accessToken"], s.client->AccessToken());
  // Without this check two empty tokens would also compare equal.
  EXPECT_FALSE(doc["pellory"]["accessToken"].get<std::string>().empty());
  // Tests for presence only: a key has to be there even when the manifest leaves its value empty,
  // so scripts can read it without a guard.
  for (const char* key : {"name", "vendor", "plrVersion", "inputs", "triggers", "operations", "elements", "tags"}) {
    EXPECT_TRUE(doc["manifest"].contains(key)) << key;
  }
  // Nested records carry every key too.
  ASSERT_EQ(doc["manifest"]["inputs"].size(), 1u);
  for (const char* key : {"name", "title", "description", "values", "minValue"}) {
    EXPECT_TRUE(doc["manifest"]["inputs"][0].contains(key)) << key;
  }
  EXPECT_TRUE(doc["manifest"]["elements"][0].contains("triggers"));
  // The second program sees what the first one wrote.
  json second = json::parse(ReadAll(tmp / "pre2/doc.json"));
  EXPECT_EQ(second["properties"], (json{{"greeting", "hi"}, {"count", 2}}));
  EXPECT_EQ(second["transaction"], (json{{"k", 1}}));

  EXPECT_EQ(Stored()["properties"], (json{{"greeting", "hi"}, {"count", 2}}));
  // One instance write for both properties of the first program.
  EXPECT_EQ(s.SentMatching("PUT", "/cloudapi/1.0.0/entities/" + ctx.EntityInstance()->Identifier()).size(), 1u);

  const std::string parent = TaskId("Executing global 'pre-create' action");
  ASSERT_FALSE(parent.empty());
  // Both programs share a single top-level task. The script never closes its two child tasks; they
  // end as success along with it.
  EXPECT_EQ(Tasks(""), std::vector<std::string>{"Executing global 'pre-create' action=success"});
  EXPECT_EQ(Tasks(parent), (std::vector<std::string>{"Step one=success", "Step two=success"}));
  // Loaded afresh from the store. The activity leaves one log, not one per program, and the data
  // set by the first program is still on it after the second has run.
  auto chain = saga::LoadTransaction(s.client, {"acme", "db", "a1"});
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->Count(), 1u);
  EXPECT_EQ(chain->Head()->Status(), "success");
  EXPECT_EQ(json(chain->Head()->GetData()), (json{{"k", 1}}));
}

TEST_F(TriggersRun, FailuresOfThePrograms) {
  // The last echo exits with 0, so it is the text on standard error that makes this run a failure.
  // The task line leaves a child task open at that moment.
  Program("oops", "echo oops >&2; echo 'task:Half way'");
  Program("secure", "echo 'property:{\"name\":\"p\",\"value\":\"s\",\"secure\":true}'");
  Program("never", "touch ran");
  // The folder exists but holds no script, so the program cannot even be started.
  std::filesystem::create_directories(tmp / "missing");
  struct Case {
    std::string action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"oops", "failed to execute trigger oops: oops"},
      {"missing", "failed to execute trigger missing: fork/exec " + (tmp / "missing/linux")},
      {"secure", "Encryption is not supported for property bag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // All three cases use the same identifier. Deleting the stored transaction and loading a new
    // one keeps the log of one case out of the next.
    ASSERT_TRUE(saga::DeleteTransaction(s.client, {"acme", "db", "a1"}));
    ContextTestPeer::Transaction(ctx) = *saga::LoadTransaction(s.client, {"acme", "db", "a1"});
    auto failed = Execute(BuildPrologueTriggersActivity(
        ctx, Triggers({{"PostCreate", c.action.c_str()}, {"PostCreate", "never"}}), "PostCreate", nullptr, "/create"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Plain().find(c.error), std::string::npos) << failed.error().Plain();
  }
  // A later trigger of the activity does not run after a failure.
  EXPECT_TRUE(ReadAll(tmp / "never/ran").empty());
  // The open child task took the trigger's failure.
  EXPECT_EQ(Tasks(TaskId("Executing global 'post-create' action")), std::vector<std::string>{"Half way=error"});
}

TEST_F(TriggersRun, OnErrorTriggersGetTheError) {
  Program("err", "cat > doc.json");
  // Set only here, so the document gains an "execution" object. Its keys are written in camel
  // case, such as InvocationId as "invocationId".
  ContextTestPeer::Execution(ctx) = ExecutionContext{.Owner = "op", .InvocationId = "inv", .TaskId = "t1"};
  ASSERT_TRUE(Execute(BuildOnErrorTriggersActivity(ctx, Triggers({{"OnError", "err"}}), "/create",
                                                   errors::New("it broke"))));
  json doc = json::parse(ReadAll(tmp / "err/doc.json"));
  EXPECT_EQ(doc["error"], "it broke");
  EXPECT_EQ(doc["event"], "OnError");
  EXPECT_EQ(doc["execution"], (json{{"owner", "op"}, {"invocationId", "inv"}, {"taskId", "t1"}}));
}

}  // namespace
}  // namespace yub::addon::cmd::instance
