// Inside plrclient only: the JSON mapping of the records, the package logger, answer handling
// and paged reading shared by the operation files.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"
#include "common/encoding/percent.h"
#include "common/jsonmap/record.h"
#include "operator/plrclient/client.h"

namespace yub::op::plrclient {

using nlohmann::json;

// An id, type, org or other value as one segment of a request path (":" kept, as URNs have it).
inline std::string Seg(std::string_view value) {
  std::string out;
  const std::string encoded = common::encoding::PathSegment(value);
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%3A") == 0) {
      out += ':';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// An object's path: its family's collection, "/", the id as a segment, then the tail.
inline std::string ObjectPath(std::string_view collection, const std::string& id, std::string_view tail = {}) {
  std::string out(collection);
  out += '/';
  out += Seg(id);
  out += tail;
  return out;
}

// The session record Pellory answers at login.
struct SessionRecord {
  std::string id;
  Reference user, org;
  std::int64_t sessionIdleTimeoutMinutes = 0;
};

struct Page {
  std::int64_t page = 0, pageSize = 0, pageCount = 0, resultTotal = 0;
  std::vector<json> values;
  // Indices of the values that nested too deep to be read (each cut where it got too deep).
  std::vector<std::size_t> too_deep;
};

struct LegacyPage {
  std::int64_t page = 0, pageSize = 0, total = 0;
  std::vector<json> record;
};

struct OAuthToken {
  std::string access_token, token_type;
  std::int64_t expires_in = 0;
};

// JSON mapping: to_json writes request bodies (keys omitted when empty as Pellory's records
// say), from_json reads answers (unknown keys ignored, a wrong kind is a decode error).
YUB_JSON_DECLARE(Reference);
YUB_JSON_DECLARE(Error);
YUB_JSON_DECLARE(Date);
YUB_JSON_DECLARE(VersionInfo);
YUB_JSON_DECLARE(SupportedVersions);
YUB_JSON_DECLARE(SessionRecord);
YUB_JSON_DECLARE(OAuthToken);
YUB_JSON_DECLARE(Page);
YUB_JSON_DECLARE(LegacyPage);
YUB_JSON_DECLARE(DefinedEntity);
YUB_JSON_DECLARE(DefinedEntityInterface);
YUB_JSON_DECLARE(DefinedEntityType);
YUB_JSON_DECLARE(BehaviorExecution);
YUB_JSON_DECLARE(Behavior);
YUB_JSON_DECLARE(BehaviorAccessGrant);
YUB_JSON_DECLARE(AccessControl);
YUB_JSON_DECLARE(TaskResult);
YUB_JSON_DECLARE(Task);
YUB_JSON_DECLARE(Org);
YUB_JSON_DECLARE(KubernetesContext);
YUB_JSON_DECLARE(PackageInfo);
YUB_JSON_DECLARE(App);
YUB_JSON_DECLARE(KubernetesResourceStatus);
YUB_JSON_DECLARE(GlobalRole);
YUB_JSON_DECLARE(RightsBundle);
YUB_JSON_DECLARE(Role);
YUB_JSON_DECLARE(Right);
YUB_JSON_DECLARE(User);
YUB_JSON_DECLARE(OIDCRelyingParty);
YUB_JSON_DECLARE(UIPluginMetadata);
YUB_JSON_DECLARE(UploadMetadata);
YUB_JSON_DECLARE(UIPlugin);
YUB_JSON_DECLARE(Link);
YUB_JSON_DECLARE(File);
YUB_JSON_DECLARE(FilesList);
YUB_JSON_DECLARE(Media);
YUB_JSON_DECLARE(JsonValue);

base::Logger PackageLogger();

// The most of an answer's body that is read: far above any record Pellory sends the operator,
// and it keeps one hostile answer from taking the process's memory.
inline constexpr std::size_t kMaxAnswerBytes = 16 << 20;

// Decodes JSON text (nested at most boundedjson::kMaxDepth deep) into a record; the reader's or
// the decoder's text is the error.
template <class T>
Status Decode(std::string_view text, T* target) {
  auto value = common::boundedjson::Parse(text);
  if (!value) return base::Fail(base::Error::New(value.error().message));
  try {
    value->get_to(*target);
    return {};
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}
// A page of a collection: a record of it that nests too deep does not fail the page (it is
// listed in too_deep).
Status Decode(std::string_view text, Page* target);

// Answer handling shared by the login calls (no session) and the session.
Status handleJSONResponseText(const httpclient::HttpResponse& resp);  // the non-2xx error
template <class T>
Status handleJSONResponse(const httpclient::HttpResponse& resp, T* target) {
  if (resp.status < 200 || resp.status > 299) return handleJSONResponseText(resp);
  if (target) return Decode(resp.body, target);
  return {};
}
Result<std::string> handleRawResponse(const httpclient::HttpResponse& resp);

// Record -> request body; a DefinedEntity carries its tag.
template <class T>
Body MakeBody(const T& record) {
  Body b{json(record).dump(), {}};
  if constexpr (requires { record.ETag(); }) b.etag = record.ETag();
  return b;
}

struct Internal {
  static std::string Scheme(const Client& c);
  static std::string Host(const Client& c);
  static const httpclient::HttpClient& Http(const Client& c);
  static Result<SupportedVersions> getAPIVersions(const Context& ctx, const Client& c);
  // The HTTP exchange of a request, bound to the context.
  static Result<httpclient::HttpResponse> Send(const Context& ctx, const Client& c,
                                               httpclient::HttpRequest req);

  template <class T>
  static Status handleResponse(Session& s, const httpclient::HttpResponse& resp, T* target) {
    Status st = handleJSONResponse(resp, target);
    if constexpr (requires { target->SetETag(std::string()); }) {
      if (st && target) target->SetETag(resp.Header("ETag").value_or(""));
    }
    if (!st) s.handleResponseError(resp.status, st.error());
    return st;
  }
  static Status handleStatus(Session& s, const httpclient::HttpResponse& resp) {
    return handleResponse<int>(s, resp, nullptr);
  }
  static Result<std::string> handleRaw(Session& s, const httpclient::HttpResponse& resp) {
    auto r = handleRawResponse(resp);
    if (!r) s.handleResponseError(resp.status, r.error());
    return r;
  }

  // doRequest then handleResponse into target (none: status only).
  template <class T>
  static Status Call(Session& s, const Context& ctx, std::string_view method,
                     std::string_view path, const Body* body, T* target,
                     const plrclient::Query* query = nullptr) {
    auto resp = s.doRequest(ctx, method, path, body, query);
    if (!resp) return base::Fail(resp.error());
    return handleResponse(s, *resp, target);
  }

  // POST answered with the task in its Location header: the task id.
  static Result<std::string> PostForTask(Session& s, const Context& ctx, const std::string& path,
                                         const Body* body, const plrclient::Query* query);

  // GET whose answer is taken raw, with an Accept media type.
  static Result<std::string> Raw(Session& s, const Context& ctx, const std::string& path,
                                 const std::string& accept) {
    auto resp = s.doRequest(ctx, "GET", path, nullptr, nullptr, {withAccept(accept)});
    if (!resp) return base::Fail(resp.error());
    return handleRaw(s, *resp);
  }

  // Reads every page of a collection of the newer interface into `out`.
  // too_deep: the indices into values of those that nested too deep (each cut there).
  static Status listAllPages(Session& s, const Context& ctx, std::string_view path,
                             const Filters& filters, std::vector<json>* values,
                             std::vector<std::size_t>* too_deep);
  template <class T>
  static Status ListAll(Session& s, const Context& ctx, std::string_view path,
                        const Filters& filters, std::vector<T>* out) {
    std::vector<json> values;
    std::vector<std::size_t> too_deep;
    if (auto st = listAllPages(s, ctx, path, filters, &values, &too_deep); !st) return st;
    return unmarshalSlice(values, out, too_deep);
  }
  // A listed defined entity that nested too deep keeps its place with the rest of its record and
  // a discarded Entity, so that its caller refuses that entity alone; any other record that
  // nested too deep fails the list.
  template <class T>
  static Status unmarshalSlice(const std::vector<json>& values, std::vector<T>* out,
                               const std::vector<std::size_t>& too_deep = {}) {
    constexpr bool kEntities = std::is_same_v<T, DefinedEntity>;
    if (!kEntities && !too_deep.empty()) {
      return base::Fail(base::Error::New(common::boundedjson::TooDeepText()));
    }
    std::vector<T> list;
    list.reserve(values.size());
    auto cut = too_deep.begin();
    try {
      for (std::size_t i = 0; i < values.size(); ++i) {
        list.push_back(values[i].get<T>());
        if constexpr (kEntities) {
          if (cut != too_deep.end() && *cut == i) {
            list.back().Entity.get() = json(json::value_t::discarded);
            ++cut;
          }
        }
      }
    } catch (const std::exception& e) {
      return base::Fail(base::Error::New(e.what()));
    }
    *out = std::move(list);
    return {};
  }

  static Status waitForTaskSuccess(Session& s, const Context& ctx, const std::string& id,
                                   Duration interval, Duration timeout) {
    return s.waitForTaskSuccess(ctx, id, interval, timeout);
  }
};

// Operation helpers: a call into a new record, a call for its status, a collection, a
// {"values": list} body.
template <class T>
Result<T> GetInto(Session& s, const Context& ctx, std::string_view method, const std::string& path,
                  const Body* body = nullptr, const plrclient::Query* query = nullptr) {
  T out;
  if (auto st = Internal::Call(s, ctx, method, path, body, &out, query); !st) {
    return base::Fail(st.error());
  }
  return out;
}

inline Status StatusOnly(Session& s, const Context& ctx, std::string_view method, const std::string& path,
                  const Body* body = nullptr, const plrclient::Query* query = nullptr) {
  return Internal::Call<int>(s, ctx, method, path, body, nullptr, query);
}

template <class T>
Result<std::vector<T>> ListInto(Session& s, const Context& ctx, const std::string& path,
                                const Filters& filters) {
  std::vector<T> out;
  if (auto st = Internal::ListAll(s, ctx, path, filters, &out); !st) return base::Fail(st.error());
  return out;
}

template <class T>
Body ValuesBody(const std::vector<T>& values) {
  return Body{json{{"values", values}}.dump(), {}};
}


// Every sensitive header line of a head as "Name: ******".
std::string maskSensitiveHeaders(std::string_view head);

// name==value joined by ";".
std::string buildFiltersFromMap(const Filters& filters);

}  // namespace yub::op::plrclient
