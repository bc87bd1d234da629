/*
 * Starts and follows a data migration over the middleware's REST API. Init asks the keeper for the
 * connection document and the keystore; Configure turns the document into the URLs and the header
 * value that later requests share. Start posts the migration and narrows the task URL to the new
 * task, which GetMigrationStatus then reads, while Show looks through the prepared list URLs.
 * Answers go through strict JSON decoders whose plain-text reasons are wrapped into an Error here.
 */
#include "admin-tool/cli/model/migration.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "admin-tool/cli/model/endpoint.h"
#include "admin-tool/cli/model/json_text.h"
#include "admin-tool/cli/model/server.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::admin::model {
namespace {

using nlohmann::json;

// Decodes one task already parsed. A JSON null gives a default Task, keys not named here are
// ignored, and the first value of a wrong type ends the decoding with its reason, so a half-filled
// task never gets out.
std::expected<Task, std::string> TaskOf(const json& doc) {
  Task t;
  if (doc.is_null()) return t;
  if (!doc.is_object()) return std::unexpected(std::string("a task is not an object"));
  // Pairs each key with the member it fills, so a further text field needs only a row here.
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
    if (auto r = ReadJsonText(doc, key, var); !r) return std::unexpected(r.error());
  if (auto it = doc.find("progress"); it != doc.end() && !it->is_null()) {
    // A number written with a fraction, such as 50.0, is refused too, as is the text "50".
    if (!it->is_number_integer()) return std::unexpected(std::string("\"progress\" is not an integer"));
    t.progress = it->get<long long>();
  }
  if (auto it = doc.find("metadata"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("\"metadata\" is not an object"));
    for (const auto& [k, v] : it->items()) {
      // A null entry is dropped, so a later lookup finds no such key instead of an empty value.
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected("\"metadata\" entry \"" + k + "\" is not a text");
      t.metadata[k] = v.get<std::string>();
    }
  }
  return t;
}

// Parses without exceptions: malformed text comes back as a discarded value, which is turned into
// a reason here. The document "null" is valid JSON and passes, so callers decide what it means.
std::expected<json, std::string> Parse(const std::string& text) {
  auto doc = common::boundedjson::ParseOrDiscarded(text);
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
      // Steps over the 's'; the loop's own increment steps over the '%'. The inserted value is not
      // scanned again, so a "%s" inside it stays.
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

Error Http(std::string cause) { return {Kind::kHttp, std::move(cause)}; }
Error Decode(std::string cause) { return {Kind::kDecode, std::move(cause)}; }

// A request that could not be built, or one sent without an answer.
Error NotAnswered(const https::RestFailure& f, const char* unbuilt, const char* unanswered) {
  return Http((f.bad_request ? unbuilt : unanswered) + f.text);
}

}  // namespace

std::expected<Task, std::string> DecodeTask(const std::string& text) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return TaskOf(*doc);
}

// Decodes a whole page or nothing: one bad item fails the list. A null document, or missing or
// null "items", gives an empty list.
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
      // Stricter than a task's metadata: a null entry is an error here, not skipped.
      if (!v.is_number_integer()) return std::unexpected("\"pageInfo\" entry \"" + k + "\" is not an integer");
      list.pageInfo[k] = v.get<long long>();
    }
  }
  return list;
}

std::string FormatTask(const Task& task) {
  auto sub = task.metadata.find("SubRoleMigration");
  // The escape sequences move the cursor to the top left and erase the screen, so repeated status
  // blocks overwrite each other in a terminal.
  return std::string("\x1b[H\x1b[2J") + "[Migration Task]\n" + "\tID\t\t\t : " + task.id + "\n" +
         "\tStatus\t\t\t : " + task.status + "\n" + "\tProgress\t\t : " + std::to_string(task.progress) +
         "\n" + "\tStartDate\t\t : " + task.startDate + "\n" + "\tEndDate\t\t\t : " + task.endDate + "\n" +
         "\tSubRole Migration\t : " + (sub == task.metadata.end() ? "" : sub->second) + "\n";
}

bool TaskInProgress(const std::string& status) { return status == "NOT_STARTED" || status == "RUNNING"; }

// Matches exactly, in upper case. COMPLETED is in neither this set nor that of TaskInProgress, and
// a status unknown to both makes both return false.
bool TaskDead(const std::string& status) {
  return status == "FAILED" || status == "HANGING" || status == "UNKNOWN" || status == "CANCELLED";
}

Keystore MiddlewareKeystore(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::DisplayCert, google::protobuf::Empty());
  if (!rep) return {};
  auto doc = common::boundedjson::ParseOrDiscarded(rep->message());
  // A discarded parse is not an object either, so this one test covers malformed text as well.
  if (!doc.is_object()) return {};
  Keystore k;
  // Returns a fresh empty keystore instead of k, so a path is never handed on when the password
  // could not be read.
  if (!ReadJsonText(doc, "path", &k.path) || !ReadJsonText(doc, "password", &k.password)) return {};
  return k;
}

// Only the connection document can make this fail. A keystore that cannot be had leaves an empty
// one in place, and the requests still go out.
std::expected<std::string, Error> Migration::Init(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::GetYUBInfo, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  if (auto c = Configure(rep->message()); !c) return std::unexpected(c.error());
  Trust(MiddlewareKeystore(s));
  return std::string("initialize migration instance successfully\n");
}

// Derives all the request state from the keeper's document and must succeed before any request is
// sent. Unlike the task decoders it refuses a null document; single missing keys just leave their
// part empty.
std::expected<void, Error> Migration::Configure(const std::string& info_json) {
  auto doc = Parse(info_json);
  if (!doc) return std::unexpected(Decode(doc.error()));
  if (!doc->is_object()) return std::unexpected(Decode("the keeper's document is not an object"));
  std::string format, port, user, password, from;
  std::pair<const char*, std::string*> keys[] = {
      {"yub_url", &format}, {"yub_port", &port}, {"yub_username", &user}, {"yub_password", &password},
      {"from", &from}};
  for (auto& [key, var] : keys)
    if (auto r = ReadJsonText(*doc, key, var); !r) return std::unexpected(Decode(r.error()));
  // The host comes from the constructor and only the port from the document, filled in that order.
  const std::string base = FillPlaceholders(format, {host_, port});
  start_url_ = base + "/api/v1/core/data-migration/" + from + (force_ ? "?force=true" : "");
  task_url_ = base + "/api/v1/core/tasks";
  authorization_ = user + ":" + password;
  // The filter names the release with underscores, 2.1.0 as MigrationTask_2_1_0, while the start
  // URL above keeps the dots.
  const std::string release = Underscored(from);
  // The order matters: Show stops at the first list that has a task, so unfinished tasks come
  // before completed ones.
  task_list_urls_ = {
      task_url_ + "?filter=resourceType==MigrationTask_" + release + ";progress!=100&order=startDate",
      task_url_ + "?filter=resourceType==MigrationTask_" + release + ";status==COMPLETED&order=endDate"};
  return {};
}

// Fails only when no answer came back. An HTTP error status counts as an answer, so each caller
// has to check the status itself.
std::expected<https::RestAnswer, https::RestFailure> Migration::Request(const std::string& method,
                                                                 const std::string& url) const {
  https::RestCall call;
  call.method = method;
  call.url = url;
  call.header_name = "x-nebrix-authorization";
  call.header_value = authorization_;
  call.timeout = timeout_;
  call.keystore_path = keystore_.path;
  call.keystore_password = keystore_.password;
  return transport_(call);
}

std::expected<void, Error> Migration::Start() {
  auto rep = Request("POST", start_url_);
  if (!rep)
    return std::unexpected(NotAnswered(rep.error(), "new 'create migration task' request error:\n",
                                       "do 'create migration task' request error:\n"));
  // Has to come before the general check, which would otherwise report 428 with the generic
  // message.
  if (rep->status == 428) return std::unexpected(Http("YUB is still initiallizing, Please wait for minutes!"));
  if (rep->status != 200) return std::unexpected(Http("unknow error, can't create migration task"));
  auto task = DecodeTask(rep->body);
  if (!task) return std::unexpected(Decode("docode 'create migration task' response body error:\n" + task.error()));
  // From here on the task URL names the new task, for example ".../core/tasks/t-7". Because this
  // appends in place, Configure has to run again before another Start.
  task_url_ += "/" + task->id;
  return {};
}

// Reads whatever the task URL names at the moment: the single task after Start, but the whole
// collection before it.
std::expected<Task, Error> Migration::GetMigrationStatus() {
  auto rep = Request("GET", task_url_);
  if (!rep)
    return std::unexpected(NotAnswered(rep.error(), "new 'get migration task' url error:\n",
                                       "do 'get migration task' request error:\n"));
  if (rep->status != 200) return std::unexpected(Http("unknow error, can't get migration task status"));
  auto task = DecodeTask(rep->body);
  if (!task) return std::unexpected(Decode("decode 'get migration task' response body error:\n" + task.error()));
  // The decoder's error type is a plain string, so the task is moved out and wrapped anew in the
  // result type with Error.
  return std::move(*task);
}

std::expected<TaskList, Error> Migration::GetTaskList(const std::string& url) {
  auto rep = Request("GET", url);
  if (!rep)
    return std::unexpected(NotAnswered(rep.error(), "new 'get migration task' list url error:\n",
                                       "do 'get migration task' list request error:\n"));
  if (rep->status != 200) return std::unexpected(Http("unknow error, can't get migration task list status"));
  auto list = DecodeTaskList(rep->body);
  if (!list) return std::unexpected(Decode("decode get migration response body error:\n" + list.error()));
  return std::move(*list);
}

// Shows the first task of the first non-empty list. A failed request ends the search at once, even
// if the next list might have answered.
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
