/*
 * Serves users, service accounts and the device sign-in on top of a PelloryFake, keeping all
 * records as JSON in memory. The constructor registers the routes, and a sign-in passes through
 * them in order: Register makes the account, Authorize issues a device code and a user code, Grant
 * marks the user code as granted, and Token trades the device code for tokens that it also
 * registers with the fake. The account's status field follows these steps. Handlers and the public
 * accessors share the lists under mu_, which the private helpers expect to be held already, except
 * Token, which takes it itself.
 */
#include "testing/pellory_accounts.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>

#include "testing/pellory_fake_pages.h"

namespace yub::testsupport {

using nlohmann::json;

namespace {

constexpr const char* kUsers = "/cloudapi/1.0.0/users";
constexpr const char* kAccounts = "/cloudapi/1.0.0/serviceAccounts";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

FakeReply UnknownRecord(const std::string& id) {
  return PelloryFake::ErrorReply(404, "RESOURCE_NOT_FOUND", "[ " + id + " ] not found");
}

FakeReply OAuthError(const std::string& error) { return {.status = 400, .body = json{{"error", error}}.dump()}; }

// The 400 of an OAuth form endpoint unless the request is a form that accepts plain JSON.
std::optional<FakeReply> RequireForm(const FakeRequest& req) {
  // Both headers are compared as whole texts, so a Content-Type with a charset parameter added is
  // refused as well.
  if (req.Header("Content-Type") != "application/x-www-form-urlencoded" || req.Header("Accept") != "application/json") {
    return OAuthError("invalid_request");
  }
  return std::nullopt;
}

// Pellory keeps a service account's name in lower case.
std::string LowerAscii(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads the body as a query string, so values come back percent-decoded. A missing key and an
// empty value both give "", and callers must treat the two alike.
std::string FormValue(const FakeRequest& req, const std::string& key) {
  httplib::Params form;
  httplib::detail::parse_query_text(req.body, form);
  auto it = form.find(key);
  return it == form.end() ? "" : it->second;
}

}  // namespace

PelloryAccounts::PelloryAccounts(PelloryFake& fake) : fake_(fake) {
  // Wraps a handler so that the token is checked first, then the Accept header, and only then is
  // mu_ taken. A handler registered this way runs with mu_ held and must not call the public
  // accessors, since the mutex is not recursive and they lock it again.
  auto route = [this](const std::string& method, const std::string& path, std::function<FakeReply(const FakeRequest&)> handler) {
    fake_.https().Route(method, path, [this, handler](const FakeRequest& req) {
      if (auto refused = fake_.RequireToken(req)) return *refused;
      if (auto refused = PelloryFake::RequireAccept(req, "application/json")) return *refused;
      std::lock_guard lock(mu_);
      return handler(req);
    });
  };
  // Users and service accounts get the same item routes from one loop. The lambdas keep a pointer
  // to the member vector itself, which stays valid when the vector grows, unlike a pointer to one
  // of its records.
  for (auto [base, list] : {std::pair{std::string(kUsers), &users_}, {std::string(kAccounts), &accounts_}}) {
    // The route is a pattern, so its dots are escaped, while SegmentAfter gets the plain base. For
    // users, base ends in "users" and the pattern becomes /cloudapi/1\.0\.0/users.
    std::string pattern = "/cloudapi/1\\.0\\.0/" + base.substr(base.rfind('/') + 1);
    std::string item = pattern + "/[^/]+";
    route("GET", pattern, [list](const FakeRequest& req) { return PageReply(req, *list); });
    route("GET", item, [this, base, list](const FakeRequest& req) {
      std::string id = SegmentAfter(req.path, base);
      json* found = FindIn(*list, id);
      return found ? FakeReply{.body = found->dump()} : UnknownRecord(id);
    });
    route("PUT", item, [this, base, list](const FakeRequest& req) {
      std::string id = SegmentAfter(req.path, base);
      json* found = FindIn(*list, id);
      if (found == nullptr) return UnknownRecord(id);
      // With exceptions off, a malformed body parses to a discarded value, which is not an object
      // either, so the one check below covers both cases.
      json record = json::parse(req.body, nullptr, false);
      if (!record.is_object()) return PelloryFake::ErrorReply(400, "BAD_REQUEST", "the body is not a JSON object");
      // The password is saved before it is erased from the record; the other way round
      // ReceivedPassword would never see it. Service accounts lose the field without its being
      // kept.
      if (list == &users_) KeepPassword(id, record);
      record.erase("password");
      // The id in the path wins over one in the body. The record is then replaced whole, so fields
      // missing from the body are gone afterwards.
      record["id"] = id;
      *found = record;
      return FakeReply{.body = record.dump()};
    });
    route("DELETE", item, [this, base, list](const FakeRequest& req) {
      std::string id = SegmentAfter(req.path, base);
      // The record disappears at once, however the deletion task is scripted to end. For an
      // unknown id no task is made.
      if (std::erase_if(*list, [&](const json& r) { return r.value("id", "") == id; }) == 0) return UnknownRecord(id);
      return DeletionStarted();
    });
  }
  route("POST", "/cloudapi/1\\.0\\.0/users", [this](const FakeRequest& req) {
    json record = json::parse(req.body, nullptr, false);
    if (!record.is_object()) return PelloryFake::ErrorReply(400, "BAD_REQUEST", "the body is not a JSON object");
    // An id sent by the client is overwritten, so a new user always gets a fresh one. It must be
    // set before KeepPassword, which files the password under it.
    record["id"] = "urn:nebrix:user:" + NewUuid();
    KeepPassword(record["id"], record);
    record.erase("password");
    users_.push_back(record);
    return FakeReply{.status = 201, .body = record.dump()};
  });
  route("POST", "/cloudapi/1\\.0\\.0/serviceAccounts/[^/]+/revoke", [this](const FakeRequest& req) {
    std::string id = SegmentAfter(req.path, kAccounts);
    json* found = FindIn(accounts_, id);
    if (found == nullptr) return UnknownRecord(id);
    (*found)["status"] = "CREATED";
    return FakeReply{.status = 204, .content_type = "", .body = ""};
  });
  route("POST", "/oauth/provider/register", [this](const FakeRequest& req) { return Register(req); });
  route("POST", "/cloudapi/1\\.0\\.0/deviceLookup/grant", [this](const FakeRequest& req) { return Grant(req); });
  // Registered without the route helper, because this call needs the form headers instead of the
  // helper's Accept check. It therefore repeats the token check and takes the lock itself.
  fake_.https().Route("POST", "/oauth/provider/device_authorization", [this](const FakeRequest& req) {
    if (auto refused = fake_.RequireToken(req)) return *refused;
    if (auto refused = RequireForm(req)) return *refused;
    std::lock_guard lock(mu_);
    return Authorize(req);
  });
  // No lock is taken here, since Token locks mu_ on its own and would deadlock otherwise.
  fake_.SetGrantHandler(kDeviceGrant, [this](const FakeRequest& req) {
    if (auto refused = RequireForm(req)) return *refused;
    return Token(req);
  });
}

// A missing, empty or non-text password leaves the earlier one in place, so an edit that omits the
// password does not wipe what was received before.
void PelloryAccounts::KeepPassword(const std::string& id, const json& record) {
  auto password = record.find("password");
  if (password != record.end() && password->is_string() && !password->get<std::string>().empty()) {
    passwords_[id] = *password;
  }
}

std::string PelloryAccounts::ReceivedPassword(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = passwords_.find(id);
  return it == passwords_.end() ? "" : it->second;
}

std::string PelloryAccounts::NewUuid() {
  // The text is 24 fixed characters and 12 digits, 36 in all plus the closing zero, so it fits in
  // 40. The first one ends in 000000000001.
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "acc0fa11-0000-4000-8000-%012d", ++serial_);
  return uuid;
}

// The pointer goes into the vector, so it holds only while mu_ is held and nothing is added to or
// erased from the list.
json* PelloryAccounts::FindIn(std::vector<json>& list, const std::string& id) {
  for (auto& r : list) {
    if (r.value("id", "") == id) return &r;
  }
  return nullptr;
}

// Adds a task from the current script and remembers its uuid for LastDeleteTask. The reply has no
// body; the client learns of the task from the Location header alone.
FakeReply PelloryAccounts::DeletionStarted() {
  last_delete_task_ = fake_.tasks().Add(delete_task_);
  return {.status = 202,
          .content_type = "",
          .body = "",
          .headers = {{"Location", fake_.BaseUrl() + "/api/task/" + last_delete_task_}}};
}

FakeReply PelloryAccounts::Register(const FakeRequest& req) {
  json registration = json::parse(req.body, nullptr, false);
  // A missing client_name reads as null and is refused just like a number or an object.
  if (!registration.is_object() || !registration.value("client_name", json()).is_string()) {
    return OAuthError("invalid_client_metadata");
  }
  std::string uuid = NewUuid();
  std::string scope = registration.value("scope", "");
  const std::string role_prefix = "urn:nebrix:role:";
  // The role is what follows the prefix, percent-decoded and with plus signs as spaces:
  // "urn:nebrix:role:Org%20Admin" gives "Org Admin". A scope without the prefix gives an empty
  // role.
  std::string role = scope.rfind(role_prefix, 0) == 0 ? httplib::detail::decode_url(scope.substr(role_prefix.size()), true) : "";
  accounts_.push_back({{"id", "urn:nebrix:serviceAccount:" + uuid},
                       {"name", LowerAscii(registration["client_name"])},
                       {"softwareId", registration.value("software_id", "")},
                       {"softwareVersion", registration.value("software_version", "")},
                       {"uri", registration.value("client_uri", "")},
                       {"role", {{"name", role}}},
                       {"org", {{"name", "System"}}},
                       {"status", "CREATED"}});
  // The answer echoes the registration with the bare uuid as client_id, while the record's id
  // carries the urn prefix. This is why later steps match the client by the end of the account id.
  registration["client_id"] = uuid;
  return {.body = registration.dump()};
}

FakeReply PelloryAccounts::Authorize(const FakeRequest& req) {
  std::string client_id = FormValue(req, "client_id");
  for (auto& account : accounts_) {
    std::string id = account.value("id", "");
    // Every text ends with the empty text, so without the first test a request lacking client_id
    // would match the first account.
    if (client_id.empty() || !id.ends_with(client_id)) continue;
    // One counter serves uuids, codes and tokens, so the numbers skip. On a fresh object Register
    // uses 1, Authorize then gives "device-code-2" and "USER-2", and Token gives "sa-refresh-3"
    // and "sa-access-3".
    ++serial_;
    Authorization a{.account_id = id,
                    .device_code = "device-code-" + std::to_string(serial_),
                    .user_code = "USER-" + std::to_string(serial_)};
    authorizations_.push_back(a);
    account["status"] = "REQUESTED";
    return {.body = json{{"device_code", a.device_code},
                         {"user_code", a.user_code},
                         {"verification_uri", fake_.BaseUrl() + "/device"},
                         {"expires_in", 600},
                         {"interval", 5}}
                        .dump()};
  }
  return OAuthError("invalid_client");
}

FakeReply PelloryAccounts::Grant(const FakeRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  std::string code = body.is_object() ? body.value("userCode", "") : "";
  for (auto& a : authorizations_) {
    if (a.user_code != code || code.empty()) continue;
    a.granted = true;
    // The account may have been deleted since it asked for the code. The grant is still answered
    // with 204, and Token refuses it later.
    if (json* account = FindIn(accounts_, a.account_id)) (*account)["status"] = "GRANTED";
    return {.status = 204, .content_type = "", .body = ""};
  }
  return PelloryFake::ErrorReply(400, "BAD_REQUEST", "unknown user code");
}

FakeReply PelloryAccounts::Token(const FakeRequest& req) {
  std::string client_id = FormValue(req, "client_id");
  std::string device_code = FormValue(req, "device_code");
  std::string name, refresh, access;
  {
    std::lock_guard lock(mu_);
    // The device code and the client must belong together, so a valid code sent with another
    // account's client_id is an invalid grant.
    auto it = std::find_if(authorizations_.begin(), authorizations_.end(), [&](const Authorization& a) {
      return a.device_code == device_code && !client_id.empty() && a.account_id.ends_with(client_id);
    });
    if (it == authorizations_.end()) return OAuthError("invalid_grant");
    // The client polls with the same request until Grant has run, so this answer changes no state.
    if (!it->granted) return OAuthError("authorization_pending");
    json* account = FindIn(accounts_, it->account_id);
    if (account == nullptr) return OAuthError("invalid_grant");
    (*account)["status"] = "ACTIVE";
    name = account->value("name", "");
    ++serial_;
    refresh = "sa-refresh-" + std::to_string(serial_);
    access = "sa-access-" + std::to_string(serial_);
    refresh_tokens_[it->account_id] = refresh;
  }
  // Registering both tokens with the fake is what makes them usable in later requests. The access
  // token acts for the account under its name in "System".
  fake_.AddApiToken(refresh, "System", name);
  fake_.AddAccessToken(access, name + "@System");
  return {.body = json{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 2592000},
                       {"refresh_token", refresh}}
                      .dump()};
}

std::string PelloryAccounts::IssuedRefreshToken(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = refresh_tokens_.find(id);
  return it == refresh_tokens_.end() ? "" : it->second;
}

std::string PelloryAccounts::AddUser(json user) {
  std::lock_guard lock(mu_);
  if (!user.contains("id")) user["id"] = "urn:nebrix:user:" + NewUuid();
  // A record of a known id replaces it, as an edit in Pellory would.
  auto known = std::find_if(users_.begin(), users_.end(), [&](const json& u) { return u.value("id", "") == user["id"]; });
  if (known != users_.end()) {
    *known = user;
  } else {
    users_.push_back(user);
  }
  return user["id"];
}

std::string PelloryAccounts::AddServiceAccount(json account) {
  std::lock_guard lock(mu_);
  if (!account.contains("id")) account["id"] = "urn:nebrix:serviceAccount:" + NewUuid();
  // Appends without looking for the same id, unlike AddUser. Lookups stop at the first match, so a
  // second record with a known id would stay hidden behind the first.
  accounts_.push_back(account);
  return account["id"];
}

// Answers a copy, so the caller can keep it while requests go on changing the list.
std::optional<json> PelloryAccounts::User(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& u : users_) {
    if (u.value("id", "") == id) return u;
  }
  return std::nullopt;
}

std::optional<json> PelloryAccounts::ServiceAccount(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    if (a.value("id", "") == id) return a;
  }
  return std::nullopt;
}

std::vector<json> PelloryAccounts::Users() const {
  std::lock_guard lock(mu_);
  return users_;
}

std::vector<json> PelloryAccounts::ServiceAccounts() const {
  std::lock_guard lock(mu_);
  return accounts_;
}

// Applies to deletions from now on and stays until replaced; tasks already added were made from
// the script of their time.
void PelloryAccounts::SetDeleteTask(PelloryTasks::Script script) {
  std::lock_guard lock(mu_);
  delete_task_ = std::move(script);
}

std::string PelloryAccounts::LastDeleteTask() const {
  std::lock_guard lock(mu_);
  return last_delete_task_;
}

}  // namespace yub::testsupport
