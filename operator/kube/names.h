// The API server's checks of object names and label values, for values that come from outside
// and become part of a name: each returns why the text is refused (none when it is fine), in
// the API server's words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yub::op::kube {

// At most 253 characters of lower-case letters, digits, '-' and '.', starting and ending
// alphanumeric: the names of most kinds (ConfigMap, Secret, Deployment, Ingress, Issuer, ...).
std::vector<std::string> IsDNS1123Subdomain(std::string_view name);
// At most 63 characters of lower-case letters, digits and '-', starting and ending alphanumeric
// (Namespace).
std::vector<std::string> IsDNS1123Label(std::string_view name);
// A DNS-1123 label that starts with a letter (Service).
std::vector<std::string> IsDNS1035Label(std::string_view name);
// At most 63 characters of letters, digits, '-', '_' and '.', starting and ending alphanumeric,
// or empty.
std::vector<std::string> IsValidLabelValue(std::string_view value);

}  // namespace yub::op::kube
