// The records and pure helpers of plrclient: dates, versions, masking, URNs, JSON bodies and
// the handling of answers.
#include <gtest/gtest.h>

#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {
namespace {

// Each good text must come back unchanged from String, so a Date keeps its milliseconds and the
// offset it was written with, while Unix counts whole seconds in UTC. For 18:15:07 at -0530, 5 h
// 30 min are added, giving 23:45:07 UTC on the same day, or 1688168707.
TEST(DateTest, ReadsAndWritesTheFixedForm) {
  struct Case {
    std::string text;
    std::int64_t unix;
  };
  for (const Case& c : std::vector<Case>{{"2024-02-29T23:59:58.123Z", 1709251198},
                                         {"1970-01-01T01:00:00.000+0100", 0},
                                         {"2023-06-30T18:15:07.009-0530", 1688168707}}) {
    auto d = Date::Parse(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->String(), c.text);
    EXPECT_EQ(d->Unix(), c.unix) << c.text;
    // Through JSON as a quoted string, both ways.
    json j = json::parse("\"" + c.text + "\"");
    EXPECT_EQ(json(j.get<Date>()).dump(), "\"" + c.text + "\"");
  }
  // One fault apiece: no fraction, two fraction digits, a colon in the offset, no zone, 29
  // February in a common year, month 13, a space for the T, and text after the zone.
  for (std::string bad : {"2024-02-29T23:59:58Z", "2024-02-29T23:59:58.12Z",
                          "2024-02-29T23:59:58.123+01:00", "2024-02-29T23:59:58.123",
                          "2023-02-29T00:00:00.000Z", "2024-13-01T00:00:00.000Z",
                          "2024-01-01 00:00:00.000Z", "2024-01-01T00:00:00.000Zjunk"}) {
    auto d = Date::Parse(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_NE(d.error().Text().find("parsing time \"" + bad + "\""), std::string::npos);
    App app;
    // The same text inside a record has to make Decode fail as a returned status, so a bad date
    // cannot slip in as an unset field.
    EXPECT_FALSE(Decode(json{{"creationDate", bad}}.dump(), &app)) << bad;
  }
  // Milliseconds before 1970 round down: -1 is second -1 plus 999 ms. Dividing towards zero would
  // give second 0 and a fraction of -1.
  EXPECT_EQ(Date::FromUnixMillis(-1).String(), "1969-12-31T23:59:59.999Z");
}

// The message names the innermost record that could not be read: a string under "org" is reported
// against Reference, although the caller decodes an App.
TEST(DecodeTest, AValueOfTheWrongKindNamesItsRecord) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"[1]", "json: cannot unmarshal array into a value of type App"},
           {R"({"org": "x"})", "json: cannot unmarshal string into a value of type Reference"}}) {
    App app;
    auto st = Decode(c.text, &app);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.error) << c.text;
  }
  App app;
  // A null counts as an absent field and an unknown key is skipped whatever its value, so a server
  // may add keys without breaking Decode.
  ASSERT_TRUE(Decode(R"({"name": "a", "org": null, "unknown": [1]})", &app));
  EXPECT_EQ(app.name, "a");
}

// String cuts whatever follows "-alpha", with or without a dash between, and leaves other versions
// alone. The version field itself keeps the full text.
TEST(VersionsTest, TextFormAndLatest) {
  EXPECT_EQ((VersionInfo{"39.0.0-alpha-7"}).String(), "39.0.0-alpha");
  EXPECT_EQ((VersionInfo{"39.0.0-alphabet"}).String(), "39.0.0-alpha");
  EXPECT_EQ((VersionInfo{"38.0"}).String(), "38.0");

  SupportedVersions sv{{{"36.0"}, {"38.0", true}, {"37.2"}}, {}};
  EXPECT_EQ(sv.Latest(true)->version, "38.0");  // deprecated plays no part
  // The flag admits the alpha version: with true, 39.0.0-alpha-7 beats 38.0; with false it is left
  // out and 38.0 wins again.
  sv.alphaVersion = {"39.0.0-alpha-7"};
  EXPECT_EQ(sv.Latest(true)->String(), "39.0.0-alpha");
  EXPECT_EQ(sv.Latest(false)->version, "38.0");
  // Compared as SemVer with ".0" appended: 9.0 < 10.0, an invalid text ranks lowest.
  SupportedVersions mixed{{{"10.0"}, {"v99.0"}, {"9.0"}, {"01.0"}, {"9.10"}}, {}};
  // By number 10 beats 9, though as text "9.10" would sort above "10.0". "v99.0" and "01.0" lose
  // because SemVer allows neither a leading v nor a leading zero.
  EXPECT_EQ(mixed.Latest(true)->version, "10.0");
  // An invalid version ranks lowest but still counts, so a list holding nothing else yields it.
  // Only having no version at all gives an empty result.
  SupportedVersions only_bad{{{"x"}}, {}};
  EXPECT_EQ(only_bad.Latest(true)->version, "x");
  EXPECT_FALSE(SupportedVersions{}.Latest(true));
}

// The whole value goes, the scheme word "Bearer" or "Basic" included, and six asterisks stand in
// whatever its length. Header names keep their spelling, a header with no value gets no mask, and
// the other lines pass unchanged.
TEST(TraceTest, MasksSensitiveHeadersInAnyCase) {
  std::string head =
      "GET /cloudapi/1.0.0/orgs HTTP/1.1\r\n"
      "Host: 127.0.0.1:1\r\n"
      "Authorization: Bearer secret-1\r\n"
      "X-HALVEK-NEBRIX-ACCESS-TOKEN: secret-2\r\n"
      "x-nebrix-authorization: secret-3\r\n"
      "Proxy-Authorization: Basic secret-4\r\n"
      "Cookie: a=secret-5\r\n"
      "set-cookie: b=secret-6\r\n"
      "Authorization:\r\n"
      "Accept: application/json;version=38.0\r\n"
      "\r\n";
  std::string masked = maskSensitiveHeaders(head);
  EXPECT_EQ(masked,
            "GET /cloudapi/1.0.0/orgs HTTP/1.1\r\n"
            "Host: 127.0.0.1:1\r\n"
            "Authorization: ******\r\n"
            "X-HALVEK-NEBRIX-ACCESS-TOKEN: ******\r\n"
            "x-nebrix-authorization: ******\r\n"
            "Proxy-Authorization: ******\r\n"
            "Cookie: ******\r\n"
            "set-cookie: ******\r\n"
            "Authorization:\r\n"
            "Accept: application/json;version=38.0\r\n"
            "\r\n");
}

TEST(ConfigTest, ReadsTheSettingsKeys) {
  auto c = ParseConfig(json::parse(R"({"url":"https://p:8443/x","insecure":true,"timeout":"1m30s",
                                      "tokenExpiration":"1h","apiVersion":"38.0","other":1})"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->url, "https://p:8443/x");
  EXPECT_TRUE(c->insecure);
  // Units add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c->timeout, std::chrono::seconds(90));
  EXPECT_EQ(c->tokenExpiration, std::chrono::hours(1));
  EXPECT_EQ(c->apiVersion, "38.0");
  // No key is required: missing ones leave a zero duration and false, and the caller has to treat
  // zero as "not set".
  auto empty = ParseConfig(json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->timeout, Duration::zero());
  EXPECT_FALSE(empty->insecure);
  // A duration needs the compact form with units, and the error must name the key so that the user
  // can find the setting.
  auto bad = ParseConfig(json{{"timeout", "5 minutes"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("timeout"), std::string::npos);
  // Values of the wrong JSON type are refused, not converted.
  EXPECT_FALSE(ParseConfig(json{{"insecure", "yes"}}));
  EXPECT_FALSE(ParseConfig(json{{"url", 3}}));
}

// Both ID helpers return what follows the last separator, or the whole text if there is none.
// Filters are joined with ";" in key order, so "entity.k" comes out before "name" although it was
// given second.
TEST(HelpersTest, UrnsAndFilters) {
  EXPECT_EQ(URNToUUID("urn:nebrix:org:1234"), "1234");
  EXPECT_EQ(URNToUUID("1234"), "1234");
  EXPECT_EQ(URLToUUID("https://h/api/task/77"), "77");
  EXPECT_EQ(URLToUUID("77"), "77");
  EXPECT_EQ(buildFiltersFromMap({{"name", "x"}}), "name==x");
  EXPECT_EQ(buildFiltersFromMap({{"name", "x"}, {"entity.k", "y"}}), "entity.k==y;name==x");
}

// The texts are compared whole, which works because the JSON object writes its keys in sorted
// order. An empty DefinedEntity still carries "entity" and "name"; "id" and "owner" appear once
// set.
TEST(BodiesTest, KeysOmittedWhenEmptyAndAlwaysWritten) {
  DefinedEntity de;
  de.Name = "";
  EXPECT_EQ(json(de).dump(), R"({"entity":null,"name":""})");
  de.ID = "urn:x";
  de.Owner = Reference{"o", ""};
  de.Entity = json{{"k", 1}};
  // The ETag travels beside the body: it shows in MakeBody's etag, quotes included, and not in the
  // JSON. A record without one gives an empty etag.
  de.SetETag("\"3\"");
  EXPECT_EQ(json(de).dump(), R"({"entity":{"k":1},"id":"urn:x","name":"","owner":{"id":"o"}})");
  EXPECT_EQ(MakeBody(de).etag, "\"3\"");
  EXPECT_EQ(MakeBody(Org{"a", ""}).etag, "");

  // Which keys survive when empty differs by record: "execution" is written as an empty object,
  // the two IDs of a grant as empty strings, while an empty User writes nothing.
  EXPECT_EQ(json(Behavior{}).dump(), R"({"execution":{}})");
  EXPECT_EQ(json(BehaviorAccessGrant{}).dump(), R"({"accessLevelId":"","behaviorId":""})");
  AccessControl ac;
  ac.grantType = "MembershipAccessControlGrant";
  EXPECT_EQ(json(ac).dump(),
            R"({"accessLevelId":"","grantType":"MembershipAccessControlGrant","memberId":""})");
  EXPECT_EQ(json(Link{}).dump(), R"({"href":"","rel":""})");
  EXPECT_EQ(json(User{}).dump(), "{}");
  App app;
  app.creationDate = *Date::Parse("2024-01-02T03:04:05.006Z");
  EXPECT_EQ(json(app).dump(), R"({"creationDate":"2024-01-02T03:04:05.006Z"})");
  UIPlugin ui;
  ui.pluginName = "p";
  ui.plugin_status = "ready";
  EXPECT_EQ(json(ui).dump(), R"({"pluginName":"p","plugin_status":"ready"})");
}

TEST(AnswersTest, ErrorRecordsAndBadStatus) {
  struct Case {
    long status;
    std::string reason, body, text;
    std::int64_t major;  // 0: not an Error record
  };
  // An empty body or a JSON object makes an Error record, and a missing or zero major code is
  // filled from the HTTP status: 0 under status 400 becomes 400, while 499 under 409 stays. HTML
  // or a JSON array gives the plain "bad status" text and no record.
  for (const Case& c : std::vector<Case>{
           {404, "Not Found", "", "[404 ] ", 404},
           {400, "Bad Request", R"({"message":"m","minorErrorCode":"BAD","majorErrorCode":0})",
            "[400 BAD] m", 400},
           {409, "Conflict", R"({"message":"m","majorErrorCode":499})", "[499 ] m", 499},
           {500, "Internal Server Error", "<html>oops</html>",
            "bad status 500 Internal Server Error, details <html>oops</html>", 0},
           {502, "Bad Gateway", "[1]", "bad status 502 Bad Gateway, details [1]", 0},
       }) {
    httpclient::HttpResponse resp;
    resp.status = c.status;
    resp.reason = c.reason;
    resp.body = c.body;
    Org target;
    auto st = handleJSONResponse(resp, &target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    const Error* rec = st.error().As<Error>();
    if (c.major) {
      ASSERT_NE(rec, nullptr) << c.body;
      EXPECT_EQ(rec->MajorErrorCode, c.major);
    } else {
      EXPECT_EQ(rec, nullptr);
    }
    // The raw handler must refuse the same statuses, even though it would not parse the body.
    EXPECT_FALSE(handleRawResponse(resp));
  }
  httpclient::HttpResponse ok;
  // An answer with no body and a null target is a success, as for calls that return nothing.
  ok.status = 204;
  EXPECT_TRUE(handleJSONResponse<Org>(ok, nullptr));
  ok.body = "raw";
  EXPECT_EQ(*handleRawResponse(ok), "raw");
  Org org;
  ok.body = R"({"id":"i","name":"n","extra":true})";
  ASSERT_TRUE(handleJSONResponse(ok, &org));
  EXPECT_EQ(org.name, "n");
  // A good status is not enough: a body that does not fit the target still fails.
  ok.body = R"({"id":7})";
  EXPECT_FALSE(handleJSONResponse(ok, &org));

  // A task failure is its own kind: a search for an answer's Error does not find it.
  base::Error failure = base::Wrap(MakeTaskFailure({"", "denied", 403, "FORBIDDEN"}), "invoke");
  EXPECT_EQ(failure.Text(), "invoke: [403 FORBIDDEN] denied");
  EXPECT_EQ(failure.As<Error>(), nullptr);
  // As looks through the "invoke" wrapping, so callers can add context to an error and still reach
  // the record inside.
  ASSERT_NE(failure.As<TaskFailure>(), nullptr);
  EXPECT_EQ(failure.As<TaskFailure>()->record.MajorErrorCode, 403);
}

}  // namespace
}  // namespace yub::op::plrclient
