/*
 * Turns the settings of a network service into the JSON content of its defined entity. The
 * Describe methods tie the manifest's keys to the fields, and serviceEntity writes the fields that
 * are set back out under the entity's keys. Creating and removing come from the
 * NetworkEntityOperations base, to which Kind gives the names and log texts and Content the body
 * for the network manager it passes in.
 */
#include "addon-tool/elements/service/service.h"

namespace yub::addon::elements::service {

void Binding::Describe(utils::RecordBuilder<Binding>& r) {
  r.Field("Port", &Binding::Port, R"(json:"port")");
  r.Field("TargetPort", &Binding::TargetPort, R"(json:"targetPort,omitempty")");
  r.Field("Protocol", &Binding::Protocol, R"(json:"protocol,omitempty")");
  r.Field("Type", &Binding::Type, R"(json:"type,omitempty")");
}

void SpecService::Describe(utils::RecordBuilder<SpecService>& r) {
  r.Field("Vdc", &SpecService::Vdc, R"(json:"vdc")");
  r.Field("PrivateIp", &SpecService::PrivateIp, R"(json:"privateIp,omitempty")");
  r.Field("FirewallStrategy", &SpecService::FirewallStrategy, R"(json:"firewallStrategy,omitempty")");
  r.Field("Bindings", &SpecService::Bindings, R"(json:"bindings,omitempty")");
}

// Vdc is left out of the content: the network manager id passed in stands for the data centre
// here.
nlohmann::json serviceEntity(const SpecService& spec, const std::string& network_manager_id) {
  nlohmann::json out = {{"networkManagerId", network_manager_id}};
  if (!spec.PrivateIp.empty()) out["privateIp"] = spec.PrivateIp;
  if (!spec.FirewallStrategy.empty()) out["firewallStrategy"] = spec.FirewallStrategy;
  if (!spec.Bindings.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& b : spec.Bindings) {
      nlohmann::json item = {{"port", b.Port}};
      // Zero means not set for the target port, whereas the port above is written even when it is
      // zero.
      if (b.TargetPort != 0) item["targetPort"] = b.TargetPort;
      if (!b.Protocol.empty()) item["protocol"] = b.Protocol;
      if (!b.Type.empty()) item["type"] = b.Type;
      list.push_back(std::move(item));
    }
    out["bindings"] = std::move(list);
  }
  return out;
}

const networkpolicy::NetworkEntityKind& SpecService::Kind() {
  // Static, so the returned reference stays valid after the call.
  static const networkpolicy::NetworkEntityKind kind{
      .nss = "service", .what = "service", .creating = "Creating service", .deleting = "Deleting service"};
  return kind;
}

nlohmann::json SpecService::Content(const std::string& network_manager_id) const {
  return serviceEntity(*this, network_manager_id);
}

}  // namespace yub::addon::elements::service
