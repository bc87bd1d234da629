// The element kind "service": a network service asked of the network manager of one data centre
// of the solutions organization, through a defined entity of the platform type service. The
// twin of network-policy (networkpolicy/network_entity.h), and like it not upgradable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/elements/networkpolicy/network_entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::service {

struct Binding {
  std::int64_t Port = 0;
  std::int64_t TargetPort = 0;
  std::string Protocol;
  std::string Type;
  static void Describe(utils::RecordBuilder<Binding>& r);
};

struct SpecService : networkpolicy::NetworkEntityOperations<SpecService> {
  std::string Vdc;  // the data centre's id
  std::string PrivateIp;
  std::string FirewallStrategy;
  std::vector<Binding> Bindings;
  static void Describe(utils::RecordBuilder<SpecService>& r);

  static const networkpolicy::NetworkEntityKind& Kind();
  nlohmann::json Content(const std::string& network_manager_id) const;
};

// The entity content: networkManagerId always, the other fields only when set, and in each
// binding its port always and the other keys when set.
nlohmann::json serviceEntity(const SpecService& spec, const std::string& network_manager_id);

}  // namespace yub::addon::elements::service
