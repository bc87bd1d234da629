// The JSON form of the app entity records, held against a checked-in log of it (see
// testing/record_json_log.h): a change of the mapping must leave every written byte and every
// reading outcome as it was.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operator/api/nebrix/v1alpha1/types_json.h"
#include "operator/internal/common/entity.h"
#include "operator/internal/common/entity_json.h"
#include "testing/record_json_log.h"

namespace yub::op::internal::common {
namespace {

using nlohmann::json;

// The included file must hold string literals that complete this initializer, which is why the
// semicolon stands on a line of its own after the directive.
constexpr std::string_view kKept =
#include "operator/internal/common/records_json_test.golden"
    ;

// Sets a token, a password and an access key, so the masked texts logged at the end of the test
// have secrets to work on.
v1alpha1::YUBConfigurationSpec Spec() {
  v1alpha1::YUBConfigurationSpec s;
  s.s3Replicas = 2;
  s.plr = {.endpoint = "https://plr", .clientName = "c", .refreshToken = "tok"};
  s.database = {.hostname = "db", .port = 5432, .password = "pw"};
  s.platforms = {{.platform = "amazon", .accessKey = "ak"}};
  return s;
}

// The second entry ends in an empty string, which puts the writing of an empty field into the log
// as well.
const std::vector<Condition> kConditions = {{"PlrInvalid", "True", "EmptyValue", "m"},
                                            {"TlsInvalid", "True", "Bad", ""}};

TEST(RecordJsonTest, EveryRecordWritesAndReadsAsKept) {
  testing::RecordJsonLog log;
  log.Add("Condition", kConditions[0]);
  YUBValidation validation{"cfg-1", Spec(), kConditions};
  log.Add("YUBValidation", validation);
  YubService service{"cfg-1", kConditions, ServiceRunning, Spec(), "3.0.0"};
  log.Add("YubService", service);
  KubeOperator kube{"3.0.0-12", "rack-4", "east", "2024-03-08T07:19:50Z"};
  log.Add("KubeOperator", kube);
  GrafanaDashboard dashboard{"name", "desc", "u1", "T", "1", "https://g/d/u1"};
  log.Add("GrafanaDashboard", dashboard);
  // The explicit length of 10 keeps the bytes after the embedded NUL; without it the string would
  // end at "pem". The last byte, 0xFF, is never valid in UTF-8, so the log also holds what the
  // mapping does with such text. The second dashboard sets nothing but its uid.
  log.Add("Grafana", Grafana{{dashboard, GrafanaDashboard{.uid = "u2"}}, std::string("pem\0bytes\xff", 10)});
  v1alpha1::YUBProductInfo product{"3.0.0", "3.0.0-12", "repo/op", "s1", "repo/s", "ui1"};
  TaskResultContentEntity entity{product, *v1alpha1::Time::Parse("2024-05-01T00:00:00Z"),
                                 v1alpha1::YUBConfiguration{"cfg-1", Spec()}, validation, service};
  log.Add("TaskResultContentEntity", entity);
  TaskResultContent content;
  // Free-form JSON with a nested object and an explicit null, which is distinct from a key that is
  // absent.
  content.arguments = json{{"arguments", {{"x", 1}}}, {"n", nullptr}};
  content.entity = entity;
  content.entityId = "urn:vcloud:entity:halvek:yubApp:1234";
  content.typeId = "urn:vcloud:type:halvek:yubApp:1.0.0";
  log.Add("TaskResultContent", content);

  // The whole app entity: what is read from it, and what writing back leaves in it.
  json body = {{"productInfo", product},         {"requestedDeletionDate", nullptr},
               {"configuration", *entity.configuration}, {"validation", validation},
               {"service", service},                   {"kubeOperator", kube},
               {"name", "app"}};
  // Turns an error result into an exception so that the function can return a plain record. In the
  // direct call below, such an exception fails the test.
  auto read = [](const json& b) {
    auto r = ReadAppEntity(b);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  };
  // Writes an optional part only when it is present, so a part that was not read shows up as a
  // missing key rather than a null.
  auto shown = [](const AppEntityRecord& r) {
    json j = {{"productInfo", r.productInfo}, {"requestedDeletionDate", r.requestedDeletionDate}};
    if (r.configuration) j["configuration"] = *r.configuration;
    if (r.validation) j["validation"] = *r.validation;
    if (r.service) j["service"] = *r.service;
    if (r.kubeOperator) j["kubeOperator"] = *r.kubeOperator;
    return j;
  };
  log.Add("AppEntityRecord", read(body), shown, read);
  AppEntityUpdate update{{{"https://s3", "r1"}}, kube, validation, service,
                         Grafana{{dashboard}, "pem"}};
  // Runs a full update and one with nothing set, each over a copy of the body and into a null JSON
  // value. The fresh copy per round keeps the first update from showing in the second. The body's
  // "name" is not among the keys printed by shown, so only these dumps tell what becomes of it.
  for (const AppEntityUpdate& u : {update, AppEntityUpdate{}}) {
    json written = body;
    WriteAppEntity(written, u);
    json fresh;
    WriteAppEntity(fresh, u);
    log.Note("AppEntityUpdate over a body " + written.dump());
    log.Note("AppEntityUpdate into nothing " + fresh.dump());
  }
  // Logs the masked forms too, so a change in what is hidden or how it is shown also differs from
  // the kept text.
  log.Note("masked " + MaskedText(validation) + " " + MaskedText(service) + " " + MaskedText(content));
  // Must stay last, so that everything logged above is part of the comparison.
  log.Compare(kKept);
}

}  // namespace
}  // namespace yub::op::internal::common
