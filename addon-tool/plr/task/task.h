// Pellory tasks: the record by which Pellory reports a long-running operation, and the wait for
// its end behind a progress bar. A wait polls the task at a fixed pace (the first poll at once)
// on the client's clock until it succeeds, fails or the time limit passes; a poll that cannot
// read the task ends the wait with that error.
//
//   auto done = task::Await(client, location_task_id, org_id, {.Message = "Deleting"});
//
// Task ids placed in paths are cut to their last 36 characters, which turns a URN into the bare
// id. Plain records and free functions; the wait runs on a progress task of its own.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::task {

struct TaskOwner {
  std::string Id;
  static void Describe(utils::RecordBuilder<TaskOwner>& r);
};

struct TaskError {
  std::string Message;
  static void Describe(utils::RecordBuilder<TaskError>& r);
};

struct ResultReference {
  std::string Href;
  std::string Id;
  std::string Type;
  std::string Name;
  static void Describe(utils::RecordBuilder<ResultReference>& r);
};

struct Result {
  std::string ResultContent;
  task::ResultReference ResultReference;
  static void Describe(utils::RecordBuilder<Result>& r);
};

struct AwaitOptions {
  std::chrono::nanoseconds Limit{0};  // 0: 2 h
  std::chrono::nanoseconds Delay{0};  // 0: 5 s
  bool Silent = false;                // no progress bar
  bool Undetermined = false;          // an indicator instead of the task's percentage
  std::string Message;
  bool IgnoreFailedState = false;  // a failed task ends the wait without an error
};

// Every key is read and written, empty or not.
struct Task {
  std::string Id;
  std::string Href;
  std::string Operation;
  std::string OperationName;
  std::string Status;  // "queued", "preRunning", "running", "success", "error", "aborted"
  TaskOwner Owner;
  TaskError Error;
  int64_t Progress = 0;
  task::Result Result;

  bool IsRunning() const;
  bool HasSucceeded() const;
  bool HasFailed() const;

  // A failed or aborted record fails at once with "'<operation>':'<status>'", whatever the
  // options; a succeeded one is returned as it is; else the wait of Await. Without options the
  // bar's message is the operation name (or the operation).
  errors::Result<Task> Await(Client& client, const std::string& org_id,
                             std::optional<AwaitOptions> options = std::nullopt) const;
  // Asks to cancel only while the task runs; otherwise sends nothing.
  errors::Status RequestCancel(Client& client, const std::string& org_id) const;
  // The record's JSON text.
  std::string ToString() const;

  static void Describe(utils::RecordBuilder<Task>& r);
};

// GET of "/api/task/<last 36 characters of the id>".
errors::Result<Task> Get(Client& client, const std::string& task_id, const std::string& org_id);
// GET of a task path or address, in the organization's scope when its id is not empty.
errors::Result<Task> GetByUrl(Client& client, const std::string& url, const std::string& org_id);

// The operation that polls one task for a progress display: its value is the ended Task. Of the
// options all but Silent apply; none means the defaults. The error is always none.
errors::Result<std::shared_ptr<progress::Operation>> NewProgressOperation(
    Client& client, const std::string& task_id, const std::string& org_id,
    std::optional<AwaitOptions> options = std::nullopt);

// Polls the task behind a progress bar of its own (nothing drawn when Silent) until it ends:
// the succeeded task (or the failed one with IgnoreFailedState), else the error.
errors::Result<Task> Await(Client& client, const std::string& task_id, const std::string& org_id,
                           const AwaitOptions& options);

// Awaits the task the answer names in its "location" header: the id is the last 36 characters
// of the address's path. An address that does not parse fails with the parser's error and a
// call stack; an answer without the header fails with "the answer names no task".
errors::Result<Task> AwaitLocation(Client& client, const Response& answer, const std::string& org_id,
                                   const AwaitOptions& options);

// DELETE of the path answered 202 (any other status is the error and nothing is awaited), then
// the wait for its task in the same organization, behind an undetermined bar "Deleting" with the
// default limit and delay; a failed task fails the call.
errors::Status DeleteAndAwait(Client& client, const std::string& url, const std::string& org_id);

// POST "/api/task/<id>/action/cancel", answered 204; the organization goes as "authHeader".
errors::Status RequestCancel(Client& client, const std::string& task_id, const std::string& org_id);

// The records that still run, in order.
std::vector<const Task*> FilterRunningTasks(const std::vector<Task>& tasks);

// Asks Pellory to cancel each running task of the list, in order and with no organization scope
// (the first refusal ends it with that error), then waits for them behind bars "Canceling
// <operation name>": a poll every 5 s, at most 600 s each, a failed or aborted end counting as an
// end. A wait that times out or cannot read its task fails the call with `failure`. Nothing runs
// when no task runs.
errors::Status CancelRunningTasks(Client& client, const std::vector<Task>& tasks, errors::Error failure);

// The operation that sends size bytes of the source to a transfer address with
// Client::TransferReader (under the organization id) behind a bar in bytes; the client's request
// log is off for it. An empty address fails the operation with "file <name> has no upload link".
// A read failure of the source, when it is a platform::FileStream, is its error.
std::shared_ptr<progress::Operation> NewTransferOperation(Client& client, std::string message,
                                                          std::shared_ptr<std::istream> source,
                                                          int64_t size, std::string name,
                                                          std::string url, std::string org_id);

}  // namespace yub::addon::plr::task
