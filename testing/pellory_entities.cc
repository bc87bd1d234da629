/*
 * Answers entity, organization and behavior requests from maps in memory. The constructor binds
 * each URL pattern to a private handler through Guarded, so the token check comes before any state
 * is touched; the handlers then work under mu_, the lock the test-facing setters and readers of
 * this state take too. A record lives in entities_ and its id in order_, and the two must change
 * together, since listings look up each id of order_ with at(). One counter, serial_, feeds both
 * made ids and entity tags, so a tag isn't reused after a write. Creations, deletions with hooks
 * and invocations leave a task in the fake's store and answer 202.
 */
#include "testing/pellory_entities.h"


#include <algorithm>

#include "common/encoding/base64.h"
#include "testing/pellory_fake_pages.h"
#include "testing/pellory_tasks.h"

namespace yub::testsupport {
namespace {

using nlohmann::json;

FakeReply Json(int status, const json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {.status = status, .body = body.dump(), .headers = std::move(headers)};
}

FakeReply NotFound(const std::string& what) {
  return Json(404, {{"majorErrorCode", 404},
                    {"minorErrorCode", "NOT_FOUND"},
                    {"message", "[ " + what + " ] not found"}});
}

// Keeps empty pieces, so positions in a URN or path stay fixed: "a::b" gives "a", "" and "b". An
// empty text gives one empty piece, so the result has at least one element.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Expects path to begin with prefix and doesn't check it; the route patterns see to that. A path
// shorter than the prefix would make substr throw.
std::string Tail(const std::string& path, const std::string& prefix) {
  return path.substr(prefix.size());
}

// Every text "enc:"+base64 replaced by what it encodes, at any depth.
json Decrypted(json v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // "enc:aGk=" becomes "hi": substr(4) drops the mark and the rest is decoded. A marked text
    // that doesn't decode falls through and is returned as it stood.
    if (s.rfind("enc:", 0) == 0) {
      if (auto plain = common::encoding::Base64Decode(s.substr(4))) return *plain;
    }
    return v;
  }
  if (v.is_object() || v.is_array()) {
    // Iterating over an object gives its values, so keys are left as they are.
    for (auto& item : v) item = Decrypted(item);
  }
  return v;
}

}  // namespace

// The patterns escape their dots because they are regular expressions, while ents is the plain
// text that Tail cuts off. The outer lambdas copy ents, a local that is gone once the constructor
// returns; the inner ones may capture by reference because Guarded runs them before it returns.
// The outer ones also hold this, so the object has to outlive the serving of requests.
PelloryEntities::PelloryEntities(PelloryFake& fake) : fake_(fake) {
  auto& h = fake_.https();
  const std::string ents = "/cloudapi/1.0.0/entities/";
  h.Route("POST", "/cloudapi/1\\.0\\.0/entityTypes/[^/]+", [this](const FakeRequest& r) {
    return Guarded(r, [&] { return Create(r, Tail(r.path, "/cloudapi/1.0.0/entityTypes/")); });
  });
  h.Route("GET", "/cloudapi/1\\.0\\.0/entities/[^/]+", [this, ents](const FakeRequest& r) {
    return Guarded(r, [&] { return Get(Tail(r.path, ents)); });
  });
  h.Route("PUT", "/cloudapi/1\\.0\\.0/entities/[^/]+", [this, ents](const FakeRequest& r) {
    return Guarded(r, [&] { return Put(r, Tail(r.path, ents)); });
  });
  h.Route("DELETE", "/cloudapi/1\\.0\\.0/entities/[^/]+", [this, ents](const FakeRequest& r) {
    return Guarded(r, [&] { return Delete(r, Tail(r.path, ents)); });
  });
  h.Route("POST", "/cloudapi/1\\.0\\.0/entities/[^/]+/resolve", [this, ents](const FakeRequest& r) {
    return Guarded(r, [&] {
      // Tail leaves "<id>/resolve"; the pattern guarantees the suffix, so cutting its length off
      // the end leaves the id.
      std::string id = Tail(r.path, ents);
      return Resolve(id.substr(0, id.size() - std::string("/resolve").size()));
    });
  });
  // Without the version segment every version is listed.
  h.Route("GET", "/cloudapi/1\\.0\\.0/entities/(types|interfaces)/[^/]*/[^/]*(/[^/]*)?",
          [this, ents](const FakeRequest& r) {
            return Guarded(r, [&] {
              // "types/halvek/yub/1.1.0" splits into kind, vendor, nss and version. The pattern
              // guarantees the first three; a missing or empty fourth becomes "", which List takes
              // as no limit on the version.
              auto parts = Split(Tail(r.path, ents), '/');
              return List(r, parts[0], parts[1], parts[2], parts.size() > 3 ? parts[3] : "");
            });
          });
  h.Route("POST", "/cloudapi/1\\.0\\.0/entities/[^/]+/behaviors/[^/]+/invocations",
          [this, ents](const FakeRequest& r) {
            return Guarded(r, [&] {
              // The rest of the path is "<id>/behaviors/<behavior>/invocations", so the two ids
              // are pieces 0 and 2.
              auto parts = Split(Tail(r.path, ents), '/');
              return Invoke(parts[0], parts[2], r.body);
            });
          });
  h.Route("GET", "/cloudapi/1\\.0\\.0/orgs", [this](const FakeRequest& r) {
    return Guarded(r, [&] { return Orgs(r); });
  });
}

// A missing id is built from the type's vendor and nss. On a new object a record of type
// "urn:nebrix:type:halvek:yub:1.1.0" gets the id "urn:nebrix:entity:halvek:yub:e1" and, from the
// next count, the tag "2" with its quotes. A type with fewer than five pieces gives "v:n" in their
// place. Neither the type nor the record's content is checked here.
std::string PelloryEntities::AddEntity(json record) {
  std::lock_guard lock(mu_);
  if (!record.contains("id")) {
    auto type = Split(record.value("entityType", "urn:nebrix:type:v:n:1.0.0"), ':');
    record["id"] = "urn:nebrix:entity:" + (type.size() > 4 ? type[3] + ":" + type[4] : "v:n") +
                   ":e" + std::to_string(++serial_);
  }
  std::string id = record["id"];
  // Storing under a known id replaces the record and its tag but keeps its place in the listing
  // order; pushing the id again would list the entity twice.
  if (!entities_.contains(id)) order_.push_back(id);
  entities_[id] = Stored{record, "\"" + std::to_string(++serial_) + "\""};
  return id;
}

bool PelloryEntities::RemoveEntity(const std::string& id) {
  std::lock_guard lock(mu_);
  if (entities_.erase(id) == 0) return false;
  std::erase(order_, id);
  return true;
}

std::optional<json> PelloryEntities::Entity(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entities_.find(id);
  if (it == entities_.end()) return std::nullopt;
  return it->second.record;
}

std::vector<json> PelloryEntities::Entities() const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& id : order_) out.push_back(entities_.at(id).record);
  return out;
}

// The tag is returned with its double quotes, just as the ETag header carries it and If-Match is
// compared with it.
std::string PelloryEntities::ETag(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entities_.find(id);
  return it == entities_.end() ? "" : it->second.etag;
}

void PelloryEntities::AddTypeInterface(const std::string& type_urn,
                                       const std::string& interface_urn) {
  std::lock_guard lock(mu_);
  // Keyed by interface, with the arguments swapped, in a multimap because several types may
  // implement one interface.
  type_interfaces_.emplace(interface_urn, type_urn);
}

void PelloryEntities::AddOrg(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  orgs_.emplace_back(id, name);
}

// The resolver runs inside Resolve with mu_ held, so it must not call back into a method of this
// object that locks: mu_ isn't recursive and the thread would block on itself.
void PelloryEntities::SetResolver(std::function<std::optional<std::string>(const json&)> resolver) {
  std::lock_guard lock(mu_);
  resolver_ = std::move(resolver);
}

// Called from Delete with mu_ held, under the same ban on calling back as the resolver.
void PelloryEntities::SetPreDeleteHook(std::function<std::optional<std::string>(const json&)> hook) {
  std::lock_guard lock(mu_);
  pre_delete_hook_ = std::move(hook);
}

void PelloryEntities::OmitCreateLocation(bool omit) {
  std::lock_guard lock(mu_);
  omit_create_location_ = omit;
}

void PelloryEntities::OnPut(std::function<void(const std::string& id)> hook) {
  std::lock_guard lock(mu_);
  on_put_ = std::move(hook);
}

// A later script for the same behavior replaces the earlier one. Invoke looks it up by the
// behavior in the path, Delete by the behavior the PreDelete hook names.
void PelloryEntities::ScriptBehavior(const std::string& behavior_id, Script script) {
  std::lock_guard lock(mu_);
  scripts_[behavior_id] = std::move(script);
}

// Takes no lock of this object, which is what lets Create, Delete and Invoke call it while they
// hold mu_.
std::string PelloryEntities::AddTask(json task, int running_reads) {
  return fake_.tasks().AddRecord(std::move(task), running_reads);
}

int PelloryEntities::TaskReads(const std::string& uuid) const { return fake_.tasks().Reads(uuid); }

// The caller must hold mu_, because s refers to an element inside entities_.
FakeReply PelloryEntities::Reply(const Stored& s) const {
  return Json(200, s.record, {{"ETag", s.etag}});
}

// The id and state in the body are overridden and the type comes from the path, so a client can't
// choose them. Parsing is told not to throw; malformed text gives a discarded value, which isn't
// an object and so ends in the 400.
FakeReply PelloryEntities::Create(const FakeRequest& req, const std::string& type) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Json(400, {{"majorErrorCode", 400}, {"message", "bad entity"}});
  body.erase("id");
  body["entityType"] = type;
  body["state"] = "PRE_CREATED";
  // Pellory makes the creating user the entity's owner.
  const json owner = body.value("owner", json::object());
  // The is_object test has to come first, because value() throws on anything but an object. An
  // owner that already has a name is kept, and without a session the body stays as sent.
  if (auto session = fake_.SessionFor(req); session && (!owner.is_object() || owner.value("name", "").empty())) {
    body["owner"] = {{"name", session->user}, {"id", ""}};
  }
  // AddEntity takes mu_ itself, so it must finish before the lock below is taken; the other order
  // would deadlock.
  std::string id = AddEntity(body);
  std::lock_guard lock(mu_);
  // With no running reads the task is finished from the start. Its owner id is how a client learns
  // which entity was made, as the 202 has no body.
  std::string uuid = AddTask({{"status", "success"}, {"owner", {{"id", id}}}}, 0);
  FakeReply reply{.status = 202, .body = "", .headers = {{"ETag", entities_.at(id).etag}}};
  if (!omit_create_location_) reply.headers.emplace_back("Location", fake_.BaseUrl() + "/api/task/" + uuid);
  return reply;
}

FakeReply PelloryEntities::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entities_.find(id);
  if (it == entities_.end()) return NotFound(id);
  return Reply(it->second);
}

FakeReply PelloryEntities::Put(const FakeRequest& req, const std::string& id) {
  // The hook is copied out under the lock and called after it is released, so it may use this
  // object. If it removes the entity the PUT answers 404; if it writes to it, an If-Match taken
  // earlier is stale and the PUT answers 412. That is why the lookup comes after the call.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_put_;
  }
  if (hook) hook(id);
  std::lock_guard lock(mu_);
  auto it = entities_.find(id);
  if (it == entities_.end()) return NotFound(id);
  std::string match = req.Header("If-Match");
  // A request without If-Match skips this check and overwrites whatever is stored. The tag is
  // compared before the body is parsed, so a stale tag wins over a bad body.
  if (!match.empty() && match != it->second.etag) return {.status = 412, .body = ""};
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Json(400, {{"majorErrorCode", 400}, {"message", "bad entity"}});
  json& rec = it->second.record;
  // Just these three keys are taken from the body; id, type, state and owner keep their stored
  // values whatever the client sends. A key left out keeps its old value, and one sent as null
  // becomes null.
  for (const char* key : {"name", "entity", "externalId"}) {
    if (body.contains(key)) rec[key] = body[key];
  }
  it->second.etag = "\"" + std::to_string(++serial_) + "\"";
  return Reply(it->second);
}

// Answers 200 whether or not the entity resolves; the outcome is in "state". Both outcomes count
// as a write, so the tag changes and an If-Match from before the resolve fails.
FakeReply PelloryEntities::Resolve(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entities_.find(id);
  if (it == entities_.end()) return NotFound(id);
  std::optional<std::string> violation;
  if (resolver_) violation = resolver_(it->second.record);
  it->second.record["state"] = violation ? "RESOLUTION_ERROR" : "RESOLVED";
  it->second.etag = "\"" + std::to_string(++serial_) + "\"";
  FakeReply reply = Reply(it->second);
  if (violation) {
    // The message goes into a copy, so it appears in this answer but not in later reads of the
    // entity.
    json answer = it->second.record;
    answer["message"] = *violation;
    reply.body = answer.dump();
  }
  return reply;
}

FakeReply PelloryEntities::Delete(const FakeRequest& req, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entities_.find(id);
  if (it == entities_.end()) return NotFound(id);
  // Running the type's hooks makes the deletion a task; a failed PreDelete hook keeps the entity.
  if (req.Query("invokeHooks") == "true") {
    json task = {{"status", "success"}, {"owner", {{"id", id}}}};
    int running_reads = 0;
    std::optional<std::string> hook;
    if (pre_delete_hook_) hook = pre_delete_hook_(it->second.record);
    // Without a hook, or with a hook whose behavior has no script, the task keeps its defaults:
    // success and no running reads.
    if (auto s = hook ? scripts_.find(*hook) : scripts_.end(); s != scripts_.end()) {
      running_reads = s->second.running_reads;
      task["status"] = s->second.final_status;
      if (s->second.error) task["error"] = *s->second.error;
    }
    // The entity goes at once, even if the task still has running reads to answer. With a final
    // status of "error" it stays, and its tag doesn't change.
    if (task["status"] == "success") {
      entities_.erase(it);
      std::erase(order_, id);
    }
    std::string uuid = AddTask(std::move(task), running_reads);
    return {.status = 202, .body = "", .headers = {{"Location", fake_.BaseUrl() + "/api/task/" + uuid}}};
  }
  entities_.erase(it);
  std::erase(order_, id);
  return {.status = 204, .body = ""};
}

FakeReply PelloryEntities::List(const FakeRequest& req, const std::string& kind,
                                const std::string& vendor, const std::string& nss,
                                const std::string& version) const {
  // A URN must have exactly six pieces to match: in "urn:nebrix:type:halvek:yub:1.1.0" they are
  // vendor at 3, nss at 4 and version at 5. Type and interface URNs share this shape.
  auto matches = [&](const std::string& urn) {
    auto p = Split(urn, ':');
    return p.size() == 6 && p[3] == vendor && p[4] == nss && (version.empty() || p[5] == version);
  };
  std::lock_guard lock(mu_);
  std::vector<json> values;
  for (const auto& id : order_) {
    const json& rec = entities_.at(id).record;
    std::string type = rec.value("entityType", "");
    bool hit = false;
    if (kind == "types") {
      hit = matches(type);
    } else {
      // The link must name the entity's full type, version included. Using a flag instead of
      // pushing here lists an entity once even when its type implements several matching
      // interfaces.
      for (const auto& [iface, t] : type_interfaces_) hit = hit || (t == type && matches(iface));
    }
    if (hit) values.push_back(rec);
  }
  return testsupport::PageReply(req, values);
}

// A call on an unknown entity answers 404 and isn't recorded. A malformed body is recorded with
// empty arguments and still gets a task.
FakeReply PelloryEntities::Invoke(const std::string& id, const std::string& behavior, const std::string& body) {
  std::lock_guard lock(mu_);
  auto it = entities_.find(id);
  if (it == entities_.end()) return NotFound(id);
  json doc = json::parse(body, nullptr, false);
  json arguments = doc.is_object() ? doc.value("arguments", json::object()) : json::object();
  invocations_.push_back({{"entityId", id}, {"behavior", behavior}, {"arguments", arguments}});
  Script script;
  if (auto s = scripts_.find(behavior); s != scripts_.end()) script = s->second;
  json task = {{"status", script.final_status}, {"owner", {{"id", id}}}};
  if (script.error) task["error"] = *script.error;
  // A scripted result wins even for the decrypt behavior, and a decrypt scripted to fail carries
  // no content.
  if (script.result) {
    task["result"] = {{"resultContent", *script.result}};
  } else if (behavior == kDecryptBehavior && script.final_status == "success") {
    const json& rec = it->second.record;
    json content = {{"arguments", json::object()},
                    {"entity", Decrypted(rec.value("entity", json::object()))},
                    {"entityId", id},
                    {"typeId", rec.value("entityType", "")}};
    // resultContent is a JSON document written as text, so a client has to parse it a second time.
    // Decrypted works on a copy; the stored entity keeps its "enc:" texts.
    task["result"] = {{"resultContent", content.dump()}};
  }
  std::string uuid = AddTask(std::move(task), script.running_reads);
  return {.status = 202, .body = "", .headers = {{"Location", fake_.BaseUrl() + "/api/task/" + uuid}}};
}

FakeReply PelloryEntities::Orgs(const FakeRequest& req) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Pellory matches organization names without regard to case and answers its own spelling.
  std::string filter = req.Query("filter");
  std::optional<std::string> wanted;
  FakeRequest rest = req;
  // A plain "name==acme" is handled here and finds an organization stored as "ACME". A filter with
  // a list, a group, a second condition or a wildcard stays in the request for PageReply.
  if (filter.starts_with("name==") && filter.find_first_of(",;()*") == std::string::npos) {
    wanted = lower(filter.substr(6));
    // The filter has been dealt with, so it is taken out of the copy; PageReply would otherwise
    // see it again and could compare with regard to case.
    std::erase_if(rest.query, [](const auto& q) { return q.first == "filter"; });
  }
  std::lock_guard lock(mu_);
  std::vector<json> values;
  for (const auto& [id, name] : orgs_) {
    if (!wanted || lower(name) == *wanted) values.push_back({{"id", id}, {"name", name}});
  }
  return testsupport::PageReply(rest, values);
}

std::vector<json> PelloryEntities::Invocations() const {
  std::lock_guard lock(mu_);
  return invocations_;
}

std::vector<std::pair<std::string, std::string>> PelloryEntities::Orgs() const {
  std::lock_guard lock(mu_);
  return orgs_;
}

// On a refusal the handler doesn't run, so a request without a valid token changes nothing here.
FakeReply PelloryEntities::Guarded(const FakeRequest& req,
                                   const std::function<FakeReply()>& handler) const {
  if (auto refused = fake_.RequireToken(req)) return *refused;
  return handler();
}

}  // namespace yub::testsupport
