/*
 * Sends a session's requests and keeps its two changing values, the API version and the access
 * token, usable. doRequest first renews whichever is missing or expired, then builds the URL and
 * headers and sends. handleResponseError works from the other end: it clears the token after a 401
 * or the version after a 406, so that the next request renews it, while the failed one is not
 * repeated. versionLock_ guards version_ and authLock_ guards auth_; a refresh holds its lock
 * during the exchange, so concurrent requests wait and share one result.
 */
#include <fmt/format.h>

#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

// version_ reads from c_, since c has been moved from by then; c_ must therefore be declared
// before version_. An empty refresher makes a session whose token is not renewed.
Session::Session(Client c, Reference user, Reference org, ExpString auth,
                 std::function<Result<ExpString>(const Context&, const std::string&)> refresher)
    : c_(std::move(c)),
      user_(std::move(user)),
      org_(std::move(org)),
      auth_(std::move(auth)),
      tokenRefresher_(std::move(refresher)),
      version_(c_.apiVersion()) {}

std::string Session::version() {
  std::lock_guard lock(versionLock_);
  return version_;
}

// The version is copied before authLock_ is taken, so the two locks are not held together. Expiry
// is checked under the lock: a thread that waited finds the new token and skips its own login.
void Session::refreshToken(const Context& ctx) {
  if (!tokenRefresher_) return;
  std::string v = version();
  std::lock_guard lock(authLock_);
  if (!auth_.Expired()) return;
  auto fresh = tokenRefresher_(ctx, v);
  // A failed refresh leaves auth_ as it was and is only logged; the request still goes out and the
  // server's answer decides.
  if (!fresh) {
    PackageLogger().Error(fresh.error(), "Failed to refresh token");
    return;
  }
  auth_ = std::move(*fresh);
  PackageLogger().V(1).Info("Token expired and refreshed");
}

void Session::refreshAPIVersion(const Context& ctx) {
  if (c_.fixedAPIVersion()) return;
  std::lock_guard lock(versionLock_);
  // An empty version means that a new one must be negotiated; handleResponseError empties it for
  // that purpose.
  if (!version_.empty()) return;
  auto versions = Internal::getAPIVersions(ctx, c_);
  if (!versions) {
    PackageLogger().Error(versions.error(), "Failed to refresh API version");
    return;
  }
  auto latest = versions->Latest(true);
  if (!latest) {
    PackageLogger().Error(base::Error::New("Pellory offers no API version"),
                          "Failed to refresh API version");
    return;
  }
  version_ = latest->String();
  PackageLogger().Info("API version refreshed", {{"version", version_}});
}

Result<httpclient::HttpResponse> Session::doRequest(const Context& ctx, std::string_view method,
                                                    std::string_view path, const Body* body,
                                                    const plrclient::Query* query,
                                                    const std::vector<HeaderOption>& options) {
  // The version comes first because refreshToken passes it to the refresher.
  refreshAPIVersion(ctx);
  refreshToken(ctx);

  httpclient::HttpRequest req;
  req.method = std::string(method);
  req.url = Internal::Scheme(c_) + "://" + Internal::Host(c_);
  if (!path.starts_with('/')) req.url += '/';
  req.url += path;
  if (query && !query->empty()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // A name with several values is repeated, once for each value.
    for (const auto& [name, values] : *query) {
      for (const auto& v : values) pairs.emplace_back(name, v);
    }
    req.url += "?" + httpclient::FormEncode(pairs);
  }
  // Replaces a header of exactly the same name, so a later call wins. The Accept override below
  // relies on this.
  auto set = [&](std::string name, std::string value) {
    for (auto& h : req.headers) {
      if (h.name == name) {
        h.value = std::move(value);
        return;
      }
    }
    req.headers.push_back({std::move(name), std::move(value)});
  };
  if (body) req.body = body->json;
  if (method == "PUT" && body && !body->etag.empty()) set("If-Match", body->etag);
  std::string v = version();
  set("Accept", fmt::format("application/*+json;version={},application/json;version={}", v, v));
  {
    std::lock_guard lock(authLock_);
    if (auth_.Held()) set("Authorization", auth_.V());
  }
  if (!tenantCtx_.empty()) set("X-HALVEK-NEBRIX-TENANT-CONTEXT", URNToUUID(tenantCtx_));
  if (body) set("Content-Type", "application/json");
  // The last option with a non-empty accept wins; "text/plain" with version 38.0 gives
  // "text/plain;version=38.0".
  std::string accept;
  for (const auto& o : options) {
    if (!o.accept.empty()) accept = o.accept;
  }
  if (!accept.empty()) set("Accept", fmt::format("{};version={}", accept, version()));
  return Internal::Send(ctx, c_, std::move(req));
}

void Session::handleResponseError(long status, const base::Error& err) {
  // Without a refresher the token is kept, since a dropped one could not be replaced.
  if (status == 401 && tokenRefresher_) {
    std::lock_guard lock(authLock_);
    auth_ = ExpString();
  }
  if (status == 406 && !c_.fixedAPIVersion()) {
    // The pointer is null when the failure does not carry an Error record; the version then stays.
    const Error* rec = err.As<Error>();
    if (rec && rec->Message.find("Invalid API version") != std::string::npos) {
      std::lock_guard lock(versionLock_);
      version_.clear();
    }
  }
}

Result<std::string> Internal::PostForTask(Session& s, const Context& ctx, const std::string& path,
                                          const Body* body, const plrclient::Query* query) {
  auto resp = s.doRequest(ctx, "POST", path, body, query);
  if (!resp) return base::Fail(resp.error());
  if (auto st = handleStatus(s, *resp); !st) return base::Fail(st.error());
  // A missing Location header is not a failure here: URLToUUID gets an empty string.
  return URLToUUID(resp->Header("Location").value_or(""));
}

// Entries a=1 and b=2, visited in that order, give "a==1;b==2"; no entries give an empty string.
// Encoding for the URL is left to doRequest.
std::string buildFiltersFromMap(const Filters& filters) {
  std::string out;
  for (const auto& [name, value] : filters) {
    if (!out.empty()) out += ';';
    out += name + "==" + value;
  }
  return out;
}

// The outputs are assigned only after the last page, so a failure midway leaves both untouched.
Status Internal::listAllPages(Session& s, const Context& ctx, std::string_view path,
                              const Filters& filters, std::vector<json>* values,
                              std::vector<std::size_t>* too_deep) {
  plrclient::Query query{{"pageSize", {"64"}}, {"page", {"1"}}};
  if (!filters.empty()) query["filter"] = {buildFiltersFromMap(filters)};
  std::vector<json> collected;
  std::vector<std::size_t> cut;
  for (std::int64_t page = 1;; ++page) {
    query["page"] = {std::to_string(page)};
    Page p;
    if (auto st = Call(s, ctx, "GET", path, nullptr, &p, &query); !st) return st;
    bool empty = p.values.empty();
    // Turns an index within the page into one within the whole list, so it must run before the
    // page is appended: with 64 values collected, index 3 becomes 67.
    for (std::size_t i : p.too_deep) cut.push_back(collected.size() + i);
    for (auto& v : p.values) collected.push_back(std::move(v));
    // An empty page ends the loop even if pageCount promises more.
    if (page >= p.pageCount || empty) break;
  }
  *values = std::move(collected);
  *too_deep = std::move(cut);
  return {};
}

// Exceptions from the conversion become an error result. too_deep comes from the parser and not
// from the JSON, so it is set after the conversion.
Status Decode(std::string_view text, Page* target) {
  auto answer = common::boundedjson::ParseList(text, "values");
  if (!answer) return base::Fail(base::Error::New(answer.error().message));
  try {
    answer->value.get_to(*target);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  target->too_deep = std::move(answer->too_deep);
  return {};
}

}  // namespace yub::op::plrclient
