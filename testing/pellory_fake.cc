/*
 * Plays a Pellory server from state kept in memory, so that a test scripts it through the setters
 * and reads back what happened. A request goes through Before, which may answer it, hold it up or
 * mark it; then through its route, which builds the answer from the current state; then through
 * After, which applies what Before marked, the status rules and the identifying headers. The
 * setters and these steps share their state under mu_, so a change made by a test shows from the
 * next request that reads it.
 */
#include "testing/pellory_fake.h"

#include "testing/pellory_tasks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

// Works character by character, so the "&" of an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". The apostrophe stays as it is, which is enough for element text and
// double-quoted attributes.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// "application/*;version=37.0" style: the keeper must always name a version.
bool HasVersion(const FakeRequest& req) {
  // Looks for the marker alone; which version follows it is not compared with the version list.
  return req.Header("Accept").find(";version=") != std::string::npos;
}

}  // namespace

PelloryFake::PelloryFake()
    : versions_{{"36.0", false}, {"37.0", false}, {"38.0", true}},
      rights_{"General: Administrator View", "Provider vDC: View", "Organization: View",
              "UI Plugins: View",             "Right: View",        "Organization vDC: View",
              "Catalog: View",                "vApp: Use Console"} {
  https_.SetBefore([this](const FakeRequest& r) { return Before(r); });
  https_.SetAfter([this](const FakeRequest& r, FakeReply& reply) { After(r, reply); });
  https_.Route("GET", "/api/versions", [this](const FakeRequest& r) { return Versions(r); });
  https_.Route("GET", "/api/admin/rights/query", [this](const FakeRequest& r) { return Rights(r); });
  RouteSessions();
  RouteUiExtensions();
  // Built last, when the server and its hooks are in place, because it is handed the whole fake.
  tasks_.reset(new PelloryTasks(*this));
}

// The handlers use the members declared after the server, which go first: stop serving before.
PelloryFake::~PelloryFake() { https_.Stop(); }

void PelloryFake::SetVersions(std::vector<Version> versions) {
  std::lock_guard lock(mu_);
  versions_ = std::move(versions);
  // A canned answer would hide the new list, so setting versions also ends SetVersionsReply.
  versions_reply_.reset();
}

void PelloryFake::SetAlphaVersion(std::optional<std::string> version) {
  std::lock_guard lock(mu_);
  alpha_version_ = std::move(version);
}

void PelloryFake::SetVersionsReply(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  versions_reply_ = CannedReply{status, std::move(body), std::move(content_type)};
}

void PelloryFake::SetRights(std::vector<std::string> rights) {
  std::lock_guard lock(mu_);
  rights_ = std::move(rights);
}

std::vector<std::string> PelloryFake::Rights() const {
  std::lock_guard lock(mu_);
  return rights_;
}

void PelloryFake::SetReportedTotal(std::optional<int> total) {
  std::lock_guard lock(mu_);
  reported_total_ = total;
}

void PelloryFake::SetProductVersion(std::optional<std::string> version) {
  std::lock_guard lock(mu_);
  product_version_ = std::move(version);
}

void PelloryFake::SetDorvikId(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  dorvik_id_ = std::move(id);
}

// A status without a case keeps the internal-error texts but still carries its own number as
// majorErrorCode. A given message replaces only the text: 409 with "taken" keeps the minor code
// DUPLICATE_NAME.
PelloryFake::Fault PelloryFake::ErrorFault(int status, std::string message) {
  std::string minor = "INTERNAL_SERVER_ERROR";
  std::string text = "Internal server error";
  switch (status) {
    case 400: minor = "BAD_REQUEST"; text = "Bad request"; break;
    case 401: minor = "UNAUTHORIZED"; text = "Unauthorized"; break;
    case 403: minor = "ACCESS_TO_RESOURCE_IS_FORBIDDEN"; text = "Forbidden"; break;
    case 404: minor = "RESOURCE_NOT_FOUND"; text = "Not found"; break;
    case 406: minor = "NOT_ACCEPTABLE"; text = "Invalid API version requested"; break;
    case 409: minor = "DUPLICATE_NAME"; text = "Conflict"; break;
    case 412: minor = "PRECONDITION_FAILED"; text = "The entity tag does not match"; break;
    case 503: minor = "SERVICE_UNAVAILABLE"; text = "Service unavailable"; break;
    default: break;
  }
  FakeReply reply = ErrorReply(status, minor, message.empty() ? text : message);
  return {.status = status, .body = reply.body};
}

FakeReply PelloryFake::ErrorReply(int status, const std::string& minor, const std::string& message) {
  json doc = {{"majorErrorCode", status},
              {"minorErrorCode", minor},
              {"message", message},
              {"stackTrace", nullptr}};
  return {.status = status, .body = doc.dump()};
}

void PelloryFake::InjectFault(const std::string& method, const std::string& path_regex, int count,
                              Fault fault) {
  std::optional<std::regex> armed_by;
  // Compiled while fault is still whole, since it is moved into the rule below. A malformed
  // pattern throws here, before a rule is added.
  if (!fault.armed_by_path.empty()) armed_by = std::regex(fault.armed_by_path);
  std::lock_guard lock(mu_);
  faults_.push_back({method, std::regex(path_regex), count, std::move(fault), std::move(armed_by)});
}

void PelloryFake::ClearFaults() {
  std::lock_guard lock(mu_);
  // Requests already being answered keep their serve fault, since answering_ holds copies.
  faults_.clear();
}

void PelloryFake::SetReplyStatus(const std::string& method, const std::string& path_regex, int status) {
  std::lock_guard lock(mu_);
  // The pattern's text is kept next to the regex for this comparison, as std::regex has no
  // equality. Removing first leaves one rule at most for a method and pattern, and makes status 0
  // a plain removal.
  std::erase_if(reply_statuses_, [&](const StatusRule& r) { return r.method == method && r.pattern == path_regex; });
  if (status != 0) reply_statuses_.push_back({method, path_regex, std::regex(path_regex), status});
}

std::map<std::string, PelloryFake::FaultCount> PelloryFake::FaultCounts() const {
  std::lock_guard lock(mu_);
  return fault_counts_;
}

std::optional<FakeReply> PelloryFake::Before(const FakeRequest& req) {
  std::optional<Fault> hit;
  {
    std::lock_guard lock(mu_);
    // The first armed rule that matches decides, in the order of injection. The regex must match
    // the whole path, not a part of it.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->armed_by) continue;
      if ((it->method != "*" && it->method != req.method) || !std::regex_match(req.path, it->path))
        continue;
      // With after = 2 the first two matching requests pass and the third gets the fault. The
      // break keeps a request that is let through from falling to a later rule.
      if (it->fault.after > 0) {
        --it->fault.after;
        break;
      }
      // Copied, because the rule may be erased on the next line while the fault is still needed
      // after the lock is gone.
      hit = it->fault;
      // A count of 2 goes to 1, then to 0, and the rule leaves with its second hit. A negative
      // count is not touched and stays until ClearFaults.
      if (it->left > 0 && --it->left == 0) faults_.erase(it);
      break;
    }
    // Armed after the rules were applied: the arming request itself passes.
    for (auto& rule : faults_) {
      const std::string& m = rule.fault.armed_by_method;
      if (rule.armed_by && (m == "*" || m == req.method) && std::regex_match(req.path, *rule.armed_by)) {
        // An empty armed_by is what the loop above takes as armed, so the rule remains armed from
        // here on.
        rule.armed_by.reset();
      }
    }
    if (hit && !hit->name.empty()) {
      FaultCount& c = fault_counts_[hit->name];
      ++c.hits;
      c.max_in_flight = std::max(c.max_in_flight, ++c.in_flight);
    }
    // Keyed by the request's address, so After has to be given the same object. A fault without
    // serve leaves only its name here, for After to lower in_flight.
    if (hit && (hit->serve || !hit->name.empty())) {
      answering_[&req] = {hit->serve ? hit : std::nullopt, hit->name};
    }
  }
  if (!hit) return std::nullopt;
  if (hit->serve || (hit->status == 0 && !hit->drop_connection)) {
    // Slept without mu_, so other requests go on meanwhile and max_in_flight can rise above 1.
    std::this_thread::sleep_for(hit->delay);
    return std::nullopt;
  }
  // Status 0 gets this far only with drop_connection, so the 500 merely fills the field of an
  // answer that is cut off.
  return FakeReply{.status = hit->status == 0 ? 500 : hit->status,
                   .content_type = hit->content_type,
                   .body = hit->body,
                   .headers = hit->headers,
                   .delay = hit->delay,
                   .drop_connection = hit->drop_connection};
}

void PelloryFake::After(const FakeRequest& req, FakeReply& reply) {
  std::lock_guard lock(mu_);
  if (auto it = answering_.find(&req); it != answering_.end()) {
    // Moved out before the erase, which destroys the entry.
    auto [fault, name] = std::move(it->second);
    answering_.erase(it);
    if (!name.empty()) --fault_counts_[name].in_flight;
    if (fault) {
      if (fault->status != 0) reply.status = fault->status;
      if (!fault->body.empty()) {
        reply.body = fault->body;
        reply.content_type = fault->content_type;
      }
      if (!fault->patch.empty()) {
        // Parsed without exceptions: a body that is not a JSON object is left unpatched.
        json doc = json::parse(reply.body, nullptr, false);
        if (doc.is_object()) {
          // Merge-patch rules: null removes a key, so {"a":1,"b":2} patched with {"b":null}
          // becomes {"a":1}. A body given by the fault is already in place and is what gets
          // patched.
          doc.merge_patch(json::parse(fault->patch));
          reply.body = doc.dump();
        }
      }
      reply.drop_connection = fault->drop_connection;
    }
  }
  // Runs after the fault, so a status rule overrides the fault's status; when several rules match,
  // the last one added wins.
  for (const auto& rule : reply_statuses_) {
    if (rule.method != req.method || !std::regex_match(req.path, rule.path)) continue;
    reply.status = rule.status;
    if (reply.status == 204) {  // an answer without content, as HTTP has it
      reply.body.clear();
      reply.content_type.clear();
    }
  }
  char id[64];
  // The first answer gets 00005eed-fake-4000-8000-000000000001: 36 characters, well within the
  // buffer. The serial grows under mu_, so parallel answers get different ids.
  std::snprintf(id, sizeof id, "%08x-fake-4000-8000-%012d", 0x5eed, ++request_serial_);
  reply.headers.emplace_back("X-HALVEK-NEBRIX-REQUEST-ID", id);
  if (dorvik_id_) reply.headers.emplace_back("X-HALVEK-NEBRIX-DORVIK-ID", *dorvik_id_);
}

FakeReply PelloryFake::Versions(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  // The canned answer goes out whatever the Accept header asks for.
  if (versions_reply_)
    return {.status = versions_reply_->status, .content_type = versions_reply_->content_type,
            .body = versions_reply_->body};
  if (req.Header("Accept").find("json") != std::string::npos) {
    json list = json::array();
    for (const auto& v : versions_)
      list.push_back({{"version", v.number}, {"deprecated", v.deprecated}, {"loginUrl", "/api/sessions"}});
    json doc = {{"versionInfo", list}};
    if (alpha_version_)
      doc["alphaVersion"] = {{"version", *alpha_version_}, {"deprecated", false}, {"loginUrl", "/api/sessions"}};
    return {.status = 200, .content_type = "application/vnd.halvek.supportedversions+json", .body = doc.dump()};
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SupportedVersions>\n";
  for (const auto& v : versions_)
    body += "  <VersionInfo deprecated=\"" + std::string(v.deprecated ? "true" : "false") +
            "\">\n    <Version>" + XmlEscape(v.number) +
            "</Version>\n    <LoginUrl>/api/sessions</LoginUrl>\n  </VersionInfo>\n";
  body += "</SupportedVersions>\n";
  return {.status = 200, .content_type = "application/xml", .body = body};
}

FakeReply PelloryFake::Rights(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  // The token is checked before the version, so a request lacking both gets 401. Authorized runs
  // with mu_ held and must not lock it again.
  if (!Authorized(req)) return {.status = 401, .content_type = "application/xml", .body = "<Error/>"};
  if (!HasVersion(req)) return {.status = 406, .content_type = "application/xml", .body = "<Error/>"};
  // atoi reads an empty or non-numeric text as 0, which is raised to 1; an empty pageSize thus
  // gives pages of one record.
  int page = std::max(1, std::atoi(req.Query("page").c_str()));
  int size = std::max(1, std::atoi(req.Query("pageSize").c_str()));
  // Changes only the total attribute; the records still come from rights_, so a test can claim
  // more or fewer than there are.
  int total = reported_total_.value_or(static_cast<int>(rights_.size()));
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QueryResultRecords page=\"" +
                     std::to_string(page) + "\" pageSize=\"" + std::to_string(size) +
                     "\" total=\"" + std::to_string(total) + "\" name=\"right\">\n";
  // With the eight default rights, page 2 of size 3 starts at index 3 and lists indexes 3 to 5;
  // page 4 starts at 9 and has no records. The cast comes before the product, which is thus not
  // computed in int.
  size_t first = static_cast<size_t>(page - 1) * size;
  for (size_t i = first; i < rights_.size() && i < first + size; ++i)
    body += "  <RightRecord name=\"" + XmlEscape(rights_[i]) + "\" category=\"c\"/>\n";
  body += "</QueryResultRecords>\n";
  return {.status = 200, .content_type = "application/vnd.halvek.query.records+xml", .body = body};
}

}  // namespace yub::testsupport
