/*
 * Turns the CLI's life cycle calls into calls on the SystemService and its results into replies:
 * 200 for done, 304 for a stop with nothing running, and a service::Fail that carries the
 * service's own error text. Start and stop first post the auto-start switch, so it holds even when
 * the call is then refused or fails. Start only posts it, while stop also waits for the loop to
 * take it. Restart, status and progress leave the switch alone.
 */
#include "keeper/server/system_handlers.h"

#include <chrono>
#include <future>
#include <memory>

#include "keeper/service/log.h"
#include "keeper/service/system.h"
#include "keeper/service/validate.h"

namespace yub::keeper::server {
namespace {

#define CALLED(method, phrase) KLOG("{} function has been called by CLI to {}", method, phrase)

messages::OperateReply Reply(int code, std::string message = "") {
  messages::OperateReply rep;
  rep.set_code(code);
  rep.set_message(std::move(message));
  return rep;
}

// Does not wait for the loop to take the switch. Without a queue it does nothing.
void PostSwitch(MessageQueue* queue, bool on) {
  if (queue != nullptr) queue->Post({"AutoStarter", on});
}

// Switches auto-start off and waits until the loop has taken the switch, so that a heartbeat
// queued before it cannot start the middleware again after this stop.
void PostSwitchOffAndWait(MessageQueue* queue) {
  if (queue == nullptr) return;
  // Shared with the callback because the wait below can run out first: the loop may then still
  // fulfil the promise after this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto taken = done->get_future();
  // If the post fails, no callback is to be expected, so the wait is skipped.
  if (!queue->Post({"AutoStarter", false, [done] { done->set_value(); }})) return;
  // Waits at most 30 s; the stop goes on whether or not the switch was taken by then.
  taken.wait_for(std::chrono::seconds(30));
}

}  // namespace

// The names must equal the Item names from QuickValidate exactly. A name without a command here
// never blocks a start.
std::string CommandFor(const std::string& item_name) {
  if (item_name == "Database") return "'yub db set'";
  if (item_name == "Certificate") return "'yub cert import' or 'yub cert gen'";
  if (item_name == "YUB Endpoint") return "'yub endpoint set'";
  if (item_name == "Pellory") return "'yub pellory set'";
  return "";
}

std::vector<std::string> SplitValues(const std::string& values, const std::string& delimiter) {
  std::vector<std::string> out;
  // Needs its own branch: find("") matches at once and at would never advance, so the loop below
  // would not end. Empty values give an empty list here, but one empty word below.
  if (delimiter.empty()) {
    for (char c : values) out.emplace_back(1, c);
    return out;
  }
  size_t at = 0;
  for (;;) {
    size_t end = values.find(delimiter, at);
    if (end == std::string::npos) {
      out.push_back(values.substr(at));
      return out;
    }
    out.push_back(values.substr(at, end - at));
    // Steps over the whole delimiter. A delimiter at the very end leaves at equal to the size, and
    // the next round adds a last empty word: "y;" gives "y" and "".
    at = end + delimiter.size();
  }
}

service::Result<messages::OperateReply> StartAPI(service::SystemService& system,
                                                 service::ValidateService* validate, MessageQueue* queue,
                                                 const messages::DebugArgumentList& req) {
  CALLED("StartAPI", "start YUB java process");
  // Comes before the running test, so a start that is refused because the middleware is up still
  // turns auto-start on.
  PostSwitch(queue, true);
  if (system.TestAPI()) {
    KLOG("[StartAPI] YUB service has already started!");
    return service::Fail("YUB middleware service has already started!");
  }
  if (validate != nullptr) {
    // The first failed item that has a command ends the start, in the order QuickValidate gives
    // them. A failed item without one is logged and passed over.
    for (const auto& item : validate->QuickValidate()) {
      if (item.connectivity) continue;
      KLOG("[StartAPI] Failed to start YUB as {} is not configured properly", item.name);
      std::string command = CommandFor(item.name);
      if (!command.empty()) return service::Fail(item.detail + "\nPlease run command " + command + " first");
    }
  }
  KLOG("[StartAPI] Database, pellory cloud and certificate are configured properly");
  KLOG("[StartAPI] Start YUB with parameters {}", req.values());
  (void)system.SetStartupParameters(SplitValues(req.values(), req.delimiter()));
  // Takes no arguments: the words split from the request are handed over just before, so that
  // order must stay.
  auto started = system.StartAPI();
  if (!started) {
    KLOG("[StartAPI] Failed to start YUB service, ERROR: {}", started.error());
    return service::Fail(started.error());
  }
  return Reply(200, *started);
}

service::Result<messages::OperateReply> StopAPI(service::SystemService& system, MessageQueue* queue) {
  CALLED("StopAPI", "stop YUB service");
  PostSwitchOffAndWait(queue);
  // Nothing to stop is an answer, not an error, and the service's StopAPI is not called.
  if (!system.TestAPI()) return Reply(304);
  if (auto stopped = system.StopAPI(); !stopped) {
    KLOG("[StopAPI] Failed to stop YUB service, ERROR: {}", stopped.error());
    return service::Fail(stopped.error());
  }
  KLOG("[StopAPI] YUB service has been stopped successfully");
  return Reply(200);
}

service::Result<messages::OperateReply> RestartAPI(service::SystemService& system) {
  CALLED("RestartAPI", "restart YUB java process");
  // A failed stop returns here, so no second process is started beside one that may still run.
  if (auto stopped = system.StopAPI(); !stopped) return service::Fail(stopped.error());
  if (auto started = system.StartAPI(); !started) return service::Fail(started.error());
  return Reply(200, "Ok");
}

messages::OperateReply StatusAPI(service::SystemService& system) {
  CALLED("StatusAPI", "check YUB service status");
  auto status = system.StatusAPI();
  // A failed status query is answered as "Stopped" with code 200; the caller gets no error from
  // this method.
  return Reply(200, status ? *status : "Stopped");
}

service::Result<messages::OperateReply> StartAPIProgress(service::SystemService& system) {
  CALLED("StartAPIProgress", "check whether the YUB java process is up");
  auto probe = system.StartAPIProgress();
  if (!probe) return service::Fail(probe.error());
  KLOG("[StartAPIProgress] YUB java process has started successfully");
  return Reply(200, "success");
}

}  // namespace yub::keeper::server
