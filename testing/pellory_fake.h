// A Pellory stand-in for tests over HTTPS: the version list, the two token endpoints, the
// paged rights query and the UI extensions (list, register, plug-in announcement with its
// transfer link, the transfer PUT, publish, deletes, and the uploaded plug-in's app-config.json
// served back), with its state in memory. Further calls are added through https().Route(...).
// Every request lands in the journal of https().
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_fake.h"

namespace yub::testsupport {

class PelloryFake {
 public:
  struct Version {
    std::string number;  // as written in the list, e.g. "37.0"
    bool deprecated = false;
  };

  PelloryFake();

  HttpsFake& https() { return https_; }
  std::string BaseUrl() const { return https_.BaseUrl(); }

  // The version list; by default 36.0, 37.0 and a deprecated 38.0.
  void SetVersions(std::vector<Version> versions);
  // Answers /api/versions with this status and body instead of the list.
  void SetVersionsReply(int status, std::string body);

  // Refresh tokens that the token exchange accepts; by default none.
  void AddApiToken(const std::string& refresh_token);
  // Accounts that the provider login accepts; by default none.
  void AddUser(const std::string& user, const std::string& password);
  // Answers the token exchange with this status and body for every token.
  void SetTokenReply(int status, std::string body);
  // The login answers 200 without the access-token header.
  void OmitLoginTokenHeader(bool omit);

  // The rights every account holds; by default the six the keeper requires plus two more.
  void SetRights(std::vector<std::string> rights);
  // Claims this total in every rights page instead of the real count.
  void SetReportedTotal(std::optional<int> total);

  // Access tokens handed out so far.
  std::vector<std::string> IssuedTokens() const;

  // One UI extension as the fake holds it.
  struct UiExtension {
    std::string id;             // "urn:vcloud:uiPlugin:<n>"
    std::string body;           // the JSON object registered for it
    std::string plugin_status;  // "unavailable" until an upload, then SetStatusAfterUpload's
    std::string file_name;      // of the announcement
    std::string uploaded;       // the bytes of the transfer PUT
    bool published = false;
    std::string resource_path;  // set by the upload
  };
  // Seeds an extension described by the JSON object body; answers its id.
  std::string AddUiExtension(const std::string& body, const std::string& status = "ready");
  std::vector<UiExtension> UiExtensions() const;
  // Answers one UI step with this status and changes nothing: "list", "register", "announce",
  // "upload", "publish", "delete-plugin", "delete", "app-config". Status 0 ends the refusal.
  void RefuseUiStep(const std::string& step, int status);
  // The status an upload leaves the plug-in in; by default "ready".
  void SetStatusAfterUpload(std::string status);
  // resourcePath of an uploaded plug-in: prefix + "/tenant/System/uiPlugins/<n>"; by default
  // the prefix is empty (a path on this fake).
  void SetResourcePathPrefix(std::string prefix);
  // The announcement's Link header points at this base instead of the fake itself.
  void SetTransferBase(std::string base);

 private:
  FakeReply Versions(const FakeRequest& req);
  FakeReply TokenExchange(const FakeRequest& req);
  FakeReply Login(const FakeRequest& req);
  FakeReply Rights(const FakeRequest& req);
  std::string Issue();
  void RouteUiExtensions();
  bool Authorized(const FakeRequest& req) const;  // a Bearer token that was issued
  std::optional<FakeReply> Refused(const std::string& step) const;
  UiExtension* FindUi(const std::string& id);

  HttpsFake https_;
  mutable std::mutex mu_;
  std::vector<Version> versions_;
  std::optional<std::pair<int, std::string>> versions_reply_;
  std::vector<std::string> api_tokens_;
  std::vector<std::pair<std::string, std::string>> users_;
  std::optional<std::pair<int, std::string>> token_reply_;
  bool omit_login_header_ = false;
  std::vector<std::string> rights_;
  std::optional<int> reported_total_;
  std::vector<std::string> issued_;
  std::vector<UiExtension> ui_;
  int ui_serial_ = 0;
  std::map<std::string, int> ui_refusals_;
  std::string status_after_upload_ = "ready";
  std::string resource_prefix_;
  std::string transfer_base_;
};

}  // namespace yub::testsupport
