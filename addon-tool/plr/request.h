// The records every request of the Pellory client is built from: the parameter records of the
// four methods, the answer, headers, query parameters and JSON bodies; the entity tag kept beside
// a record read by id; and the one place where ids become path segments and filter values become
// "key==value" conditions. Plain values, safe to copy and to read from several threads.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr {

// HTTP headers in their order; names compared without regard to letter case.
class Headers {
 public:
  // The first value, or empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

// One query parameter.
struct Query {
  std::string Key;
  std::string Value;
};

// A form: key to its values; keys are written in sorted order.
using Form = std::map<std::string, std::vector<std::string>>;

// A value sent as a JSON body: any type with a JSON mapping (utils/json_mapping.h), including
// nlohmann::json. Empty means no body was given, which is sent as the JSON text null.
class JsonBody {
 public:
  JsonBody() = default;
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, JsonBody>)
  JsonBody(T value)
      : type_(&utils::TypeOf<std::remove_cvref_t<T>>()),
        value_(std::make_shared<std::remove_cvref_t<T>>(std::move(value))) {}

  bool has_value() const { return value_ != nullptr; }
  // The JSON text; "null" when empty. Fails when the value cannot be encoded.
  errors::Result<std::string> Encode() const;

 private:
  const utils::TypeInfo* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

struct GetRequestParams {
  std::string OrganizationId;
  std::string Url;
  std::string Accept;
  std::string ContentType;  // not sent: a GET has no body
  std::vector<Query> Queries;
  std::vector<int> ExpectedStatusCodes;
};

struct PostRequestParams {
  std::string OrganizationId;
  std::string Url;
  std::string OrgUrn;
  std::string Accept;
  std::string ContentType;
  std::string ETag;
  std::string Username;
  std::string Password;
  JsonBody Body;
  Form Values;
  std::vector<Query> Queries;
  std::vector<int> ExpectedStatusCodes;
};

struct PutRequestParams {
  std::string OrganizationId;
  std::string Url;
  std::string OrgUrn;
  std::string Accept;
  std::string ContentType;
  std::string ETag;
  JsonBody Body;
  std::vector<Query> Queries;
  std::vector<int> ExpectedStatusCodes;
};

struct DeleteRequestParams {
  std::string OrganizationId;
  std::string Url;
  std::string OrgUrn;
  std::string Accept;
  std::string ContentType;
  std::string ETag;
  JsonBody Body;
  Form Values;
  std::vector<Query> Queries;
  std::vector<int> ExpectedStatusCodes;
  // 404 counts as done (the object is gone) even on a first attempt: the HTTP library may have
  // sent the request again itself after its first answer was lost on a kept connection. A 404
  // to a repeat of the retry layer always counts as done.
  bool GoneIsDone = false;
};

// An answer, read whole.
struct Response {
  std::string Status;  // code and reason phrase, "200 OK"
  int StatusCode = 0;
  Headers Header;
  std::string Body;
  int Attempts = 1;  // how many times the request was sent for this answer
};

// What a request gives: the answer when one came back and the error when the request failed.
// Both are set for an unexpected status, so that callers can look at the status code.
struct ResponseResult {
  std::optional<Response> response;
  errors::Error error;
  std::string method, url;  // of the request, for the texts of decoding failures

  bool ok() const { return !error; }
  int StatusCode() const { return response ? response->StatusCode : 0; }
};

// The entity tag of the version a record was read in. Never part of the record's JSON.
class ETagType {
 public:
  const std::string& GetEntityTag() const { return etag_; }
  // Keeps the answer's "etag" header; an answer without one empties the tag.
  void UpdateEntityTag(const Response& response) { etag_ = response.Header.Get("etag"); }

 private:
  std::string etag_;
};

// The last 36 characters (a URN's UUID), or the whole text when it is not longer.
std::string ExtractUUIDFromFqn(std::string_view text);
std::string ExtractUUIDFromHref(std::string_view text);

// An id as one path segment: "/", "?", "#", "%", blanks, controls and bytes beyond ASCII are
// percent-encoded, and a segment of only "." or ".." has its dots encoded, so that no id can
// name another resource. URNs and UUIDs pass unchanged.
std::string PathSegment(std::string_view id);

// The filter condition "key==value". A value holding "," or ";" (which join conditions) or "*"
// (a wildcard) is refused with "filter value %q contains a reserved character".
errors::Result<std::string> Filter(std::string_view key, std::string_view value);
// "key==prefix*": names that begin with prefix; the prefix is checked as a value above.
errors::Result<std::string> FilterPrefix(std::string_view key, std::string_view prefix);
// The conditions "key==value" joined by ";" (all must hold), each value checked as above.
errors::Result<std::string> FilterAll(const std::vector<std::pair<std::string_view, std::string_view>>& conditions);

// A form in its encoding: keys sorted, the values of one key in their order.
std::string EncodeForm(const Form& form);

// The address with the queries added to its own: the whole query written again, keys sorted.
// Without queries the address is returned as written. Fails when the address does not parse.
errors::Result<std::string> AddQueries(const std::string& address, const std::vector<Query>& queries);

// The address of a platform path: a text of at least four characters that begins with "http" is
// taken as it is; any other is "https://host:port" and the path, with a "/" between when needed.
std::string PlatformUrl(std::string_view host, int port, std::string_view path);

}  // namespace yub::addon::plr
