// Defined entities against the Pellory fake: tags and If-Match, lists, creation through the
// task that names the entity, deletes, resolves, sharing, invocations and their logs.
#include "addon-tool/plr/rde/entities.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::plr::rde {
namespace {

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::PelloryFake;

// Ends in the vendor, nss and version that the list calls take as separate arguments: "halvek",
// "rec" and "1.0.0".
constexpr const char* kRecType = "urn:nebrix:type:halvek:rec:1.0.0";

// The count is omitempty, so a payload with count 0 is written as its status alone. The tests that
// compare whole request bodies rely on that.
struct Payload {
  std::string status;
  int64_t count = 0;
  static void Describe(utils::RecordBuilder<Payload>& r) {
    r.Field("Status", &Payload::status, R"(json:"status")");
    r.Field("Count", &Payload::count, R"(json:"count,omitempty")");
  }
};

// GoogleTest builds a new fixture for each test, so entities, recorded requests and injected
// faults do not carry over from one to the next.
class RdeEntitiesTest : public ::testing::Test {
 protected:
  // Puts the entity straight into the fake, bypassing the client, so seeding is not among the
  // requests that the tests count. The returned id is the one the fake assigned.
  std::string Add(const std::string& name, json payload, const std::string& type = kRecType) {
    return s.entities.AddEntity(
        {{"name", name}, {"entityType", type}, {"state", "RESOLVED"}, {"entity", std::move(payload)}});
  }
  std::string Path(const std::string& id) { return "/cloudapi/1.0.0/entities/" + id; }

  RdeStand s;
};

TEST_F(RdeEntitiesTest, TagsFollowReadsAndWrites) {
  std::string id = Add("a", {{"status", "new"}});
  auto e = GetEntity<Payload>(*s.client, id);
  ASSERT_TRUE(e) << e.error().Plain();
  EXPECT_EQ(e->Content.status, "new");
  EXPECT_EQ(e->State, "RESOLVED");
  // Compared with the fake's own tag, which shows that it came from this answer.
  EXPECT_EQ(e->GetEntityTag(), s.entities.ETag(id));

  // Two writes in a row: the first renews the tag.
  e->Content.status = "one";
  ASSERT_TRUE(UpdateEntity(*s.client, *e));
  // Copied, because the next update replaces the tag inside the record.
  const std::string renewed = e->GetEntityTag();
  EXPECT_EQ(renewed, s.entities.ETag(id));
  e->Content.status = "two";
  auto second = UpdateEntity(*s.client, *e);
  ASSERT_TRUE(second) << second.error().Plain();
  // Success with an empty optional: the fake answered this update without naming a task.
  EXPECT_FALSE(*second);
  auto puts = s.Sent("PUT", Path(id));
  ASSERT_EQ(puts.size(), 2u);
  // Equal values would mean that the first update had not renewed the tag and the second had sent
  // the one from the read.
  EXPECT_NE(puts[0].Header("If-Match"), puts[1].Header("If-Match"));
  EXPECT_EQ(puts[1].Header("If-Match"), renewed);
  EXPECT_EQ(s.entities.Entity(id)->at("entity")["status"], "two");
  // The whole body is compared, so a field that should be left out when empty, such as owner, org,
  // externalId or count, would fail the test if it were written.
  EXPECT_EQ(json::parse(puts[1].body), json({{"name", "a"}, {"id", id}, {"entityType", kRecType},
                                             {"state", "RESOLVED"}, {"entity", {{"status", "two"}}}}));

  // A change behind our back: 412 becomes the tool's own text, the tag stays.
  s.entities.AddEntity({{"id", id}, {"name", "a"}, {"entityType", kRecType}, {"entity", {{"status", "theirs"}}}});
  // Saved before the refused write so that the test can show the refusal did not replace it.
  std::string tag = e->GetEntityTag();
  auto stale = UpdateEntity(*s.client, *e);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Plain(), "entity was modified by another process: " + id);
  EXPECT_EQ(e->GetEntityTag(), tag);
  EXPECT_EQ(s.entities.Entity(id)->at("entity")["status"], "theirs");

  // Another writer that wrote what this one sends is still another writer (an increment of both
  // would count once).
  e->Content.status = "theirs";
  // The stored payload now equals the one being sent, yet the 412 answers a first attempt, so the
  // stored record is not consulted and the conflict stands.
  auto same = UpdateEntity(*s.client, *e);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Plain(), "entity was modified by another process: " + id);

  // The write is made and its answer lost: the repeated write meets its own version, which
  // counts as done, with the record's tag.
  auto fresh = GetEntity<Payload>(*s.client, id);
  ASSERT_TRUE(fresh);
  PelloryFake::Fault lost;
  // With both flags set the fake carries out the write and then drops the connection. The client
  // repeats the PUT with the tag it already had, which the first write has made stale, and
  // receives a 412.
  lost.serve = true;
  lost.drop_connection = true;
  s.fake.InjectFault("PUT", Path(id), 1, lost);
  fresh->Content.status = "mine";
  auto repeated = UpdateEntity(*s.client, *fresh);
  ASSERT_TRUE(repeated) << repeated.error().Plain();
  // This tag comes from the extra read that follows the 412, since neither PUT delivered one.
  EXPECT_EQ(fresh->GetEntityTag(), s.entities.ETag(id));
  EXPECT_EQ(s.entities.Entity(id)->at("entity")["status"], "mine");
  // Two writes were counted in puts; the stale one, the one with equal content and the two
  // attempts of the last update make 2 + 4 = 6. A conflict that was retried would raise the
  // number.
  EXPECT_EQ(s.Sent("PUT", Path(id)).size(), puts.size() + 4);
}

TEST_F(RdeEntitiesTest, ListsCarryNoTagAndWriteUnconditionally) {
  Add("a", {{"status", "x"}, {"count", 3}});
  Add("b", {{"status", "y"}}, "urn:nebrix:type:halvek:rec:2.0.0");
  Add("c", {{"status", "z"}}, "urn:nebrix:type:halvek:other:1.0.0");

  // An empty version takes in "a" at 1.0.0 and "b" at 2.0.0, while "c" has another nss, hence two
  // records.
  auto all = FindEntities<Payload>(*s.client, "halvek", "rec", "", "");
  ASSERT_TRUE(all) << all.error().Plain();
  EXPECT_EQ(all->size(), 2u);
  auto lists = s.Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/rec");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("filter"), "");

  // Only "a" has version 1.0.0, and its count is 3, so one record is left.
  auto filtered = FindEntities<Payload>(*s.client, "halvek", "rec", "1.0.0", "entity.count==3");
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(s.Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/rec/1.0.0").back().Query("filter"),
            "entity.count==3");
  Entity<Payload>& listed = filtered->front();
  EXPECT_EQ(listed.GetEntityTag(), "");
  // The list is read untyped, with numbers as doubles, so this also covers turning 3 back into an
  // integer before it is decoded into an int64_t.
  EXPECT_EQ(listed.Content.count, 3);

  ASSERT_TRUE(UpdateEntity(*s.client, listed));
  auto puts = s.Sent("PUT", Path(listed.Id));
  ASSERT_EQ(puts.size(), 1u);
  // The header has to be absent, not merely empty, for the write to be unconditional.
  EXPECT_FALSE(puts[0].headers.contains("if-match"));
  const std::string renewed = listed.GetEntityTag();
  EXPECT_EQ(renewed, s.entities.ETag(listed.Id));
  ASSERT_TRUE(UpdateEntity(*s.client, listed));
  // The first write filled in the tag, so the second one is conditional although the record came
  // from a list.
  EXPECT_EQ(s.Sent("PUT", Path(listed.Id)).back().Header("If-Match"), renewed);
}

TEST_F(RdeEntitiesTest, CreateTakesTheIdFromItsTask) {
  Entity<Payload> e;
  e.Name = "new";
  e.EntityType = kRecType;
  e.Content.status = "s";
  auto task = CreateEntity(*s.client, e);
  ASSERT_TRUE(task) << task.error().Plain();
  // Two levels: the call succeeded, and its optional holds a task.
  ASSERT_TRUE(*task);
  EXPECT_EQ((*task)->Status, "success");
  ASSERT_FALSE(e.Id.empty());
  EXPECT_EQ(e.GetEntityTag(), s.entities.ETag(e.Id));
  // The state is read from the fake because a create fills in only the record's Id and tag, not
  // its State.
  EXPECT_EQ(s.entities.Entity(e.Id)->at("state"), "PRE_CREATED");
  auto post = s.Sent("POST", std::string("/cloudapi/1.0.0/entityTypes/") + kRecType);
  ASSERT_EQ(post.size(), 1u);
  // Id and State are still empty when the body is encoded, so neither key is sent.
  EXPECT_EQ(json::parse(post[0].body), json({{"name", "new"}, {"entityType", kRecType}, {"entity", {{"status", "s"}}}}));

  // A task that reports an error: exactly its message, the record unchanged.
  std::string failing = s.entities.AddTask({{"status", "error"}, {"error", {{"message", "quota exceeded"}}},
                                            {"owner", {{"id", "urn:nebrix:entity:zz"}}}});
  // Answers for one type only, with a location that leads to the failing task. The path is a
  // pattern, which is why its dots are escaped.
  s.fake.https().Route("POST", "/cloudapi/1\\.0\\.0/entityTypes/urn:nebrix:type:halvek:bad:1\\.0\\.0",
                       [&](const FakeRequest&) {
                         return FakeReply{.status = 202, .headers = {{"Location", s.fake.BaseUrl() + "/api/task/" + failing}}};
                       });
  Entity<Payload> bad;
  bad.Name = "bad";
  bad.EntityType = "urn:nebrix:type:halvek:bad:1.0.0";
  // Set beforehand so that a change would show: the failing task names another owner,
  // "urn:nebrix:entity:zz", which must not end up here.
  bad.Id = "kept";
  auto refused = CreateEntity(*s.client, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "quota exceeded");
  EXPECT_EQ(bad.Id, "kept");

  // The POST is still accepted, but without a location the new id cannot be learned, so the call
  // has to fail.
  s.entities.OmitCreateLocation(true);
  Entity<Payload> lost;
  lost.Name = "lost";
  lost.EntityType = kRecType;
  auto unnamed = CreateEntity(*s.client, lost);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Plain(), "create entity lost: Pellory named no creation task");
  EXPECT_EQ(lost.Id, "");
}

TEST_F(RdeEntitiesTest, DeletesResolvesSharesAndChecksExistence) {
  std::string a = Add("a", json::object());
  std::string b = Add("b", json::object());
  auto plain = DeleteEntity(*s.client, a, false);
  ASSERT_TRUE(plain) << plain.error().Plain();
  EXPECT_FALSE(*plain);
  // An empty query shows that the hooks parameter is left out when it is not asked for.
  EXPECT_EQ(s.Sent("DELETE", Path(a)).back().raw_query, "");
  auto hooked = DeleteEntity(*s.client, b, true);
  ASSERT_TRUE(hooked);
  EXPECT_TRUE(*hooked);
  EXPECT_EQ(s.Sent("DELETE", Path(b)).back().raw_query, "invokeHooks=true");
  // An entity already gone is deleted: no task to wait for.
  auto again = DeleteEntity(*s.client, a, false);
  ASSERT_TRUE(again) << again.error().Plain();
  EXPECT_FALSE(*again);

  // Comparing whole results checks two things at once: the call did not fail, and its answer is
  // false.
  EXPECT_EQ(EntityExists(*s.client, a), errors::Result<bool>(false));
  auto gone = FindEntity<Payload>(*s.client, a);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // A number as status serves two checks: this entity exists and reads as plain json, and below it
  // breaks a schema that wants a string.
  std::string c = Add("c", {{"status", 1}});
  EXPECT_EQ(EntityExists(*s.client, c), errors::Result<bool>(true));
  auto found = FindEntity<json>(*s.client, c);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Content, json({{"status", 1}}));
  EXPECT_EQ((*found)->GetEntityTag(), s.entities.ETag(c));
  // Has to hit both reads that follow: a 403 must come back as an error from EntityExists and from
  // FindEntity, not as an entity that is gone.
  s.fake.InjectFault("GET", "/cloudapi/1\\.0\\.0/entities/.*", -1, PelloryFake::ErrorFault(403, "no"));
  auto unknown = EntityExists(*s.client, c);
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(FindEntity<json>(*s.client, c));
  s.fake.ClearFaults();

  // Resolve reports what Pellory says, without judging it.
  s.types.AddType({{"id", kRecType}, {"vendor", "halvek"}, {"nss", "rec"}, {"version", "1.0.0"},
                   {"schema", {{"type", "object"}, {"properties", {{"status", {{"type", "string"}}}}}}}});
  auto r = ResolveEntity(*s.client, c);
  ASSERT_TRUE(r) << r.error().Plain();
  // The call succeeds although the resolution failed; state and message arrive as the answer gave
  // them.
  EXPECT_EQ(r->State, "RESOLUTION_ERROR");
  EXPECT_EQ(r->Message, "entity.status: expected \"string\", found number");
  std::string d = Add("d", {{"status", "ok"}});
  r = ResolveEntity(*s.client, d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "RESOLVED");
  EXPECT_EQ(r->Message, "");

  ASSERT_TRUE(CreateEntityAccessControl(*s.client, d, {.GrantType = "MembershipAccessControlGrant",
                                                       .AccessLevelId = "urn:nebrix:accessLevel:FullControl",
                                                       .MemberId = "urn:nebrix:role:7"}));
  EXPECT_EQ(s.types.EntityAccessControls(d),
            std::vector<json>{json({{"grantType", "MembershipAccessControlGrant"},
                                    {"accessLevelId", "urn:nebrix:accessLevel:FullControl"},
                                    {"memberId", "urn:nebrix:role:7"}})});
}

TEST_F(RdeEntitiesTest, InvocationsAndTheirLogs) {
  std::string id = Add("a", json::object());
  const std::string behavior = "urn:nebrix:behavior-interface:createInstance:halvek:rec:1.0.0";
  const std::string path = Path(id) + "/behaviors/" + behavior + "/invocations";
  // One invocation and the exact body it should send. The four cases are nothing given, arguments
  // only, a manifest that is present but empty, and both.
  struct Case {
    utils::JsonMap args;
    std::optional<utils::JsonMap> manifest;
    json body;
  } cases[] = {
      {{}, std::nullopt, json::object()},
      {{{"k", 1}}, std::nullopt, {{"arguments", {{"k", 1}}}}},
      {{}, utils::JsonMap{}, {{"metadata", {{"invocation", {{"manifest", json::object()}}}}}}},
      {{{"k", "v"}}, utils::JsonMap{{"name", "addon"}},
       {{"arguments", {{"k", "v"}}}, {"metadata", {{"invocation", {{"manifest", {{"name", "addon"}}}}}}}}},
  };
  for (const auto& c : cases) {
    auto task = InvokeEntityBehavior(*s.client, id, behavior, c.args, c.manifest);
    ASSERT_TRUE(task) << task.error().Plain();
    ASSERT_TRUE(*task);
    EXPECT_EQ((*task)->Owner.Id, id);
    // All cases post to the same path, so the last recorded request is the one this case made.
    EXPECT_EQ(json::parse(s.Sent("POST", path).back().body), c.body);
  }

  // The invocation is accepted and its task then carries the error, so the message below can only
  // come from reading that task.
  s.entities.ScriptBehavior(behavior, {.final_status = "error", .error = json({{"message", "behaviour broke"}})});
  auto failed = InvokeEntityBehavior(*s.client, id, behavior, {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "behaviour broke");

  s.types.SetInvocationLog("inv-1", "{\"msg\":\"a\"}\n");
  // A log that exists but is empty must read as a success with empty text, whereas "inv-3", for
  // which no log is set, must fail.
  s.types.SetInvocationLog("inv-2", "");
  auto log = GetEntityBehaviorInvocationLogs(*s.client, id, behavior, "inv-1");
  ASSERT_TRUE(log) << log.error().Plain();
  EXPECT_EQ(*log, "{\"msg\":\"a\"}\n");
  auto sent = s.Sent("GET", path + "/inv-1/log");
  ASSERT_EQ(sent.size(), 1u);
  // The log is requested as text, not JSON, with the client's API version in the header.
  EXPECT_EQ(sent[0].Header("Accept"), "text/plain;version=" + s.client->ApiVersion());
  auto empty = GetEntityBehaviorInvocationLogs(*s.client, id, behavior, "inv-2");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(GetEntityBehaviorInvocationLogs(*s.client, id, behavior, "inv-3"));
}

}  // namespace
}  // namespace yub::addon::plr::rde
