// One typed record: writes with hooks and entity tags, the retrying forms, deletes, resolves,
// behaviours and their logs, and waits (all waits on the stand's virtual clock).
#include "addon-tool/entity/entity.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/rde/rde_stand.h"
#include "addon-tool/plr/readable.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::entity {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testsupport::PelloryFake;

// The payload type of these tests. The stored JSON may leave out "count", which then reads as 0,
// while a write sends both keys.
struct Rec {
  std::string status;
  int64_t count = 0;
  static void Describe(utils::RecordBuilder<Rec>& r) {
    r.Field("Status", &Rec::status, R"(json:"status")");
    r.Field("Count", &Rec::count, R"(json:"count")");
  }
};

// Only "status" is required, so a payload such as {"count": 2} can be stored in the fake but fails
// its resolution. The delete and resolve tests rely on this.
const json kRecSchema = {{"type", "object"},
                      {"required", {"status"}},
                      {"properties", {{"status", {{"type", "string"}}}, {"count", {{"type", "integer"}}}}}};

class EntityTest : public ::testing::Test {
 protected:
  // The type is realized before any test body runs, because Stored puts its identifier into each
  // record it adds.
  EntityTest()
      : spec_(NewTypeSpec<Rec>("Request", "requests", "solutions_request", "halvek", "1.0.0", kRecSchema,
                               {{.Behavior = "invoke", .Activity = "act", .AccessControl = "full", .Timeout = 9}})) {
    type_ = std::make_unique<Type<Rec>>(spec_.GetLocalType(s.client));
    EXPECT_TRUE(type_->Realize());
  }

  // An entity stored in the fake in that state, read by id (so with its tag).
  Entity<Rec> Stored(const std::string& name, const std::string& state, json payload = {{"status", "new"}}) {
    // The record goes straight into the fake instead of through CreateEntity, so a test can choose
    // a state such as "RESOLUTION_ERROR" and a payload that breaks the schema.
    std::string id = s.entities.AddEntity(
        {{"name", name}, {"entityType", type_->Identifier()}, {"state", state}, {"entity", payload}});
    // The read by id costs one GET, which a test that counts reads must include. The error text is
    // evaluated only when the expectation fails, so error() is not called on a good result.
    auto e = type_->GetEntityById(id);
    EXPECT_TRUE(e) << e.error().Plain();
    return std::move(*e);
  }
  // Another process writes the entity.
  void ChangeBehind(const Entity<Rec>& e, const std::string& status) {
    // The whole record is copied and put back under its own id with only the status changed. The
    // fake then holds a newer tag, while the caller's Entity keeps its old payload and tag.
    json rec = *s.entities.Entity(e.Identifier());
    rec["entity"]["status"] = status;
    s.entities.AddEntity(rec);
  }
  // The list covers the PUTs since the test began, so a test compares its size before and after a
  // step or looks at back() for the latest one.
  std::vector<testsupport::FakeRequest> Puts(const Entity<Rec>& e) {
    return s.Sent("PUT", "/cloudapi/1.0.0/entities/" + e.Identifier());
  }

  plr::rde::RdeStand s;
  TypeSpec<Rec> spec_;
  std::unique_ptr<Type<Rec>> type_;
};

TEST_F(EntityTest, UpdateRunsHooksAroundOneWrite) {
  // Starting from "RESOLUTION_ERROR" makes the state change inside Update visible: after the write
  // the local copy must say "PRE_CREATED".
  Entity<Rec> e = Stored("r", "RESOLUTION_ERROR");
  std::vector<std::string> ran;
  e.RegisterPreUpdateHook([&](Entity<Rec>& x) {
    // Update stores the new payload before it calls the pre-update hooks, so the hook sees "one"
    // and not the stored "new".
    ran.push_back("pre:" + x.Object().status);
    return errors::Status();
  });
  e.RegisterPostUpdateHooks({[&](Entity<Rec>&) {
                               ran.push_back("post1");
                               return errors::Status();
                             },
                             [&](Entity<Rec>&) {
                               ran.push_back("post2");
                               return errors::Status();
                             }});
  ASSERT_TRUE(e.Update({.status = "one", .count = 1}));
  EXPECT_EQ(ran, (std::vector<std::string>{"pre:one", "post1", "post2"}));
  EXPECT_EQ(e.State(), "PRE_CREATED");
  // The write itself renews the local tag. No read has happened since, so a second Update could
  // follow directly.
  EXPECT_EQ(e.EntityTag(), s.entities.ETag(e.Identifier()));
  EXPECT_EQ(s.entities.Entity(e.Identifier())->at("entity"), json({{"status", "one"}, {"count", 1}}));
  ASSERT_TRUE(e.Reload());
  EXPECT_EQ(ran.back(), "post2");
  // Three entries come from Update (one pre, two post) and two from Reload, which runs only the
  // post-update hooks: 3 + 2 = 5.
  EXPECT_EQ(ran.size(), 5u);

  // A failing pre-update hook: nothing is sent, later hooks do not run, the payload is set.
  e.UnregisterAllHooks();
  ran.clear();
  e.RegisterPreUpdateHooks({[&](Entity<Rec>&) { return errors::Status(std::unexpected(errors::New("not now"))); },
                            [&](Entity<Rec>&) {
                              ran.push_back("second");
                              return errors::Status();
                            }});
  std::size_t puts = Puts(e).size();
  auto refused = e.Update({.status = "two"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "not now");
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(Puts(e).size(), puts);
  // A refused update is not rolled back locally: the Entity now holds "two" while the fake still
  // holds "one". Only a Reload or a later successful write brings them together.
  EXPECT_EQ(e.Object().status, "two");

  e.UnregisterAllHooks();
  // UpdateIfChanged reads the flag through its pointer at the time of the call. With false it
  // returns success without a PUT and without touching the payload.
  bool changed = false;
  ASSERT_TRUE(e.UpdateIfChanged({.status = "three"}, &changed));
  EXPECT_EQ(Puts(e).size(), puts);
  changed = true;
  ASSERT_TRUE(e.UpdateIfChanged({.status = "three"}, &changed));
  EXPECT_EQ(Puts(e).size(), puts + 1);
}

TEST_F(EntityTest, StaleTagsAndTheRetryingForms) {
  Entity<Rec> e = Stored("r", "RESOLVED");
  // The change comes after Stored has read the record, so the tag held by e is out of date from
  // here on.
  ChangeBehind(e, "theirs");
  std::string tag = e.EntityTag();
  auto stale = e.Update({.status = "mine"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Plain(), "entity was modified by another process: " + e.Identifier());
  // A failed write keeps the old tag. This is why repeating the same write, as UpdateWithRetry
  // does below, cannot succeed.
  EXPECT_EQ(e.EntityTag(), tag);

  auto t0 = s.clock.Elapsed();
  auto retried = e.UpdateWithRetry({.status = "mine"}, seconds(1), seconds(15));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Plain(), "entity was modified by another process: " + e.Identifier());
  // The tries are 1 s apart and each one sends the same stale tag, so the whole 15 s limit passes
  // on the virtual clock before the last error is returned.
  EXPECT_EQ(s.clock.Elapsed() - t0, seconds(15));
  EXPECT_EQ(s.entities.Entity(e.Identifier())->at("entity")["status"], "theirs");

  // Re-read, apply the change again to the fresh payload, write with the fresh tag.
  std::vector<std::string> seen;
  // On the first try the change sees "mine", left by the failed updates, and raises count from 0
  // to 1; the write is refused. Reload then brings "theirs" with count 0, and the second try
  // raises that to 1. The change is called once per try, so it must work from the payload it is
  // given.
  auto reloaded = e.UpdateWithReload(
      [&](Rec& r) {
        seen.push_back(r.status);
        r.count += 1;
        return errors::Status();
      },
      seconds(1), seconds(15));
  ASSERT_TRUE(reloaded) << reloaded.error().Plain();
  EXPECT_EQ(seen, (std::vector<std::string>{"mine", "theirs"}));
  EXPECT_EQ(s.entities.Entity(e.Identifier())->at("entity"), json({{"status", "theirs"}, {"count", 1}}));
  EXPECT_EQ(e.EntityTag(), s.entities.ETag(e.Identifier()));

  // A listed entity: its first write is unconditional, the next carries the tag.
  auto listed = type_->GetEntityByName("r");
  ASSERT_TRUE(listed && *listed);
  Entity<Rec> l = std::move(**listed);
  EXPECT_EQ(l.EntityTag(), "");
  ASSERT_TRUE(l.Update(l.Object()));
  EXPECT_FALSE(Puts(l).back().headers.contains("if-match"));
  // The tag is copied before the second write, since that write replaces it again and the header
  // must be compared with the one that was sent.
  std::string renewed = l.EntityTag();
  ASSERT_TRUE(l.Update(l.Object()));
  EXPECT_EQ(Puts(l).back().Header("If-Match"), renewed);
}

TEST_F(EntityTest, DeletesAndResolves) {
  // Pellory's resolution fails, the deletion still goes out.
  Entity<Rec> broken = Stored("broken", "PRE_CREATED", {{"count", 2}});
  // The payload lacks "status", so the resolution that Delete asks for first fails. Delete ignores
  // that outcome, and the single resolve request below proves it was tried.
  ASSERT_TRUE(broken.Delete(false));
  EXPECT_EQ(s.Sent("POST", "/cloudapi/1.0.0/entities/" + broken.Identifier() + "/resolve").size(), 1u);
  EXPECT_EQ(s.Sent("DELETE", "/cloudapi/1.0.0/entities/" + broken.Identifier()).back().raw_query, "");
  EXPECT_FALSE(s.entities.Entity(broken.Identifier()));
  // A 404 answer is a successful result holding false, so the result and its value are checked
  // separately.
  auto exists = broken.Exists();
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);

  Entity<Rec> hooked = Stored("hooked", "RESOLVED");
  EXPECT_TRUE(*hooked.Exists());
  ASSERT_TRUE(hooked.Delete(true));
  EXPECT_EQ(s.Sent("DELETE", "/cloudapi/1.0.0/entities/" + hooked.Identifier()).back().raw_query, "invokeHooks=true");
  EXPECT_TRUE(s.Sent("POST", "/cloudapi/1.0.0/entities/" + hooked.Identifier() + "/resolve").empty());

  Entity<Rec> flaky = Stored("flaky", "RESOLVED");
  // The tries are 5 s apart: nine fail at 0, 5, ... 40 s and the tenth succeeds at 45 s, well
  // within the 180 s limit.
  s.fake.InjectFault("DELETE", ".*", 9, PelloryFake::ErrorFault(409, "busy"));
  auto t0 = s.clock.Elapsed();
  ASSERT_TRUE(flaky.DeleteWithRetry(false));
  EXPECT_EQ(s.clock.Elapsed() - t0, seconds(45));

  Entity<Rec> done = Stored("done", "RESOLVED");
  auto twice = done.Resolve();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Plain(), "Request entity done is already resolved");
  // EnsureResolved acts only on "PRE_CREATED". It succeeds for a resolved entity, where Resolve is
  // an error, and also for one in "RESOLUTION_ERROR", so its success alone does not mean the
  // entity is resolved.
  EXPECT_TRUE(done.EnsureResolved());
  Entity<Rec> failed = Stored("failed", "RESOLUTION_ERROR");
  EXPECT_TRUE(failed.EnsureResolved());
  EXPECT_TRUE(failed.FailedToResolve());

  Entity<Rec> fresh = Stored("fresh", "PRE_CREATED");
  ASSERT_TRUE(fresh.EnsureResolved());
  EXPECT_TRUE(fresh.Resolved());
  Entity<Rec> bad = Stored("bad", "PRE_CREATED", {{"count", 1}});
  auto r = bad.Resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "entity: required key \"status\" is missing");
  // The state is taken from the answer even when Resolve returns an error, so the local copy shows
  // the failure without a Reload.
  EXPECT_EQ(bad.State(), "RESOLUTION_ERROR");
}

// Pellory made the record and its answer was lost or said a passing fault: the creation is not
// asked again, the record is found by its name (and taken only when `ours` accepts it). A
// failure that made nothing is not looked into.
TEST_F(EntityTest, ACreationThatMayHaveTakenEffectIsLookedUpNotRepeated) {
  const std::string post = "/cloudapi/1.0.0/entityTypes/" + type_->Identifier();
  // With serve set, the fake carries out the request and still answers with the fault, so the
  // record exists although the caller sees an error. The fault covers one POST, which leaves the
  // look-up by name undisturbed.
  auto made = [&](PelloryFake::Fault fault, const std::string& name, std::function<bool(const Rec&)> ours = {}) {
    fault.serve = true;
    s.fake.InjectFault("POST", "/cloudapi/1\\.0\\.0/entityTypes/.*", 1, fault);
    const std::size_t before = s.Sent("POST", post).size();
    auto r = type_->CreateEntity(name, Rec{.status = "new", .count = 7}, ours);
    s.fake.ClearFaults();
    EXPECT_EQ(s.Sent("POST", post).size(), before + 1) << name;
    return r;
  };
  for (int status : {429, 500, 502, 503, 504}) {
    // Each status gets its own name; otherwise the look-up could return the record made in an
    // earlier round.
    const std::string name = "busy-" + std::to_string(status);
    auto r = made(PelloryFake::ErrorFault(status), name);
    ASSERT_TRUE(r) << status << ": " << r.error().Plain();
    EXPECT_EQ(r->Name(), name);
    EXPECT_EQ(r->Object().count, 7);
  }
  auto lost = made({.drop_connection = true}, "lost");
  ASSERT_TRUE(lost) << lost.error().Plain();
  EXPECT_EQ(lost->Name(), "lost");
  // A record of the name that is not this creation's is not taken.
  auto other = made(PelloryFake::ErrorFault(503), "other", [](const Rec& r) { return r.count == 8; });
  // The record was made with count 7 and the predicate wants 8, so it is passed over and the error
  // of the creation itself comes back.
  ASSERT_FALSE(other);
  EXPECT_EQ(plr::RefusedStatus(other.error()), 503);
  // A refusal made nothing: no look-up.
  s.fake.InjectFault("POST", "/cloudapi/1\\.0\\.0/entityTypes/.*", 1, PelloryFake::ErrorFault(400));
  // The reads are counted before the call, so an equal count afterwards shows that a 400 leads to
  // no look-up.
  const std::size_t reads = s.SentMatching("GET", "/cloudapi/1\\.0\\.0/entities/.*").size();
  auto refused = type_->CreateEntity("refused", Rec{.status = "new"});
  s.fake.ClearFaults();
  ASSERT_FALSE(refused);
  EXPECT_EQ(s.SentMatching("GET", "/cloudapi/1\\.0\\.0/entities/.*").size(), reads);

  // A delete that removed the record and failed: the next try finds it gone, which is success.
  Entity<Rec> gone = Stored("gone", "RESOLVED");
  // The record is removed but the answer is 409, so the first try counts as failed. The second
  // DELETE finds nothing, which ends the retry with success after two requests.
  PelloryFake::Fault removed_and_refused = PelloryFake::ErrorFault(409, "busy");
  removed_and_refused.serve = true;
  s.fake.InjectFault("DELETE", ".*", 1, removed_and_refused);
  ASSERT_TRUE(gone.DeleteWithRetry(false));
  EXPECT_EQ(s.Sent("DELETE", "/cloudapi/1.0.0/entities/" + gone.Identifier()).size(), 2u);
  // A record already gone counts as deleted.
  EXPECT_TRUE(gone.Delete(false));
}

TEST_F(EntityTest, AwaitReadsUntilTheStateAndPredicateHold) {
  Entity<Rec> waiting = Stored("waiting", "PRE_CREATED");
  auto t0 = s.clock.Elapsed();
  auto timed_out = waiting.Await({});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Plain(), "timed out while waiting for entity: waiting");
  EXPECT_EQ(s.clock.Elapsed() - t0, seconds(120));
  // One read comes from Stored. The wait with its defaults of 5 s and 120 s reads at 0, 5, ... 120
  // s, which makes 25.
  EXPECT_EQ(s.Sent("GET", "/cloudapi/1.0.0/entities/" + waiting.Identifier()).size(), 1u + 25u);

  Entity<Rec> ready = Stored("ready", "RESOLVED", {{"status", "new"}});
  t0 = s.clock.Elapsed();
  // The entity is already "RESOLVED", so here only the predicate keeps the wait going until its
  // limit.
  auto never = ready.Await({.Limit = seconds(30), .Delay = seconds(10), .Silent = true,
                            .Predicate = [](const Rec& r) { return r.status == "READY"; }});
  ASSERT_FALSE(never);
  EXPECT_EQ(s.clock.Elapsed() - t0, seconds(30));
  ChangeBehind(ready, "READY");
  auto got = ready.Await({.Predicate = [](const Rec& r) { return r.status == "READY"; }});
  ASSERT_TRUE(got) << got.error().Plain();
  EXPECT_EQ(got->status, "READY");
  EXPECT_EQ(ready.Object().status, "new");  // the local copy is left alone

  s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/.*", -1, PelloryFake::ErrorFault(403, "gone away"));
  t0 = s.clock.Elapsed();
  auto failed = waiting.Await({});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Plain().find("gone away"), std::string::npos);
  // A failed read ends the wait at once instead of being tried again, so the clock has not moved.
  EXPECT_EQ(s.clock.Elapsed(), t0);
}

TEST_F(EntityTest, BehavioursAndTheirLogs) {
  Entity<Rec> e = Stored("r", "RESOLVED");
  auto task = e.InvokeBehavior("invoke", {{"operation", "x"}}, std::nullopt);
  // The check also fails when the call succeeded but named no task, and then there is no error to
  // print; hence the test of task in the message.
  ASSERT_TRUE(task && *task) << (task ? "" : task.error().Plain());
  const std::string behavior = "urn:nebrix:behavior-interface:invoke:halvek:solutions_request:1.0.0";
  auto posts = s.Sent("POST", "/cloudapi/1.0.0/entities/" + e.Identifier() + "/behaviors/" + behavior + "/invocations");
  ASSERT_EQ(posts.size(), 1u);
  // Without a manifest the body has no such key at all, not a null one.
  EXPECT_EQ(json::parse(posts[0].body), json({{"arguments", {{"operation", "x"}}}}));
  s.entities.ScriptBehavior(behavior, {.running_reads = 2, .final_status = "error"});
  // The invocation itself is accepted; the failure comes from its task, which ends as "error"
  // after the scripted running reads.
  auto failed = e.InvokeBehaviorAndWait("invoke", {}, std::nullopt);
  ASSERT_FALSE(failed);

  struct Case {
    std::string text;
    // In the last case the first line is a good entry, but the 42 after it empties the whole
    // collection. An unreadable log is still a successful result, just without entries.
    std::size_t entries;
  } cases[] = {{"", 0}, {"not json", 0}, {"[1]", 0}, {"{\"msg\":\"a\"}\n42", 0}};
  for (const auto& c : cases) {
    s.types.SetInvocationLog("inv", c.text);
    auto logs = e.GetBehaviorInvocationJsonLogs("invoke", "inv");
    ASSERT_TRUE(logs) << c.text;
    EXPECT_EQ(logs->size(), c.entries) << c.text;
  }
  // Blank lines are skipped and a null field is dropped. A missing level or one that is not text
  // reads as info, and a message that is not text keeps its JSON form, so 7 becomes "7".
  s.types.SetInvocationLog(
      "inv", "\n{\"msg\":\"a\",\"level\":\"error\",\"step\":3,\"gone\":null}\n{\"msg\":\"b\"}\n"
             "{\"msg\":7,\"level\":\"panic\",\"host\":\"vm\"}\n{\"msg\":\"d\",\"level\":5}\n\n");
  auto logs = e.GetBehaviorInvocationJsonLogs("invoke", "inv");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 4u);
  EXPECT_EQ((*logs)[0].Msg, "a");
  EXPECT_EQ((*logs)[0].Level, logging::LogLevel::kError);
  EXPECT_EQ((*logs)[0].Fields, (std::map<std::string, json>{{"step", 3}}));
  EXPECT_EQ((*logs)[1].Level, logging::LogLevel::kInfo);
  EXPECT_TRUE((*logs)[1].Fields.empty());
  EXPECT_EQ((*logs)[2].Msg, "7");
  EXPECT_EQ((*logs)[3].Level, logging::LogLevel::kInfo);
  EXPECT_TRUE(logs->HasErrors());
  // The pointer refers to an element inside the collection, so it must not outlive it. A panic
  // counts as an error, and the later info line is passed over.
  EXPECT_EQ(logs->GetLastError(), &(*logs)[2]);
  BehaviourLogEntryCollection two;
  // The last of these two entries is an info line, so the search has to go back to the first.
  two.assign(logs->begin(), logs->begin() + 2);
  EXPECT_EQ(two.GetLastError()->Msg, "a");

  // Relayed at their own levels; the panic line raises nothing.
  testsupport::TempDir tmp;
  std::string file = tmp / "relay.log";
  // The logger is shared by the whole process, so it is set back to its defaults below, before the
  // temporary directory goes away.
  ASSERT_TRUE(logging::Configure({.Level = logging::LogLevel::kTrace, .Format = logging::LogFormat::kJson,
                                  .Silent = true,
                                  .Hooks = {logging::FileHook{.File = file, .Level = logging::LogLevel::kTrace}}}));
  EXPECT_NO_THROW(logs->LogEntries());
  ASSERT_TRUE(logging::Configure({}));
  EXPECT_EQ(testsupport::ReadFile(file),
            "{\"level\":\"error\",\"msg\":\"a\",\"step\":3}\n"
            "{\"level\":\"info\",\"msg\":\"b\"}\n"
            "{\"host\":\"vm\",\"level\":\"panic\",\"msg\":\"7\"}\n"
            "{\"level\":\"info\",\"msg\":\"d\"}\n");
}

// This test runs the real program as a separate process against the fake's HTTPS port, so it also
// covers argument handling, output and exit codes.
TEST_F(EntityTest, LabProgramCreatesAndUpdates) {
  testsupport::TempDir tmp;
  std::string ca = tmp / "ca.pem";
  // The program needs the fake's own CA certificate as a file to accept its HTTPS connection.
  testsupport::WriteFile(ca, s.fake.https().ca().cert_pem);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::Bin("plr-ext-lab"));
    std::vector<std::string> flags = {"--host", "127.0.0.1", "--port", std::to_string(s.fake.https().port()),
                                      "--user", "admin", "--password", "secret-pw", "--ca-file", ca};
    args.insert(args.end(), flags.begin(), flags.end());
    return testsupport::RunProgram(args);
  };
  // The version is given as "1.0" and still finds the type declared as "1.0.0".
  auto created = run({"entity-create", "halvek", "solutions_request", "1.0", "lab-rec", R"({"status":"new"})"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  json out = json::parse(created.out);
  EXPECT_EQ(out["name"], "lab-rec");
  std::string id = out["id"];
  // The payload is stored as it was given. Written through Rec it would also have "count": 0.
  EXPECT_EQ(s.entities.Entity(id)->at("entity"), json({{"status", "new"}}));

  auto updated = run({"entity-update", id, R"({"status":"done","count":2})"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(json::parse(updated.out)["etag"], s.entities.ETag(id));
  EXPECT_EQ(s.entities.Entity(id)->at("entity"), json({{"status", "done"}, {"count", 2}}));

  // No type of version 7.0.0 exists in the fake, so the program ends with code 1 and one line on
  // its error output.
  auto missing = run({"entity-create", "halvek", "solutions_request", "7.0.0", "x", "{}"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "entity type solutions_request:7.0.0 is not declared\n");
}

}  // namespace
}  // namespace yub::addon::entity
