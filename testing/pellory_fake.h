// A Pellory stand-in for tests over HTTPS: the version list, the two token endpoints and the
// paged rights query, with its state in memory. Further Pellory calls (UI extensions) are added
// through https().Route(...). Every request lands in the journal of https().
#pragma once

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

 private:
  FakeReply Versions(const FakeRequest& req);
  FakeReply TokenExchange(const FakeRequest& req);
  FakeReply Login(const FakeRequest& req);
  FakeReply Rights(const FakeRequest& req);
  std::string Issue();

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
};

}  // namespace yub::testsupport
