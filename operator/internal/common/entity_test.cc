/*
 * Exercises the app entity's JSON in both directions: reading a body into a record, writing an
 * update back into a body, and parsing a decrypt result. The read and write tests take fresh
 * copies of one sample body, so each can alter its own copy and still rebuild the original to
 * compare against. Between them they pin down how absent, null and wrongly typed keys differ, and
 * which keys a write may touch.
 */
#include "operator/internal/common/entity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operator/internal/common/entity_json.h"

namespace yub::op::internal::common {
namespace {

using nlohmann::json;

// Besides the keys the record reads, this holds "name", "custom" and, inside the heartbeat,
// "extra", which have no field to land in. It has no "endpoints", "service" or "grafana", so those
// appear only through a write.
json SampleBody() {
  return json::parse(R"({
    "productInfo": {"version": "3.0.0", "operatorVersion": "3.0.0-12", "serverVersion": "s1"},
    "requestedDeletionDate": null,
    "configuration": {"uid": "cfg-1", "spec": {"s3Replicas": 1, "database": {"password": "pw-secret"}}},
    "validation": {"configurationReference": "cfg-0", "conditions": [
        {"type": "PlrInvalid", "status": "True", "reason": "EmptyValue", "message": "m"}]},
    "kubeOperator": {"clusterLocation": "rack-4", "extra": 1},
    "name": "app",
    "custom": {"nested": [1, 2, 3]}
  })");
}

TEST(EntityTest, ReadsTheOperatorsKeys) {
  auto r = ReadAppEntity(SampleBody());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->productInfo.operatorVersion, "3.0.0-12");
  // A JSON null reads as an unset time, not as an error.
  EXPECT_FALSE(r->requestedDeletionDate.IsSet());
  ASSERT_TRUE(r->configuration);
  EXPECT_EQ(r->configuration->uid, "cfg-1");
  EXPECT_EQ(r->configuration->spec.database.password, "pw-secret");
  ASSERT_TRUE(r->validation);
  EXPECT_EQ(r->validation->conditions.at(0), NewCondition("PlrInvalid", "True", "EmptyValue", "m"));
  EXPECT_FALSE(r->service);
  ASSERT_TRUE(r->kubeOperator);
  EXPECT_EQ(r->kubeOperator->clusterLocation, "rack-4");

  json no_heartbeat = SampleBody();
  // The heartbeat is more lenient than the other keys: a value that is not an object reads as no
  // heartbeat, while the wrong type under s3Replicas below fails the whole read.
  no_heartbeat["kubeOperator"] = "not an object";
  EXPECT_FALSE(ReadAppEntity(no_heartbeat)->kubeOperator);
  no_heartbeat.erase("kubeOperator");
  EXPECT_FALSE(ReadAppEntity(no_heartbeat)->kubeOperator);
  // An empty object still counts as a heartbeat, and a body lacking all the other keys still reads
  // successfully.
  EXPECT_TRUE(ReadAppEntity(json::parse(R"({"kubeOperator": {}})"))->kubeOperator);

  json bad = SampleBody();
  bad["configuration"]["spec"]["s3Replicas"] = "one";
  EXPECT_FALSE(ReadAppEntity(bad));
}

TEST(EntityTest, WritingBackKeepsEveryOtherKey) {
  json body = SampleBody();
  AppEntityUpdate update;
  update.kubeOperator = KubeOperator{"3.0.0-12", "rack-4", "east", "2024-03-08T07:19:50Z"};
  update.service.serviceStatus = ServiceRunning;
  update.service.configurationReference = "cfg-1";
  update.grafana.caBundle = "pem bytes";
  update.grafana.dashboards = {{.uid = "u1", .title = "T", .version = "1", .url = "https://g/d/u1/t"}};
  WriteAppEntity(body, update);

  json want = SampleBody();
  // Only the keys this update writes are taken out of both sides, so the comparison covers
  // validation as well as the unknown keys. Erasing a key that is absent does nothing.
  for (const char* key : {"endpoints", "kubeOperator", "service", "grafana"}) want.erase(key);
  json rest = body;
  for (const char* key : {"endpoints", "kubeOperator", "service", "grafana"}) rest.erase(key);
  EXPECT_EQ(rest, want);  // the stored validation stays when none is written
  EXPECT_EQ(body["endpoints"], json::array());
  // The whole object is compared, which shows that the heartbeat is replaced and not merged: the
  // sample's "extra" is gone.
  EXPECT_EQ(body["kubeOperator"], json::parse(R"({"version":"3.0.0-12","clusterLocation":"rack-4",
      "clusterName":"east","lastUpdateTimestamp":"2024-03-08T07:19:50Z"})"));
  EXPECT_EQ(body["service"]["serviceStatus"], "RUNNING");
  EXPECT_EQ(body["service"]["conditions"], json::array());
  // The nine bytes of "pem bytes" become twelve Base64 characters, with no padding.
  EXPECT_EQ(body["grafana"]["caBundle"], "cGVtIGJ5dGVz");
  // An empty optional string is left out of the JSON, not written as "".
  EXPECT_FALSE(body["grafana"]["dashboards"][0].contains("name"));

  update.validation = YUBValidation{.configurationReference = "cfg-1"};
  update.endpoints = {{"https://s3.yub", "r1"}};
  // With no heartbeat in the update, the stored one must survive unchanged, "extra" included.
  update.kubeOperator.reset();
  json again = SampleBody();
  WriteAppEntity(again, update);
  EXPECT_EQ(again["validation"]["conditions"], json::array());
  EXPECT_EQ(again["validation"]["configurationReference"], "cfg-1");
  EXPECT_EQ(again["endpoints"], json::parse(R"([{"url":"https://s3.yub","region":"r1"}])"));
  EXPECT_EQ(again["kubeOperator"], SampleBody()["kubeOperator"]);
  // The round trip decodes the Base64 bundle again and turns the omitted dashboard name back into
  // an empty string.
  json round = again["grafana"];
  EXPECT_EQ(round.get<Grafana>(), update.grafana);
}

TEST(EntityTest, TaskResultContent) {
  auto content = ParseTaskResultContent(R"({
    "arguments": {"a": 1},
    "entity": {"productInfo": {"version": "1"}, "requestedDeletionDate": "2024-01-02T03:04:05Z",
               "configuration": {"uid": "c", "spec": {"plr": {"refreshToken": "rt-secret"}}},
               "validation": null},
    "entityId": "urn:nebrix:entity:halvek:yubRel:0b2c-uuid",
    "typeId": "urn:nebrix:type:halvek:yubRel:1.0.0"})");
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(content->EntityUuid(), "0b2c-uuid");
  EXPECT_EQ(content->arguments.get()["a"], 1);
  ASSERT_TRUE(content->entity.configuration);
  // Validation is null in the text and service is absent; both read as an empty optional.
  EXPECT_FALSE(content->entity.validation);
  EXPECT_FALSE(content->entity.service);
  EXPECT_EQ(content->entity.requestedDeletionDate.String(), "2024-01-02T03:04:05Z");
  std::string masked = MaskedText(*content);
  EXPECT_EQ(masked.find("rt-secret"), std::string::npos) << masked;
  // Here an unset record is written as an explicit null, unlike the optional dashboard strings,
  // which are dropped.
  json back = *content;
  EXPECT_TRUE(back["entity"]["service"].is_null());
  EXPECT_FALSE(ParseTaskResultContent("{not json"));
}

}  // namespace
}  // namespace yub::op::internal::common
