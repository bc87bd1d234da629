// Following an instance operation that Pellory runs elsewhere: after a behaviour invocation
// ("createInstance" on the add-on record, "invoke" on the instance) another run records the
// operation in a request record with task records; TrackBehaviorInvocation waits for that record,
// follows its task records as they come (each with a progress line), then waits for the Pellory
// task and reports its outcome, with the last error line of the invocation log as the cause of a
// failure. Runs on the caller's thread (the progress display draws on its own).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/key.h"
#include "addon-tool/plr/client.h"

namespace yub::addon::instance {

namespace detail {
// Reads the invocation log of the invoked behaviour for an invocation id.
using InvocationLogs = std::function<errors::Result<entity::BehaviourLogEntryCollection>(const std::string&)>;
errors::Status TrackInvocation(const plr::ClientPtr& client, const InstanceKey& key, const InvocationLogs& logs,
                               const std::string& task_id);
}  // namespace detail

// `invoked` may be null: then no invocation log is read.
template <class T>
errors::Status TrackBehaviorInvocation(const plr::ClientPtr& client, const InstanceKey& key, const entity::Entity<T>* invoked,
                                       const std::string& task_id, const std::string& behavior) {
  detail::InvocationLogs logs;
  if (invoked) {
    logs = [invoked, behavior](const std::string& invocation_id) {
      return invoked->GetBehaviorInvocationJsonLogs(behavior, invocation_id);
    };
  }
  return detail::TrackInvocation(client, key, logs, task_id);
}

}  // namespace yub::addon::instance
