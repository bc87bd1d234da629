/*
 * Serves a list of rights and three kinds of role-like collections, all held in memory under one
 * mutex. Routes and the public methods work on the same stored entries, so test code can seed a
 * record and then see what requests made of it. Route handlers run with the lock already held and
 * go through the unlocked helpers Of, Find, Lookup and FindStored, while public methods take the
 * lock themselves. One counter feeds all generated ids.
 */
#include "testing/pellory_rights.h"

#include <cstdio>
#include <functional>

#include "testing/pellory_fake_pages.h"

namespace yub::testsupport {

using nlohmann::json;

namespace {

constexpr const char* kTenantHeader = "X-HALVEK-NEBRIX-TENANT-CONTEXT";

FakeReply MissingRecord(const std::string& id) {
  return PelloryFake::ErrorReply(404, "RESOURCE_NOT_FOUND", "[ " + id + " ] not found");
}

FakeReply NotAnObject() { return PelloryFake::ErrorReply(400, "BAD_REQUEST", "the body is not a JSON object"); }

// The "values" of a {"values": [...]} body, or none.
std::optional<std::vector<json>> ReferenceValues(const std::string& body) {
  // With exceptions off, a malformed body parses to a discarded value, which is not an object and
  // so ends as none.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("values") || !doc["values"].is_array()) return std::nullopt;
  return doc["values"].get<std::vector<json>>();
}

}  // namespace

PelloryRights::PelloryRights(PelloryFake& fake) : fake_(fake) {
  fake_.https().Route("GET", "/cloudapi/1\\.0\\.0/rights", [this](const FakeRequest& req) {
    if (auto refused = fake_.RequireToken(req)) return *refused;
    if (auto refused = PelloryFake::RequireAccept(req, "application/json")) return *refused;
    std::vector<json> listed;
    RightsView view;
    {
      std::lock_guard lock(mu_);
      listed = rights_;
      view = view_;
    }
    // Runs on copies after the lock is released: the mutex is not recursive, so a view that calls
    // back into this object, for instance AllRights, would deadlock under it.
    if (view) listed = view(std::move(listed));
    return PageReply(req, listed);
  });
  RouteCollection(Kind::kBundle, "/cloudapi/1.0.0/rightsBundles");
  RouteCollection(Kind::kGlobalRole, "/cloudapi/1.0.0/globalRoles");
  RouteCollection(Kind::kRole, "/cloudapi/1.0.0/roles");
}

std::string PelloryRights::NewId(Kind kind) {
  // Indexed by the enum's value, so the order must match Kind. Callers hold mu_ because the
  // counter moves; a first bundle gets an id ending in 000000000001, and a role made next ends in
  // 000000000002.
  static const char* const kNames[] = {"rightsBundle", "globalRole", "role"};
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "0a11ce55-0000-4000-8000-%012d", ++serial_);
  return std::string("urn:nebrix:") + kNames[static_cast<int>(kind)] + ":" + uuid;
}

// Creates an empty collection on first use. Only roles are split by organization; for the other
// kinds org is ignored and the key's second part stays empty, so a tenant header on a bundle
// request changes nothing.
PelloryRights::Collection& PelloryRights::Of(Kind kind, const std::string& org) {
  return collections_[{kind, kind == Kind::kRole ? org : ""}];
}

// Looks up without creating, which lets const methods use it; null means nothing was ever stored
// or asked for under that key.
const PelloryRights::Collection* PelloryRights::Find(Kind kind, const std::string& org) const {
  auto it = collections_.find({kind, kind == Kind::kRole ? org : ""});
  return it == collections_.end() ? nullptr : &it->second;
}

PelloryRights::Stored* PelloryRights::FindStored(Kind kind, const std::string& org, const std::string& id) {
  // Casting const away is sound because this method is not const, so the entry is reachable as
  // mutable anyway. The pointer holds only while mu_ is held and the collection neither grows nor
  // shrinks.
  return const_cast<Stored*>(Lookup(kind, org, id));
}

void PelloryRights::RouteCollection(Kind kind, const std::string& base) {
  // Route paths are patterns, so each dot is escaped: "/cloudapi/1.0.0/roles" becomes
  // "/cloudapi/1\.0\.0/roles". The handlers keep the plain base to cut the id out of the real
  // request path.
  std::string pattern;
  for (char c : base) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  const std::string item = pattern + "/[^/]+";
  auto route = [this](const std::string& method, const std::string& path,
                      std::function<FakeReply(const FakeRequest&, const std::string& org)> handler) {
    // Checks the token, then the Accept header, and only then locks for the whole handler. A
    // handler must therefore not call public methods such as Add or Record, which would lock
    // again. It is captured by copy because it outlives this function.
    fake_.https().Route(method, path, [this, handler](const FakeRequest& req) {
      if (auto refused = fake_.RequireToken(req)) return *refused;
      if (auto refused = PelloryFake::RequireAccept(req, "application/json")) return *refused;
      std::lock_guard lock(mu_);
      return handler(req, req.Header(kTenantHeader));
    });
  };

  route("GET", pattern, [this, kind](const FakeRequest& req, const std::string& org) {
    std::vector<json> records;
    for (const auto& s : Of(kind, org)) records.push_back(s.record);
    return PageReply(req, records);
  });
  route("POST", pattern, [this, kind](const FakeRequest& req, const std::string& org) {
    json record = json::parse(req.body, nullptr, false);
    if (!record.is_object()) return NotAnObject();
    // Overwrites an id sent by the client, unlike Add, which keeps one given by test code.
    record["id"] = NewId(kind);
    Of(kind, org).push_back({.record = record});
    return FakeReply{.status = 201, .body = record.dump()};
  });
  route("GET", item, [this, kind, base](const FakeRequest& req, const std::string& org) {
    std::string id = SegmentAfter(req.path, base);
    Stored* s = FindStored(kind, org, id);
    return s ? FakeReply{.body = s->record.dump()} : MissingRecord(id);
  });
  route("PUT", item, [this, kind, base](const FakeRequest& req, const std::string& org) {
    std::string id = SegmentAfter(req.path, base);
    Stored* s = FindStored(kind, org, id);
    // The id is looked up before the body is parsed, so a bad body for an unknown id answers 404,
    // not 400.
    if (s == nullptr) return MissingRecord(id);
    json record = json::parse(req.body, nullptr, false);
    if (!record.is_object()) return NotAnObject();
    // The path's id wins over the body's. Only the record is replaced; the entry's rights, tenants
    // and publication flag survive the PUT.
    record["id"] = id;
    s->record = record;
    return FakeReply{.body = record.dump()};
  });
  route("DELETE", item, [this, kind, base](const FakeRequest& req, const std::string& org) {
    std::string id = SegmentAfter(req.path, base);
    auto& list = Of(kind, org);
    auto n = std::erase_if(list, [&](const Stored& s) { return s.record.value("id", "") == id; });
    return n == 0 ? MissingRecord(id) : FakeReply{.status = 204, .content_type = "", .body = ""};
  });
  route("GET", item + "/rights", [this, kind, base](const FakeRequest& req, const std::string& org) {
    std::string id = SegmentAfter(req.path, base);
    Stored* s = FindStored(kind, org, id);
    return s ? PageReply(req, s->rights) : MissingRecord(id);
  });
  // A {"values"} PUT replaces one of the record's lists.
  auto put_list = [&](const std::string& tail, std::vector<json> Stored::*list) {
    route("PUT", item + tail, [this, kind, base, list](const FakeRequest& req, const std::string& org) {
      std::string id = SegmentAfter(req.path, base);
      Stored* s = FindStored(kind, org, id);
      if (s == nullptr) return MissingRecord(id);
      auto values = ReferenceValues(req.body);
      if (!values) return NotAnObject();
      // The whole list is replaced, not merged; an empty "values" array clears it.
      s->*list = *values;
      // A tenant list replaces a publication to all.
      if (list == &Stored::tenants) s->published_all = false;
      return FakeReply{.body = json{{"values", s->*list}}.dump()};
    });
  };
  put_list("/rights", &Stored::rights);
  // Roles belong to one organization, so they get no tenant routes.
  if (kind == Kind::kRole) return;
  put_list("/tenants", &Stored::tenants);
  route("POST", item + "/tenants/publishAll", [this, kind, base](const FakeRequest& req, const std::string& org) {
    std::string id = SegmentAfter(req.path, base);
    Stored* s = FindStored(kind, org, id);
    if (s == nullptr) return MissingRecord(id);
    // Leaves the tenant list as it was: TenantsOf still gives the earlier tenants until the next
    // PUT replaces them and clears this flag.
    s->published_all = true;
    return FakeReply{.body = json{{"values", json::array()}}.dump()};
  });
}

std::string PelloryRights::AddRight(json right) {
  std::lock_guard lock(mu_);
  // Draws on the same counter as NewId, so numbers of rights can have gaps. A given id is kept
  // without a check for duplicates.
  if (!right.contains("id")) right["id"] = "urn:nebrix:right:" + std::to_string(++serial_);
  rights_.push_back(right);
  return right["id"];
}

void PelloryRights::SetRightsView(RightsView view) {
  // An empty function removes the view, and the route lists the stored rights again.
  std::lock_guard lock(mu_);
  view_ = std::move(view);
}

std::vector<json> PelloryRights::AllRights() const {
  std::lock_guard lock(mu_);
  return rights_;
}

std::string PelloryRights::Add(Kind kind, json record, const std::string& org) {
  std::lock_guard lock(mu_);
  if (!record.contains("id")) record["id"] = NewId(kind);
  // A repeated id is stored as a second entry; lookups then find the older one.
  Of(kind, org).push_back({.record = record});
  return record["id"];
}

// Returns the first entry with the id, in creation order, or null. Callers hold mu_ for as long as
// they use the pointer.
const PelloryRights::Stored* PelloryRights::Lookup(Kind kind, const std::string& org, const std::string& id) const {
  if (const Collection* list = Find(kind, org)) {
    for (const auto& s : *list) {
      if (s.record.value("id", "") == id) return &s;
    }
  }
  return nullptr;
}

std::optional<json> PelloryRights::Record(Kind kind, const std::string& id, const std::string& org) const {
  std::lock_guard lock(mu_);
  const Stored* s = Lookup(kind, org, id);
  return s ? std::optional<json>(s->record) : std::nullopt;
}

std::vector<json> PelloryRights::Records(Kind kind, const std::string& org) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  if (const Collection* list = Find(kind, org)) {
    for (const auto& s : *list) out.push_back(s.record);
  }
  return out;
}

bool PelloryRights::Remove(Kind kind, const std::string& id) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [key, list] : collections_) {
    // Goes through every organization's collection, so the same role id held by two organizations
    // is dropped from both.
    if (key.first == kind) n += std::erase_if(list, [&](const Stored& s) { return s.record.value("id", "") == id; });
  }
  return n > 0;
}

std::vector<std::pair<std::string, json>> PelloryRights::AllRecords(Kind kind) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, json>> out;
  // Map order gives organizations sorted by their tenant value, the provider's empty one first,
  // each with its records in creation order.
  for (const auto& [key, list] : collections_) {
    if (key.first != kind) continue;
    for (const auto& s : list) out.emplace_back(key.second, s.record);
  }
  return out;
}

std::vector<json> PelloryRights::RightsOf(Kind kind, const std::string& id, const std::string& org) const {
  std::lock_guard lock(mu_);
  const Stored* s = Lookup(kind, org, id);
  return s ? s->rights : std::vector<json>();
}

void PelloryRights::SetRightsOf(Kind kind, const std::string& id, std::vector<json> rights, const std::string& org) {
  std::lock_guard lock(mu_);
  // An unknown id is ignored silently.
  if (Stored* s = FindStored(kind, org, id)) s->rights = std::move(rights);
}

std::vector<json> PelloryRights::TenantsOf(Kind kind, const std::string& id) const {
  std::lock_guard lock(mu_);
  // Looks under the empty organization, the only key the provider collections use.
  const Stored* s = Lookup(kind, "", id);
  return s ? s->tenants : std::vector<json>();
}

bool PelloryRights::PublishedToAll(Kind kind, const std::string& id) const {
  std::lock_guard lock(mu_);
  const Stored* s = Lookup(kind, "", id);
  return s != nullptr && s->published_all;
}

}  // namespace yub::testsupport
