// Binds an HTTP exchange to a context: the exchange ends when the context is cancelled or its
// deadline passes, and then fails with the context's reason in its cause chain
// (err.Is(Canceled()), err.Is(DeadlineExceeded())). Any other failure of the exchange is an error
// of kind HttpFailure. Callable from any thread, like the client.
#pragma once

#include "common/httpclient/http_client.h"
#include "operator/base/context.h"
#include "operator/base/errors.h"

namespace yub::op::base {

// The kind of a failed exchange (no answer came back).
struct HttpFailure {
  httpclient::HttpError::Kind kind;
  bool request_sent = false;
};

Result<httpclient::HttpResponse> Send(const Context& ctx, const httpclient::HttpClient& client,
                                      httpclient::HttpRequest request);

}  // namespace yub::op::base
