/*
 * Maps the network-policy definition in both directions: Describe ties the record's fields to the
 * keys they are read from, and networkPolicyEntity writes them out as the content of the entity.
 * The shared creation code calls Content with the network manager's id once it has found the data
 * centre. Vdc serves only to find that manager and is not part of the content.
 */
#include "addon-tool/elements/networkpolicy/networkpolicy.h"

namespace yub::addon::elements::networkpolicy {

// These keys are repeated by hand in networkPolicyEntity, so a field added or renamed here has to
// be changed there too.
void Service::Describe(utils::RecordBuilder<Service>& r) {
  r.Field("Type", &Service::Type, R"(json:"type,omitempty")");
  r.Field("Protocol", &Service::Protocol, R"(json:"protocol,omitempty")");
  r.Field("SourcePort", &Service::SourcePort, R"(json:"sourcePort,omitempty")");
  r.Field("TargetPort", &Service::TargetPort, R"(json:"targetPort,omitempty")");
}

void SpecNetworkPolicy::Describe(utils::RecordBuilder<SpecNetworkPolicy>& r) {
  r.Field("Vdc", &SpecNetworkPolicy::Vdc, R"(json:"vdc")");
  r.Field("Type", &SpecNetworkPolicy::Type, R"(json:"type")");
  r.Field("Sources", &SpecNetworkPolicy::Sources, R"(json:"sources,omitempty")");
  r.Field("Destinations", &SpecNetworkPolicy::Destinations, R"(json:"destinations,omitempty")");
  r.Field("Services", &SpecNetworkPolicy::Services, R"(json:"services,omitempty")");
}

nlohmann::json networkPolicyEntity(const SpecNetworkPolicy& spec, const std::string& network_manager_id) {
  nlohmann::json out = {{"networkManagerId", network_manager_id}, {"type", spec.Type}};
  if (!spec.Sources.empty()) out["sources"] = spec.Sources;
  if (!spec.Destinations.empty()) out["destinations"] = spec.Destinations;
  if (!spec.Services.empty()) {
    // Started as an explicit array, and each item as an explicit object, because a default json
    // value is null. A service with nothing set thus becomes {} and still takes its place in the
    // list.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : spec.Services) {
      nlohmann::json item = nlohmann::json::object();
      if (!s.Type.empty()) item["type"] = s.Type;
      if (!s.Protocol.empty()) item["protocol"] = s.Protocol;
      // Zero stands for "not set", so a port given as 0 is left out just like a missing one.
      if (s.SourcePort != 0) item["sourcePort"] = s.SourcePort;
      if (s.TargetPort != 0) item["targetPort"] = s.TargetPort;
      list.push_back(std::move(item));
    }
    out["services"] = std::move(list);
  }
  return out;
}

const NetworkEntityKind& SpecNetworkPolicy::Kind() {
  // One shared object, built on first use, so the returned reference stays valid after the call.
  static const NetworkEntityKind kind{.nss = "network_policy",
                                      .what = "policy",
                                      .creating = "Creating network policy",
                                      .deleting = "Deleting network policy"};
  return kind;
}

nlohmann::json SpecNetworkPolicy::Content(const std::string& network_manager_id) const {
  return networkPolicyEntity(*this, network_manager_id);
}

}  // namespace yub::addon::elements::networkpolicy
