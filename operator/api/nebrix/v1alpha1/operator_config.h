// `OperatorConfig`, the kind of the operator's configuration file (YAML or JSON): the controller
// manager's own settings at the top level (ControllerManagerConfigurationSpec), then the
// operator's keys and its Pellory access (`plr`). LoadOperatorConfig reads such a file.
// Plain values; a copy is a deep copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/plrclient/client.h"

namespace yub::op::api::nebrix::v1alpha1 {

using Duration = std::chrono::nanoseconds;

struct LeaderElectionConfiguration {
  std::optional<bool> leaderElect;  // unset when the file leaves it out
  Duration leaseDuration{0}, renewDeadline{0}, retryPeriod{0};
  std::string resourceLock, resourceName, resourceNamespace;
  friend bool operator==(const LeaderElectionConfiguration&,
                         const LeaderElectionConfiguration&) = default;
};

struct ControllerConfigurationSpec {
  std::map<std::string, int> groupKindConcurrency;  // "Kind.group" -> workers
  // Read as integer nanoseconds, or as a duration text.
  std::optional<Duration> cacheSyncTimeout;
  friend bool operator==(const ControllerConfigurationSpec&,
                         const ControllerConfigurationSpec&) = default;
};

struct ControllerMetrics {
  std::string bindAddress;
  friend bool operator==(const ControllerMetrics&, const ControllerMetrics&) = default;
};

struct ControllerHealth {
  std::string healthProbeBindAddress, readinessEndpointName, livenessEndpointName;
  friend bool operator==(const ControllerHealth&, const ControllerHealth&) = default;
};

struct ControllerWebhook {
  std::optional<int> port;
  std::string host, certDir;
  friend bool operator==(const ControllerWebhook&, const ControllerWebhook&) = default;
};

// The manager's settings as the file gives them; unset keys stay unset.
struct ControllerManagerConfigurationSpec {
  std::optional<Duration> syncPeriod;
  std::optional<LeaderElectionConfiguration> leaderElection;
  std::string cacheNamespace;
  std::optional<Duration> gracefulShutDown;
  std::optional<ControllerConfigurationSpec> controller;
  ControllerMetrics metrics;
  ControllerHealth health;
  ControllerWebhook webhook;
  friend bool operator==(const ControllerManagerConfigurationSpec&,
                         const ControllerManagerConfigurationSpec&) = default;
};

struct APITokenRef {
  std::string name, namespace_, tokenKey, userKey;  // namespace_: JSON key "namespace"
  friend bool operator==(const APITokenRef&, const APITokenRef&) = default;
};

struct PLRConfig {
  plrclient::Config config;  // url, insecure, timeout, tokenExpiration, apiVersion (inline)
  std::string org;
  std::optional<APITokenRef> apiToken;
  bool enabled = false;
  std::map<std::string, Duration> watchIntervals;  // kind name -> poll interval
  Duration keepaliveInterval{0};
};

class OperatorConfig : public kube::Object {
 public:
  static kube::GroupVersionKind Kind() { return {kGroup, kVersion, "OperatorConfig"}; }

  ControllerManagerConfigurationSpec manager;  // inline at the top level
  std::string clusterID, yubNamespace;
  Duration reconciliationInterval{0};
  std::string rdeTypeID, rdeInstanceName, clusterName;
  PLRConfig plr;

  std::unique_ptr<kube::Object> DeepCopyObject() const override {
    return std::make_unique<OperatorConfig>(*this);
  }
  bool AssignFrom(const kube::Object& other) override {
    if (typeid(other) != typeid(OperatorConfig)) return false;
    *this = static_cast<const OperatorConfig&>(other);
    return true;
  }
  std::unique_ptr<OperatorConfig> DeepCopy() const {
    return std::make_unique<OperatorConfig>(*this);
  }
  void DeepCopyInto(OperatorConfig& out) const { out = *this; }

 protected:
  void BodyToJson(nlohmann::json& out) const override;
  Status BodyFromJson(const nlohmann::json& value) override;
};

// Reads the file at `path` (YAML or JSON, one document) as an OperatorConfig: the document must
// say apiVersion yubrel.halvek.io/v1alpha1 and kind OperatorConfig.
Result<OperatorConfig> LoadOperatorConfig(const std::string& path);
// The same from the document's text.
Result<OperatorConfig> DecodeOperatorConfig(std::string_view text);

}  // namespace yub::op::api::nebrix::v1alpha1
