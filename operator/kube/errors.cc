/*
 * Builds error values for failed API calls and failed lookups, and recognizes them later.
 * StatusErrorFrom turns an HTTP answer into a StatusError, through StatusErrorFromJson when the
 * body holds a Status and from the HTTP code otherwise. The checks search an error's cause chain
 * by type, so they still work after callers have wrapped the error. The status checks look at the
 * reason, which is why both paths derive one from the code when the server sent none.
 */
#include "operator/kube/errors.h"

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"

namespace yub::op::kube {

using nlohmann::json;

namespace {

std::string ReasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    // Codes without a case of their own: 500 and 502 give InternalError, 418 gives Unknown.
    default: return code >= 500 ? "InternalError" : "Unknown";
  }
}

const StatusError* Find(const Error& err) { return err ? err.As<StatusError>() : nullptr; }

}  // namespace

Error StatusErrorFromJson(const json& s) {
  StatusError e;
  e.code = s.value("code", 0);
  e.reason = s.value("reason", "");
  e.message = s.value("message", "");
  if (auto d = s.find("details"); d != s.end() && d->is_object()) {
    e.name = d->value("name", "");
    e.group = d->value("group", "");
    e.kind = d->value("kind", "");
    if (auto c = d->find("causes"); c != d->end() && c->is_array())
      for (const auto& cause : *c)
        e.causes.push_back({cause.value("reason", ""), cause.value("message", ""), cause.value("field", "")});
  }
  // A Status holding just code 404 becomes NotFound here, with the text "the server reported
  // NotFound".
  if (e.reason.empty()) e.reason = ReasonForCode(e.code);
  std::string text = e.message.empty() ? "the server reported " + e.reason : e.message;
  return Error::Of(std::move(e), std::move(text));
}

Error StatusErrorFrom(int http_status, const std::string& body) {
  json s = ::yub::common::boundedjson::ParseOrDiscarded(body);
  // is_object() goes first: a body that failed to parse is a discarded value, on which value()
  // would throw.
  if (s.is_object() && s.value("kind", "") == "Status") {
    // A Status without a code takes the HTTP status, so that a missing reason can still be
    // derived.
    if (!s.contains("code")) s["code"] = http_status;
    return StatusErrorFromJson(s);
  }
  StatusError e;
  e.code = http_status;
  e.reason = ReasonForCode(http_status);
  // As the API server's clients word an answer without a Status body.
  std::string what;
  switch (http_status) {
    case 401: what = "the server has asked for the client to provide credentials"; break;
    case 403: what = "the server does not allow access to the requested resource"; break;
    case 404: what = "the server could not find the requested resource"; break;
    case 409: what = "the server reported a conflict"; break;
    case 429: what = "the server has received too many requests and has asked us to try again later"; break;
    default:
      // At most 200 bytes of the body go into the text, however long the answer.
      what = http_status >= 500 ? "an error on the server (\"" + body.substr(0, 200) +
                                      "\") has prevented the request from succeeding"
                                : "the server rejected our request for an unknown reason";
  }
  e.message = what;
  return Error::Of(std::move(e), what);
}

Error NewNotFound(const GroupResource& resource, const std::string& name) {
  StatusError e{404, "NotFound", resource.String() + " \"" + name + "\" not found", name,
                resource.group, resource.resource, {}};
  // Copied before the call, because e is moved from in the same argument list.
  std::string text = e.message;
  return Error::Of(std::move(e), std::move(text));
}

std::string ReasonOf(const Error& err) {
  const StatusError* s = Find(err);
  return s ? s->reason : "";
}

bool IsNotFound(const Error& err) { return ReasonOf(err) == "NotFound"; }
bool IsConflict(const Error& err) { return ReasonOf(err) == "Conflict"; }
// A 409 counts as this only when the body's reason says so; without a Status body it is a
// Conflict.
bool IsAlreadyExists(const Error& err) { return ReasonOf(err) == "AlreadyExists"; }
bool IsInvalid(const Error& err) { return ReasonOf(err) == "Invalid"; }
bool IsGone(const Error& err) {
  const StatusError* s = Find(err);
  // Either is enough: a 410 with another reason counts, and so does the reason Expired with
  // another code.
  return s && (s->code == 410 || s->reason == "Expired" || s->reason == "Gone");
}

Error NewNoKindMatch(const std::string& group, const std::string& kind,
                     std::vector<std::string> versions) {
  std::string searched;
  if (versions.size() == 1) {
    searched = "in version \"" + GroupVersion{group, versions[0]}.String() + "\"";
  } else {
    searched = "in versions";
    for (const auto& v : versions) searched += " \"" + GroupVersion{group, v}.String() + "\"";
    // With no versions this replaces the text begun above: group x.io gives in group "x.io", while
    // v1 and v2 give in versions "x.io/v1" "x.io/v2".
    if (versions.empty()) searched = "in group \"" + group + "\"";
  }
  std::string text = "no matches for kind \"" + kind + "\" " + searched;
  return Error::Of(NoKindMatchError{group, kind, std::move(versions)}, std::move(text));
}

Error NewNoResourceMatch(const GroupVersionResource& resource) {
  return Error::Of(NoResourceMatchError{resource}, "no matches for " + resource.String());
}

bool IsNoMatchError(const Error& err) {
  if (!err) return false;
  return err.As<NoKindMatchError>() != nullptr || err.As<NoResourceMatchError>() != nullptr;
}

}  // namespace yub::op::kube
