// The activity engine of local instance operations: an operation is an ordered list of
// activities (trigger runs, element steps, commit, clean and agent steps), run one after another
// on the operation's thread against its Context. Each step gets a transaction-log entry under
// its identifier (so a retry skips what succeeded and resumes the failed head, and a rollback
// undoes the executed steps from the head back), a task record under the current request when it
// has an operation text, and one completed step on the request. The request is read again before
// every step, so a cancel made by another process stops the operation between two steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/saga/saga.h"

namespace yub::addon::cmd::instance {

// One step of a local instance operation.
class Activity {
 public:
  virtual ~Activity() = default;
  // The transaction-log id of the step: unique in the instance's chain and the same in every
  // run of the same operation ("/create/prelude", "/create/element/db", ...).
  virtual std::string GetIdentifier() const = 0;
  // The step's text for its task record and its info line; empty: no task record, not counted.
  virtual std::string GetOperation() const = 0;
  virtual errors::Status Run() = 0;
};

using ActivityPtr = std::shared_ptr<Activity>;

class ActivityList : public std::vector<ActivityPtr> {
 public:
  using std::vector<ActivityPtr>::vector;

  // Runs the activities in order; the first failure ends the list. Needs the context's current
  // request; works with or without a loaded transaction (without one no entry is kept and every
  // activity runs).
  errors::Status Execute(Context& ctx) const;
  // Runs rollback activities in order, each undoing the step whose entry is the chain's head and
  // removing that entry when it succeeds. Needs the request and a loaded transaction.
  errors::Status ExecuteRollback(Context& ctx) const;

  // The activities, in order, without an entry in the chain or whose entry is not "success".
  ActivityList FilterOutSuccessfulActivities(const yub::addon::instance::saga::Transaction& t) const;
  // The activities, in order, that have an entry in the chain (any status).
  ActivityList FilterOutNotExecutedActivities(const yub::addon::instance::saga::Transaction& t) const;
};

}  // namespace yub::addon::cmd::instance
