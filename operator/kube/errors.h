// Errors of the Kubernetes API as values found in a cause chain: the API server's Status
// answers (NotFound, Conflict, AlreadyExists, Invalid, Expired, ...), and the REST mapper's
// no-kind-match and no-resource-match.
//
//   if (IsNotFound(err)) ...                         // anywhere in the chain
//   if (const auto* s = err.As<StatusError>()) s->code ...
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "operator/kube/object.h"

namespace yub::op::kube {

struct StatusCause {
  std::string reason, message, field;
};

// A failure Status of the API server.
struct StatusError {
  int code = 0;
  std::string reason;  // "NotFound", "Conflict", ...
  std::string message;
  std::string name, group, kind;  // details
  std::vector<StatusCause> causes;
  std::string uid;                 // details
  std::string status = "Failure";
};

// The error for an answer with this HTTP status and body: the Status in the body when there is
// one, else one made from the status code as the API server would.
Error StatusErrorFrom(int http_status, const std::string& body);
Error StatusErrorFromJson(const nlohmann::json& status);
// `<resource> "<name>" not found`, reason NotFound, code 404.
Error NewNotFound(const GroupResource& resource, const std::string& name);

std::string ReasonOf(const Error& err);  // of the first StatusError in the chain, else ""
bool IsNotFound(const Error& err);
bool IsConflict(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsInvalid(const Error& err);
bool IsGone(const Error& err);  // 410: an expired resourceVersion or continue token

// The REST mapper found no kind for a group/kind in the versions searched:
// `no matches for kind "X" in version "g/v"`.
struct NoKindMatchError {
  std::string group, kind;
  std::vector<std::string> versions;
};
Error NewNoKindMatch(const std::string& group, const std::string& kind,
                     std::vector<std::string> versions);

// The REST mapper found no resource: `no matches for g/v, Resource=r`.
struct NoResourceMatchError {
  GroupVersionResource resource;
};
Error NewNoResourceMatch(const GroupVersionResource& resource);

// True when the chain holds a no-kind-match or a no-resource-match; false for no error.
bool IsNoMatchError(const Error& err);

}  // namespace yub::op::kube
