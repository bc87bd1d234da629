// The resource kinds the fake API server serves, one table row per kind. The built-in kinds
// are always served; further API groups are switched on by name (the --groups flag), each a
// named list of rows in OptionalGroups().
#pragma once

#include <map>
#include <string>
#include <vector>

namespace yub::testsupport::kube {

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

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // "configmaps" or "deployments.apps", as the API server names a resource in its messages.
  std::string QualifiedResource() const { return group.empty() ? plural : plural + "." + group; }
};

// ConfigMap, Secret, Service, ServiceAccount, Deployment, Ingress, Lease.
const std::vector<KindInfo>& BuiltinKinds();

// Groups served on request, by name: "cert-manager" (Issuer, ClusterIssuer), "contour"
// (HTTPProxy), "yubrel" (the operator's YUBApp). A new group is one more entry here.
const std::map<std::string, std::vector<KindInfo>>& OptionalGroups();

}  // namespace yub::testsupport::kube
