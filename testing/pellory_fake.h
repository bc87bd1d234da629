// A Pellory stand-in for tests over HTTPS, with its state in memory: the version list (XML, or
// JSON for a JSON Accept), the logins at both session paths, the refresh-token grants at both
// token paths, the current session, its DELETE and the cells; the paged rights query and the UI
// extensions (list, register, update, plug-in announcement with its transfer link, the transfer
// PUT whole or in Content-Range chunks, the paged tenant list, publish to a bare array of
// organizations, publish and unpublish to all (after publishAll the tenant list names "System"),
// deletes, and the uploaded plug-in's app-config.json served back).
// Shared by every API family: one token store (RequireToken, ExpireTokens), injected faults,
// the REQUEST-ID and DORVIK-ID answer headers on every answer, and one task store (tasks(),
// testing/pellory_tasks.h) that every family answering with a task fills. Further families live in
// files of their own and are added through https().Route(...); paged collections use
// testing/pellory_fake_pages.h. Every request lands in the journal of https().
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/https_fake.h"

namespace yub::testsupport {

class PelloryTasks;

class PelloryFake {
 public:
  struct Version {
    std::string number;  // as written in the list, e.g. "37.0"
    bool deprecated = false;
  };

  PelloryFake();
  ~PelloryFake();

  HttpsFake& https() { return https_; }
  // The task store behind GET /api/task/<uuid>.
  PelloryTasks& tasks() { return *tasks_; }
  std::string BaseUrl() const { return https_.BaseUrl(); }

  // The version list; by default 36.0, 37.0 and a deprecated 38.0.
  void SetVersions(std::vector<Version> versions);
  // Announced as "alphaVersion" in the JSON list; none by default.
  void SetAlphaVersion(std::optional<std::string> version);
  // Answers /api/versions with this status and body instead of the list.
  void SetVersionsReply(int status, std::string body, std::string content_type = "application/xml");

  // Refresh tokens that the grants accept: at /oauth/provider/token for the organization
  // "System", at /oauth/tenant/<org>/token for others (names compared without case). The
  // session it opens belongs to user. By default none.
  void AddApiToken(const std::string& refresh_token, const std::string& org = "System",
                   const std::string& user = "api-user");
  // A form request to a token path whose grant_type is this value goes to handler instead of
  // the refresh-token grant (called without the fake's lock; it may use the fake).
  void SetGrantHandler(const std::string& grant_type, FakeHandler handler);
  // Accounts "name@org" that the logins accept: the provider path for the organization
  // "System", /cloudapi/1.0.0/sessions for any (organization compared without case).
  void AddUser(const std::string& user, const std::string& password);
  // An access token valid as if a login of "name@org" had issued it (a given token, a JWT).
  void AddAccessToken(const std::string& token, const std::string& user_at_org);
  // Every token issued or added so far answers 401 from its next use on.
  void ExpireTokens();
  // The 401 answer when the request's bearer token is missing, unknown, expired or its session
  // was deleted; none when it may pass. For the routes of every family.
  std::optional<FakeReply> RequireToken(const FakeRequest& req) const;
  // The 406 answer unless the request's Accept is media, ";version=" and a version.
  static std::optional<FakeReply> RequireAccept(const FakeRequest& req, const std::string& media);

  struct Session {
    std::string id;  // a UUID
    std::string user, org;
    std::string token;
    bool deleted = false;
  };
  std::vector<Session> Sessions() const;
  // The session a request's bearer token belongs to; none when it may not pass.
  std::optional<Session> SessionFor(const FakeRequest& req) const;

  // productVersion of the one cell; none: the cells list is empty. By default "10.6.1.24105432".
  void SetProductVersion(std::optional<std::string> version);
  // X-HALVEK-NEBRIX-DORVIK-ID on every answer; none: the header is left out.
  void SetDorvikId(std::optional<std::string> id);
  // Access tokens issued from now on have the form of a JWT, as the real platform's have
  // (header, a JSON payload and a signature, base64url, joined by "."); by default "access-N".
  void SetJwtAccessTokens(bool on);

  // A fault answer: status and body (status 0: only the delay, then the normal answer), or a
  // connection dropped after the head. With serve, the route answers first (its state changes
  // stand) and the fault then takes the place of its answer: the status when not 0, the body
  // when given, patch merged into the route's JSON body, or the connection dropped (a reply lost
  // after Pellory acted).
  struct Fault {
    int status = 0;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    bool drop_connection = false;
    int after = 0;  // matching requests let through before the fault starts
    // When set, the fault is armed by the first request of this method ("*": any) whose path
    // matches this regex, and applies only to requests after that one.
    std::string armed_by_method = "*";
    std::string armed_by_path;
    bool serve = false;
    std::string patch;  // a JSON object, with serve
    // Counts the requests that this rule matched under this name (FaultCounts), the delay and
    // the route included; empty: not counted.
    std::string name;
  };
  struct FaultCount {
    int hits = 0;
    int in_flight = 0;
    int max_in_flight = 0;  // the most matched requests in the fake at one time
  };
  // By rule name, kept across ClearFaults.
  std::map<std::string, FaultCount> FaultCounts() const;
  // Pellory's error document for the status: {"majorErrorCode","minorErrorCode","message",
  // "stackTrace"}; the message defaults by status (406: "Invalid API version ...").
  static Fault ErrorFault(int status, std::string message = "");
  // The next count requests of method (or "*") whose path matches path_regex get the fault
  // before any route sees them; count < 0: all of them until ClearFaults.
  void InjectFault(const std::string& method, const std::string& path_regex, int count, Fault fault);
  void ClearFaults();
  // Requests of method whose path matches path_regex are served by their route as usual (state
  // changes included), then answered with this status instead of the route's; status 0 removes
  // the rule (a 204 goes without body). For the callers' checks of accepted statuses.
  void SetReplyStatus(const std::string& method, const std::string& path_regex, int status);
  static FakeReply ErrorReply(int status, const std::string& minor, const std::string& message);
  // Answers the token exchange with this status and body for every token.
  void SetTokenReply(int status, std::string body);
  // The login answers 200 without the access-token header.
  void OmitLoginTokenHeader(bool omit);

  // The rights every account holds; by default the six the keeper requires plus two more.
  void SetRights(std::vector<std::string> rights);
  std::vector<std::string> Rights() const;
  // The id of the role a session of that role name carries.
  std::string SessionRoleId(const std::string& role_name);
  // Claims this total in every rights page instead of the real count.
  void SetReportedTotal(std::optional<int> total);

  // Access tokens handed out by logins and grants so far.
  std::vector<std::string> IssuedTokens() const;

  // One UI extension as the fake holds it.
  struct UiExtension {
    std::string id;             // "urn:vcloud:uiPlugin:<n>"
    std::string body;           // the JSON object registered for it
    std::string plugin_status;  // "unavailable" until an upload, then SetStatusAfterUpload's
    std::string file_name;      // of the announcement
    std::string checksum;       // of the announcement
    std::string uploaded;       // the bytes of the transfer PUT
    bool published = false;
    bool published_all = false;  // by publishAll, until a publish to a list or unpublishAll
    std::string resource_path;  // set by the upload
    // JSON array of the organizations of the last publish; after publishAll the organization
    // "System", as Pellory lists a plug-in published to all.
    std::string tenants = "[]";
  };
  // Seeds an extension described by the JSON object body; answers its id.
  std::string AddUiExtension(const std::string& body, const std::string& status = "ready");
  std::vector<UiExtension> UiExtensions() const;
  // Drops the extension of that id; false when there is none.
  bool RemoveUiExtension(const std::string& id);
  // Answers one UI step with this status and changes nothing: "list", "register", "update",
  // "announce", "upload", "tenants", "publish", "unpublish", "delete-plugin", "delete",
  // "app-config". Status 0 ends the refusal.
  void RefuseUiStep(const std::string& step, int status);
  // The status an upload leaves the plug-in in; by default "ready".
  void SetStatusAfterUpload(std::string status);
  // resourcePath of an uploaded plug-in: prefix + "/tenant/System/uiPlugins/<n>"; by default
  // the prefix is empty (a path on this fake).
  void SetResourcePathPrefix(std::string prefix);
  // The announcement's Link header points at this base instead of the fake itself.
  void SetTransferBase(std::string base);

 private:
  struct Token {
    std::string session_id;
    bool expired = false;
  };
  struct FaultRule {
    std::string method;
    std::regex path;
    int left;
    Fault fault;
    std::optional<std::regex> armed_by;  // none: armed from the start
  };
  std::map<std::string, FaultCount> fault_counts_;
  // The serve faults and counted names of the requests being answered.
  std::map<const FakeRequest*, std::pair<std::optional<Fault>, std::string>> answering_;

  FakeReply Versions(const FakeRequest& req);
  FakeReply TokenExchange(const FakeRequest& req);
  FakeReply Login(const FakeRequest& req);
  FakeReply Rights(const FakeRequest& req);
  void RouteSessions();
  FakeReply CurrentSession(const FakeRequest& req);
  FakeReply DeleteSession(const FakeRequest& req);
  FakeReply Cells(const FakeRequest& req);
  std::optional<FakeReply> Before(const FakeRequest& req);
  void After(const FakeRequest& req, FakeReply& reply);
  // A new session for "name" of org and its token, handed out.
  std::string Issue(const std::string& user = "", const std::string& org = "System");
  std::string OpenSession(const std::string& user, const std::string& org, const std::string& token);
  std::string NewUuid();
  std::string StableUuid(const std::string& key);  // the same for the same key
  const Session* SessionOf(const FakeRequest& req) const;  // a valid bearer's session
  std::string SessionJson(const Session& s);
  void RouteUiExtensions();
  bool Authorized(const FakeRequest& req) const;  // a Bearer token that was issued
  std::optional<FakeReply> Refused(const std::string& step) const;
  UiExtension* FindUi(const std::string& id);

  // Declared before the server, so that it outlives the server's last answer.
  std::unique_ptr<PelloryTasks> tasks_;
  HttpsFake https_;
  mutable std::mutex mu_;
  std::vector<Version> versions_;
  struct CannedReply {
    int status;
    std::string body, content_type;
  };
  std::optional<CannedReply> versions_reply_;
  std::optional<std::string> alpha_version_;
  struct ApiToken {
    std::string refresh, org, user;
  };
  std::vector<ApiToken> api_tokens_;
  std::map<std::string, Token> tokens_;        // by access token
  std::map<std::string, Session> sessions_;    // by id
  std::map<std::string, std::string> org_ids_;  // by lower-case name
  int uuid_serial_ = 0;
  int request_serial_ = 0;
  std::optional<std::string> product_version_ = "10.6.1.24105432";
  std::optional<std::string> dorvik_id_ = "dorvik-3f6c2a9e";
  std::vector<FaultRule> faults_;
  struct StatusRule {
    std::string method, pattern;
    std::regex path;
    int status;
  };
  std::vector<StatusRule> reply_statuses_;
  std::vector<std::pair<std::string, std::string>> users_;
  std::optional<std::pair<int, std::string>> token_reply_;
  std::map<std::string, FakeHandler> grant_handlers_;
  bool omit_login_header_ = false;
  std::vector<std::string> rights_;
  std::optional<int> reported_total_;
  std::vector<std::string> issued_;
  bool jwt_tokens_ = false;
  std::vector<UiExtension> ui_;
  int ui_serial_ = 0;
  std::map<std::string, int> ui_refusals_;
  std::string status_after_upload_ = "ready";
  std::string resource_prefix_;
  std::string transfer_base_;
};

}  // namespace yub::testsupport
