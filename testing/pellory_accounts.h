// The accounts family of the Pellory fake: /cloudapi/1.0.0/users (paged list with filters such
// as id== and username==, GET, POST 201 with a new id, PUT 200, DELETE 202 naming a deletion task
// in "location"); /cloudapi/1.0.0/serviceAccounts (list, GET, PUT 200, POST /<id>/revoke 204
// making the account "CREATED" again, DELETE 202 with a task); and the device-flow sign-in:
// POST /oauth/provider/register (JSON; makes a service account named by client_name in lower
// case, status "CREATED", and answers the registration with its client_id, the account id's last
// 36 characters), POST /oauth/provider/device_authorization (form client_id; the account becomes
// "REQUESTED"), POST /cloudapi/1.0.0/deviceLookup/grant ({"userCode"}, 204; "GRANTED") and the
// device-code grant of /oauth/provider/token (form client_id and device_code: before the grant
// 400 {"error":"authorization_pending"}, after it the tokens, the account "ACTIVE", its refresh
// token accepted by the fake's refresh-token grant). The form calls want the Accept
// "application/json" and the form Content-Type; the others a session token of the fake and the
// Accept "application/json;version=V"; the token call wants no session. Deletion tasks are tasks of the fake's task store that end as SetDeleteTask says (by
// default at once, successfully). The password a user's POST or PUT carried is kept apart from
// the record, which never answers it. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"
#include "testing/pellory_tasks.h"

namespace yub::testsupport {

class PelloryAccounts {
 public:
  // Adds the routes to the fake; the object must outlive its use.
  explicit PelloryAccounts(PelloryFake& fake);

  // A user or service account record; the id is made when missing. Answers the id. A user of a
  // known id replaces that user.
  std::string AddUser(nlohmann::json user);
  std::string AddServiceAccount(nlohmann::json account);
  std::optional<nlohmann::json> User(const std::string& id) const;
  std::optional<nlohmann::json> ServiceAccount(const std::string& id) const;
  std::vector<nlohmann::json> Users() const;
  std::vector<nlohmann::json> ServiceAccounts() const;
  // The last non-empty password received for the user; empty when none was.
  std::string ReceivedPassword(const std::string& id) const;
  // The refresh token last issued to the account; empty when none was. Kept apart from the
  // record, which never answers it.
  std::string IssuedRefreshToken(const std::string& id) const;
  // How the next deletion tasks go.
  void SetDeleteTask(PelloryTasks::Script script);
  // The uuid of the last deletion task made; empty before any.
  std::string LastDeleteTask() const;

 private:
  struct Authorization {
    std::string account_id, device_code, user_code;
    bool granted = false;
  };
  FakeReply Register(const FakeRequest& req);
  FakeReply Authorize(const FakeRequest& req);
  FakeReply Grant(const FakeRequest& req);
  FakeReply Token(const FakeRequest& req);
  // 202 naming a new deletion task.
  FakeReply DeletionStarted();
  nlohmann::json* FindIn(std::vector<nlohmann::json>& list, const std::string& id);
  std::string NewUuid();
  void KeepPassword(const std::string& id, const nlohmann::json& record);

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> users_, accounts_;
  std::vector<Authorization> authorizations_;
  std::map<std::string, std::string> passwords_;  // by user id
  std::map<std::string, std::string> refresh_tokens_;  // by account id
  PelloryTasks::Script delete_task_{.operation = "Deleting", .operation_name = "delete"};
  std::string last_delete_task_;
  int serial_ = 0;
};

}  // namespace yub::testsupport
