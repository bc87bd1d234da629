/*
 * Holds the fixed rows that describe the served resource kinds: one list for the kinds that are
 * always there and one map of lists keyed by switch name. Each table is built on the first call of
 * its accessor and handed out by const reference, so callers share one copy.
 */
#include "testing/kube_fake/kinds.h"

namespace yub::testsupport::kube {

const std::vector<KindInfo>& BuiltinKinds() {
  // Rows are filled by position in KindInfo's member order; a row that stops before the name rule
  // gets kSubdomain.
  static const std::vector<KindInfo> kinds = {
      {"", "v1", "Namespace", "namespaces", "namespace", false, true, {"ns"}, {}, NameRule::kLabel},
      {"", "v1", "ConfigMap", "configmaps", "configmap", true, false, {"cm"}, {}},
      {"", "v1", "Secret", "secrets", "secret", true, false, {}, {}},
      {"", "v1", "Service", "services", "service", true, true, {"svc"}, {"all"}, NameRule::kLabel1035},
      {"", "v1", "ServiceAccount", "serviceaccounts", "serviceaccount", true, false, {"sa"}, {}},
      {"apps", "v1", "Deployment", "deployments", "deployment", true, true, {"deploy"}, {"all"}},
      {"networking.k8s.io", "v1", "Ingress", "ingresses", "ingress", true, true, {"ing"}, {}},
      {"coordination.k8s.io", "v1", "Lease", "leases", "lease", true, false, {}, {}},
  };
  return kinds;
}

const std::map<std::string, std::vector<KindInfo>>& OptionalGroups() {
  // The key is the switch name, not the API group: "contour" yields a row whose group is
  // projectcontour.io.
  static const std::map<std::string, std::vector<KindInfo>> groups = {
      {"cert-manager",
       {
           {"cert-manager.io", "v1", "Issuer", "issuers", "issuer", true, true, {}, {"cert-manager"}},
           {"cert-manager.io", "v1", "ClusterIssuer", "clusterissuers", "clusterissuer", false, true,
            {}, {"cert-manager"}},
       }},
      {"yubrel",
       {
           {"yubrel.halvek.io", "v1alpha1", "YUBApp", "yubapps", "yubapp", true, true, {}, {}},
       }},
      {"contour",
       {
           {"projectcontour.io", "v1", "HTTPProxy", "httpproxies", "httpproxy", true, true,
            {"proxy", "proxies"}, {}},
       }},
  };
  return groups;
}

}  // namespace yub::testsupport::kube
