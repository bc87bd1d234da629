/*
 * Drives the Pellory fake over HTTP through HttpClient and checks what a caller sees: statuses,
 * headers, JSON bodies and the journal of requests. The fixture owns one fake and one client that
 * trusts the fake's certificate authority; its helpers add the base URL and headers and hand back
 * the response. Tokens, faults and tasks keep state between requests, so the order of the calls
 * within a test matters. The filter table is tested by direct calls, with no server.
 */
#include "testing/pellory_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "common/httpclient/http_client.h"
#include "testing/pellory_entities.h"
#include "testing/pellory_fake_pages.h"
#include "testing/pellory_tasks.h"

namespace yub::testsupport {
namespace {

using httpclient::HttpClient;
using httpclient::HttpRequest;
using httpclient::HttpResponse;
using json = nlohmann::json;

constexpr char kJson[] = "application/json;version=38.0";

class PelloryFakeTest : public ::testing::Test {
 protected:
  // Takes the path in r.url and puts the fake's base URL before it. A call that gets no answer
  // fails the test but returns a default response, as a fatal assertion cannot be used in a
  // function that returns a value.
  HttpResponse Call(HttpRequest r) {
    r.url = fake_.BaseUrl() + r.url;
    auto got = client_.Do(r);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(HttpResponse{});
  }
  HttpResponse Get(const std::string& path, const std::string& token = "") {
    HttpRequest r{.url = path, .headers = {{"Accept", kJson}}};
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    return Call(r);
  }
  HttpResponse Login(const std::string& path, const std::string& user, const std::string& password,
                     const std::string& accept = kJson) {
    return Call({.method = "POST", .url = path, .headers = {{"Accept", accept}},
                 .basic_auth = std::pair{user, password}});
  }
  // With typed false no Content-Type is added. The refresh token goes into the form unescaped, so
  // it must not contain characters such as "&" or "%".
  HttpResponse Grant(const std::string& path, const std::string& refresh, bool typed = true) {
    HttpRequest r{.method = "POST", .url = path, .headers = {{"Accept", "application/json"}},
                  .body = "grant_type=refresh_token&refresh_token=" + refresh};
    if (typed) r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return Call(r);
  }

  // Must stay ahead of client_, whose initializer reads the fake's certificate: members are built
  // in the order they are declared.
  PelloryFake fake_;
  HttpClient client_{{.roots_pem = fake_.https().ca().cert_pem}};
};

TEST_F(PelloryFakeTest, VersionsAsXmlForTheKeeperAndAsJsonForAJsonAccept) {
  auto xml = Call({.url = "/api/versions"});
  EXPECT_NE(xml.body.find("<Version>37.0</Version>"), std::string::npos);

  fake_.SetVersions({{"36.0"}, {"37.2"}, {"38.0", true}});
  auto plain = Call({.url = "/api/versions", .headers = {{"Accept", "application/*+json"}}});
  auto doc = json::parse(plain.body);
  ASSERT_EQ(doc["versionInfo"].size(), 3u);
  EXPECT_EQ(doc["versionInfo"][1]["version"], "37.2");
  EXPECT_EQ(doc["versionInfo"][2]["deprecated"], true);
  EXPECT_FALSE(doc.contains("alphaVersion"));

  fake_.SetAlphaVersion("39.0.0-alpha-7");
  doc = json::parse(Call({.url = "/api/versions", .headers = {{"Accept", "application/*+json"}}}).body);
  EXPECT_EQ(doc["alphaVersion"]["version"], "39.0.0-alpha-7");

  fake_.SetVersionsReply(500, "<html>down</html>", "text/html");
  auto down = Call({.url = "/api/versions", .headers = {{"Accept", "application/*+json"}}});
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.reason, "Internal Server Error");
  EXPECT_EQ(down.body, "<html>down</html>");
}

TEST_F(PelloryFakeTest, LoginsAtBothSessionPaths) {
  fake_.AddUser("admin@System", "pw");
  fake_.AddUser("alice@Acme", "pw2");
  struct Case {
    const char* path;
    const char* user;
    const char* password;
    const char* accept;
    long status;
    const char* org;  // of the session
  };
  // Organizations match in any case and names do not, so "admin@SYSTEM" gets in and "Admin@System"
  // does not. The last column is the registered spelling: "alice@acme" opens a session in "Acme".
  // The bare "admin" fails because the account was registered with its organization, and the last
  // row because its Accept header names no version.
  const Case cases[] = {
      {"/cloudapi/1.0.0/sessions/provider", "admin@System", "pw", kJson, 200, "System"},
      {"/cloudapi/1.0.0/sessions/provider", "admin@SYSTEM", "pw", kJson, 200, "System"},
      {"/cloudapi/1.0.0/sessions", "admin@system", "pw", kJson, 200, "System"},
      {"/cloudapi/1.0.0/sessions", "alice@acme", "pw2", kJson, 200, "Acme"},
      {"/cloudapi/1.0.0/sessions/provider", "alice@Acme", "pw2", kJson, 401, ""},
      {"/cloudapi/1.0.0/sessions/provider", "admin@System", "bad", kJson, 401, ""},
      {"/cloudapi/1.0.0/sessions/provider", "Admin@System", "pw", kJson, 401, ""},
      {"/cloudapi/1.0.0/sessions/provider", "admin", "pw", kJson, 401, ""},
      {"/cloudapi/1.0.0/sessions/provider", "admin@System", "pw", "application/json", 401, ""},
  };
  for (const auto& c : cases) {
    auto r = Login(c.path, c.user, c.password, c.accept);
    ASSERT_EQ(r.status, c.status) << c.path << " " << c.user;
    EXPECT_TRUE(r.Header("X-HALVEK-NEBRIX-REQUEST-ID").has_value());
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body)["majorErrorCode"], 401);
      EXPECT_FALSE(r.Header("X-HALVEK-NEBRIX-ACCESS-TOKEN"));
      continue;
    }
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TOKEN-TYPE"), "Bearer");
    std::string token = r.Header("X-HALVEK-NEBRIX-ACCESS-TOKEN").value_or("");
    auto session = json::parse(r.body);
    EXPECT_EQ(session["org"]["name"], c.org);
    EXPECT_EQ(session["user"]["name"], std::string(c.user).substr(0, std::string(c.user).find('@')));
    EXPECT_EQ(session["org"]["id"].get<std::string>().rfind("urn:nebrix:org:", 0), 0u);
    EXPECT_EQ(session["roleRefs"].size(), 1u);
    auto current = Get("/cloudapi/1.0.0/sessions/current", token);
    ASSERT_EQ(current.status, 200);
    // The login body and the current session must be equal as JSON, ids included, so the ids have
    // to stay the same between two reads.
    EXPECT_EQ(json::parse(current.body), session);
  }
  // Four rows expect 200, and a refused login issues no token.
  EXPECT_EQ(fake_.IssuedTokens().size(), 4u);
}

TEST_F(PelloryFakeTest, RefreshTokenGrantsAndTheTokenStore) {
  fake_.AddApiToken("r-sys");
  fake_.AddApiToken("r-acme", "Acme", "bob");
  struct Case {
    const char* path;
    const char* refresh;
    bool typed;
    long status;
  };
  // A refresh token works only at the path of its own organization: "r-acme" is refused at the
  // provider path, which stands for "System", and at "Other". The row with typed false shows that
  // a good token is refused without the form content type.
  const Case cases[] = {
      {"/oauth/provider/token", "r-sys", true, 200},
      {"/oauth/tenant/Acme/token", "r-acme", true, 200},
      {"/oauth/tenant/acme/token", "r-acme", true, 200},
      {"/oauth/provider/token", "r-acme", true, 400},
      {"/oauth/tenant/Other/token", "r-acme", true, 400},
      {"/oauth/provider/token", "r-sys", false, 400},
      {"/oauth/provider/token", "nope", true, 400},
  };
  std::string acme_token;
  for (const auto& c : cases) {
    auto r = Grant(c.path, c.refresh, c.typed);
    ASSERT_EQ(r.status, c.status) << c.path << " " << c.refresh << " " << c.typed;
    if (r.status != 200) continue;
    auto doc = json::parse(r.body);
    EXPECT_EQ(doc["token_type"], "Bearer");
    // Each success overwrites this, so after the loop it holds the token of the last 200 row, the
    // one for "acme".
    acme_token = doc["access_token"];
  }
  auto current = Get("/cloudapi/1.0.0/sessions/current", acme_token);
  ASSERT_EQ(current.status, 200);
  auto session = json::parse(current.body);
  EXPECT_EQ(session["user"]["name"], "bob");
  EXPECT_EQ(session["org"]["name"], "Acme");

  // A given token; then every token expires at once; a new login still works.
  fake_.AddAccessToken("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.", "admin@System");
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.").status, 200);
  EXPECT_EQ(Get("/cloudapi/1.0.0/sessions/current").status, 401);
  fake_.ExpireTokens();
  EXPECT_EQ(Get("/cloudapi/1.0.0/sessions/current", acme_token).status, 401);
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.").status, 401);
  // The refresh token is not used up or expired, so it yields a new access token here and again
  // below.
  std::string fresh = json::parse(Grant("/oauth/provider/token", "r-sys").body)["access_token"];
  EXPECT_EQ(Get("/cloudapi/1.0.0/sessions/current", fresh).status, 200);

  // The session DELETE ends its token; another session's id is not the caller's to end.
  std::string id = json::parse(Get("/cloudapi/1.0.0/sessions/current", fresh).body)["id"];
  std::string other = json::parse(Grant("/oauth/provider/token", "r-sys").body)["access_token"];
  auto del = [&](const std::string& sid, const std::string& token) {
    return Call({.method = "DELETE", .url = "/cloudapi/1.0.0/sessions/" + sid,
                 .headers = {{"Accept", kJson}, {"Authorization", "Bearer " + token}}}).status;
  };
  // These two must come before the successful delete: afterwards the id would be answered 404
  // instead of 403, and the token of its session would get 401.
  EXPECT_EQ(del(id, other), 403);
  EXPECT_EQ(del("no-such-id", fresh), 404);
  EXPECT_EQ(del(id, fresh), 204);
  EXPECT_EQ(Get("/cloudapi/1.0.0/sessions/current", fresh).status, 401);
  EXPECT_EQ(Get("/cloudapi/1.0.0/sessions/current", other).status, 200);
  int deleted = 0;
  // Sessions() keeps deleted sessions in its list, so the flag can be summed; of the six opened in
  // this test one is deleted.
  for (const auto& s : fake_.Sessions()) deleted += s.deleted;
  EXPECT_EQ(deleted, 1);
}

TEST_F(PelloryFakeTest, CellsRequestIdsAndDorvikIds) {
  fake_.AddUser("admin@System", "pw");
  std::string token =
      Login("/cloudapi/1.0.0/sessions/provider", "admin@System", "pw").Header("X-HALVEK-NEBRIX-ACCESS-TOKEN").value_or("");
  auto cells = Get("/cloudapi/1.0.0/cells?pageSize=1", token);
  auto doc = json::parse(cells.body);
  EXPECT_EQ(doc["values"][0]["productVersion"], "10.6.1.24105432");
  EXPECT_EQ(doc["resultTotal"], 1);
  EXPECT_EQ(cells.Header("X-HALVEK-NEBRIX-DORVIK-ID"), "dorvik-3f6c2a9e");
  fake_.SetProductVersion(std::nullopt);
  fake_.SetDorvikId(std::nullopt);
  cells = Get("/cloudapi/1.0.0/cells?pageSize=1", token);
  EXPECT_TRUE(json::parse(cells.body)["values"].empty());
  EXPECT_FALSE(cells.Header("X-HALVEK-NEBRIX-DORVIK-ID"));
  // Every answer, a 404 of no route included, has its own request id.
  std::set<std::string> ids;
  for (const char* path : {"/api/versions", "/cloudapi/1.0.0/cells", "/no/such/route"})
    ids.insert(Get(path, token).Header("X-HALVEK-NEBRIX-REQUEST-ID").value_or(""));
  ids.insert(cells.Header("X-HALVEK-NEBRIX-REQUEST-ID").value_or(""));
  EXPECT_EQ(ids.size(), 4u);
  // Needed next to the count, because one missing header would put "" in the set and still make
  // four.
  EXPECT_FALSE(ids.contains(""));
}

TEST_F(PelloryFakeTest, InjectedFaultsComeFirstAndRunOut) {
  fake_.AddAccessToken("t", "admin@System");
  const std::string current = "/cloudapi/1.0.0/sessions/current";
  fake_.InjectFault("GET", "/cloudapi/1\\.0\\.0/sessions/.*", 1, PelloryFake::ErrorFault(406));
  fake_.InjectFault("GET", "/cloudapi/1\\.0\\.0/cells", 2, {.status = 412});
  auto r = Get(current, "t");
  EXPECT_EQ(r.status, 406);
  auto err = json::parse(r.body);
  EXPECT_EQ(err["majorErrorCode"], 406);
  EXPECT_NE(err["message"].get<std::string>().find("Invalid API version"), std::string::npos);
  EXPECT_EQ(Get(current, "t").status, 200);
  // The fault was set for two requests, so the first two get 412 with an empty body and the third
  // reaches the route.
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "t").status, 412);
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "t").body, "");
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "t").status, 200);

  // A 401 even for a good token; a fault for any method until cleared.
  fake_.InjectFault("*", "/cloudapi/.*", -1, PelloryFake::ErrorFault(503, "busy"));
  // With a count of -1 the fault does not run out; four requests in a row meet it before it is
  // cleared.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(current, "t").status, 503);
  EXPECT_EQ(json::parse(Get(current, "t").body)["message"], "busy");
  fake_.ClearFaults();
  EXPECT_EQ(Get(current, "t").status, 200);

  // A delay alone leaves the answer as it is; a drop leaves no answer at all.
  fake_.InjectFault("GET", "/api/versions", 1, {.delay = std::chrono::milliseconds(20)});
  EXPECT_EQ(Get("/api/versions").status, 200);
  fake_.InjectFault("POST", "/cloudapi/1\\.0\\.0/sessions/provider", 1, {.drop_connection = true});
  // Sent through client_ directly, since Call would fail the test when no answer comes. No login
  // is needed because the fault comes before the route's own checks.
  auto dropped = client_.Do({.method = "POST", .url = fake_.BaseUrl() + "/cloudapi/1.0.0/sessions/provider"});
  EXPECT_FALSE(dropped.has_value());
  // Faulted requests are journaled like any other.
  EXPECT_EQ(fake_.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").size(), 1u);

  // Armed by a request of another path (the arming request itself passes), then as any fault.
  PelloryFake::Fault armed = PelloryFake::ErrorFault(409);
  armed.armed_by_method = "GET";
  armed.armed_by_path = "/cloudapi/1\\.0\\.0/sessions/current";
  // The pattern covers the arming path too, so the next lines can show that the arming request is
  // let through: cells passes unarmed, current arms the fault, the next cells request gets 409,
  // and the single use is then spent.
  fake_.InjectFault("*", "/cloudapi/1\\.0\\.0/(cells|sessions/current)", 1, armed);
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "t").status, 200);
  EXPECT_EQ(Get(current, "t").status, 200);
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "t").status, 409);
  EXPECT_EQ(Get("/cloudapi/1.0.0/cells", "t").status, 200);
}

TEST_F(PelloryFakeTest, BigBodiesAreJournaledByDigest) {
  std::string big(2 << 20, 'x');
  // Answers with the size it received, which shows that the handler gets the full 2 MiB although
  // the journal keeps no body that large.
  fake_.https().Route("PUT", "/upload", [&](const FakeRequest& r) {
    return FakeReply{.body = std::to_string(r.body.size())};
  });
  EXPECT_EQ(Call({.method = "PUT", .url = "/upload", .body = big}).body, std::to_string(big.size()));
  Call({.method = "PUT", .url = "/upload", .body = "small"});
  auto got = fake_.https().Requests("PUT", "/upload");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].body_size, big.size());
  // A SHA-256 digest is 32 bytes, or 64 characters in hexadecimal. The small body is kept as text
  // instead and has no digest.
  EXPECT_EQ(got[0].body_sha256.size(), 64u);
  EXPECT_EQ(got[1].body, "small");
  EXPECT_EQ(got[1].body_sha256, "");
}

TEST(PelloryFakePages, FilterSubset) {
  // The nested object is there for dotted names such as entity.kind, and the number 3 for
  // comparing a value that is not a string.
  json v = {{"id", "urn:nebrix:entity:1"}, {"name", "app-one"}, {"entity", {{"size", 3}, {"kind", "db"}}}};
  struct Case {
    const char* filter;
    int want;  // 1 match, 0 none, -1 error
  };
  // The row "name==app-one,name==x;name==y" settles precedence: read as one or (x and y) it
  // matches, while a strict left to right reading would give (one or x) and y, which does not. A
  // missing member is no match, but an unfinished expression is an error.
  const Case cases[] = {
      {"", 1},
      {"name==app-one", 1},
      {"name==app-two", 0},
      {"name==app*", 1},
      {"name==*one", 1},
      {"name==a*-*e", 1},
      {"name==*two*", 0},
      {"id==urn:nebrix:entity:1", 1},
      {"entity.kind==db", 1},
      {"entity.size==3", 1},
      {"entity.missing==x", 0},
      {"name==app-one;entity.kind==db", 1},
      {"name==app-one;entity.kind==web", 0},
      {"name==x,entity.kind==db", 1},
      {"name==x,name==y", 0},
      {"name==x;name==y,name==app-one", 1},  // ";" binds tighter
      {"name==app-one,name==x;name==y", 1},
      {"(name==x,name==app-one);entity.kind==db", 1},
      {"(name==x,name==y);entity.kind==db", 0},
      {"name", -1},
      {"==x", -1},
      {"name==x;", -1},
      {"(name==x", -1},
  };
  for (const auto& c : cases) {
    auto m = MatchesFilter(v, c.filter);
    if (c.want < 0) {
      EXPECT_FALSE(m.has_value()) << c.filter;
    } else {
      ASSERT_TRUE(m.has_value()) << c.filter << ": " << m.error();
      EXPECT_EQ(*m, c.want == 1) << c.filter;
    }
  }
}

TEST_F(PelloryFakeTest, PagesCutFromValues) {
  std::vector<json> values;
  for (int i = 0; i < 130; ++i)
    values.push_back({{"id", "urn:nebrix:thing:" + std::to_string(i)},
                      {"name", i % 2 ? "odd-" + std::to_string(i) : "even-" + std::to_string(i)}});
  fake_.https().Route("GET", "/cloudapi/1\\.0\\.0/things",
                      [&](const FakeRequest& r) { return PageReply(r, values); });
  struct Case {
    const char* query;
    long status;
    int total, count, page_count, page_size;
    const char* first;  // name of the first value
  };
  // A count larger than the page size is cut to it below. 130 values at 64 a page make 3 pages
  // with 2 on the last; page 4 is still a 200 with the totals and no values. The size defaults to
  // 25 and is capped at 128. Names sort as text, so "odd-99" comes ahead of "odd-129" in
  // descending order.
  const Case cases[] = {
      {"page=1&pageSize=64", 200, 130, 130, 3, 64, "even-0"},
      {"page=3&pageSize=64", 200, 130, 2, 3, 64, "even-128"},
      {"page=4&pageSize=64", 200, 130, 0, 3, 64, ""},
      {"", 200, 130, 25, 6, 25, "even-0"},
      {"pageSize=200", 200, 130, 128, 2, 128, "even-0"},
      {"filter=name==odd-*&pageSize=100", 200, 65, 65, 1, 100, "odd-1"},
      {"filter=name==odd-1,name==even-2", 200, 2, 2, 1, 25, "odd-1"},
      {"filter=name==none", 200, 0, 0, 0, 25, ""},
      {"sortDesc=name&pageSize=1", 200, 130, 1, 130, 1, "odd-99"},
      {"page=0", 400, 0, 0, 0, 0, ""},
      {"pageSize=x", 400, 0, 0, 0, 0, ""},
      {"filter=name", 400, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Get(std::string("/cloudapi/1.0.0/things?") + c.query);
    ASSERT_EQ(r.status, c.status) << c.query;
    auto doc = json::parse(r.body);
    if (c.status != 200) {
      EXPECT_EQ(doc["majorErrorCode"], 400);
      continue;
    }
    // Must come before the lookups with doc[...]: on a non-const document a missing key is added
    // as null, which would change the dump.
    EXPECT_EQ(r.body, doc.dump()) << c.query;  // the document's own text, written as it dumps
    EXPECT_EQ(doc["associations"], nullptr) << c.query;
    EXPECT_EQ(doc["resultTotal"], c.total) << c.query;
    EXPECT_EQ(doc["pageCount"], c.page_count) << c.query;
    EXPECT_EQ(doc["pageSize"], c.page_size) << c.query;
    if (std::string(c.query).find("page=") == std::string::npos) {
      EXPECT_EQ(doc["page"], 1);
    }
    int count = c.count > c.page_size ? c.page_size : c.count;
    ASSERT_EQ(doc["values"].size(), static_cast<size_t>(count)) << c.query;
    if (count > 0) {
      EXPECT_EQ(doc["values"][0]["name"], c.first) << c.query;
    }
  }
}

// Scripted tasks and those of a family attached later come from one store behind one route.
TEST_F(PelloryFakeTest, OneTaskStoreAnswersTheTasksOfEveryFamily) {
  PelloryEntities entities(fake_);
  fake_.AddUser("admin@System", "pw");
  std::string token =
      Login("/cloudapi/1.0.0/sessions/provider", "admin@System", "pw").Header("X-HALVEK-NEBRIX-ACCESS-TOKEN").value_or("");
  // Each call is one read of the task, and reads are what move it on, so the number and order of
  // calls below are part of the test.
  auto status_of = [&](const std::string& uuid) {
    auto r = Get("/api/task/" + uuid, token);
    EXPECT_EQ(r.status, 200) << uuid << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  };

  PelloryTasks::Script script;
  // One step is used up by one read, after which the task reports success.
  script.steps = {{"running", 50}};
  std::string scripted = fake_.tasks().Add(script);
  std::string id = entities.AddEntity({{"entityType", "urn:nebrix:type:v:n:1.0.0"}, {"name", "e"}});
  entities.ScriptBehavior("b:slow", {.running_reads = 1, .final_status = "error", .error = json{{"message", "no"}}});
  auto invoked = Call({.method = "POST",
                       .url = "/cloudapi/1.0.0/entities/" + id + "/behaviors/b:slow/invocations",
                       .headers = {{"Accept", kJson}, {"Authorization", "Bearer " + token}}});
  ASSERT_EQ(invoked.status, 202);
  std::string location = invoked.Header("Location").value_or("");
  // The last segment of the Location is the task's id in the shared store.
  std::string invocation = location.substr(location.rfind('/') + 1);

  // The two tasks are read in turn to show that they advance separately: the first read of either
  // gives "running", the second its end state.
  EXPECT_EQ(status_of(scripted)["status"], "running");
  json running = status_of(invocation);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["id"], "urn:nebrix:task:" + invocation);
  EXPECT_EQ(running["owner"]["id"], id);
  // The scripted error is held back until the task has ended.
  EXPECT_FALSE(running.contains("error"));
  EXPECT_EQ(status_of(scripted)["status"], "success");
  json ended = status_of(invocation);
  EXPECT_EQ(ended["status"], "error");
  EXPECT_EQ(ended["error"]["message"], "no");
  EXPECT_EQ(fake_.tasks().Reads(scripted), 2);
  EXPECT_EQ(entities.TaskReads(invocation), 2);

  // A family's task that has not ended may be cancelled like any other.
  std::string queued = entities.AddTask({{"status", "queued"}});
  auto cancel = Call({.method = "POST", .url = "/api/task/" + queued + "/action/cancel",
                      .headers = {{"Authorization", "Bearer " + token}}});
  EXPECT_EQ(cancel.status, 204);
  EXPECT_EQ(status_of(queued)["status"], "aborted");
  // The same read without a token is refused, though the task exists.
  EXPECT_EQ(Get("/api/task/" + queued).status, 401);
}

}  // namespace
}  // namespace yub::testsupport
