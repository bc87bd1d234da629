// The element kind "network-policy": a policy asked of the network manager of one data centre of
// the solutions organization, through a defined entity of the platform type network_policy.
// It cannot be upgraded (network_entity.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/elements/networkpolicy/network_entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::networkpolicy {

struct Service {
  std::string Type;
  std::string Protocol;
  std::int64_t SourcePort = 0;
  std::int64_t TargetPort = 0;
  static void Describe(utils::RecordBuilder<Service>& r);
};

struct SpecNetworkPolicy : NetworkEntityOperations<SpecNetworkPolicy> {
  std::string Vdc;  // the data centre's id
  std::string Type;
  std::vector<std::string> Sources;
  std::vector<std::string> Destinations;
  std::vector<Service> Services;
  static void Describe(utils::RecordBuilder<SpecNetworkPolicy>& r);

  static const NetworkEntityKind& Kind();
  nlohmann::json Content(const std::string& network_manager_id) const;
};

// The entity content: networkManagerId and type always, the lists only when not empty, and in
// each service only the keys that are set.
nlohmann::json networkPolicyEntity(const SpecNetworkPolicy& spec, const std::string& network_manager_id);

}  // namespace yub::addon::elements::networkpolicy
