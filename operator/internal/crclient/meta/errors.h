// Pellory client errors as Kubernetes API status errors, so that the controller machinery
// reads a failed entity call the way it reads a failed API server call (not found, conflict).
#pragma once

#include <string>

#include "operator/base/errors.h"

namespace yub::op::internal::crclient::meta {

// No error gives no error; an error whose chain holds no Pellory Error record (a failed task
// carries its own kind) comes back unchanged. Otherwise a status error "Failure" with the
// record's major code, the code's reason phrase without blanks (403 reads "NotFound"), the
// message "[%d %s] %s, entity: [%s %s]" and the details group, kind, name and id as the UID.
base::Error FromPLRError(const std::string& group, const std::string& kind, const std::string& id,
                         const std::string& name, const base::Error& err);

}  // namespace yub::op::internal::crclient::meta
