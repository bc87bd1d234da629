// The operator's API, group version yubrel.halvek.io/v1alpha1: the app kind `YUBApp` (one add-on
// instance of the storage middleware), its list, and every record its definition is made of. The
// operator configuration file's kind `OperatorConfig` is in operator_config.h.
//
// Records are plain values: a copy is a deep copy (lists and maps get their own storage), so a
// reconcile may change the copy a cache handed out. The JSON mapping (types_json.h) leaves an
// optional text, number, boolean, list or map out when it is empty and always writes nested
// records and times. The text form of a record that holds secrets (fmt "{}", and so every log
// field) prints each non-empty secret as "********"; the JSON form is unchanged.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "operator/base/errors.h"
#include "operator/kube/object.h"
#include "operator/kube/scheme.h"

namespace yub::op::api::nebrix::v1alpha1 {

using base::Result;
using base::Status;

inline constexpr char kGroup[] = "yubrel.halvek.io";
inline constexpr char kVersion[] = "v1alpha1";

const kube::GroupVersion& GroupVersion();
const kube::GroupVersionKind& YUBAppGVK();
const kube::GroupVersionKind& YUBAppListGVK();

// A point in time to the second, in UTC; unset is written as null.
struct Time {
  std::optional<std::chrono::sys_seconds> value;

  bool IsSet() const { return value.has_value(); }
  // RFC 3339 ("2024-03-08T07:19:50Z"); empty when unset.
  std::string String() const;
  // An RFC 3339 text with any zone offset and fraction; the fraction is dropped.
  static Result<Time> Parse(std::string_view text);
  static Time Now();
  friend bool operator==(const Time&, const Time&) = default;
};

// A Kubernetes condition of an object's status.
struct Condition {
  std::string type, status;
  std::int64_t observedGeneration = 0;
  Time lastTransitionTime;
  std::string reason, message;
  friend bool operator==(const Condition&, const Condition&) = default;
};

// Puts the condition into the list by its type, as Kubernetes' own helper does: a new type is
// appended (its transition time now when unset); an existing one takes the new status, reason,
// message and generation, and its transition time changes only when the status changes.
void SetStatusCondition(std::vector<Condition>& conditions, Condition condition);

struct YUBProductInfo {
  std::string version, operatorVersion, operatorImageRepository, serverVersion,
      serverImageRepository, uiVersion;
  friend bool operator==(const YUBProductInfo&, const YUBProductInfo&) = default;
};

struct YUBEndpoint {
  std::string url;
  std::string region;  // optional
  friend bool operator==(const YUBEndpoint&, const YUBEndpoint&) = default;
};

struct Resource {
  std::string cpu, memory;  // quantity texts, optional
  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Resources {
  Resource requests, limits;
  friend bool operator==(const Resources&, const Resources&) = default;
};

struct PLR {
  std::string endpoint, clientName;
  std::string refreshToken;  // secret
  std::string tlsCert;       // optional; filled in by validation
  std::string tlsCABundle;
  std::string tlsSignature;  // optional
  friend bool operator==(const PLR&, const PLR&) = default;
};

struct TLS {
  std::string tlsSource;  // "SELFSIGNED", "IMPORT" or "ISSUER"
  std::string tlsCert, tlsCABundle;
  std::string tlsPrivateKey;  // secret
  std::string tlsIssuer;
  friend bool operator==(const TLS&, const TLS&) = default;
};

struct Database {
  std::string configType, hostname;
  std::int32_t port = 0;
  std::string dbName, username;
  std::string password;  // secret
  std::string sslMode, tlsCABundle, jexPostgresInstance;  // optional
  friend bool operator==(const Database&, const Database&) = default;
};

struct PlatformEndpoint {
  std::string url;
  std::string tlsCABundle, tlsCert, tlsSignature, username;  // optional
  std::string password, secretKey;                           // optional secrets
  friend bool operator==(const PlatformEndpoint&, const PlatformEndpoint&) = default;
};

struct Platform {
  std::string platform;  // "cloudian", "ecs", "amazon" or "ruvo"
  std::string ruvoName;  // optional
  PlatformEndpoint s3, iam, admin, console;
  std::string accessKey, secretKey;  // optional secrets
  std::string region;                // optional
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct YUBConfigurationSpec {
  std::int32_t s3Replicas = 0;
  std::int32_t managementReplicas = 0;
  Resources resources;
  YUBEndpoint s3Endpoint, adminEndpoint;
  PLR plr;
  TLS tls;
  Database database;
  std::map<std::string, std::string> appProperties;  // optional
  std::string jvmArgs;                               // optional
  std::string currentPlatform;
  std::vector<Platform> platforms;
  friend bool operator==(const YUBConfigurationSpec&, const YUBConfigurationSpec&) = default;
};

struct YUBConfiguration {
  std::string uid;
  YUBConfigurationSpec spec;
  friend bool operator==(const YUBConfiguration&, const YUBConfiguration&) = default;
};

struct YUBAppSpec {
  YUBProductInfo productInfo;
  Time requestedDeletionDate;  // unset: no deletion requested
  YUBConfiguration configuration;
  friend bool operator==(const YUBAppSpec&, const YUBAppSpec&) = default;
};

struct YUBAppStatus {
  std::vector<Condition> conditions;  // optional
  friend bool operator==(const YUBAppStatus&, const YUBAppStatus&) = default;
};

// An app. Its kind is always YUBAppGVK(), whatever its type meta holds; setting the kind writes
// only the type meta (what ToJson writes as apiVersion and kind).
class YUBApp : public kube::Object {
 public:
  static kube::GroupVersionKind Kind() { return YUBAppGVK(); }

  YUBAppSpec spec;
  YUBAppStatus status;

  const kube::GroupVersionKind& GetObjectKind() const override { return YUBAppGVK(); }
  std::unique_ptr<kube::Object> DeepCopyObject() const override {
    return std::make_unique<YUBApp>(*this);
  }
  bool AssignFrom(const kube::Object& other) override {
    if (typeid(other) != typeid(YUBApp)) return false;
    *this = static_cast<const YUBApp&>(other);
    return true;
  }
  std::unique_ptr<YUBApp> DeepCopy() const { return std::make_unique<YUBApp>(*this); }
  void DeepCopyInto(YUBApp& out) const { out = *this; }

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;
};

// A list of apps; its kind is always YUBAppListGVK().
class YUBAppList : public kube::TypedList<YUBApp> {
 public:
  const kube::GroupVersionKind& GetObjectKind() const override { return YUBAppListGVK(); }
  std::unique_ptr<kube::ObjectList> DeepCopyList() const override {
    return std::make_unique<YUBAppList>(*this);
  }
  std::unique_ptr<YUBAppList> DeepCopy() const { return std::make_unique<YUBAppList>(*this); }
  // The list as the API server writes it; `items` always present.
  nlohmann::json ToJson() const;
};

// Null for null, else a new copy: the deep copy of a pointer.
template <class T>
std::unique_ptr<T> DeepCopy(const T* in) {
  return in ? std::make_unique<T>(*in) : nullptr;
}

// Registers OperatorConfig, then YUBApp and YUBAppList, under GroupVersion(); the first error.
Status AddToScheme(kube::Scheme& scheme);

// The secret fields of a configuration, each with its place ("plr.refreshToken",
// "platforms.1.s3.password"), in a fixed order; the pointers point into the given record.
std::vector<std::pair<std::string, std::string*>> SecretFields(YUBConfigurationSpec& spec);

// JSON texts with every non-empty secret as "********", for logs and error texts.
std::string MaskedText(const PLR& v);
std::string MaskedText(const TLS& v);
std::string MaskedText(const Database& v);
std::string MaskedText(const PlatformEndpoint& v);
std::string MaskedText(const Platform& v);
std::string MaskedText(const YUBConfigurationSpec& v);
std::string MaskedText(const YUBConfiguration& v);
std::string MaskedText(const YUBAppSpec& v);
std::string MaskedText(const YUBApp& v);

inline constexpr char kMasked[] = "********";

}  // namespace yub::op::api::nebrix::v1alpha1

// "{}" of a record that holds secrets prints its masked text.
#define YUB_V1ALPHA1_MASKED_FORMATTER(T)                                     \
  template <>                                                               \
  struct fmt::formatter<yub::op::api::nebrix::v1alpha1::T> {                \
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); } \
    template <class Ctx>                                                    \
    auto format(const yub::op::api::nebrix::v1alpha1::T& v, Ctx& ctx) const { \
      std::string t = yub::op::api::nebrix::v1alpha1::MaskedText(v);        \
      return std::copy(t.begin(), t.end(), ctx.out());                      \
    }                                                                       \
  };
YUB_V1ALPHA1_MASKED_FORMATTER(PLR)
YUB_V1ALPHA1_MASKED_FORMATTER(TLS)
YUB_V1ALPHA1_MASKED_FORMATTER(Database)
YUB_V1ALPHA1_MASKED_FORMATTER(PlatformEndpoint)
YUB_V1ALPHA1_MASKED_FORMATTER(Platform)
YUB_V1ALPHA1_MASKED_FORMATTER(YUBConfigurationSpec)
YUB_V1ALPHA1_MASKED_FORMATTER(YUBConfiguration)
YUB_V1ALPHA1_MASKED_FORMATTER(YUBAppSpec)
YUB_V1ALPHA1_MASKED_FORMATTER(YUBApp)
