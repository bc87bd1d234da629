#include "testing/kube_fake/api_server.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/encoding/base64.h"
#include "common/yamljson/yaml_json.h"
#include "operator/kube/names.h"
#include "testing/kube_fake/fields.h"
#include "testing/test_certs.h"

namespace yub::testsupport::kube {
namespace fake_internal {

using Clock = std::chrono::system_clock;

// UTC in whole seconds, so two changes within one second carry the same time; their order shows
// only in resourceVersion.
std::string Now() {
  std::time_t t = Clock::to_time_t(Clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds a version 4 UUID from random bits: the masks fix the first digit of the third group to 4
// and the top two bits of the fourth group to binary 10, so that group begins with 8, 9, a or b.
// The generator is shared by all servers in the process and so has a mutex of its own.
std::string NewUid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  char buf[40];
  uint64_t a = rng(), b = rng();
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", uint32_t(a >> 32),
                uint32_t(a >> 16) & 0xffff, (uint32_t(a) & 0x0fff) | 0x4000,
                (uint32_t(b >> 48) & 0x3fff) | 0x8000,
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string RandomSuffix() {
  static const char alphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::string uid = NewUid();
  std::string out;
  // Takes the first five hex digits of a fresh uid, all before its first dash, and maps their
  // character codes into the 27 letters: 'a' is 97, 97 % 27 is 16, which gives 'v'; '0' is 48,
  // which gives index 21, '4'.
  for (int i = 0; i < 5; ++i) out += alphabet[static_cast<unsigned char>(uid[i]) % 27];
  return out;
}

struct Reply {
  int status = 200;
  Json body;
};

// Gives the usual reason for a status code. A code with no case becomes InternalError from 500 up
// and an empty reason below that. Where one code has two meanings, the caller of Fail passes the
// reason, as Create does with AlreadyExists for 409.
std::string ReasonFor(int code) {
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
    default: return code >= 500 ? "InternalError" : "";
  }
}

Json StatusBody(int code, const std::string& reason, const std::string& message,
                Json details = nullptr) {
  Json s = {{"kind", "Status"},   {"apiVersion", "v1"}, {"metadata", Json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason},
            {"code", code}};
  if (!details.is_null()) s["details"] = std::move(details);
  return s;
}

Reply Fail(int code, const std::string& message, Json details = nullptr,
           std::string reason = "") {
  if (reason.empty()) reason = ReasonFor(code);
  return {code, StatusBody(code, reason, message, std::move(details))};
}

// The API server's own texts for a name or label value it refuses: the operator's checks write
// them, and kubectl's tests against this fake hold both to the real server's words.
std::vector<std::string> NameProblems(NameRule rule, const std::string& name) {
  switch (rule) {
    case NameRule::kSubdomain:
      return yub::op::kube::IsDNS1123Subdomain(name);
    case NameRule::kLabel:
      return yub::op::kube::IsDNS1123Label(name);
    case NameRule::kLabel1035:
      return yub::op::kube::IsDNS1035Label(name);
  }
  return {};
}

// One label or field requirement.
struct Requirement {
  std::string key;
  std::string op;  // "=", "!=", "in", "notin", "exists", "!"
  std::vector<std::string> values;
};

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits at commas outside parentheses.
std::vector<std::string> SplitTop(const std::string& text) {
  // "app in (a,b),tier=web" gives "app in (a,b)" and "tier=web". The text after the last comma is
  // always added, so empty text gives one empty part, and a trailing comma gives an empty part
  // that ParseSelector refuses.
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Turns a selector into requirements that must all hold. An empty vector means no restriction,
// while nullopt means the text is malformed, so callers must tell the two apart. Field selectors
// know only comparisons; the set and existence forms are tried for labels alone.
std::optional<std::vector<Requirement>> ParseSelector(const std::string& text, bool fields) {
  std::vector<Requirement> out;
  if (Trim(text).empty()) return out;
  static const std::regex kSet(R"(^\s*([^\s!=(),]+)\s+(in|notin)\s*\(([^)]*)\)\s*$)");
  static const std::regex kCmp(R"(^\s*([^\s!=(),]+)\s*(==|!=|=)\s*([^\s!=(),]*)\s*$)");
  static const std::regex kExists(R"(^\s*(!?)\s*([^\s!=(),]+)\s*$)");
  for (const auto& part : SplitTop(text)) {
    std::smatch m;
    Requirement r;
    if (!fields && std::regex_match(part, m, kSet)) {
      r.key = m[1];
      r.op = m[2];
      std::string list = m[3];
      for (const auto& v : SplitTop(list)) r.values.push_back(Trim(v));
    } else if (std::regex_match(part, m, kCmp)) {
      r.key = m[1];
      // "==" and "=" mean the same and are stored as "=", so Matches has one case for both.
      r.op = m[2] == "!=" ? "!=" : "=";
      r.values = {m[3]};
    } else if (!fields && std::regex_match(part, m, kExists)) {
      r.key = m[2];
      r.op = m[1] == "!" ? "!" : "exists";
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Every requirement must hold, and the first that fails ends the check. An absent key satisfies
// "!=" and "notin" but fails "=" and "in": an object without the label tier matches tier!=web.
bool Matches(const std::vector<Requirement>& reqs,
             const std::function<std::optional<std::string>(const std::string&)>& get) {
  for (const auto& r : reqs) {
    auto v = get(r.key);
    bool ok = true;
    if (r.op == "=") ok = v && *v == r.values[0];
    else if (r.op == "!=") ok = !v || *v != r.values[0];
    else if (r.op == "in") ok = v && std::find(r.values.begin(), r.values.end(), *v) != r.values.end();
    else if (r.op == "notin") ok = !v || std::find(r.values.begin(), r.values.end(), *v) == r.values.end();
    else if (r.op == "exists") ok = v.has_value();
    else if (r.op == "!") ok = !v.has_value();
    if (!ok) return false;
  }
  return true;
}

struct Filter {
  std::vector<Requirement> labels, fields;
  bool Match(const Json& obj) const {
    const Json& meta = obj.contains("metadata") ? obj["metadata"] : Json::object();
    auto label = [&](const std::string& k) -> std::optional<std::string> {
      if (meta.contains("labels") && meta["labels"].contains(k)) return meta["labels"][k].get<std::string>();
      return std::nullopt;
    };
    // Only the name and the namespace can be selected by field. Another key reads as absent here;
    // Handle refuses such keys before it gets this far.
    auto field = [&](const std::string& k) -> std::optional<std::string> {
      if (k == "metadata.name") return meta.value("name", "");
      if (k == "metadata.namespace") return meta.value("namespace", "");
      return std::nullopt;
    };
    return Matches(labels, label) && Matches(fields, field);
  }
};

// A parsed request path: the kind it addresses and the object, if any.
struct Target {
  // Points into Impl::kinds, which does not change after construction, so a Target held by a long
  // watch stays valid.
  const KindInfo* kind = nullptr;
  std::string ns;          // from the path
  std::string name;
  bool all_namespaces = false;  // a namespaced kind listed across namespaces
  bool status = false;     // the status subresource
};

// One change to one object. Both states are kept, because a selector may match only one of them,
// and Drain then has to report the object as entering or leaving the watch.
struct Event {
  // The store's version after this change. Each change raises rv before it is recorded, so history
  // ascends strictly in this value.
  uint64_t rv;
  std::string resource;  // qualified resource
  std::string type;
  Json object;
  Json old;  // the object before (null for ADDED)
};

// A foreground deletion waiting for its time. The uid ties it to one object: should the key by
// then belong to a newer object of the same name, Reap leaves that one alone.
struct Scheduled {
  Clock::time_point due;
  std::string resource, key, uid;
};

struct Request {
  std::string method, path, raw_query, content_type, user_agent, body;
  std::multimap<std::string, std::string> params;
  // An absent parameter and one sent empty both read as "", and the callers treat them alike.
  std::string Param(const std::string& k) const {
    auto it = params.find(k);
    return it == params.end() ? "" : it->second;
  }
};

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("kube fake: cannot write " + path);
}

// Query flags read as the API server reads them (Go's strconv.ParseBool).
bool Flag(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// The key of an object within its resource: "dev/web" for a namespaced one, plain "web" for a
// cluster-wide one. List sorts by it and its continue tokens hold it.
std::string Key(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "/" + name;
}

bool IsBuiltin(const KindInfo& k) {
  for (const auto& b : BuiltinKinds())
    if (b.kind == k.kind && b.group == k.group) return true;
  return false;
}

}  // namespace fake_internal

using namespace fake_internal;

// The state behind the server. Apart from the constructor, which runs before any thread exists,
// the methods that touch the store expect the caller to hold mu; Reap takes it itself. Pointers
// that Find returns lead into objects and must not be used once their entry is erased.
struct FakeApiServer::Impl {
  FakeApiServerOptions options;
  std::vector<KindInfo> kinds;
  CertAndKey ca, leaf, client;
  std::unique_ptr<httplib::Server> server;
  std::thread thread, reaper;
  int port = 0;

  mutable std::mutex mu;
  // Signalled on each recorded event, each scheduled deletion and at the stop; watches and the
  // reaper wait on it.
  std::condition_variable changed;
  bool stopping = false;
  // The version of the whole store, not of one object: any stored change raises it by one and
  // stamps the new number on the object changed.
  uint64_t rv = 1;
  uint64_t compacted = 0;  // watches from a version below this get 410
  std::map<std::string, std::map<std::string, Json>> objects;  // resource -> key -> object
  // Only ever appended to. Compact moves a version number and removes nothing, so the cursor a
  // watch keeps remains a valid index.
  std::vector<Event> history;
  std::vector<Scheduled> scheduled;
  std::vector<JournalEntry> journal;
  struct Failure {
    std::string method;
    std::regex path;
    int status;
  };
  // Each entry serves one request and is then erased; when several match, the earliest added goes
  // first.
  std::vector<Failure> failures;
  Clock::time_point watches_fail_until{};
  int watch_failure = 0;

  explicit Impl(FakeApiServerOptions o) : options(std::move(o)) {
    // The kinds must be complete before the first EnsureNamespace, since Commit looks up the
    // Namespace kind among them.
    kinds = BuiltinKinds();
    for (const auto& g : options.groups) {
      auto it = OptionalGroups().find(g);
      if (it == OptionalGroups().end()) throw std::runtime_error("kube fake: unknown group " + g);
      kinds.insert(kinds.end(), it->second.begin(), it->second.end());
    }
    kinds.insert(kinds.end(), options.extra_kinds.begin(), options.extra_kinds.end());
    for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) EnsureNamespace(ns);
    for (const auto& ns : options.namespaces) EnsureNamespace(ns);
  }

  // ---- discovery ----

  std::vector<std::string> GroupNames() const {
    std::vector<std::string> out;
    for (const auto& k : kinds)
      if (!k.group.empty() && std::find(out.begin(), out.end(), k.group) == out.end())
        out.push_back(k.group);
    return out;
  }

  Json ResourceList(const std::string& group, const std::string& version) const {
    Json resources = Json::array();
    for (const auto& k : kinds) {
      // The lookup is by group and version, so a group served in two versions has a list for each.
      if (k.group != group || k.version != version) continue;
      Json r = {{"name", k.plural},     {"singularName", k.singular}, {"namespaced", k.namespaced},
                {"kind", k.kind},
                {"verbs", {"create", "delete", "deletecollection", "get", "list", "patch",
                           "update", "watch"}}};
      if (!k.short_names.empty()) r["shortNames"] = k.short_names;
      if (!k.categories.empty()) r["categories"] = k.categories;
      resources.push_back(r);
      // A status subresource is listed as a resource of its own, with only the verbs that make
      // sense on a part of an object.
      if (k.status)
        resources.push_back({{"name", k.plural + "/status"}, {"singularName", ""},
                             {"namespaced", k.namespaced}, {"kind", k.kind},
                             {"verbs", {"get", "patch", "update"}}});
    }
    return {{"kind", "APIResourceList"}, {"apiVersion", "v1"},
            {"groupVersion", group.empty() ? version : group + "/" + version},
            {"resources", resources}};
  }

  std::optional<Reply> Discovery(const std::string& path) const {
    // Answers the paths that describe the API instead of its objects. Handle tries this first, and
    // nullopt sends the path on to Parse. An unknown group is also passed on and gets its 404
    // there.
    if (path == "/version")
      return Reply{200, {{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.0-yub-fake"},
                         {"platform", "linux/amd64"}}};
    if (path == "/api")
      return Reply{200, {{"kind", "APIVersions"}, {"versions", {"v1"}},
                         {"serverAddressByClientCIDRs",
                          {{{"clientCIDR", "0.0.0.0/0"},
                            {"serverAddress", "127.0.0.1:" + std::to_string(port)}}}}}};
    if (path == "/api/v1") return Reply{200, ResourceList("", "v1")};
    if (path == "/apis") {
      Json groups = Json::array();
      for (const auto& g : GroupNames()) {
        Json versions = Json::array();
        for (const auto& k : kinds)
          if (k.group == g) {
            Json v = {{"groupVersion", k.GroupVersion()}, {"version", k.version}};
            // Several kinds share a group and version, so each version is added once. The first
            // one found in kinds becomes the preferred version.
            if (std::find(versions.begin(), versions.end(), v) == versions.end())
              versions.push_back(v);
          }
        groups.push_back({{"name", g}, {"versions", versions}, {"preferredVersion", versions[0]}});
      }
      return Reply{200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}};
    }
    static const std::regex kGroup("^/apis/([^/]+)/?$");
    static const std::regex kGroupVersion("^/apis/([^/]+)/([^/]+)/?$");
    std::smatch m;
    if (std::regex_match(path, m, kGroupVersion)) {
      // A path of exactly group and version cannot name a resource, so an unknown pair is refused
      // here without trying Parse.
      for (const auto& k : kinds)
        if (k.group == m[1] && k.version == m[2]) return Reply{200, ResourceList(m[1], m[2])};
      return Fail(404, "the server could not find the requested resource");
    }
    if (std::regex_match(path, m, kGroup)) {
      for (const auto& k : kinds)
        if (k.group == m[1]) {
          Json v = {{"groupVersion", k.GroupVersion()}, {"version", k.version}};
          return Reply{200, {{"kind", "APIGroup"}, {"apiVersion", "v1"}, {"name", k.group},
                             {"versions", {v}}, {"preferredVersion", v}}};
        }
    }
    return std::nullopt;
  }

  // ---- paths ----

  std::optional<Target> Parse(const std::string& path) const {
    // Splits the path and reads it from left to right, with i as the next part to use. For
    // /api/v1/namespaces/dev/pods/web, i starts at 2, the namespace dev moves it to 4, pods gives
    // the kind and web the name, and i ends at 6, the number of parts. Empty parts are dropped, so
    // doubled or trailing slashes do no harm. Anything that does not fit gives nullopt, which
    // becomes a 404.
    std::vector<std::string> parts;
    size_t pos = 1;
    while (pos <= path.size()) {
      size_t slash = path.find('/', pos);
      std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (!part.empty()) parts.push_back(part);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    std::string group, version;
    size_t i;
    if (parts.size() >= 2 && parts[0] == "api") {
      version = parts[1];
      i = 2;
    } else if (parts.size() >= 3 && parts[0] == "apis") {
      group = parts[1];
      version = parts[2];
      i = 3;
    } else {
      return std::nullopt;
    }
    Target t;
    // namespaces/<name> (and its status) in the core group is the Namespace itself.
    bool a_namespace = group.empty() && parts.size() > i && parts[i] == "namespaces" &&
                       (parts.size() == i + 2 || (parts.size() == i + 3 && parts[i + 2] == "status"));
    // With /api/v1/namespaces/dev there are four parts, a_namespace is true and "namespaces" is
    // read as the kind. With /pods behind it, the same two parts only give the scope.
    if (!a_namespace && i + 1 < parts.size() && parts[i] == "namespaces") {
      t.ns = parts[i + 1];
      i += 2;
    }
    if (i >= parts.size()) return std::nullopt;
    // The loop runs to the end, so if two entries share group, version and plural, the later one
    // is taken.
    for (const auto& k : kinds)
      if (k.group == group && k.version == version && k.plural == parts[i]) t.kind = &k;
    if (!t.kind) return std::nullopt;
    ++i;
    if (i < parts.size()) t.name = parts[i++];
    if (i < parts.size()) {
      // The only subresource is status, and only on a named object whose kind has it.
      if (parts[i] != "status" || !t.kind->status || t.name.empty()) return std::nullopt;
      t.status = true;
      ++i;
    }
    // Left-over parts mean a path deeper than anything served here.
    if (i != parts.size()) return std::nullopt;
    if (!t.kind->namespaced && !t.ns.empty()) return std::nullopt;
    // Without a namespace, a namespaced kind can only be addressed as a collection across all
    // namespaces; a name alone would be ambiguous.
    if (t.kind->namespaced && t.ns.empty()) {
      if (!t.name.empty()) return std::nullopt;
      t.all_namespaces = true;
    }
    return t;
  }

  Json NotFoundDetails(const KindInfo& k, const std::string& name) const {
    // The "kind" of these details holds the plural resource name, as in "pods"; Invalid and the
    // selector check in Commit put the real kind there instead.
    Json d = {{"name", name}, {"kind", k.plural}};
    if (!k.group.empty()) d["group"] = k.group;
    return d;
  }

  Reply NotFound(const KindInfo& k, const std::string& name) const {
    return Fail(404, k.QualifiedResource() + " \"" + name + "\" not found", NotFoundDetails(k, name));
  }

  Reply Conflict(const KindInfo& k, const std::string& name) const {
    return Fail(409, "Operation cannot be fulfilled on " + k.QualifiedResource() + " \"" + name +
                         "\": the object has been modified; please apply your changes to the latest "
                         "version and try again",
                NotFoundDetails(k, name));
  }

  // 422 Invalid for a name or label value the API server refuses, in its message shape:
  // `<Kind> "<name>" is invalid: <field>: Invalid value: "<value>": <why>` (several in "[...]").
  std::optional<Reply> Invalid(const KindInfo& k, const Json& obj) const {
    const Json& meta = obj["metadata"];
    const std::string name = meta.value("name", "");
    Json causes = Json::array();
    std::vector<std::string> errors;
    auto add = [&](const std::string& field, const std::string& value, const std::string& why) {
      // Dumping the value as JSON adds the quotes and escapes it, so odd characters in a name
      // cannot break the message.
      std::string message = "Invalid value: " + Json(value).dump() + ": " + why;
      errors.push_back(field + ": " + message);
      causes.push_back({{"reason", "FieldValueInvalid"}, {"message", message}, {"field", field}});
    };
    for (const auto& why : NameProblems(k.name_rule, name)) add("metadata.name", name, why);
    if (meta.contains("labels") && meta["labels"].is_object())
      for (const auto& [key, v] : meta["labels"].items())
        if (v.is_string())
          for (const auto& why : yub::op::kube::IsValidLabelValue(v.get<std::string>())) add("metadata.labels", v, why);
    if (errors.empty()) return std::nullopt;
    std::string all = errors[0];
    // One error stands bare after "is invalid: "; two or more are joined as "[first, second]".
    if (errors.size() > 1) {
      all = "[";
      for (size_t i = 0; i < errors.size(); ++i) all += (i ? ", " : "") + errors[i];
      all += "]";
    }
    Json details = {{"name", name}, {"kind", k.kind}, {"causes", causes}};
    if (!k.group.empty()) details["group"] = k.group;
    return Fail(422, (k.group.empty() ? k.kind : k.kind + "." + k.group) + " \"" + name + "\" is invalid: " + all,
                details);
  }

  const KindInfo& NamespaceKind() const {
    for (const auto& k : kinds)
      if (k.kind == "Namespace" && k.group.empty()) return k;
    throw std::logic_error("kube fake: no Namespace kind");
  }

  bool HasNamespace(const std::string& ns) const { return Find(NamespaceKind(), "", ns) != nullptr; }

  // Makes the namespace unless it exists (called with mu held).
  void EnsureNamespace(const std::string& ns) {
    if (ns.empty() || HasNamespace(ns)) return;
    // Goes through Commit like any create, so watches of namespaces see it. Commit does not ask
    // for an enclosing namespace here, because the kind is cluster-wide, and so this does not
    // recurse.
    Reply r = Commit(NamespaceKind(), "", ns, nullptr, {{"metadata", {{"name", ns}}}}, false);
    if (r.status >= 300) throw std::runtime_error("kube fake: cannot make namespace " + ns + ": " + r.body.dump());
  }

  // A namespace goes with everything in it.
  Reply DeleteNamespace(const KindInfo& k, const std::string& name, const Json& old) {
    for (const auto& kind : kinds) {
      if (!kind.namespaced) continue;
      auto it = objects.find(kind.QualifiedResource());
      if (it == objects.end()) continue;
      // The objects are copied out first, since Remove erases from the very map this loop walks
      // and needs a state that outlives the erased entry.
      std::vector<std::pair<std::string, Json>> inside;
      for (const auto& [key, obj] : it->second)
        if (obj["metadata"].value("namespace", "") == name) inside.emplace_back(obj["metadata"].value("name", ""), obj);
      for (const auto& [n, obj] : inside) Remove(kind, name, n, obj);
    }
    Json copy = old;
    // The contents went first, each with its own DELETED event; the namespace follows and shows
    // the phase Terminating in its last state.
    copy["status"]["phase"] = "Terminating";
    return Remove(k, "", name, copy);
  }

  // ---- storage ----

  const Json* Find(const KindInfo& k, const std::string& ns, const std::string& name) const {
    // Gives a pointer into the store, or null when the resource or the key is unknown. It holds
    // only while mu is held and the entry is not replaced or erased.
    auto it = objects.find(k.QualifiedResource());
    if (it == objects.end()) return nullptr;
    auto o = it->second.find(Key(ns, name));
    return o == it->second.end() ? nullptr : &o->second;
  }

  void Emit(const KindInfo& k, const std::string& type, const Json& obj, Json old) {
    // Stamps the event with the current rv, so the caller must have raised it already.
    history.push_back({rv, k.QualifiedResource(), type, obj, std::move(old)});
    changed.notify_all();
  }

  // Stores the candidate as the new state of an object, or answers the old one when nothing
  // changed. Handles the server-kept metadata, Secret's stringData, generation and the
  // immutable Deployment selector.
  Reply Commit(const KindInfo& k, const std::string& ns, const std::string& name, const Json* old,
               Json obj, bool dry_run) {
    // The one path by which creates, updates, patches and seeds reach the store. old is null for a
    // create, otherwise it points at the stored object. The steps go from checks to server-kept
    // fields to the no-change test, and rv moves only when something will really be stored.
    Json& meta = obj["metadata"];
    if (!meta.is_object()) meta = Json::object();
    // Name and namespace come from the request path, whatever the body says, so an object cannot
    // be stored under a key that differs from its metadata.
    meta["name"] = name;
    if (k.namespaced) meta["namespace"] = ns;
    else meta.erase("namespace");
    if (auto invalid = Invalid(k, obj)) return *invalid;
    // Only a create is checked: an object that exists already has its namespace.
    if (!old && k.namespaced && !HasNamespace(ns)) return NotFound(NamespaceKind(), ns);
    if (!old && k.kind == "Namespace" && k.group.empty()) {
      meta["labels"]["kubernetes.io/metadata.name"] = name;
      if (!obj.contains("spec") || !obj["spec"].contains("finalizers")) obj["spec"]["finalizers"] = {"kubernetes"};
      obj["status"] = {{"phase", "Active"}};
    }
    obj["apiVersion"] = k.GroupVersion();
    obj["kind"] = k.kind;
    if (k.kind == "Secret") {
      // stringData is write-only input: {"password": "abc"} becomes data.password "YWJj" and wins
      // over a data entry of the same key. It is erased, so no reader ever gets it back.
      if (obj.contains("stringData") && obj["stringData"].is_object()) {
        for (const auto& [key, v] : obj["stringData"].items())
          obj["data"][key] = common::encoding::Base64Encode(v.is_string() ? v.get<std::string>() : v.dump());
        obj.erase("stringData");
      }
      if (!obj.contains("type")) obj["type"] = "Opaque";
    }
    // Empty maps and lists are dropped, so that leaving a field out and sending it empty give
    // equal objects in the comparison below. For finalizers it also matters to the deletion test
    // further down, which asks whether the field is present.
    if (meta.contains("labels") && meta["labels"].is_object() && meta["labels"].empty()) meta.erase("labels");
    if (meta.contains("annotations") && meta["annotations"].is_object() && meta["annotations"].empty())
      meta.erase("annotations");
    if (meta.contains("finalizers") && meta["finalizers"].empty()) meta.erase("finalizers");
    if (meta.contains("managedFields") && meta["managedFields"].empty()) meta.erase("managedFields");
    if (old) {
      const Json& om = (*old)["metadata"];
      // These fields belong to the server. The old values replace what the client sent, and a
      // field the old object lacks is erased, so a client cannot set a uid or mark an object as
      // deleting through a write.
      for (const char* key : {"uid", "creationTimestamp", "resourceVersion", "deletionTimestamp",
                              "deletionGracePeriodSeconds", "generation"}) {
        if (om.contains(key)) meta[key] = om[key];
        else meta.erase(key);
      }
      // Only a changed spec raises the generation: at generation 3, a new spec gives 4, while a
      // write of labels or status leaves 3. Controllers compare it with the generation they last
      // handled.
      if (k.status && old->value("spec", Json()) != obj.value("spec", Json()))
        meta["generation"] = om.value("generation", 1) + 1;
      if (k.kind == "Deployment") {
        Json before = old->contains("spec") ? (*old)["spec"].value("selector", Json()) : Json();
        Json after = obj.contains("spec") ? obj["spec"].value("selector", Json()) : Json();
        if (before != after) {
          std::string msg = "Invalid value: " + after.dump() + ": field is immutable";
          Json details = NotFoundDetails(k, name);
          details["kind"] = k.kind;
          details["causes"] = {{{"reason", "FieldValueInvalid"}, {"message", msg}, {"field", "spec.selector"}}};
          return Fail(422, k.kind + "." + (k.group.empty() ? "" : k.group) + " \"" + name +
                               "\" is invalid: spec.selector: " + msg,
                      details);
        }
      }
      // A write without effect answers the stored object, with no new version and no event. The
      // server-kept fields were copied from old above, and WriteManaged keeps the times of
      // unchanged entries; without both, a repeated write would always look like a change.
      if (obj == *old) return {200, *old};
    } else {
      meta["uid"] = NewUid();
      meta["creationTimestamp"] = Now();
      meta.erase("resourceVersion");
      meta.erase("deletionTimestamp");
      if (k.status) meta["generation"] = 1;
      else meta.erase("generation");
    }
    // Every check has run and the result is complete, but neither rv, the store nor history has
    // been touched.
    if (dry_run) return {old ? 200 : 201, obj};
    // An object marked for deletion lives only as long as it has finalizers. The write that takes
    // away the last one therefore erases it and reports DELETED instead of MODIFIED.
    bool gone = old && meta.contains("deletionTimestamp") && !meta.contains("finalizers");
    Json before = old ? *old : Json();  // old points into the store
    // rv must rise before both the store and Emit use it, so that the object and its event carry
    // the same number.
    ++rv;
    meta["resourceVersion"] = std::to_string(rv);
    auto& store = objects[k.QualifiedResource()];
    if (gone) {
      store.erase(Key(ns, name));
      Emit(k, "DELETED", obj, std::move(before));
      return {200, obj};
    }
    store[Key(ns, name)] = obj;
    Emit(k, old ? "MODIFIED" : "ADDED", obj, std::move(before));
    return {old ? 200 : 201, obj};
  }

  // Erases at once, whatever finalizers there are. The last state gets a version of its own, so
  // that a watch resumed from an earlier one still sees the deletion. old is read after the erase
  // and must therefore be the caller's copy, not a reference into the store.
  Reply Remove(const KindInfo& k, const std::string& ns, const std::string& name, const Json& old) {
    Json obj = old;
    ++rv;
    obj["metadata"]["resourceVersion"] = std::to_string(rv);
    objects[k.QualifiedResource()].erase(Key(ns, name));
    Emit(k, "DELETED", obj, old);
    return {200, obj};
  }

  // ---- managed fields ----

  static std::string ManagerOf(const Request& r) {
    std::string m = r.Param("fieldManager");
    if (!m.empty()) return m;
    // Falls back on the program name in the user agent: "kubectl/v1.32 (linux)" gives "kubectl",
    // and an empty name gives "unknown".
    std::string ua = r.user_agent;
    size_t slash = ua.find('/');
    return ua.substr(0, slash).empty() ? "unknown" : ua.substr(0, slash);
  }

  // One managedFields entry in memory. An owner is identified by manager, operation and
  // subresource together, so the same program has separate entries for Apply and for Update. The
  // set holds the owned field paths.
  struct Managed {
    std::string manager, operation, api_version, time, subresource;
    Json set;
  };

  static std::vector<Managed> ReadManaged(const Json& obj) {
    std::vector<Managed> out;
    if (!obj.contains("metadata") || !obj["metadata"].contains("managedFields")) return out;
    for (const auto& e : obj["metadata"]["managedFields"]) {
      out.push_back({e.value("manager", ""), e.value("operation", ""), e.value("apiVersion", ""),
                     e.value("time", ""), e.value("subresource", ""),
                     e.value("fieldsV1", Json::object())});
    }
    return out;
  }

  // Writes the entries back, leaving out those that own nothing any more. before holds the entries
  // as they were at the start: callers set the time of their entry freely, and it is put back here
  // when the entry turns out the same, which lets Commit recognise a write without effect.
  static void WriteManaged(Json& obj, std::vector<Managed> entries, const std::vector<Managed>& before) {
    Json list = Json::array();
    for (auto& e : entries) {
      if (e.set.empty()) continue;
      for (const auto& b : before)  // an unchanged entry keeps its time
        if (b.manager == e.manager && b.operation == e.operation && b.subresource == e.subresource &&
            b.set == e.set && b.api_version == e.api_version)
          e.time = b.time;
      Json j = {{"manager", e.manager}, {"operation", e.operation}, {"apiVersion", e.api_version},
                {"time", e.time}, {"fieldsType", "FieldsV1"}, {"fieldsV1", e.set}};
      if (!e.subresource.empty()) j["subresource"] = e.subresource;
      list.push_back(j);
    }
    if (list.empty()) obj["metadata"].erase("managedFields");
    else obj["metadata"]["managedFields"] = list;
  }

  // An ordinary write (create, update, patch) by a manager owns the fields it changed.
  static void TrackUpdate(const KindInfo& k, const Json* old, Json& obj, const std::string& manager,
                          bool status) {
    // Compares old and new leaf by leaf within the scope of the write. A changed field leaves
    // every entry and goes to this manager's Update entry; a field that vanished leaves every
    // entry and goes to none. If one manager applied replicas 3 and another writes 5, the field
    // moves to the second.
    FieldScope scope = status ? FieldScope::kStatus : FieldScope::kMain;
    std::vector<Managed> before = old ? ReadManaged(*old) : std::vector<Managed>{};
    std::vector<Managed> entries = before;
    Json prev = old ? *old : Json::object();
    std::vector<FieldPath> changed;
    for (const auto& p : Leaves(FieldSetOf(obj, scope))) {
      const Json* a = ValueAt(prev, p);
      const Json* b = ValueAt(obj, p);
      if (!a || !b || *a != *b) changed.push_back(p);
    }
    std::vector<FieldPath> removed;
    for (const auto& p : Leaves(FieldSetOf(prev, scope)))
      if (!ValueAt(obj, p)) removed.push_back(p);
    std::string sub = status ? "status" : "";
    Managed* mine = nullptr;
    // Entries are not added during this loop, and one is added below only when none was found, so
    // the pointer mine is not left dangling by a growing vector.
    for (auto& e : entries) {
      for (const auto& p : changed) SetRemove(e.set, p);
      for (const auto& p : removed) SetRemove(e.set, p);
      if (e.manager == manager && e.operation == "Update" && e.subresource == sub) mine = &e;
    }
    // A new manager that changed nothing gets no entry.
    if (!mine && !changed.empty()) {
      entries.push_back({manager, "Update", k.GroupVersion(), Now(), sub, Json::object()});
      mine = &entries.back();
    }
    if (mine) {
      for (const auto& p : changed) SetAdd(mine->set, p);
      mine->time = Now();
      mine->api_version = k.GroupVersion();
    }
    WriteManaged(obj, std::move(entries), before);
  }

  // Server-side apply: merges the sent fields into the live object and records this manager as the
  // owner of exactly those fields. The order matters: conflicts are judged on the live and merged
  // values first, fields given up are removed after that, and Commit comes last. A conflict thus
  // leaves the store as it was. old may be null, in which case the apply creates the object.
  Reply Apply(const Target& t, const Request& r, const Json* old, const Json& applied, bool dry_run) {
    const KindInfo& k = *t.kind;
    std::string manager = r.Param("fieldManager");
    if (manager.empty())
      return Fail(400, "PATCH " + r.path + ": fieldManager is required for apply requests");
    if (!applied.is_object() || applied.value("kind", "") != k.kind ||
        applied.value("apiVersion", "") != k.GroupVersion())
      return Fail(400, "the API version and kind in the body do not match the request");
    bool force = Flag(r.Param("force"));
    FieldScope scope = t.status ? FieldScope::kStatus : FieldScope::kMain;
    // A create starts from a bare object with only type and name, so the same merge serves both
    // cases.
    Json live = old ? *old
                    : Json{{"apiVersion", k.GroupVersion()}, {"kind", k.kind},
                           {"metadata", {{"name", t.name}}}};
    Json config = applied;
    // Where status is a subresource, an apply carries either the status alone or everything but
    // it; the other part is dropped and so is neither merged nor owned.
    if (k.status) {
      if (t.status) {
        Json only = {{"status", applied.value("status", Json::object())}};
        config = only;
      } else {
        config.erase("status");
      }
    }
    // Server-kept fields are taken out before the field set is made, so that a manager never comes
    // to own them.
    if (config.contains("metadata")) {
      for (const char* key : {"managedFields", "resourceVersion", "uid", "creationTimestamp", "generation"})
        config["metadata"].erase(key);
    }
    Json merged = live;
    MergeApplied(merged, config);
    std::string sub = t.status ? "status" : "";
    std::vector<Managed> before = ReadManaged(live);
    std::vector<Managed> entries = before;
    Json applied_set = FieldSetOf(config, scope);
    auto leaves = Leaves(applied_set);

    // Conflicts: fields another manager owns whose value this apply changes.
    std::vector<std::pair<std::string, std::vector<FieldPath>>> conflicts;
    size_t count = 0;
    for (auto& e : entries) {
      // This manager's own earlier apply is no rival. Its Update entry does count as another
      // owner, because the operation differs.
      if (e.manager == manager && e.operation == "Apply" && e.subresource == sub) continue;
      if (e.subresource != sub) continue;
      std::vector<FieldPath> mine;
      for (const auto& p : leaves) {
        if (p.back() == "." || !SetContains(e.set, p)) continue;
        const Json* a = ValueAt(live, p);
        const Json* b = ValueAt(merged, p);
        // Only a changed value is a conflict. Two managers who apply the same value own the field
        // together: with replicas at 3, a second apply of 3 passes and one of 5 does not.
        if (!a || !b || *a != *b) mine.push_back(p);
      }
      if (mine.empty()) continue;
      // Force takes the disputed fields away from their owner, who keeps the rest of its entry.
      if (force) {
        for (const auto& p : mine) SetRemove(e.set, p);
      } else {
        count += mine.size();
        // The text holds the closing quote after the manager's name, so the message below adds
        // only the opening one: conflict with "kubectl" using apps/v1: and then the path.
        conflicts.push_back({e.manager + "\" using " + e.api_version, mine});
      }
    }
    if (!conflicts.empty()) {
      std::string msg = "Apply failed with " + std::to_string(count) + " conflict" + (count > 1 ? "s" : "") + ": ";
      Json causes = Json::array();
      for (size_t i = 0; i < conflicts.size(); ++i) {
        const auto& [who, paths] = conflicts[i];
        if (i) msg += "\n";
        if (paths.size() == 1) {
          msg += "conflict with \"" + who + ": " + PathText(paths[0]);
        } else {
          msg += "conflicts with \"" + who + ":";
          for (const auto& p : paths) msg += "\n- " + PathText(p);
        }
        for (const auto& p : paths)
          causes.push_back({{"reason", "FieldManagerConflict"},
                            {"message", "conflict with \"" + who}, {"field", PathText(p)}});
      }
      Json details = NotFoundDetails(k, t.name);
      details["causes"] = causes;
      return Fail(409, msg, details);
    }

    // Fields this manager applied before and omits now go, unless another manager owns them.
    Managed* mine = nullptr;
    for (auto& e : entries)
      if (e.manager == manager && e.operation == "Apply" && e.subresource == sub) mine = &e;
    // A previous apply by this manager says which fields it had. Those it now leaves out are
    // deleted from the object, unless some other entry also holds them; then only the claim is
    // dropped. A first apply has nothing to compare and so removes nothing.
    if (mine) {
      for (const auto& p : Leaves(mine->set)) {
        if (SetContains(applied_set, p)) continue;
        bool owned = false;
        for (const auto& e : entries)
          if (&e != mine && SetContains(e.set, p)) owned = true;
        if (!owned) RemoveAt(merged, p);
      }
      mine->set = applied_set;
      mine->api_version = k.GroupVersion();
      mine->time = Now();
    } else {
      entries.push_back({manager, "Apply", k.GroupVersion(), Now(), sub, applied_set});
    }
    WriteManaged(merged, std::move(entries), before);
    // Unlike the object itself, a status cannot be applied into being.
    if (!old && t.status) return NotFound(k, t.name);
    return Commit(k, t.ns, t.name, old, std::move(merged), dry_run);
  }

  // ---- requests ----

  Reply Handle(const Request& r) {
    // Called with mu held, which makes each request atomic towards the others. Discovery paths are
    // tried first; the rest must name a kind. Dry run and selectors are checked ahead of the verb,
    // so a malformed one fails whatever the method is.
    if (auto d = Discovery(r.path)) return *d;
    auto target = Parse(r.path);
    if (!target) return Fail(404, "the server could not find the requested resource");
    Target& t = *target;
    const KindInfo& k = *t.kind;
    bool dry_run = r.Param("dryRun") == "All";
    // "All" is the only value with a meaning. Refusing the others keeps a misspelt dry run from
    // turning into a real write.
    if (!r.Param("dryRun").empty() && !dry_run)
      return Fail(400, "Invalid dry run value: " + r.Param("dryRun"));

    Filter filter;
    auto labels = ParseSelector(r.Param("labelSelector"), false);
    auto fields = ParseSelector(r.Param("fieldSelector"), true);
    if (!labels) return Fail(400, "unable to parse requirement: " + r.Param("labelSelector"));
    if (!fields) return Fail(400, "invalid selector: '" + r.Param("fieldSelector") + "'");
    for (const auto& f : *fields)
      if (f.key != "metadata.name" && f.key != "metadata.namespace")
        return Fail(400, "field label not supported: " + f.key);
    filter.labels = *labels;
    filter.fields = *fields;

    // Without a name the path means the collection, with one a single object; a POST to a named
    // object thus ends in the 405 below.
    if (t.name.empty()) {
      if (r.method == "GET") return List(t, r, filter);
      if (r.method == "POST") return Create(t, r, dry_run);
      if (r.method == "DELETE") return DeleteCollection(t, r, filter, dry_run);
      return Fail(405, "the server does not allow this method on the requested resource");
    }
    // Points into the store, or is null when there is no such object. Each verb decides for itself
    // what null means: an apply creates, the others answer 404.
    const Json* old = Find(k, t.ns, t.name);
    if (r.method == "GET") {
      if (!old) return NotFound(k, t.name);
      return {200, *old};
    }
    if (r.method == "PUT") return Update(t, r, old, dry_run);
    if (r.method == "PATCH") return Patch(t, r, old, dry_run);
    if (r.method == "DELETE") return Delete(t, r, old, dry_run);
    return Fail(405, "the server does not allow this method on the requested resource");
  }

  // Tries YAML only when the media type says so, which includes application/apply-patch+yaml, and
  // falls back on JSON if that fails. The parser is told not to throw, so bad input comes back as
  // a discarded value and becomes the caller's 400.
  std::optional<Json> Body(const Request& r, std::string* error) const {
    if (r.content_type.find("yaml") != std::string::npos) {
      auto doc = common::yamljson::DecodeOne(r.body);
      if (doc) return *doc;
    }
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded()) {
      *error = "the body of the request was in an unknown format - accepted media types include: "
               "application/json, application/yaml";
      return std::nullopt;
    }
    return j;
  }

  // Collects pointers to the matching objects, sorts them by key, cuts out one page and copies
  // only that. The pointers are good because the caller holds mu for the whole call.
  Reply List(const Target& t, const Request& r, const Filter& filter) const {
    const KindInfo& k = *t.kind;
    std::vector<const Json*> matches;
    auto it = objects.find(k.QualifiedResource());
    if (it != objects.end())
      for (const auto& [key, obj] : it->second) {
        if (!t.all_namespaces && k.namespaced && obj["metadata"].value("namespace", "") != t.ns) continue;
        if (filter.Match(obj)) matches.push_back(&obj);
      }
    std::sort(matches.begin(), matches.end(), [](const Json* a, const Json* b) {
      return Key((*a)["metadata"].value("namespace", ""), (*a)["metadata"].value("name", "")) <
             Key((*b)["metadata"].value("namespace", ""), (*b)["metadata"].value("name", ""));
    });
    size_t start = 0;
    std::string cont = r.Param("continue");
    if (!cont.empty()) {
      auto decoded = common::encoding::Base64Decode(cont);
      Json token = decoded ? Json::parse(*decoded, nullptr, false) : Json();
      if (!token.is_object() || !token.contains("start"))
        return Fail(400, "continue key is not valid: incorrect encoded start resourceVersion");
      // The token names the last key sent, not a position, so paging goes on correctly even if
      // objects were removed in between. After a page that ended with dev/b, all keys up to and
      // including dev/b are skipped.
      std::string after = token["start"];
      while (start < matches.size() &&
             Key((*matches[start])["metadata"].value("namespace", ""),
                 (*matches[start])["metadata"].value("name", "")) <= after)
        ++start;
    }
    size_t limit = 0;
    if (!r.Param("limit").empty()) limit = std::stoul(r.Param("limit"));
    // A limit of 0, or none, means everything. With three matches and a limit of 2, the first page
    // ends at 2 and reports one item remaining; the second starts at 2, reaches the end and has no
    // token.
    size_t end = limit ? std::min(matches.size(), start + limit) : matches.size();
    Json items = Json::array();
    for (size_t i = start; i < end; ++i) {
      Json item = *matches[i];
      // The real server leaves kind and apiVersion out of the items of its built-in lists, and
      // clients must take them from the list. Custom resources keep theirs.
      if (IsBuiltin(k)) {
        item.erase("kind");
        item.erase("apiVersion");
      }
      items.push_back(std::move(item));
    }
    Json meta = {{"resourceVersion", std::to_string(rv)}};
    if (end < matches.size()) {
      const Json& last = (*matches[end - 1])["metadata"];
      Json token = {{"rv", rv}, {"start", Key(last.value("namespace", ""), last.value("name", ""))}};
      meta["continue"] = common::encoding::Base64Encode(token.dump());
      meta["remainingItemCount"] = matches.size() - end;
    }
    return {200, {{"kind", k.kind + "List"}, {"apiVersion", k.GroupVersion()}, {"metadata", meta},
                  {"items", items}}};
  }

  // Works out the name, checks it against what exists and hands the cleaned object to Commit with
  // no old state. For a dry run a generated name is drawn too, and answered without being kept.
  Reply Create(Target t, const Request& r, bool dry_run) {
    const KindInfo& k = *t.kind;
    if (t.all_namespaces) return Fail(405, "the server does not allow this method on the requested resource");
    std::string error;
    auto body = Body(r, &error);
    if (!body) return Fail(400, error);
    Json obj = *body;
    if (!obj.is_object()) return Fail(400, "the body must be an object");
    Json meta = obj.value("metadata", Json::object());
    std::string name = meta.value("name", "");
    // generateName counts only when no name is given: "web-" becomes "web-" and five random
    // characters.
    if (name.empty() && !meta.value("generateName", "").empty())
      name = meta.value("generateName", "") + RandomSuffix();
    if (name.empty())
      return Fail(422, k.kind + " \"\" is invalid: metadata.name: Required value: name or generateName is required");
    std::string body_ns = meta.value("namespace", "");
    if (k.namespaced && !body_ns.empty() && body_ns != t.ns)
      return Fail(400, "the namespace of the provided object does not match the namespace sent on the request");
    // Commit would overwrite an object under this key, so the duplicate has to be caught here. The
    // reason is passed along because 409 alone would read as Conflict.
    if (Find(k, t.ns, name))
      return Fail(409, k.QualifiedResource() + " \"" + name + "\" already exists",
                  NotFoundDetails(k, name), "AlreadyExists");
    // Where status is a subresource, a create cannot set it. managedFields from the client are
    // dropped below as well, and TrackUpdate then gives the creator its fields.
    if (k.status) obj.erase("status");
    obj["metadata"] = meta;
    obj["metadata"]["name"] = name;
    obj["metadata"].erase("managedFields");
    TrackUpdate(k, nullptr, obj, ManagerOf(r), false);
    return Commit(k, t.ns, name, nullptr, std::move(obj), dry_run);
  }

  // Applies the subresource rule: a main write keeps the old status, a status write keeps the
  // rest.
  static Json SplitStatus(const KindInfo& k, const Target& t, const Json& old, Json obj) {
    // Kinds without the subresource store status like any other field. Otherwise exactly one side
    // comes from the request: a status write even keeps the old metadata, so labels sent with it
    // have no effect.
    if (!k.status) return obj;
    if (t.status) {
      Json out = old;
      if (obj.contains("status")) out["status"] = obj["status"];
      else out.erase("status");
      return out;
    }
    if (old.contains("status")) obj["status"] = old["status"];
    else obj.erase("status");
    return obj;
  }

  // Replaces the whole object; fields missing from the body are gone afterwards, except those that
  // Commit or SplitStatus restore. A PUT never creates: an unknown name is a 404.
  Reply Update(const Target& t, const Request& r, const Json* old, bool dry_run) {
    const KindInfo& k = *t.kind;
    std::string error;
    auto body = Body(r, &error);
    if (!body) return Fail(400, error);
    if (!old) return NotFound(k, t.name);
    Json obj = *body;
    Json meta = obj.value("metadata", Json::object());
    if (meta.value("name", "") != t.name)
      return Fail(400, "the name of the object (" + meta.value("name", "") +
                           ") does not match the name on the URL (" + t.name + ")");
    // Optimistic locking: a client that read version 7 and sends it back gets a 409 once the
    // object has reached 8. Leaving the version out overwrites unconditionally.
    std::string sent_rv = meta.value("resourceVersion", "");
    if (!sent_rv.empty() && sent_rv != (*old)["metadata"].value("resourceVersion", ""))
      return Conflict(k, t.name);
    obj = SplitStatus(k, t, *old, std::move(obj));
    if (!t.status && obj.contains("metadata")) {
      // managedFields sent back unchanged are not an edit of them
      if (obj["metadata"].contains("managedFields") && (*old)["metadata"].contains("managedFields"))
        obj["metadata"]["managedFields"] = (*old)["metadata"]["managedFields"];
    }
    TrackUpdate(k, old, obj, ManagerOf(r), t.status);
    return Commit(k, t.ns, t.name, old, std::move(obj), dry_run);
  }

  // The media type of the request selects one of four patch forms. Apply goes its own way, because
  // it may create and has its own ownership rules; the others change a copy of the stored object
  // and then follow the same steps as Update.
  Reply Patch(const Target& t, const Request& r, const Json* old, bool dry_run) {
    const KindInfo& k = *t.kind;
    std::string error;
    auto body = Body(r, &error);
    if (!body) return Fail(400, error);
    const std::string& ct = r.content_type;
    if (ct.starts_with("application/apply-patch")) return Apply(t, r, old, *body, dry_run);
    if (!old) return NotFound(k, t.name);
    Json obj = *old;
    // The patch works on a copy, so one that fails halfway leaves the stored object whole. The
    // library's exceptions become a 422.
    try {
      if (ct.starts_with("application/json-patch+json")) obj = obj.patch(*body);
      else if (ct.starts_with("application/merge-patch+json")) obj.merge_patch(*body);
      else if (ct.starts_with("application/strategic-merge-patch+json")) StrategicMerge(obj, *body);
      else return Fail(415, "the body of the request was in an unknown format - accepted media types include: "
                            "application/json-patch+json, application/merge-patch+json, "
                            "application/apply-patch+yaml, application/strategic-merge-patch+json");
    } catch (const nlohmann::json::exception& e) {
      return Fail(422, std::string("the patch could not be applied: ") + e.what());
    }
    // The copy starts with the stored version, so the two differ only if the patch itself sets
    // resourceVersion, which makes it a precondition.
    std::string sent_rv = obj["metadata"].value("resourceVersion", "");
    if (!sent_rv.empty() && sent_rv != (*old)["metadata"].value("resourceVersion", ""))
      return Conflict(k, t.name);
    obj = SplitStatus(k, t, *old, std::move(obj));
    TrackUpdate(k, old, obj, ManagerOf(r), t.status);
    return Commit(k, t.ns, t.name, old, std::move(obj), dry_run);
  }

  // Checks options and preconditions, then takes one of four ways: a namespace goes with its
  // contents, a foreground deletion is marked and finished by the reaper, an object with
  // finalizers is marked and waits for them, and any other is removed at once.
  Reply Delete(const Target& t, const Request& r, const Json* old, bool dry_run) {
    const KindInfo& k = *t.kind;
    if (t.status) return Fail(405, "the server does not allow this method on the requested resource");
    if (!old) return NotFound(k, t.name);
    Json options = Json::object();
    if (!r.body.empty()) {
      options = Json::parse(r.body, nullptr, false);
      if (!options.is_object()) return Fail(400, "the body of the request is not a DeleteOptions object");
    }
    std::string policy = r.Param("propagationPolicy");
    // The query parameter wins over the body, and Background is the default.
    if (policy.empty()) policy = options.value("propagationPolicy", "Background");
    if (policy != "Foreground" && policy != "Background" && policy != "Orphan")
      return Fail(422, "DeleteOptions.meta.k8s.io \"\" is invalid: propagationPolicy: Unsupported value: \"" +
                           policy + "\": supported values: \"Foreground\", \"Background\", \"Orphan\"");
    // The body may ask for a dry run as well as the query; searching the dumped value finds "All"
    // in a list or a plain string.
    if (options.value("dryRun", Json::array()).dump().find("All") != std::string::npos) dry_run = true;
    if (options.contains("preconditions")) {
      const Json& pre = options["preconditions"];
      const Json& meta = (*old)["metadata"];
      // A precondition guards against deleting a successor: with the uid given, an object deleted
      // and made again under the same name is refused. Null counts as not given.
      if ((pre.contains("uid") && !pre["uid"].is_null() && pre["uid"] != meta.value("uid", "")) ||
          (pre.contains("resourceVersion") && !pre["resourceVersion"].is_null() &&
           pre["resourceVersion"] != meta.value("resourceVersion", "")))
        return Fail(409, "Operation cannot be fulfilled on " + k.QualifiedResource() + " \"" + t.name +
                             "\": Precondition failed", NotFoundDetails(k, t.name));
    }
    // After the preconditions, so a dry run still reports that they fail.
    if (dry_run) return {200, *old};
    if (k.kind == "Namespace" && k.group.empty()) {
      Json copy = *old;
      return DeleteNamespace(k, t.name, copy);
    }
    // old points into the store: copy what is needed before the store changes
    const Json meta = (*old)["metadata"];
    Json finalizers = meta.value("finalizers", Json::array());
    if (policy == "Foreground") {
      // Already being deleted: a repeated request neither adds the finalizer again nor schedules a
      // second removal.
      if (meta.contains("deletionTimestamp")) return {200, *old};
      Json obj = *old;
      obj["metadata"]["deletionTimestamp"] = Now();
      obj["metadata"]["deletionGracePeriodSeconds"] = 0;
      finalizers.push_back("foregroundDeletion");
      obj["metadata"]["finalizers"] = finalizers;
      Json before = *old;
      ++rv;
      obj["metadata"]["resourceVersion"] = std::to_string(rv);
      objects[k.QualifiedResource()][Key(t.ns, t.name)] = obj;
      Emit(k, "MODIFIED", obj, before);
      // The object stays visible with its deletion mark until the delay has passed. The signal
      // afterwards makes the reaper compute its next wake-up time again with this entry included.
      scheduled.push_back({Clock::now() + options_delay(), k.QualifiedResource(), Key(t.ns, t.name),
                           meta.value("uid", "")});
      changed.notify_all();
      return {200, obj};
    }
    // Marks the object and leaves it stored. The owner of the finalizers sees the MODIFIED event,
    // does its work and takes them off; the write that drops the last one makes Commit erase the
    // object.
    if (!finalizers.empty()) {
      if (meta.contains("deletionTimestamp")) return {200, *old};
      Json obj = *old;
      obj["metadata"]["deletionTimestamp"] = Now();
      obj["metadata"]["deletionGracePeriodSeconds"] = 0;
      Json before = *old;
      ++rv;
      obj["metadata"]["resourceVersion"] = std::to_string(rv);
      objects[k.QualifiedResource()][Key(t.ns, t.name)] = obj;
      Emit(k, "MODIFIED", obj, before);
      return {200, obj};
    }
    Json copy = *old;
    return Remove(k, t.ns, t.name, copy);
  }

  std::chrono::milliseconds options_delay() const { return options.foreground_delay; }

  Reply DeleteCollection(const Target& t, const Request& r, const Filter& filter, bool dry_run) {
    // Listing with an empty request means no limit and no continue token, so every match is
    // covered. The result is a copy, which the deletions below cannot disturb.
    Reply listed = List(t, Request{}, filter);
    Json items = Json::array();
    for (const auto& item : listed.body["items"]) {
      Target one = t;
      one.ns = item["metadata"].value("namespace", "");
      one.name = item["metadata"].value("name", "");
      one.all_namespaces = false;
      const Json* old = Find(*t.kind, one.ns, one.name);
      if (!old) continue;
      // The original request goes along, so its policy and preconditions apply to each object in
      // turn. Objects whose deletion is refused are left out of the answer, and the rest go on.
      Reply d = Delete(one, r, old, dry_run);
      if (d.status == 200) items.push_back(d.body);
    }
    listed.body["items"] = items;
    listed.body["metadata"] = {{"resourceVersion", std::to_string(rv)}};
    return listed;
  }

  // Removes foreground finalizers that are due; runs on the reaper thread.
  void Reap() {
    // Holds mu except while it waits, so the reaper works on the store like any request does.
    std::unique_lock lock(mu);
    while (!stopping) {
      // Sleeps until the earliest due time, or without limit when nothing is scheduled. Each
      // signal of changed wakes it early, and the loop then looks at everything afresh.
      auto next = Clock::time_point::max();
      for (const auto& s : scheduled) next = std::min(next, s.due);
      if (next == Clock::time_point::max()) changed.wait(lock);
      else changed.wait_until(lock, next);
      auto now = Clock::now();
      for (size_t i = 0; i < scheduled.size();) {
        if (scheduled[i].due > now) {
          ++i;
          continue;
        }
        Scheduled s = scheduled[i];
        // The entry is erased without moving i, since the next one slides into its place. It goes
        // whether or not the object is still there, so nothing is tried twice.
        scheduled.erase(scheduled.begin() + i);
        const KindInfo* k = nullptr;
        for (const auto& kind : kinds)
          if (kind.QualifiedResource() == s.resource) k = &kind;
        auto& store = objects[s.resource];
        auto it = store.find(s.key);
        // The object may be gone, or another may have taken its name since; the uid tells them
        // apart.
        if (!k || it == store.end() || it->second["metadata"].value("uid", "") != s.uid) continue;
        Json obj = it->second;
        Json fin = Json::array();
        for (const auto& f : obj["metadata"].value("finalizers", Json::array()))
          if (f != "foregroundDeletion") fin.push_back(f);
        std::string ns = obj["metadata"].value("namespace", "");
        std::string name = obj["metadata"].value("name", "");
        // With finalizers ["a", "foregroundDeletion"], "a" remains and the object is stored again,
        // still marked, until a later write drops "a". With only the foreground one, it is removed
        // now.
        if (fin.empty()) {
          Remove(*k, ns, name, obj);
        } else {
          Json before = obj;
          obj["metadata"]["finalizers"] = fin;
          ++rv;
          obj["metadata"]["resourceVersion"] = std::to_string(rv);
          store[s.key] = obj;
          Emit(*k, "MODIFIED", obj, before);
        }
      }
    }
  }

  // ---- watch ----

  struct WatchState {
    Target target;
    Filter filter;
    size_t cursor = 0;          // next history index to look at
    // Lines ready to be sent. StartWatch and Drain fill it under mu, and the content provider
    // swaps it out and writes it with the lock released.
    std::vector<std::string> pending;
    bool bookmarks = false;
    // Set when the watch can only report an error: what is pending is still sent, then the stream
    // closes.
    bool ended = false;
    Clock::time_point deadline, next_bookmark;
  };

  // A watch stream is one JSON object per line, and the dump has no line breaks of its own.
  static std::string Line(const std::string& type, const Json& obj) {
    return Json{{"type", type}, {"object", obj}}.dump() + "\n";
  }

  bool InScope(const WatchState& w, const Json& obj) const {
    if (w.target.kind->namespaced && !w.target.all_namespaces &&
        obj["metadata"].value("namespace", "") != w.target.ns)
      return false;
    return w.filter.Match(obj);
  }

  // Sets up a watch; answers an error reply when it cannot start.
  std::optional<Reply> StartWatch(WatchState& w, const Request& r) {
    // Decides what the watch sends first and where in history it goes on. mu is held from here
    // through the snapshot, so no change can fall between the two.
    const KindInfo& k = *w.target.kind;
    std::string from = r.Param("resourceVersion");
    bool initial = Flag(r.Param("sendInitialEvents"));
    w.bookmarks = Flag(r.Param("allowWatchBookmarks"));
    int timeout = 300;
    if (!r.Param("timeoutSeconds").empty()) timeout = std::stoi(r.Param("timeoutSeconds"));
    w.deadline = Clock::now() + std::chrono::seconds(timeout);
    w.next_bookmark = Clock::now() + options.bookmark_interval;
    // Start after all that has happened so far. This holds for a watch that begins with the
    // current state; one that resumes from a version sets the cursor back below.
    w.cursor = history.size();
    // No version, or "0", means: send what exists now as ADDED, then the changes. With
    // sendInitialEvents, a marked bookmark follows, which tells the client that the initial part
    // is complete.
    if (from.empty() || from == "0" || initial) {
      std::vector<const Json*> current;
      auto it = objects.find(k.QualifiedResource());
      if (it != objects.end())
        for (const auto& [key, obj] : it->second)
          if (InScope(w, obj)) current.push_back(&obj);
      for (const Json* obj : current) w.pending.push_back(Line("ADDED", *obj));
      if (initial)
        w.pending.push_back(Line("BOOKMARK", {{"kind", k.kind}, {"apiVersion", k.GroupVersion()},
                                              {"metadata", {{"resourceVersion", std::to_string(rv)},
                                                            {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}}));
      return std::nullopt;
    }
    uint64_t n = 0;
    try {
      n = std::stoull(from);
    } catch (...) {
      return Fail(400, "invalid resource version: " + from);
    }
    // Reported inside a stream that opened with status 200, as a client expects for an expired
    // version, and not as an HTTP error. After Compact at version 12, a watch from 11 gets this,
    // while one from 12 goes on normally.
    if (n < compacted) {
      w.pending.push_back(Line("ERROR", StatusBody(410, "Expired", "too old resource version: " + from +
                                                                     " (" + std::to_string(compacted) + ")")));
      w.ended = true;
      return std::nullopt;
    }
    // Walks back from the newest event to the first one after n. With events 5, 6 and 7 and a
    // watch from 6, i stops at 2, so 7 is the first event sent.
    size_t i = history.size();
    while (i > 0 && history[i - 1].rv > n) --i;
    w.cursor = i;
    return std::nullopt;
  }

  // Collects the lines due for a watch; called with mu held.
  void Drain(WatchState& w) {
    const KindInfo& k = *w.target.kind;
    // The cursor also moves past events of other resources and those out of scope, so each event
    // is looked at once per watch.
    for (; w.cursor < history.size(); ++w.cursor) {
      const Event& e = history[w.cursor];
      if (e.resource != k.QualifiedResource()) continue;
      // A change can move an object across the selector. With app=web watched, relabelling an
      // object to app=db is sent as DELETED and the way back as ADDED, although the store only
      // recorded MODIFIED. Events with neither state in scope are skipped.
      bool now_in = InScope(w, e.object);
      bool was_in = !e.old.is_null() && InScope(w, e.old);
      std::string type = e.type;
      if (type == "MODIFIED" && now_in && !was_in) type = "ADDED";
      else if (type == "MODIFIED" && !now_in && was_in) type = "DELETED";
      else if (!now_in && !(type == "DELETED" && was_in)) continue;
      w.pending.push_back(Line(type, e.object));
    }
    // By now every event up to rv has been looked at, so the bookmark truthfully tells the client
    // that it may resume from this version, even if none of the events concerned it.
    if (w.bookmarks && Clock::now() >= w.next_bookmark) {
      w.pending.push_back(Line("BOOKMARK", {{"kind", k.kind}, {"apiVersion", k.GroupVersion()},
                                            {"metadata", {{"resourceVersion", std::to_string(rv)}}}}));
      w.next_bookmark = Clock::now() + options.bookmark_interval;
    }
  }
};

// Prepares the certificates and the server, registers the handler, binds the port and starts the
// two threads last, so that a failure in any earlier step throws before a thread exists.
FakeApiServer::FakeApiServer(FakeApiServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& im = *impl_;
  const auto& o = im.options;
  if (!o.tls_dir.empty()) {
    im.ca = MakeCa({.common_name = "Yubrel Fake Kubernetes CA"});
    im.leaf = MakeLeaf(im.ca, {.common_name = "127.0.0.1"});
    im.client = MakeLeaf(im.ca, {.common_name = "yub-test-client", .organizations = {"system:masters"}},
                         {}, "clientAuth");
    WriteText(o.tls_dir + "/ca.crt", im.ca.cert_pem);
    WriteText(o.tls_dir + "/tls.crt", im.leaf.cert_pem);
    WriteText(o.tls_dir + "/tls.key", im.leaf.key_pem);
    WriteText(o.tls_dir + "/client.crt", im.client.cert_pem);
    WriteText(o.tls_dir + "/client.key", im.client.key_pem);
    X509* cert = NewX509FromPem(im.leaf.cert_pem);
    EVP_PKEY* key = NewKeyFromPem(im.leaf.key_pem);
    X509_STORE* store = nullptr;
    if (o.require_client_cert) {
      store = X509_STORE_new();
      X509* ca = NewX509FromPem(im.ca.cert_pem);
      // The store takes its own reference, so ours is released. The store itself passes to the
      // server; a null store means that no client certificate is asked for.
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
    }
    im.server = std::make_unique<httplib::SSLServer>(cert, key, store);
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    im.server = std::make_unique<httplib::Server>();
  }
  if (!im.server->is_valid()) throw std::runtime_error("kube fake: server set-up failed");
  // Every open watch holds a worker.
  im.server->new_task_queue = [] { return new httplib::ThreadPool(128); };
  im.server->set_read_timeout(60, 0);
  im.server->set_write_timeout(60, 0);
  im.server->set_keep_alive_max_count(1000);
  // Clients keep their connections: without this, a response written in two pieces waits for
  // the client's delayed acknowledgement (some 40 ms) before its second piece leaves.
  im.server->set_tcp_nodelay(true);

  // Runs on a worker thread for every request. The checks have a fixed order: journal, token,
  // injected failure, failing watches, new watch, ordinary request. A refused request is therefore
  // journaled as well, and one with a wrong token does not use up an injected failure.
  auto serve = [this](const httplib::Request& hr, httplib::Response& res) {
    Impl& im = *impl_;
    Request r;
    r.method = hr.method;
    r.path = hr.path;
    size_t q = hr.target.find('?');
    if (q != std::string::npos) r.raw_query = hr.target.substr(q + 1);
    r.params = hr.params;
    r.content_type = hr.get_header_value("Content-Type");
    r.user_agent = hr.get_header_value("User-Agent");
    r.body = hr.body;
    auto send = [&res](const Reply& reply) {
      res.status = reply.status;
      res.set_content(reply.body.dump(), "application/json");
    };
    // Held until the handler returns, which serialises ordinary requests. The body of a watch is
    // produced after that, by the provider below, which locks for itself.
    std::unique_lock lock(im.mu);
    im.journal.push_back({r.method, r.path, r.raw_query, r.content_type, r.user_agent, r.body});
    if (!im.options.token.empty() &&
        hr.get_header_value("Authorization") != "Bearer " + im.options.token) {
      send(Fail(401, "Unauthorized"));
      return;
    }
    for (size_t i = 0; i < im.failures.size(); ++i)
      if (im.failures[i].method == r.method && std::regex_match(r.path, im.failures[i].path)) {
        int status = im.failures[i].status;
        im.failures.erase(im.failures.begin() + i);
        send(Fail(status, "injected failure"));
        return;
      }
    if (r.method == "GET" && Flag(r.Param("watch")) && Clock::now() < im.watches_fail_until) {
      send(Fail(im.watch_failure, "injected failure"));
      return;
    }
    if (r.method == "GET" && Flag(r.Param("watch"))) {
      auto target = im.Parse(r.path);
      // Only collections can be watched; a single object is watched through a field selector on
      // metadata.name.
      if (!target || !target->name.empty() || target->status) {
        send(Fail(404, "the server could not find the requested resource"));
        return;
      }
      // Shared with the provider, which httplib keeps and calls again and again after this handler
      // has returned.
      auto w = std::make_shared<Impl::WatchState>();
      w->target = *target;
      auto labels = ParseSelector(r.Param("labelSelector"), false);
      auto fields = ParseSelector(r.Param("fieldSelector"), true);
      if (!labels || !fields) {
        send(Fail(400, "unable to parse the selector"));
        return;
      }
      w->filter = {*labels, *fields};
      if (auto err = im.StartWatch(*w, r)) {
        send(*err);
        return;
      }
      res.status = 200;
      // Chunked, and with a media type httplib does not compress: its gzip stream would hold
      // events back from clients that accept gzip (kubectl).
      res.set_chunked_content_provider(
          "application/json;stream=watch", [this, w](size_t, httplib::DataSink& sink) {
            Impl& im = *impl_;
            std::vector<std::string> lines;
            bool end = false;
            {
              std::unique_lock lock(im.mu);
              if (!w->ended) im.Drain(*w);
              if (w->pending.empty() && !w->ended) {
                // Waits for a change, but for 200 ms at most and no longer than the deadline or
                // the next bookmark. Returning with nothing to send is allowed; it gives control
                // back to httplib between calls.
                auto wake = std::min(w->deadline, Clock::now() + std::chrono::milliseconds(200));
                if (w->bookmarks) wake = std::min(wake, w->next_bookmark);
                im.changed.wait_until(lock, wake);
                if (!im.stopping) im.Drain(*w);
              }
              lines.swap(w->pending);
              // Decided together with the swap, under the lock. Lines collected in the last round
              // are still written before the stream is closed.
              end = w->ended || im.stopping || Clock::now() >= w->deadline;
            }
            // Written without the lock, so a slow client holds up its own watch and not the whole
            // server. A failed write means that the client has gone.
            for (const auto& line : lines)
              if (!sink.write(line.data(), line.size())) return false;
            if (end) sink.done();
            return true;
          });
      return;
    }
    send(im.Handle(r));
  };
  auto& s = *im.server;
  s.Get(".*", serve);
  s.Post(".*", serve);
  s.Put(".*", serve);
  s.Patch(".*", serve);
  s.Delete(".*", serve);
  // Binding here and not on the listening thread makes port() valid as soon as the constructor
  // returns, and lets a port in use throw from it.
  im.port = o.port ? (s.bind_to_port("127.0.0.1", o.port) ? o.port : -1) : s.bind_to_any_port("127.0.0.1");
  if (im.port <= 0) throw std::runtime_error("kube fake: cannot bind 127.0.0.1");
  im.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  im.reaper = std::thread([this] { impl_->Reap(); });
}

FakeApiServer::~FakeApiServer() { Stop(); }

// The order matters: stopping is set and signalled first, so that the reaper and the open watches
// end; only then is the server stopped, since its thread cannot be joined while watch workers are
// still busy. A later call returns early.
void FakeApiServer::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.stopping && !im.thread.joinable()) return;
    im.stopping = true;
    im.changed.notify_all();
  }
  if (im.reaper.joinable()) im.reaper.join();
  if (im.thread.joinable()) {
    while (!im.server->is_running()) std::this_thread::yield();
    // Reached only once the server runs, because a stop sent before the thread has begun to listen
    // would be lost and the join would never return.
    im.server->stop();
    im.thread.join();
  }
}

int FakeApiServer::port() const { return impl_->port; }

std::string FakeApiServer::BaseUrl() const {
  return std::string(impl_->options.tls_dir.empty() ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

std::string FakeApiServer::CaPem() const { return impl_->ca.cert_pem; }
std::string FakeApiServer::ClientCertPem() const { return impl_->client.cert_pem; }
std::string FakeApiServer::ClientKeyPem() const { return impl_->client.key_pem; }

void FakeApiServer::WriteKubeconfig(const std::string& path, const std::string& ns) const {
  Json cluster = {{"server", BaseUrl()}};
  // Without TLS there is no CA, and the entry is left out.
  if (!CaPem().empty())
    cluster["certificate-authority-data"] = common::encoding::Base64Encode(CaPem());
  Json user = Json::object();
  if (!impl_->options.token.empty()) user["token"] = impl_->options.token;
  if (impl_->options.require_client_cert) {
    user["client-certificate-data"] = common::encoding::Base64Encode(ClientCertPem());
    user["client-key-data"] = common::encoding::Base64Encode(ClientKeyPem());
  }
  Json config = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"clusters", {{{"name", "fake"}, {"cluster", cluster}}}},
      {"users", {{{"name", "fake"}, {"user", user}}}},
      {"contexts", {{{"name", "fake"}, {"context", {{"cluster", "fake"}, {"user", "fake"}, {"namespace", ns}}}}}},
      {"current-context", "fake"},
  };
  // JSON is valid YAML, so kubectl reads this file as it is.
  WriteText(path, config.dump(2));
}

std::optional<std::string> FakeApiServer::Object(const std::string& resource, const std::string& ns,
                                                 const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  // Looks through all kinds with this plural, whatever their group, and answers the first that has
  // the object.
  for (const auto& k : impl_->kinds)
    if (k.plural == resource)
      if (const Json* obj = impl_->Find(k, ns, name)) return obj->dump();
  return std::nullopt;
}

uint64_t FakeApiServer::ResourceVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rv;
}

// Puts an object straight into the store, replacing one of the same name. It goes through Commit,
// so names are checked and watches see it, but not through Create: a status is kept as given and
// no field ownership is recorded. The first kind with this plural is used, and the namespace is
// made if needed.
void FakeApiServer::Seed(const std::string& resource, const std::string& object) {
  Json obj = Json::parse(object);
  std::lock_guard lock(impl_->mu);
  for (const auto& k : impl_->kinds) {
    if (k.plural != resource) continue;
    std::string ns = k.namespaced ? obj["metadata"].value("namespace", "default") : "";
    std::string name = obj["metadata"].value("name", "");
    std::string uid = obj["metadata"].value("uid", "");
    impl_->EnsureNamespace(ns);
    Reply r = impl_->Commit(k, ns, name, impl_->Find(k, ns, name), obj, false);
    if (r.status >= 300)
      throw std::runtime_error("kube fake: cannot seed " + resource + "/" + name + ": " + r.body.value("message", ""));
    // Commit sets the uid itself, so one that the test asks for has to be written afterwards.
    if (!uid.empty()) {
      impl_->objects[k.QualifiedResource()][Key(ns, name)]["metadata"]["uid"] = uid;
      impl_->history.back().object["metadata"]["uid"] = uid;
    }
    return;
  }
  throw std::runtime_error("kube fake: no resource " + resource);
}

void FakeApiServer::CreateNamespace(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->EnsureNamespace(name);
}

// Refuses new watches until the given time; those already open run on.
void FakeApiServer::FailWatchesUntil(std::chrono::system_clock::time_point until, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->watches_fail_until = until;
  impl_->watch_failure = status;
}

void FakeApiServer::Compact() {
  std::lock_guard lock(impl_->mu);
  // Nothing is dropped: only watches that start from a version below the present one are told that
  // it has expired.
  impl_->compacted = impl_->rv;
}

std::vector<JournalEntry> FakeApiServer::Journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

void FakeApiServer::ClearJournal() {
  std::lock_guard lock(impl_->mu);
  impl_->journal.clear();
}

// Affects the next request with this method whose whole path matches. Calling it twice makes two
// requests fail.
void FakeApiServer::FailNext(const std::string& method, const std::string& path_regex, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->failures.push_back({method, std::regex(path_regex), status});
}

}  // namespace yub::testsupport::kube
