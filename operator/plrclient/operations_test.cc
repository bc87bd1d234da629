// The resource operations of plrclient against the Pellory fake: defined entities with paging
// and entity tags, behaviors and tasks, organisations, and the further operations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/plrclient/client.h"
#include "testing/pellory_entities.h"
#include "testing/pellory_fake_pages.h"

namespace yub::op::plrclient {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::PelloryEntities;

// Six parts split by colons, the last being the version; the listing below also accepts that part
// empty.
constexpr const char* kAppType = "urn:nebrix:type:halvek:yubRel:1.0.0";

// Every test starts with a fake of its own and a session already logged in to it as a System user.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetVersions({{"38.0"}});
    fake.AddUser("admin@System", "pw");
    fake.SetDorvikId("dorvik-1");
    Config cfg;
    cfg.url = fake.BaseUrl();
    cfg.insecure = true;
    cfg.tokenExpiration = 1h;
    auto c = Client::New(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    auto s = c->Login(ctx, "admin", "pw", "System");
    ASSERT_TRUE(s) << s.error().Text();
    session = *s;
    // Drops the requests of the login, so that tests count just their own. The count of one new
    // login after ExpireTokens depends on it.
    fake.https().ClearJournal();
  }
  // Matches on the path without its query; the query is checked separately through Query() or
  // raw_query.
  std::vector<FakeRequest> Sent(const std::string& method, const std::string& path) {
    return fake.https().Requests(method, path);
  }

  // The order matters: store is built on fake, so fake comes first, and as members are destroyed
  // in reverse, the session goes before the fake it talks to.
  testsupport::PelloryFake fake;
  PelloryEntities store{fake};
  std::shared_ptr<Session> session;
  base::Context ctx;
};

TEST_F(OperationsTest, ListsEntitiesOfATypePageByPage) {
  // With the extra entities below, 131 are named "x" under halvek:yubRel: 130 of version 1.0.0 and
  // one of 2.0.0. At 64 a page they take three pages of 64, 64 and 3. The "y" entity and the one
  // of another vendor must both be left out.
  for (int i = 0; i < 130; ++i) {
    store.AddEntity({{"entityType", kAppType}, {"name", "x"}, {"entity", {{"n", i}}}});
  }
  store.AddEntity({{"entityType", kAppType}, {"name", "y"}, {"entity", json::object()}});
  store.AddEntity({{"entityType", "urn:nebrix:type:halvek:yubRel:2.0.0"}, {"name", "x"},
                   {"entity", {{"n", 130}}}});
  store.AddEntity({{"entityType", "urn:nebrix:type:other:yubRel:1.0.0"}, {"name", "x"}});

  // The operator's type prefix: an empty version segment.
  auto all = session->ListDefinedEntities(ctx, "urn:nebrix:type:halvek:yubRel:", {{"name", "x"}});
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 131u);
  // Entities come back in the order they were added, across page borders too; n = 130 is the one
  // of version 2.0.0.
  for (int i = 0; i < 131; ++i) EXPECT_EQ((*all)[i].Entity.get()["n"], i);
  // Entities read from a list carry no entity tag, unlike one read alone, so a caller who wants
  // If-Match has to read the entity itself.
  EXPECT_TRUE((*all)[0].ETag().empty());
  // The empty version stays in the path as an empty last segment, hence the slash at the end.
  auto gets = Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/yubRel/");
  ASSERT_EQ(gets.size(), 3u);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(gets[p].Query("page"), std::to_string(p + 1));
    EXPECT_EQ(gets[p].Query("pageSize"), "64");
    EXPECT_EQ(gets[p].Query("filter"), "name==x");
  }

  // The same total from another set: 130 entities named "x" and the one named "y", all of version
  // 1.0.0, since no name filter is given.
  auto one = session->ListDefinedEntities(ctx, kAppType, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 131u);

  // An interface URN goes to the interfaces path and finds the entities of the types that
  // implement it. The "y" entity matches because its type has just been tied to the interface.
  store.AddTypeInterface(kAppType, "urn:nebrix:interface:halvek:yubIf:1.0.0");
  auto by_if = session->ListDefinedEntities(ctx, "urn:nebrix:interface:halvek:yubIf:1.0.0",
                                            {{"name", "y"}});
  ASSERT_TRUE(by_if);
  EXPECT_EQ(by_if->size(), 1u);
  EXPECT_EQ(Sent("GET", "/cloudapi/1.0.0/entities/interfaces/halvek/yubIf/1.0.0").size(), 1u);

  // A filter that matches nothing is a success with an empty list, so callers must test for empty
  // rather than for an error.
  auto none = session->ListDefinedEntities(ctx, kAppType, {{"name", "nobody"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  fake.https().ClearJournal();
  // One part too few, then one too many: five and seven, where six are wanted. The prefix used
  // above has six because its final colon leaves an empty sixth part.
  for (std::string bad : {"urn:nebrix:type:halvek:yubRel", "urn:nebrix:type:halvek:yubRel:1:2"}) {
    auto r = session->ListDefinedEntities(ctx, bad, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid type or interface format: " + bad);
  }
  // The format is checked before anything is sent.
  EXPECT_TRUE(fake.https().Journal().empty());
}

// Answers read from Pellory are bounded: a listed entity nested too deep is refused alone (its
// body discarded, the others read), a single answer nested too deep or too large is an error.
TEST_F(OperationsTest, TooDeepAndTooLargeAnswersAreRefused) {
  // 300,000 levels against a bound of 512, yet just 600,000 bytes, far below the 16 MiB bound on
  // size, so it is the depth that is refused here.
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  std::vector<std::string> ids;
  // 70 entities make pages of 64 and 6: index 3 falls on the first and 66 on the second, so each
  // page has one bad entity among good ones.
  for (int i = 0; i < 70; ++i) {
    json body = {{"n", i}};
    if (i == 3) body["unknown"] = "DEEP";
    if (i == 66) body["configuration"] = {{"spec", {{"x", "DEEP"}}}};  // on the second page
    ids.push_back(store.AddEntity({{"entityType", kAppType}, {"name", "x"}, {"entity", body}}));
  }
  // The fake holds a marker; its answers carry the deep value in its place.
  auto deepen = [&](std::string text) {
    // Six characters are replaced, the quotes included, so the brackets land as a bare JSON value
    // and not inside a string. The loop ends because the new text does not hold the marker.
    for (std::size_t at; (at = text.find("\"DEEP\"")) != std::string::npos;) text.replace(at, 6, deep);
    return text;
  };
  // The path is a pattern, so its dots are escaped. The reply is paged from the stored entities
  // first and deepened afterwards, so no deep value has to be stored or serialized.
  fake.https().Route("GET", "/cloudapi/1\\.0\\.0/entities/types/halvek/yubRel/", [&](const FakeRequest& req) {
    FakeReply reply = testsupport::PageReply(req, store.Entities());
    reply.body = deepen(reply.body);
    return reply;
  });
  auto all = session->ListDefinedEntities(ctx, "urn:nebrix:type:halvek:yubRel:", {});
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 70u);
  for (int i = 0; i < 70; ++i) {
    // ID and name are checked for the refused entities as well: just the body is lost, and
    // position and count stay right.
    EXPECT_EQ((*all)[i].ID, ids[i]);
    EXPECT_EQ((*all)[i].Name, "x");
    if (i == 3 || i == 66) {
      EXPECT_TRUE((*all)[i].Entity.get().is_discarded()) << i;
    } else {
      EXPECT_EQ((*all)[i].Entity.get(), json({{"n", i}})) << i;
    }
  }
  // Such an entity is never written back.
  fake.https().ClearJournal();
  // A discarded body stands for content that was not read, and writing it would replace the real
  // entity. The update fails by itself, with no request sent.
  auto put = session->UpdateDefinedEntity(ctx, (*all)[3]);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "defined entity " + ids[3] + ": its body could not be read, so it is not written");
  EXPECT_TRUE(fake.https().Journal().empty());

  // Records other than entities that nest too deep fail their list.
  fake.https().Route("GET", "/cloudapi/1\\.0\\.0/orgs", [&](const FakeRequest&) {
    return FakeReply{.body = R"({"page":1,"pageCount":1,"values":[{"id":"o","name":)" + deep + "}]}"};
  });
  auto orgs = session->ListOrgs(ctx, {});
  ASSERT_FALSE(orgs);
  EXPECT_EQ(orgs.error().Text(), "nesting deeper than 512 levels");

  // One entity: too deep, then too large (the bound is 16 MiB), then as it is.
  std::string answer;
  // The route holds a reference to answer, so each assignment below changes what the next read
  // gets.
  fake.https().Route("GET", "/cloudapi/1\\.0\\.0/entities/one", [&](const FakeRequest&) {
    return FakeReply{.body = answer};
  });
  answer = R"({"id":"one","name":"x","entity":{"a":)" + deep + "}}";
  auto got = session->GetDefinedEntity(ctx, "one");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "nesting deeper than 512 levels");
  // 17 << 20 is 17,825,792 bytes of text, above the bound of 16,777,216, with nesting of just two
  // levels: this time the size is what is refused.
  answer = R"({"id":"one","name":"x","entity":{"a":")" + std::string(17 << 20, 'a') + R"("}})";
  got = session->GetDefinedEntity(ctx, "one");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("the answer is larger than 16777216 bytes"), std::string::npos) << got.error().Text();
  // One MiB passes whole, which shows that the refusals before came from the bounds and not from
  // the route.
  answer = R"({"id":"one","name":"x","entity":{"a":")" + std::string(1 << 20, 'a') + R"("}})";
  got = session->GetDefinedEntity(ctx, "one");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Entity.get()["a"].get<std::string>().size(), 1u << 20);
}

TEST_F(OperationsTest, UpdatesWithTheEntityTagOfTheRead) {
  std::string id = store.AddEntity({{"entityType", kAppType}, {"name", "app"},
                                    {"entity", {{"k", "v"}}}});
  auto de = session->GetDefinedEntity(ctx, id);
  ASSERT_TRUE(de) << de.error().Text();
  // Kept as a copy, to compare with the header sent and with the tag after the update.
  std::string read_tag = de->ETag();
  EXPECT_EQ(read_tag, store.ETag(id));
  de->Entity.get()["k"] = "w";
  auto updated = session->UpdateDefinedEntity(ctx, *de);
  ASSERT_TRUE(updated) << updated.error().Text();
  auto puts = Sent("PUT", "/cloudapi/1.0.0/entities/" + id);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Header("If-Match"), read_tag);
  EXPECT_EQ(puts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(puts[0].body)["entity"]["k"], "w");
  // A write gives the entity a new tag, and the answer of the update carries it, so a further
  // update can start from that answer without another read.
  EXPECT_NE(updated->ETag(), read_tag);
  EXPECT_EQ(updated->ETag(), store.ETag(id));
  EXPECT_EQ(store.Entity(id)->at("entity")["k"], "w");

  // The first read's tag is stale now.
  auto stale = session->UpdateDefinedEntity(ctx, *de);
  ASSERT_FALSE(stale);
  // The fake's 412 carries neither minor code nor message. The format keeps their places, which
  // leaves the space before the bracket and the one after it.
  EXPECT_EQ(stale.error().Text(), "[412 ] ");
  ASSERT_NE(stale.error().As<Error>(), nullptr);
  EXPECT_EQ(stale.error().As<Error>()->MajorErrorCode, 412);

  // Starts from the newest state and removes the tag: the update then goes out without a
  // precondition and is accepted.
  DefinedEntity untagged = *updated;
  untagged.SetETag("");
  ASSERT_TRUE(session->UpdateDefinedEntity(ctx, untagged));
  EXPECT_EQ(Sent("PUT", "/cloudapi/1.0.0/entities/" + id).back().Header("If-Match"), "");

  // Tokens Pellory no longer accepts: one 401, then a new login.
  fake.ExpireTokens();
  auto refused = session->GetDefinedEntity(ctx, id);
  ASSERT_FALSE(refused);
  // The call that meets the 401 is not repeated for the caller: it fails, and the next call logs
  // in again by itself.
  EXPECT_EQ(refused.error().As<Error>()->MajorErrorCode, 401);
  ASSERT_TRUE(session->GetDefinedEntity(ctx, id));
  // One POST, as SetUp cleared the journal after the first login: several refused or repeated
  // logins would show here.
  EXPECT_EQ(fake.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").size(), 1u);

  // The answer to resolving carries state and tag like an answer to a read, so it can be used for
  // an update directly.
  auto resolved = session->ResolveDefinedEntity(ctx, id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->State, "RESOLVED");
  EXPECT_EQ(resolved->ETag(), store.ETag(id));
  ASSERT_TRUE(session->DeleteDefinedEntity(ctx, id));
  auto gone = session->GetDefinedEntity(ctx, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().As<Error>()->MajorErrorCode, 404);
}

TEST_F(OperationsTest, CreatesEntitiesThroughTheirTask) {
  DefinedEntity de;
  de.Name = "new";
  de.Entity = json{{"a", 1}};
  // A tag left over from some earlier read must not turn into an If-Match on a create; the header
  // is checked below.
  de.SetETag("\"9\"");
  auto id = session->CreateDefinedEntity(ctx, kAppType, de);
  ASSERT_TRUE(id) << id.error().Text();
  // The id returned is that of the stored entity, not of the task that created it.
  EXPECT_EQ(store.Entity(*id)->at("name"), "new");
  auto posts = Sent("POST", std::string("/cloudapi/1.0.0/entityTypes/") + kAppType);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("If-Match"), "");
  EXPECT_EQ(posts[0].raw_query, "");

  // The two flags go out as resolveEntity=true and invokeHooks=false, in the order of the
  // arguments; the query lists them sorted by key. The plain create above sends no query at all.
  auto ex = session->CreateDefinedEntityEx(ctx, kAppType, de, true, false);
  ASSERT_TRUE(ex);
  EXPECT_EQ(Sent("POST", std::string("/cloudapi/1.0.0/entityTypes/") + kAppType).back().raw_query,
            "invokeHooks=false&resolveEntity=true");

  // The new entity's id is taken from the owner of the finished task. This task succeeds without
  // an owner, so the create has to fail instead of answering an empty id.
  std::string ownerless = store.AddTask({{"status", "success"}});
  fake.https().Route("POST", "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:v:n:9", [&](const FakeRequest&) {
    // A 202 with the task's address in Location, and no body: the header alone leads the client to
    // the task.
    return FakeReply{.status = 202, .headers = {{"Location", fake.BaseUrl() + "/api/task/" + ownerless}}};
  });
  auto r = session->CreateDefinedEntity(ctx, "urn:nebrix:type:v:n:9", de);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "task " + ownerless + " names no entity");
}

TEST_F(OperationsTest, InvokesBehaviorsAndAwaitsTheirTasks) {
  std::string id = store.AddEntity({{"entityType", kAppType}, {"name", "app"}, {"entity", json::object()}});
  store.ScriptBehavior("b:now", {.result = "done"});
  // Success at the first read: no tick is waited for (an hour would hang the test).
  auto now = session->InvokeDefinedEntityBehavior(ctx, id, "b:now", 1h, 1h);
  ASSERT_TRUE(now) << now.error().Text();
  // The result is optional inside a successful answer, so there are two things to test before
  // reading it: that the call succeeded, and that a result exists.
  ASSERT_TRUE(now->has_value());
  EXPECT_EQ((*now)->resultContent, "done");

  // Two reads show the task running and the third shows success, with ticks of 10 ms between them.
  store.ScriptBehavior("b:later", {.running_reads = 2});
  auto later = session->InvokeDefinedEntityBehavior(ctx, id, "b:later", 10ms, 1h);
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_FALSE(later->has_value());  // no result, no error
  // The journal was not cleared between the two calls, so the count of six task reads covers both
  // "b:now" and "b:later".
  auto task_reads = fake.https().Journal();
  EXPECT_EQ(std::count_if(task_reads.begin(), task_reads.end(),
                          [](const FakeRequest& r) { return r.path.starts_with("/api/task/"); }),
            2 + 3 + 1);

  // One read, then the time limit ends the wait: a read still under way when it ends fails
  // with that read's own error, so no tick may fall near the limit on a slow machine.
  store.ScriptBehavior("b:stuck", {.running_reads = 1000});
  auto stuck = session->InvokeDefinedEntityBehavior(ctx, id, "b:stuck", 1h, 2s);
  ASSERT_FALSE(stuck);
  // The error names the task, whose id the test did not choose. The last request was the read of
  // that task, so its path gives the id.
  std::string uuid = URLToUUID(fake.https().Journal().back().path);
  EXPECT_EQ(stuck.error().Text(), "task " + uuid + " does not succeed in 2s, current status: running");

  store.ScriptBehavior("b:fails", {.running_reads = 1, .final_status = "error",
                                   .error = json{{"majorErrorCode", 500},
                                                 {"minorErrorCode", "INTERNAL"},
                                                 {"message", "decrypt failed"}}});
  auto fails = session->InvokeDefinedEntityBehavior(ctx, id, "b:fails", 10ms, 1h);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().Text(), "[500 INTERNAL] decrypt failed");
  // The request itself was accepted and the task failed later. That is a TaskFailure and not an
  // Error, so callers can tell it from a request that Pellory refused, though both texts look
  // alike.
  EXPECT_EQ(fails.error().As<Error>(), nullptr);
  ASSERT_NE(fails.error().As<TaskFailure>(), nullptr);
  EXPECT_EQ(fails.error().As<TaskFailure>()->record.MajorErrorCode, 500);

  // This task ends without an error record, so the text falls back to the status. Just its end is
  // compared, as the task's id comes first.
  store.ScriptBehavior("b:aborted", {.final_status = "aborted"});
  auto aborted = session->InvokeDefinedEntityBehavior(ctx, id, "b:aborted", 10ms, 1h);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().Text().ends_with(" does not succeed, current status: aborted"));

  // The caller's context ends the wait as well.
  auto [gone, cancel] = base::WithCancel(ctx);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto cancelled = session->InvokeDefinedEntityBehavior(gone, id, "b:stuck", 10ms, 1h);
  // Join before the assertion: a failed ASSERT returns from the test at once, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
}

TEST_F(OperationsTest, TheDecryptBehaviorAnswersTheDecodedEntity) {
  // The form of an encrypted value that the fake's decrypt behavior understands: the prefix "enc:"
  // and the Base64 of the plain text.
  auto enc = [](const std::string& s) { return "enc:" + yub::common::encoding::Base64Encode(s); };
  std::string id = store.AddEntity(
      {{"entityType", kAppType},
       {"name", "app"},
       {"entity", {{"productInfo", {{"name", "yub"}}},
                   {"configuration", {{"password", enc("s3cret")}, {"list", {enc("a"), "b"}}}}}}});
  auto r = session->InvokeDefinedEntityBehavior(ctx, id, PelloryEntities::kDecryptBehavior, 5s, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  // resultContent is text that holds JSON, so it needs a parse of its own; the decoded entity lies
  // under "entity", beside its id and type.
  json content = json::parse((*r)->resultContent);
  EXPECT_EQ(content["entityId"], id);
  EXPECT_EQ(content["typeId"], kAppType);
  EXPECT_EQ(content["entity"]["configuration"]["password"], "s3cret");
  // The list mixed one encoded and one plain value: "a" is decoded, and "b" passes through as it
  // was. It also shows that values inside lists are reached, not just those of objects.
  EXPECT_EQ(content["entity"]["configuration"]["list"], json({"a", "b"}));
  EXPECT_EQ(content["entity"]["productInfo"]["name"], "yub");
}

TEST_F(OperationsTest, ListsOrganisationsAndTasks) {
  for (int i = 0; i < 3; ++i) store.AddOrg("urn:nebrix:org:" + std::to_string(i), "org" + std::to_string(i));
  auto orgs = session->ListOrgs(ctx, {});
  ASSERT_TRUE(orgs);
  ASSERT_EQ(orgs->size(), 3u);
  EXPECT_EQ((*orgs)[2].name, "org2");
  // The filter is applied by the fake, so the single hit comes with its own id and not with a
  // position in the full list.
  auto one = session->ListOrgs(ctx, {{"name", "org1"}});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, "urn:nebrix:org:1");

  // A page that fails ends the reading with its error; a page without values ends it too.
  fake.https().Route("GET", "/cloudapi/1\\.0\\.0/orgs", [](const FakeRequest& r) {
    // Page 1 promises three pages and gives one organisation; page 2 fails. The organisation
    // already read is not handed out as a partial list.
    if (r.Query("page") == "1") {
      return FakeReply{.body = R"({"pageCount":3,"values":[{"name":"a"}]})"};
    }
    return FakeReply{.status = 500, .body = R"({"message":"page lost","majorErrorCode":500})"};
  });
  auto broken = session->ListOrgs(ctx, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "[500 ] page lost");
  fake.https().Route("GET", "/cloudapi/1\\.0\\.0/orgs", [](const FakeRequest&) {
    return FakeReply{.body = R"({"pageCount":5,"values":[]})"};
  });
  // Cleared so that the count below covers this listing alone. A page count of 5 would call for
  // four more requests, but the empty first page stops the reading after one.
  fake.https().ClearJournal();
  auto empty = session->ListOrgs(ctx, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Sent("GET", "/cloudapi/1.0.0/orgs").size(), 1u);

  std::string uuid = store.AddTask({{"status", "queued"}, {"owner", {{"id", "x"}}}});
  // Both forms of the id are cut down to the UUID, so the two calls read the same path and the
  // fake sees it twice.
  auto by_urn = session->GetTask(ctx, "urn:nebrix:task:" + uuid);
  auto by_id = session->GetTask(ctx, uuid);
  ASSERT_TRUE(by_urn);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_urn->status, "queued");
  EXPECT_EQ(Sent("GET", "/api/task/" + uuid).size(), 2u);

  auto dorvik = session->GetDorvikID(ctx);
  ASSERT_TRUE(dorvik);
  EXPECT_EQ(*dorvik, "dorvik-1");
}

// The calls without a family of their own in the fake: one row per call, answered by a route
// the row adds.
// Ids are one path segment each, whatever their text: nothing climbs or splits the path.
TEST_F(OperationsTest, IdsGoIntoPathsAsOneEncodedSegment) {
  struct Row {
    std::function<void()> call;
    std::string raw_path;
  };
  // Results are ignored, as just the path sent matters. A slash becomes %2F and colons stay. The
  // id ".." is encoded whole, since a bare ".." segment would climb, while dots beside other
  // characters are left alone. In the behavior's name, '?' and '=' are encoded so that no query
  // begins there.
  const std::vector<Row> rows = {
      {[&] { (void)session->GetDefinedEntity(ctx, "urn:nebrix:entity:halvek:yubRel:a/b"); },
       "/cloudapi/1.0.0/entities/urn:nebrix:entity:halvek:yubRel:a%2Fb"},
      {[&] { (void)session->DeleteDefinedEntity(ctx, ".."); }, "/cloudapi/1.0.0/entities/%2E%2E"},
      {[&] { (void)session->InvokeDefinedEntityBehavior(ctx, "urn:x:../../etc", "b?x=1", 10ms, 1s); },
       "/cloudapi/1.0.0/entities/urn:x:..%2F..%2Fetc/behaviors/b%3Fx%3D1/invocations"},
  };
  for (const auto& r : rows) {
    fake.https().ClearJournal();
    r.call();
    auto journal = fake.https().Journal();
    // Guards front() below, which must not be called on an empty journal.
    ASSERT_FALSE(journal.empty()) << r.raw_path;
    // raw_path is the path before decoding; the decoded one would hide the difference between "/"
    // and "%2F". The first request is the one under test, whatever follows it.
    EXPECT_EQ(journal.front().raw_path, r.raw_path);
  }
}

TEST_F(OperationsTest, OtherOperationsSendTheirRequests) {
  // The defaults let a row stop early. An empty answer makes the route reply 204, an empty body
  // leaves the request's body unchecked, and "-" demands that neither body nor Content-Type is
  // sent.
  struct Row {
    std::string name, method, path, query;
    std::function<base::Status(Session&)> call;
    std::string answer = "{}";
    std::string body;    // expected request body; "-" for none
    std::string accept;  // expected Accept; empty for the default
  };
  // Brings calls with different result types to one Status: the error is kept and the value
  // dropped, so a row that cares about the value checks it first.
  auto st = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return {};
  };
  const std::string v = "38.0";
  // Bodies and queries are compared as text. JSON objects are written with their keys sorted, so
  // the expected text is sorted as well, whatever order the fields are set in.
  std::vector<Row> rows = {
      {"CreateDefinedEntityInterface", "POST", "/cloudapi/1.0.0/interfaces", "",
       [&](Session& s) {
         // Fields left unset, such as the id and the read-only mark, must not appear in the body.
         return s.CreateDefinedEntityInterface(ctx, {.vendor = "halvek", .name = "i", .version = "1.0.0"});
       },
       "{}", R"({"name":"i","vendor":"halvek","version":"1.0.0"})"},
      {"ListDefinedEntityInterfaces", "GET", "/cloudapi/1.0.0/interfaces", "page=1&pageSize=64",
       [&](Session& s) { return st(s.ListDefinedEntityInterfaces(ctx, {})); },
       R"({"pageCount":1,"values":[{"id":"urn:nebrix:interface:halvek:i:1.0.0","readonly":true}]})", "-"},
      {"UpdateDefinedEntityType", "PUT", "/cloudapi/1.0.0/entityTypes/urn:nebrix:type:halvek:t:1.0.0", "",
       [&](Session& s) {
         // The name, schema and interfaces set here are all that may be sent; the schema goes in
         // as a JSON object, not as text.
         DefinedEntityType dt;
         dt.name = "t";
         dt.schema = json{{"type", "object"}};
         dt.interfaces = {"urn:nebrix:interface:halvek:i:1.0.0"};
         return st(s.UpdateDefinedEntityType(ctx, "urn:nebrix:type:halvek:t:1.0.0", dt));
       },
       "{}", R"({"interfaces":["urn:nebrix:interface:halvek:i:1.0.0"],"name":"t","schema":{"type":"object"}})"},
      {"DeleteDefinedEntityType", "DELETE", "/cloudapi/1.0.0/entityTypes/urn:nebrix:type:halvek:t:1.0.0", "",
       [&](Session& s) { return s.DeleteDefinedEntityType(ctx, "urn:nebrix:type:halvek:t:1.0.0"); }, "", "-"},
      {"SetInterfaceBehavior", "PUT", "/cloudapi/1.0.0/interfaces/if1/behaviors", "",
       [&](Session& s) {
         Behavior b;
         b.name = "decrypt";
         b.execution.type = "Activity";
         return st(s.SetInterfaceBehavior(ctx, "if1", {b}));
       },
       R"({"values":[]})", R"({"values":[{"execution":{"type":"Activity"},"name":"decrypt"}]})"},
      {"SetEntityTypeBehaviorACL", "PUT", "/cloudapi/1.0.0/entityTypes/t1/behaviorAccessControls", "",
       [&](Session& s) { return st(s.SetEntityTypeBehaviorACL(ctx, "t1", {{"b1", "urn:nebrix:accessLevel:FullControl"}})); },
       "{}", R"({"values":[{"accessLevelId":"urn:nebrix:accessLevel:FullControl","behaviorId":"b1"}]})"},
      {"CreateEntityAccessControlGrant", "POST", "/cloudapi/1.0.0/entities/e1/accessControls", "",
       [&](Session& s) {
         // The arguments are grant type, access level and member, in that order. All are strings,
         // so a swap would compile; the expected body catches it.
         return st(s.CreateEntityAccessControlGrant(ctx, "e1", "MembershipAccessControlGrant",
                                                    "urn:nebrix:accessLevel:ReadOnly", "urn:nebrix:user:u"));
       },
       R"({"id":"acl1"})",
       R"({"accessLevelId":"urn:nebrix:accessLevel:ReadOnly","grantType":"MembershipAccessControlGrant","memberId":"urn:nebrix:user:u"})"},
      {"GetEntityAccessControlGrants", "GET", "/cloudapi/1.0.0/entities/e1/accessControls", "page=1&pageSize=64",
       [&](Session& s) { return st(s.GetEntityAccessControlGrants(ctx, "e1")); },
       R"({"pageCount":1,"values":[{"id":"acl1","grantType":"g"}]})", "-"},
      {"DeleteEntityAccessControlGrant", "DELETE", "/cloudapi/1.0.0/entities/e1/accessControls/acl1", "",
       [&](Session& s) { return s.DeleteEntityAccessControlGrant(ctx, "e1", "acl1"); }, "", "-"},
      {"DeleteApp force", "DELETE", "/cloudapi/1.0.0/apps/a1", "force=true",
       [&](Session& s) { return s.DeleteApp(ctx, "a1", true); }, "", "-"},
      {"DeleteApp", "DELETE", "/cloudapi/1.0.0/apps/a1", "",
       [&](Session& s) { return s.DeleteApp(ctx, "a1", false); }, "", "-"},
      {"GetApp", "GET", "/cloudapi/1.0.0/apps/a1", "", [&](Session& s) { return st(s.GetApp(ctx, "a1")); },
       R"({"id":"a1","creationDate":"2024-01-02T03:04:05.678+0100"})", "-"},
      {"UpdateApp", "PUT", "/cloudapi/1.0.0/apps/a1", "",
       [&](Session& s) {
         App app;
         app.id = "a1";
         // The date must leave exactly as it was parsed: milliseconds kept, and the offset +0100
         // neither turned into UTC nor written with a colon.
         app.creationDate = *Date::Parse("2024-01-02T03:04:05.678+0100");
         return st(s.UpdateApp(ctx, app));
       },
       "{}", R"({"creationDate":"2024-01-02T03:04:05.678+0100","id":"a1"})"},
      {"UpdateAppKubernetesResources empty", "PUT", "/cloudapi/1.0.0/apps/a1/kubernetesResources", "",
       [&](Session& s) { return s.UpdateAppKubernetesResources(ctx, "a1", {}); }, "", "{}"},
      {"GetAppCustomValues", "GET", "/cloudapi/1.0.0/apps/a1/customValues", "",
       [&](Session& s) {
         auto r = s.GetAppCustomValues(ctx, "a1");
         // The values come back as the raw YAML text, with the final line break kept; the call
         // asks for text/yaml where the other rows ask for JSON.
         if (r && *r != "a: 1\n") return base::Status(base::Fail(base::Error::New("got " + *r)));
         return st(r);
       },
       "a: 1\n", "-", "text/yaml;version=" + v},
      {"ListGlobalRoleRights", "GET", "/cloudapi/1.0.0/globalRoles/g1/rights",
       "filter=name%3D%3Dr&page=1&pageSize=64",
       [&](Session& s) { return st(s.ListGlobalRoleRights(ctx, "g1", {{"name", "r"}})); },
       R"({"pageCount":1,"values":[{"id":"r1"}]})", "-"},
      {"UpdateGlobalRoleRights", "PUT", "/cloudapi/1.0.0/globalRoles/g1/rights", "",
       [&](Session& s) { return s.UpdateGlobalRoleRights(ctx, "g1", {}); }, "", R"({"values":[]})"},
      {"PublishGlobalRoleToAllTenants", "POST", "/cloudapi/1.0.0/globalRoles/g1/tenants/publishAll", "",
       [&](Session& s) { return s.PublishGlobalRoleToAllTenants(ctx, "g1"); }, "", "-"},
      {"UpdateRightsBundleRights", "PUT", "/cloudapi/1.0.0/rightsBundles/b1/rights", "",
       [&](Session& s) { return s.UpdateRightsBundleRights(ctx, "b1", {{"r1", "R"}}); }, "",
       R"({"values":[{"id":"r1","name":"R"}]})"},
      {"CreateUser", "POST", "/cloudapi/1.0.0/users", "",
       [&](Session& s) {
         plrclient::User u;
         u.username = "u";
         // A flag that was set is sent; the other fields of the user stay out of the body.
         u.enabled = true;
         return st(s.CreateUser(ctx, u));
       },
       R"({"id":"u1"})", R"({"enabled":true,"username":"u"})"},
      {"ListOIDCRelyingParty", "GET", "/cloudapi/1.0.0/openIdProvider/relyingParties",
       "page=1&pageSize=64", [&](Session& s) { return st(s.ListOIDCRelyingParty(ctx, {})); },
       R"({"pageCount":0,"values":[]})", "-"},
      {"GetOpenIDConfiguration", "GET", "/oidc/.well-known/openid-configuration", "",
       [&](Session& s) { return st(s.GetOpenIDConfiguration(ctx)); }, R"({"issuer":"i"})", "-"},
      {"ListUIPlugins", "GET", "/cloudapi/extensions/ui", "filter=pluginName%3D%3Dp",
       [&](Session& s) {
         auto r = s.ListUIPlugins(ctx, {{"pluginName", "p"}});
         // This answer is a bare list with no page around it, and the query has no page numbers
         // either, just the filter. The status key is spelt with an underscore, unlike its
         // neighbours.
         if (r && (r->size() != 1 || (*r)[0].plugin_status != "ready")) {
           return base::Status(base::Fail(base::Error::New("wrong list")));
         }
         return st(r);
       },
       R"([{"id":"u1","pluginName":"p","plugin_status":"ready"}])", "-"},
      {"UpdateUIPlugin", "PUT", "/cloudapi/extensions/ui/u1", "",
       [&](Session& s) { return s.UpdateUIPlugin(ctx, "u1", UIPluginMetadata{.enabled = true}); }, "",
       R"({"enabled":true})"},
      {"Query", "GET", "/api/query", "page=3&pageSize=128&type=vm",
       [&](Session& s) {
         // The given page replaces the default of 1, while the page size of 128 stays.
         std::vector<JsonValue> out;
         auto r = s.Query(ctx, {{"page", "3"}, {"type", "vm"}}, &out);
         // One page is read and no more. Of 258 records in all, pages 1 and 2 hold 256, so page 3
         // holds the two expected here.
         if (r && out.size() != 2) return base::Status(base::Fail(base::Error::New("wrong page")));
         return r;
       },
       R"({"page":3,"pageSize":128,"total":258,"record":[{"n":1},{"n":2}]})", "-"},
  };
  for (const Row& row : rows) {
    // Rows share paths, as the two DeleteApp rows do, so without this the count of one request per
    // row would be wrong.
    fake.https().ClearJournal();
    std::string answer = row.answer;
    // The answer is captured by value because the route stays in the fake after this turn of the
    // loop has ended.
    fake.https().Route(row.method, row.path, [answer](const FakeRequest&) {
      return FakeReply{.status = answer.empty() ? 204 : 200, .body = answer};
    });
    auto r = row.call(*session);
    // The name tells which row failed; a failure here ends the whole test, so the rows after it do
    // not run.
    ASSERT_TRUE(r) << row.name << ": " << r.error().Text();
    auto sent = Sent(row.method, row.path);
    ASSERT_EQ(sent.size(), 1u) << row.name;
    EXPECT_EQ(sent[0].raw_query, row.query) << row.name;
    if (row.body == "-") {
      EXPECT_EQ(sent[0].body, "") << row.name;
      EXPECT_EQ(sent[0].Header("Content-Type"), "") << row.name;
    } else if (!row.body.empty()) {
      EXPECT_EQ(sent[0].body, row.body) << row.name;
    }
    // By default two media types are accepted, the general JSON form before plain JSON, each with
    // the API version the fake offers.
    EXPECT_EQ(sent[0].Header("Accept"),
              row.accept.empty() ? "application/*+json;version=" + v + ",application/json;version=" + v
                                 : row.accept)
        << row.name;
  }
}

TEST_F(OperationsTest, DownloadsMediaFiles) {
  // The argument is either empty or begins with a comma, as it is pasted after the name. The parse
  // makes a mistake in the pasted text fail here, not in the client.
  auto media = [&](const std::string& files) {
    return json::parse(R"({"id":"urn:nebrix:media:m1","name":"iso")" + files + "}").dump();
  };
  // The wrong link comes first, so taking the first link would fetch "/nope". The right one names
  // another host and a query: the request must still reach the fake, with the path alone.
  const std::string link =
      R"("link":[{"rel":"other","href":"/nope"},{"rel":"download:default","href":"https://elsewhere:9/transfer/m1/file.iso?x=1"}])";
  std::string media_answer = media(R"(,"files":{"file":[{"name":"file.iso","size":1024,)" + link + "}]}");
  // media_answer, like payload below, is captured by reference: changing the variable changes the
  // later answers without a new route.
  fake.https().Route("GET", "/api/media/m1", [&](const FakeRequest&) { return FakeReply{.body = media_answer}; });
  std::string payload(1024, 'z');
  fake.https().Route("GET", "/transfer/m1/file.iso", [&](const FakeRequest&) {
    return FakeReply{.content_type = "application/octet-stream", .body = payload};
  });

  auto bytes = session->DownloadMediaFile(ctx, "urn:nebrix:media:m1");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(bytes->size(), 1024u);
  auto transfer = Sent("GET", "/transfer/m1/file.iso");
  ASSERT_EQ(transfer.size(), 1u);
  EXPECT_EQ(transfer[0].raw_query, "");
  EXPECT_EQ(transfer[0].Header("Accept"), "application/binary;version=38.0");
  // The media already has files, so no task is started for it.
  EXPECT_TRUE(Sent("POST", "/api/media/m1/action/enableDownload").empty());

  // The media still announces 1024 bytes, so a body cut to 1000 is an error and the short content
  // is not handed out.
  payload.resize(1000);
  auto short_read = session->DownloadMediaFile(ctx, "m1");
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().Text(), "unexpected size of media file, expect 1024, actual 1000");

  // Without files the download is enabled first and the media read again.
  payload.resize(1024);
  media_answer = media("");
  std::string task = store.AddTask({{"status", "success"}});
  // Enabling changes the media itself, so just the read made after it finds the files. The reply
  // says "running" though the stored task has succeeded, so the client has to read the task to
  // learn that.
  fake.https().Route("POST", "/api/media/m1/action/enableDownload", [&](const FakeRequest&) {
    media_answer = media(R"(,"files":{"file":[{"name":"file.iso","size":1024,)" + link + "}]}");
    return FakeReply{.body = json{{"id", "urn:nebrix:task:" + task}, {"status", "running"}}.dump()};
  });
  auto enabled = session->DownloadMediaFile(ctx, "m1");
  ASSERT_TRUE(enabled) << enabled.error().Text();
  EXPECT_EQ(Sent("POST", "/api/media/m1/action/enableDownload").size(), 1u);
  // Success at the first look: the wait asks once before any tick and does not ask again.
  EXPECT_EQ(store.TaskReads(task), 1);

  // A list of files that is present but empty counts as enabled: the client reports it at once.
  // Had it asked to enable the download, the route above would have supplied the file and the call
  // would have succeeded.
  media_answer = media(R"(,"files":{"file":[]})");
  auto empty = session->DownloadMediaFile(ctx, "m1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no transfer file found for media m1");

  // A file without the wanted link leaves the address empty, and the error shows that as the
  // quoted empty URL.
  media_answer = media(R"(,"files":{"file":[{"name":"f","size":3,"link":[{"rel":"other","href":"/x"}]}]})");
  auto no_link = session->DownloadMediaFile(ctx, "m1");
  ASSERT_FALSE(no_link);
  EXPECT_TRUE(no_link.error().Text().starts_with("invalid transfer URL: parse \"\"")) << no_link.error().Text();

  media_answer = media("");
  std::string failing = store.AddTask({{"status", "error"}, {"error", {{"majorErrorCode", 500}, {"message", "no"}}}});
  fake.https().Route("POST", "/api/media/m1/action/enableDownload", [&](const FakeRequest&) {
    return FakeReply{.body = json{{"id", "urn:nebrix:task:" + failing}, {"status", "running"}}.dump()};
  });
  auto failed = session->DownloadMediaFile(ctx, "m1");
  ASSERT_FALSE(failed);
  // The text of the task's error follows the prefix; its missing minor code leaves the space in
  // "[500 ]".
  EXPECT_EQ(failed.error().Text(), "enable media download task failed: [500 ] no");
  // The added prefix does not hide the cause: the TaskFailure is still found through the wrapping
  // error.
  EXPECT_NE(failed.error().As<TaskFailure>(), nullptr);
}

}  // namespace
}  // namespace yub::op::plrclient
