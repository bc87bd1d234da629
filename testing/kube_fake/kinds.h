// The resource kinds the fake API server serves, one table row per kind. The built-in kinds
// are always served; further API groups are switched on by name (the --groups flag), each a
// named list of rows in OptionalGroups().
#pragma once

#include <map>
#include <string>
#include <vector>

namespace yub::testsupport::kube {

// What an object name of the kind must be, as the API server checks it.
enum class NameRule {
  kSubdomain,  // DNS-1123 subdomain, at most 253 characters (most kinds)
  kLabel,      // DNS-1123 label, at most 63 (Namespace)
  kLabel1035,  // DNS-1035 label, at most 63, starting with a letter (Service)
};

struct KindInfo {
  std::string group;  // "" for the core group
  std::string version;
  std::string kind;
  std::string plural;
  std::string singular;
  bool namespaced = true;
  bool status = false;  // has the status subresource; metadata.generation counts other changes
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  NameRule name_rule = NameRule::kSubdomain;

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // "configmaps" or "deployments.apps", as the API server names a resource in its messages.
  std::string QualifiedResource() const { return group.empty() ? plural : plural + "." + group; }
};

// Namespace, ConfigMap, Secret, Service, ServiceAccount, Deployment, Ingress, Lease.
const std::vector<KindInfo>& BuiltinKinds();

// Groups served on request, by name: "cert-manager" (Issuer, ClusterIssuer), "contour"
// (HTTPProxy), "yubrel" (the operator's YUBApp). A new group is one more entry here.
const std::map<std::string, std::vector<KindInfo>>& OptionalGroups();

}  // namespace yub::testsupport::kube
