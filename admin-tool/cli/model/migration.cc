#include "admin-tool/cli/model/migration.h"

#include <curl/curl.h>
#include <google/protobuf/empty.pb.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "admin-tool/cli/model/endpoint.h"
#include "admin-tool/cli/model/server.h"
#include "common/httpclient/http_client.h"

namespace yub::admin::model {
namespace {

using nlohmann::json;

std::expected<void, std::string> ReadText(const json& doc, const char* key, std::string* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a text");
  *out = it->get<std::string>();
  return {};
}

std::expected<Task, std::string> TaskOf(const json& doc) {
  Task t;
  if (doc.is_null()) return t;
  if (!doc.is_object()) return std::unexpected(std::string("a task is not an object"));
  std::pair<const char*, std::string*> texts[] = {
      {"id", &t.id},
      {"plrId", &t.plrId},
      {"plrAssociationId", &t.plrAssociationId},
      {"description", &t.description},
      {"status", &t.status},
      {"resourceType", &t.resourceType},
      {"resourceKey", &t.resourceKey},
      {"tenant", &t.tenant},
      {"owner", &t.owner},
      {"startDate", &t.startDate},
      {"endDate", &t.endDate},
      {"reason", &t.reason}};
  for (auto& [key, var] : texts)
    if (auto r = ReadText(doc, key, var); !r) return std::unexpected(r.error());
  if (auto it = doc.find("progress"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::unexpected(std::string("\"progress\" is not an integer"));
    t.progress = it->get<long long>();
  }
  if (auto it = doc.find("metadata"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("\"metadata\" is not an object"));
    for (const auto& [k, v] : it->items()) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected("\"metadata\" entry \"" + k + "\" is not a text");
      t.metadata[k] = v.get<std::string>();
    }
  }
  return t;
}

std::expected<json, std::string> Parse(const std::string& text) {
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(JsonErrorText(text));
  return doc;
}

// Fills the "%s" of a format in order, literally; nothing else in it has a meaning.
std::string FillPlaceholders(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string Underscored(std::string from) {
  std::replace(from.begin(), from.end(), '.', '_');
  return from;
}

// Why a URL cannot be requested, or empty when it can.
std::string UrlProblem(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) return "";
  return "parse \"" + url + "\": " + curl_url_strerror(rc);
}

Error Http(std::string cause) { return {Kind::kHttp, std::move(cause)}; }
Error Decode(std::string cause) { return {Kind::kDecode, std::move(cause)}; }

}  // namespace

std::expected<Task, std::string> DecodeTask(const std::string& text) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return TaskOf(*doc);
}

std::expected<TaskList, std::string> DecodeTaskList(const std::string& text) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  TaskList list;
  if (doc->is_null()) return list;
  if (!doc->is_object()) return std::unexpected(std::string("the task list is not an object"));
  if (auto it = doc->find("items"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("\"items\" is not an array"));
    for (const auto& item : *it) {
      auto t = TaskOf(item);
      if (!t) return std::unexpected(t.error());
      list.items.push_back(std::move(*t));
    }
  }
  if (auto it = doc->find("pageInfo"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("\"pageInfo\" is not an object"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_number_integer()) return std::unexpected("\"pageInfo\" entry \"" + k + "\" is not an integer");
      list.pageInfo[k] = v.get<long long>();
    }
  }
  return list;
}

std::string FormatTask(const Task& task) {
  auto sub = task.metadata.find("SubRoleMigration");
  return std::string("\x1b[H\x1b[2J") + "[Migration Task]\n" + "\tID\t\t\t : " + task.id + "\n" +
         "\tStatus\t\t\t : " + task.status + "\n" + "\tProgress\t\t : " + std::to_string(task.progress) +
         "\n" + "\tStartDate\t\t : " + task.startDate + "\n" + "\tEndDate\t\t\t : " + task.endDate + "\n" +
         "\tSubRole Migration\t : " + (sub == task.metadata.end() ? "" : sub->second) + "\n";
}

bool TaskInProgress(const std::string& status) { return status == "NOT_STARTED" || status == "RUNNING"; }

bool TaskDead(const std::string& status) {
  return status == "FAILED" || status == "HANGING" || status == "UNKNOWN" || status == "CANCELLED";
}

std::vector<std::string> KeystoreCertificates(const std::string& path, const std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())),
                                                      PKCS12_free);
  if (!p12) return {};
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &leaf, &chain) != 1) return {};
  std::vector<std::string> out;
  auto add = [&out](X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  };
  if (leaf != nullptr) add(leaf);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(chain, X509_free);
  return out;
}

std::vector<std::string> MiddlewareCertificates(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::DisplayCert, google::protobuf::Empty());
  if (!rep) return {};
  auto doc = json::parse(rep->message(), nullptr, false);
  if (!doc.is_object()) return {};
  std::string path, password;
  if (!ReadText(doc, "path", &path) || !ReadText(doc, "password", &password) || path.empty()) return {};
  return KeystoreCertificates(path, password);
}

std::expected<std::string, Error> Migration::Init(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::GetYUBInfo, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  if (auto c = Configure(rep->message()); !c) return std::unexpected(c.error());
  Trust(MiddlewareCertificates(s));
  return std::string("initialize migration instance successfully\n");
}

std::expected<void, Error> Migration::Configure(const std::string& info_json) {
  auto doc = Parse(info_json);
  if (!doc) return std::unexpected(Decode(doc.error()));
  if (!doc->is_object()) return std::unexpected(Decode("the keeper's document is not an object"));
  std::string format, port, user, password, from;
  std::pair<const char*, std::string*> keys[] = {
      {"yub_url", &format}, {"yub_port", &port}, {"yub_username", &user}, {"yub_password", &password},
      {"from", &from}};
  for (auto& [key, var] : keys)
    if (auto r = ReadText(*doc, key, var); !r) return std::unexpected(Decode(r.error()));
  const std::string base = FillPlaceholders(format, {host_, port});
  start_url_ = base + "/api/v1/core/data-migration/" + from + (force_ ? "?force=true" : "");
  task_url_ = base + "/api/v1/core/tasks";
  authorization_ = user + ":" + password;
  const std::string release = Underscored(from);
  task_list_urls_ = {
      task_url_ + "?filter=resourceType==MigrationTask_" + release + ";progress!=100&order=startDate",
      task_url_ + "?filter=resourceType==MigrationTask_" + release + ";status==COMPLETED&order=endDate"};
  return {};
}

std::expected<Migration::Answer, std::string> Migration::Request(const std::string& method,
                                                              const std::string& url) const {
  auto trusted = trusted_;
  httpclient::HttpClient client({.timeout = timeout_, .accept_leaf = [trusted](const httpclient::PeerCert& peer) {
                                   return std::find(trusted.begin(), trusted.end(), peer.der) != trusted.end();
                                 }});
  httpclient::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.push_back({"x-nebrix-authorization", authorization_});
  auto rep = client.Do(req);
  if (!rep) return std::unexpected(rep.error());
  return Answer{rep->status, std::move(rep->body)};
}

std::expected<void, Error> Migration::Start() {
  if (auto bad = UrlProblem(start_url_); !bad.empty())
    return std::unexpected(Http("new 'create migration task' request error:\n" + bad));
  auto rep = Request("POST", start_url_);
  if (!rep) return std::unexpected(Http("do 'create migration task' request error:\n" + rep.error()));
  if (rep->status == 428) return std::unexpected(Http("YUB is still initiallizing, Please wait for minutes!"));
  if (rep->status != 200) return std::unexpected(Http("unknow error, can't create migration task"));
  auto task = DecodeTask(rep->body);
  if (!task) return std::unexpected(Decode("docode 'create migration task' response body error:\n" + task.error()));
  task_url_ += "/" + task->id;
  return {};
}

std::expected<Task, Error> Migration::GetMigrationStatus() {
  if (auto bad = UrlProblem(task_url_); !bad.empty())
    return std::unexpected(Http("new 'get migration task' url error:\n" + bad));
  auto rep = Request("GET", task_url_);
  if (!rep) return std::unexpected(Http("do 'get migration task' request error:\n" + rep.error()));
  if (rep->status != 200) return std::unexpected(Http("unknow error, can't get migration task status"));
  auto task = DecodeTask(rep->body);
  if (!task) return std::unexpected(Decode("decode 'get migration task' response body error:\n" + task.error()));
  return std::move(*task);
}

std::expected<TaskList, Error> Migration::GetTaskList(const std::string& url) {
  if (auto bad = UrlProblem(url); !bad.empty())
    return std::unexpected(Http("new 'get migration task' list url error:\n" + bad));
  auto rep = Request("GET", url);
  if (!rep) return std::unexpected(Http("do 'get migration task' list request error:\n" + rep.error()));
  if (rep->status != 200) return std::unexpected(Http("unknow error, can't get migration task list status"));
  auto list = DecodeTaskList(rep->body);
  if (!list) return std::unexpected(Decode("decode get migration response body error:\n" + list.error()));
  return std::move(*list);
}

std::expected<std::string, Error> Migration::Show() {
  for (const auto& url : task_list_urls_) {
    auto list = GetTaskList(url);
    if (!list) return std::unexpected(list.error());
    if (!list->items.empty())
      return "Successfully get migration tasks from tOQ\n" + FormatTask(list->items.front());
  }
  return std::string("No migration task is running on YUB!\n");
}

}  // namespace yub::admin::model
