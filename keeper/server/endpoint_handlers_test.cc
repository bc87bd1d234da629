/*
 * Runs the endpoint handlers against a real store and real services, with a Pellory fake as the
 * HTTPS peer. The tests send requests through the handlers, then look at the reply, the stored
 * keys, the file text and the queue items. For a new certificate the order matters: IsSameCert has
 * to show it before SetEndpointConfig will record it. GoogleTest builds a new fixture for each
 * test, so stores, queues and shown certificates do not carry over.
 */
#include "keeper/server/endpoint_handlers.h"

#include <gtest/gtest.h>

#include "keeper/service/base64.h"
#include "keeper/service/cert.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/ecs.h"
#include "keeper/service/plr.h"
#include "keeper/service/store_stand.h"
#include "messages/messages.pb.h"
#include "testing/pellory_fake.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/test_certs.h"

namespace yub::keeper::server {
namespace {

using messages::EndpointConfig;
using service::StoreForTest;

// The error text of a result, "<ok>" when it succeeded.
template <class R>
std::string ErrorOf(const R& r) {
  return r ? "<ok>" : r.error();
}

// Fields left out go as empty strings, which the handlers treat as values to store, not as "leave
// unchanged". The region is not set here.
EndpointConfig Request(EndpointConfig::EndpointType type, std::string url, std::string user = "",
                       std::string password = "", std::string token = "") {
  EndpointConfig r;
  r.set_type(type);
  r.set_url(url);
  r.set_username(user);
  r.set_password(password);
  r.set_token(token);
  return r;
}

// The handlers over a real store, the real Pellory client (which trusts what the store
// records) and a Pellory fake.
class EndpointHandlersTest : public ::testing::Test {
 protected:
  // The services find each other through the registry they are given, so all of them are entered
  // before the first Init. ENDPOINT is initialised last, after the services it is tested with.
  void SetUp() override {
    auto& reg = store_.services;
    reg["CERT"] = std::make_unique<service::CertificateServiceObject>(&reg, store_.dir / "conf");
    reg["PLR"] = std::make_unique<service::PLRServiceObject>(&reg, store_.dir.path());
    reg["CLOUDIAN"] = std::make_unique<service::CloudianServiceObject>(&reg);
    reg["ECS"] = std::make_unique<service::ECSServiceObject>(&reg);
    auto endpoints = std::make_unique<service::EndpointServiceObject>(&reg);
    // The raw pointer is taken before the move below. The registry owns the object from then on,
    // so the pointer is good as long as store_ keeps it.
    endpoints_ = endpoints.get();
    reg["ENDPOINT"] = std::move(endpoints);
    for (const char* name : {"CERT", "PLR", "CLOUDIAN", "ECS", "ENDPOINT"}) ASSERT_TRUE(reg[name]->Init()) << name;
    // Requests with this token pass the endpoint test with 200; the one below with just a user and
    // password ends in 401.
    fake_.AddApiToken("tok");
  }

  // Gives "" for a missing key as well as for an empty value, so tests that need the difference
  // call GetConfigValueWithCheck.
  std::string Value(const std::string& key) { return store_.config->GetConfigValue(key); }
  std::string FileText() { return testsupport::ReadFile(store_.config->ConfigFile()); }
  // Empties the queue, so a later call sees just what was posted since this one.
  std::vector<std::string> Items() {
    std::vector<std::string> out;
    while (queue_.Size() > 0) out.push_back(queue_.Take()->Item);
    return out;
  }

  StoreForTest store_;
  service::EndpointServiceObject* endpoints_ = nullptr;
  MessageQueue queue_;
  testsupport::PelloryFake fake_;
};

// Follows one endpoint through the whole round: shown, stored, recognised, then stored again with
// other credentials.
TEST_F(EndpointHandlersTest, PelloryIsRecordedStoredAndTestedThroughTheRecordedCertificate) {
  auto before = IsSameCert(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl()));
  ASSERT_TRUE(before) << before.error();
  // Nothing is recorded yet, so the certificate counts as different and the message carries its
  // summary in Base64.
  EXPECT_EQ(before->code(), 409);
  auto summary = service::Base64Decode(before->message());
  ASSERT_TRUE(summary);
  std::string fp = testsupport::FingerprintHex(fake_.https().leaf().cert_pem);
  EXPECT_NE(summary->find("[Fingerprint]                  : " + fp + "\n"), std::string::npos);

  // The added slash is dropped on the way in: the reply and the stored url both equal BaseUrl()
  // without it. The certificate shown for the plain form still counts.
  auto set = SetEndpointConfig(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl() + "/", "", "", "tok"),
                               &queue_);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->code(), 200);
  EXPECT_EQ(set->message(), R"({"url":")" + fake_.BaseUrl() +
                                R"(","username":"","password":"","region":"","token":"tok"})");
  EXPECT_EQ(Value("wyx.plr-endpoint.url"), fake_.BaseUrl());
  EXPECT_EQ(Value("wyx.plr-endpoint.api-token"), "tok");
  EXPECT_EQ(Value("wyx.plr-endpoint.ssl-fingerprint"), fp);
  // Looks in the file as well, which proves the settings were saved and not just held in memory.
  EXPECT_NE(FileText().find("wyx.plr-endpoint.ssl-fingerprint"), std::string::npos);
  EXPECT_EQ(Items(), std::vector<std::string>{"Pellory"});
  // The served certificate now equals the recorded one, so the same question that gave 409 gives
  // 200.
  EXPECT_EQ(IsSameCert(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl()))->code(), 200);

  // A failing test still stores (401); an empty token clears the stored one.
  auto untested = SetEndpointConfig(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl(), "u", "p"), &queue_);
  // The handler's result is a success although the code is 401; a failed endpoint test is reported
  // in the reply, not as an error.
  ASSERT_TRUE(untested);
  EXPECT_EQ(untested->code(), 401);
  EXPECT_EQ(Value("wyx.plr-endpoint.username"), "u");
  EXPECT_EQ(Value("wyx.plr-endpoint.api-token"), "");
  // The url is empty because a read picks the record by type alone.
  auto got = GetEndpointConfig(*endpoints_, Request(EndpointConfig::PLR, ""));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message(), R"({"url":")" + fake_.BaseUrl() +
                                R"(","username":"u","password":"p","region":"","token":""})");
}

// Covers a dead address twice, first with no certificate on record and then with a real one, since
// the outcome for the fingerprint differs.
TEST_F(EndpointHandlersTest, AnUnreachableEndpointIsStoredWithoutReplacingItsRecord) {
  std::string down = "https://127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto first = IsSameCert(*endpoints_, Request(EndpointConfig::PLR, down));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code(), 409);
  // No certificate could be fetched, so there is no summary to show.
  EXPECT_EQ(first->message(), "");
  auto set = SetEndpointConfig(*endpoints_, Request(EndpointConfig::PLR, down, "", "", "tok"), &queue_);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->code(), 401);
  EXPECT_EQ(Items(), std::vector<std::string>{"Pellory"});
  // With no earlier record, a fixed text takes the fingerprint's place. The next comparison for
  // the dead address then answers 200.
  EXPECT_EQ(Value("wyx.plr-endpoint.ssl-fingerprint"), "bypass-fingerprint");
  EXPECT_EQ(IsSameCert(*endpoints_, Request(EndpointConfig::PLR, down))->code(), 200);

  // The peer can be reached now, so its real certificate differs from the fixed text and has to be
  // shown before the set below may replace it.
  ASSERT_EQ(IsSameCert(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl()))->code(), 409);
  ASSERT_TRUE(SetEndpointConfig(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl(), "", "", "tok"), &queue_));
  std::string fp = Value("wyx.plr-endpoint.ssl-fingerprint");
  EXPECT_EQ(fp, testsupport::FingerprintHex(fake_.https().leaf().cert_pem));
  ASSERT_TRUE(SetEndpointConfig(*endpoints_, Request(EndpointConfig::PLR, down, "", "", "tok"), &queue_));
  // Going back to the dead address succeeds but leaves the real fingerprint alone, unlike the
  // first time.
  EXPECT_EQ(Value("wyx.plr-endpoint.ssl-fingerprint"), fp);
}

// Steps through the states of a certificate: never shown, swapped after showing, shown and stored,
// swapped after storing.
TEST_F(EndpointHandlersTest, OnlyTheCertificateShownIsRecorded) {
  // The request is identical each time, so a different outcome comes from the certificate or from
  // what was shown.
  auto set = [&] { return SetEndpointConfig(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl(), "", "", "tok"), &queue_); };
  std::string changed = "the certificate of " + fake_.BaseUrl() +
                        " changed after it was shown; run the command again";
  // Never shown: refused, nothing written.
  std::string before = FileText();
  EXPECT_EQ(ErrorOf(set()), changed);
  ASSERT_EQ(IsSameCert(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl() + "/"))->code(), 409);
  // The peer now serves another leaf than the one just shown, so the earlier showing no longer
  // covers it.
  fake_.https().SwitchLeaf();
  EXPECT_EQ(ErrorOf(set()), changed);
  EXPECT_EQ(FileText(), before);
  // The checked lookup proves the keys are absent, where Value would also accept an empty one.
  EXPECT_FALSE(store_.config->GetConfigValueWithCheck("wyx.plr-endpoint.ssl-fingerprint"));
  EXPECT_FALSE(store_.config->GetConfigValueWithCheck("wyx.plr-endpoint.url"));
  EXPECT_TRUE(Items().empty());

  // Shown again: stored; the recorded leaf needs no showing afterwards.
  ASSERT_EQ(IsSameCert(*endpoints_, Request(EndpointConfig::PLR, fake_.BaseUrl()))->code(), 409);
  ASSERT_TRUE(set());
  std::string b = testsupport::FingerprintHex(fake_.https().leaf().cert_pem);
  EXPECT_EQ(Value("wyx.plr-endpoint.ssl-fingerprint"), b);
  // No IsSameCert comes before this second set: the served leaf matches the record, and that is
  // enough.
  ASSERT_TRUE(set());
  // A swap after the record: refused, the recorded fingerprint stays.
  fake_.https().SwitchLeaf();
  EXPECT_EQ(ErrorOf(set()), changed);
  EXPECT_EQ(Value("wyx.plr-endpoint.ssl-fingerprint"), b);
}

TEST_F(EndpointHandlersTest, KindsStoreTheirOwnKeysAndAnswerTheWholeRecord) {
  auto s3 = SetEndpointConfig(*endpoints_, Request(EndpointConfig::CLOUDIANS3, "http://s3.example:80//", "u", "p"), &queue_);
  ASSERT_TRUE(s3) << s3.error();
  EXPECT_EQ(s3->code(), 401);  // the platform test is not there: stored, not passed
  EXPECT_EQ(s3->message(), R"({"url":"http://s3.example:80/","username":"u","password":"p","region":"","token":""})");
  EXPECT_EQ(Value("wyx.client.cloudian.s3.endpoint"), "http://s3.example:80/");
  // The reply repeats the user name it was sent, but this kind does not store one.
  EXPECT_EQ(Value("wyx.client.cloudian.s3.username"), "");
  EXPECT_FALSE(store_.config->GetConfigValueWithCheck("wyx.client.cloudian.s3.ssl-fingerprint"));
  EXPECT_EQ(Items(), std::vector<std::string>{"Cloudian S3 Service"});

  // Numbers outside the known types come back as errors, and the checks after the loop show that
  // they posted nothing and left the system url empty.
  for (auto type : {0, 10, -1}) {
    auto bad = SetEndpointConfig(*endpoints_, Request(static_cast<EndpointConfig::EndpointType>(type), "https://x"), &queue_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown endpoint type");
  }
  EXPECT_EQ(GetEndpointConfig(*endpoints_, Request(static_cast<EndpointConfig::EndpointType>(10), "")).error(),
            "unknown endpoint type");
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(Value("zomi.system.endpoint.url"), "");

  auto sys = SetSystemEndpoint(*endpoints_, [] {
    messages::SystemEndpointRequest r;
    r.set_endpoint("https://s3.example:443/");
    return r;
  }());
  ASSERT_TRUE(sys);
  // The system endpoint keeps its trailing slash, and its reply uses the field names URL and
  // Region. The YUBENDPOINT type below reads the same record back.
  EXPECT_EQ(sys->message(), R"({"URL":"https://s3.example:443/","Region":""})");
  // The region was not given, yet its key exists with an empty value.
  EXPECT_TRUE(store_.config->GetConfigValueWithCheck("zomi.system.endpoint.region"));
  EXPECT_EQ(GetEndpointConfig(*endpoints_, Request(EndpointConfig::YUBENDPOINT, ""))->message(),
            R"({"url":"https://s3.example:443/","username":"","password":"","region":"","token":""})");
  // A known kind that was never set answers with a full record of empty fields, not an error.
  EXPECT_EQ(GetEndpointConfig(*endpoints_, Request(EndpointConfig::CLOUDIANADMIN, ""))->message(),
            R"({"url":"","username":"","password":"","region":"","token":""})");
}

// Unlike the other kinds, which are stored with a 401 when their test fails, a database that
// cannot be reached is an error and the old url stays. No queue item is posted either.
TEST_F(EndpointHandlersTest, ADatabaseIsTestedBeforeAnythingIsStored) {
  (void)store_.config->SetConfigValue("wendle.datasource.url", "jdbc:postgresql://old:5432/db");
  auto bad = SetEndpointConfig(*endpoints_, Request(EndpointConfig::DB, "jdbc:postgresql://127.0.0.1:" +
                                                               std::to_string(testsupport::FreePort()) +
                                                               "/db?sslmode=disable"),
                               &queue_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "DB can't pass validate");
  EXPECT_EQ(Value("wendle.datasource.url"), "jdbc:postgresql://old:5432/db");
  EXPECT_TRUE(Items().empty());
}

// A database has no certificate kind at all, while the ECS console has one but is refused for its
// http address. The two error texts show at which step each stops.
TEST_F(EndpointHandlersTest, IsSameCertRefusesKindsWithoutCertificates) {
  EXPECT_EQ(IsSameCert(*endpoints_, Request(EndpointConfig::DB, "https://db")).error(),
            "get third party certificate, ERROR: get endpoint kind, ERROR: this is unknow type");
  EXPECT_EQ(IsSameCert(*endpoints_, Request(EndpointConfig::ECSCONSOLE, "http://ecs:9020")).error(),
            "get third party certificate, ERROR: protocol http is not https");
}

}  // namespace
}  // namespace yub::keeper::server
