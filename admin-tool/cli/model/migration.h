// The migration client: the one part of yub that talks to the middleware itself, over HTTPS to
// its REST API, with the address, release and credentials the keeper hands out.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"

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

// The DER certificates of the middleware keystore the keeper names (DisplayCert), where this
// machine can read it; empty otherwise, and then only the system's roots are trusted.
std::vector<std::string> MiddlewareCertificates(Server& s);
// The certificates of a PKCS#12 file; empty when it cannot be read or opened with password.
std::vector<std::string> KeystoreCertificates(const std::string& path, const std::string& password);

class Migration {
 public:
  Migration(std::string host, bool force) : host_(std::move(host)), force_(force) {}

  // GetYUBInfo, then the keystore certificates to trust, on one keeper connection.
  std::expected<std::string, Error> Init(Server& s);
  // The part of Init that reads the keeper's document.
  std::expected<void, Error> Configure(const std::string& info_json);
  // Certificates accepted as the middleware's even when they do not verify.
  void Trust(std::vector<std::string> der) { trusted_ = std::move(der); }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  std::expected<void, Error> Start();
  std::expected<Task, Error> GetMigrationStatus();
  std::expected<TaskList, Error> GetTaskList(const std::string& url);
  std::expected<std::string, Error> Show();

  const std::string& StartURL() const { return start_url_; }
  const std::string& TaskURL() const { return task_url_; }
  const std::string& Authorization() const { return authorization_; }
  const std::vector<std::string>& TaskListURLs() const { return task_list_urls_; }

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  // One request; a transport failure is returned as its text.
  std::expected<Answer, std::string> Request(const std::string& method, const std::string& url) const;

  std::string host_;
  bool force_ = false;
  std::string start_url_;
  std::string task_url_;
  std::string authorization_;
  std::vector<std::string> trusted_;
  std::chrono::milliseconds timeout_{30000};
  std::vector<std::string> task_list_urls_;
};

}  // namespace yub::admin::model
