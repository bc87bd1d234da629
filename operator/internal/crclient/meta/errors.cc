/*
 * Rebuilds a client error as a status error whose message and text are the same string, with the
 * caller's ids as its details.
 */
#include "operator/internal/crclient/meta/errors.h"

#include <fmt/core.h>

#include "common/httpclient/http_client.h"
#include "operator/kube/errors.h"
#include "operator/plrclient/types.h"

namespace yub::op::internal::crclient::meta {

base::Error FromPLRError(const std::string& group, const std::string& kind, const std::string& id,
                         const std::string& name, const base::Error& err) {
  if (!err) return {};
  // The lookup goes through wrapped errors too; text added around the record is not carried over.
  const auto* record = err.As<plrclient::Error>();
  if (!record) return err;
  kube::StatusError status;
  status.code = static_cast<int>(record->MajorErrorCode);
  // Callers treat a refused entity as an absent one.
  if (status.code == 403) {
    status.reason = "NotFound";
  } else {
    // "Not Found" becomes "NotFound"; a code without a phrase, such as 599, leaves the reason
    // empty.
    for (char c : std::string(httpclient::StatusText(status.code)))
      if (c != ' ') status.reason += c;
  }
  status.message = fmt::format("{}, entity: [{} {}]", record->Text(), id, name);
  status.group = group;
  status.kind = kind;
  status.name = name;
  status.uid = id;
  // Copied first, because status is moved from below.
  std::string text = status.message;
  return base::Error::Of(std::move(status), std::move(text));
}

}  // namespace yub::op::internal::crclient::meta
