/*
 * Ties a blocking HTTP exchange to a context through a cancel token and the earlier of two
 * deadlines, then sorts a failure into the context's reason, an exceeded deadline or an
 * HttpFailure.
 */
#include "operator/base/http.h"

#include <fmt/format.h>

namespace yub::op::base {

Result<httpclient::HttpResponse> Send(const Context& ctx, const httpclient::HttpClient& client,
                                      httpclient::HttpRequest request) {
  using Kind = httpclient::HttpError::Kind;
  auto token = std::make_shared<httpclient::CancelToken>();
  request.cancel = token;
  if (auto d = ctx.Deadline(); d && (!request.deadline || *d < *request.deadline)) {
    request.deadline = d;
  }
  std::uint64_t hook = ctx.OnDone([token] { token->Cancel(); });
  auto r = client.Send(request);
  // Removes the hook, so that a long-lived context does not gather one per finished request.
  ctx.StopOnDone(hook);
  if (r) return std::move(*r);
  const auto& e = r.error();
  if ((e.kind == Kind::kCancelled || e.kind == Kind::kDeadline) && ctx.Err()) {
    Error why = ctx.Err();
    return Fail(Error::Wrapping(fmt::format("{} \"{}\": {}", request.method, request.url, why), why));
  }
  // Covers a deadline reported while the context itself shows no error, such as the request's own
  // earlier one.
  if (e.kind == Kind::kDeadline) {
    return Fail(Error::Wrapping(
        fmt::format("{} \"{}\": {}", request.method, request.url, DeadlineExceeded()),
        DeadlineExceeded()));
  }
  return Fail(Error::Of(HttpFailure{e.kind, e.request_sent}, e.message));
}

}  // namespace yub::op::base
