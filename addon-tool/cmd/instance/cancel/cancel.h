// `cancel instance`: stops the operation running on an instance of the local add-on. It sets the
// cancelling flag of the instance's running request record and waits for the record to stop;
// when the process that ran it is gone (its watchdog time stamp no longer changes) it fails the
// request's running tasks and the request itself. With the instance key the instance is then
// marked FAILED here; without it Pellory is asked to run the cancel (behaviour "invoke").
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <string>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/progress/progress.h"

namespace yub::addon::cmd::instance::cancel {

// The shared flags; checked without reading the local folder.
struct Options : InstanceOptions {
  errors::Status Validate() const;
  errors::Status Run(Factory& f);
};

struct RealizeContext {
  Context& Ctx;

  errors::Status Realize();
  errors::Status CancelInstance();
  errors::Status InvokeCancelInstance();
  errors::Status ValidateInstance() const;
  errors::Status CancelRequest(yub::addon::instance::request::Request& request);
};

// Waits for a cancelled request record to stop: polls it at once and then every delay, for at
// most limit. A record whose watchdog time stamp stays the same for longer than its interval plus
// 5 s, on this process's clock, belongs to a run that is gone: its running tasks and the record
// are failed with "operation cancelled by user".
class CancelOperation final : public progress::Operation {
 public:
  explicit CancelOperation(yub::addon::instance::request::Request& request);

  std::shared_ptr<progress::Tracker> GetTracker() override { return tracker_; }
  errors::Result<std::any> Run() override;

  std::chrono::nanoseconds limit = std::chrono::seconds(600);
  std::chrono::nanoseconds delay = std::chrono::seconds(5);

 private:
  yub::addon::instance::request::Request& request_;
  std::shared_ptr<progress::Tracker> tracker_;
};

std::shared_ptr<CancelOperation> NewCancelOperation(yub::addon::instance::request::Request& request);

// The leaf `instance` of the `cancel` group.
errors::Result<CommandPtr> NewCancelCommand(Factory& f);

}  // namespace yub::addon::cmd::instance::cancel
