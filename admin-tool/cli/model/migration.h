// The migration client: the one part of yub that talks to the middleware itself, over HTTPS to
// its REST API, with the address, release and credentials the keeper hands out.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"
#include "admin-tool/https/rest.h"

namespace yub::admin::model {

class Server;

// One middleware task as its JSON object.
struct Task {
  std::string id;
  std::string plrId;
  std::string plrAssociationId;
  std::string description;
  std::string status;
  std::string resourceType;
  std::string resourceKey;
  long long progress = 0;
  std::string tenant;
  std::string owner;
  std::string startDate;
  std::string endDate;
  std::string reason;
  std::map<std::string, std::string> metadata;
};

struct TaskList {
  std::vector<Task> items;
  std::map<std::string, long long> pageInfo;
};

// Missing or null keys read as empty; a value of another type is an error.
std::expected<Task, std::string> DecodeTask(const std::string& json);
std::expected<TaskList, std::string> DecodeTaskList(const std::string& json);

// The status block: clears the screen first.
std::string FormatTask(const Task& task);

// States that `migration start` acts on.
bool TaskInProgress(const std::string& status);
bool TaskDead(const std::string& status);
inline constexpr char kTaskCompleted[] = "COMPLETED";

// The middleware keystore the keeper names (DisplayCert): its path and password.
struct Keystore {
  std::string path;
  std::string password;
};
// Empty when the keeper cannot say; then only the system's roots are trusted.
Keystore MiddlewareKeystore(Server& s);

class Migration {
 public:
  Migration(std::string host, bool force) : host_(std::move(host)), force_(force) {}

  // GetYUBInfo, then the keystore whose certificates to trust, on one keeper connection.
  std::expected<std::string, Error> Init(Server& s);
  // The part of Init that reads the keeper's document.
  std::expected<void, Error> Configure(const std::string& info_json);
  // The certificates of this keystore are accepted as the middleware's even when they do not
  // verify (where this machine can read the file).
  void Trust(Keystore k) { keystore_ = std::move(k); }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  // How the requests go out: by default through the HTTPS module.
  void SetTransport(https::RestTransport t) { transport_ = std::move(t); }

  std::expected<void, Error> Start();
  std::expected<Task, Error> GetMigrationStatus();
  std::expected<TaskList, Error> GetTaskList(const std::string& url);
  std::expected<std::string, Error> Show();

  const std::string& StartURL() const { return start_url_; }
  const std::string& TaskURL() const { return task_url_; }
  const std::string& Authorization() const { return authorization_; }
  const std::vector<std::string>& TaskListURLs() const { return task_list_urls_; }

 private:
  // One request with this run's header, time limit and trusted keystore.
  std::expected<https::RestAnswer, https::RestFailure> Request(const std::string& method, const std::string& url) const;

  std::string host_;
  bool force_ = false;
  std::string start_url_;
  std::string task_url_;
  std::string authorization_;
  Keystore keystore_;
  std::chrono::milliseconds timeout_{30000};
  std::vector<std::string> task_list_urls_;
  https::RestTransport transport_ = https::ModuleRest;
};

}  // namespace yub::admin::model
