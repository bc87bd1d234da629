// What the instance commands share around their own steps: their option record (the connection,
// name and key flags and their checks), the leaf that binds the execution context before it runs,
// faults turned into errors, the landing-zone check, and the realization frame of the commands
// that work on an instance that must exist already (delete, retry).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/config_store.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/cmd/instance/inputs.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/errors/errors.h"

namespace CLI {
class App;
}

namespace yub::addon::cmd::instance {

// The messages of the connection flags and "Flag name is required.", the local folder unread.
Errors CheckInstanceFlags(const PlrClientOptions& plr, const std::string& name);

// The checks an instance command starts with: the local manifest and its action programs (their
// errors are returned as they are), then CheckInstanceFlags' messages, collected for the command
// to add its own.
errors::Result<Errors> CheckInstanceCommand(Factory& f, const PlrClientOptions& plr, const std::string& name);

// The option record every instance command embeds (inheriting it) and extends with its own flags.
// The pre-run step of NewInstanceLeaf binds Execution.
struct InstanceOptions {
  PlrClientOptions Plr;
  ExecutionContext Execution;
  std::string Name;
  std::string EncryptionKey;

  // Where a command's own flags go among the shared ones, so that its help keeps its order.
  struct FlagSlots {
    std::function<errors::Status()> BeforeName;  // the input flags
    std::function<void()> BeforeKey;
  };
  // The connection flags, BeforeName, "name", BeforeKey, "encryption-key"; a command adds the rest
  // after them.
  errors::Status BindFlags(CLI::App& flags, Factory& f, const FlagSlots& slots = {});
  // CheckInstanceCommand, then the command's own checks (own adds its messages, or fails as a
  // whole); the messages reported together.
  errors::Status Validate(Factory& f, const std::function<errors::Status(Errors&)>& own = {}) const;
};

// The record of the commands that take the add-on's inputs as flags.
struct InstanceInputOptions : InstanceOptions {
  InputOptions Inputs;
  // The typed inputs once Validate passed.
  nlohmann::json Parsed = nlohmann::json::object();

  // BindFlags with one flag per input of the local manifest whose delete field equals deleted.
  errors::Status BindFlags(CLI::App& flags, Factory& f, bool deleted);
  // Validate with those inputs parsed and checked (ParseInputFlags).
  errors::Status Validate(Factory& f, bool deleted);
};

// The typed values of the input flags against the list (kept in the collection too); the parse
// messages, or when there are none the check messages, are added to errs.
nlohmann::json ParseInputFlags(InputCollection& inputs, const solution::InputList& list, Errors& errs);

// The client made under "<word>-instance-<name>" (the name reduced to letters, digits and blanks),
// the run's inputs read once over it and the operation context over them, then realize on that
// context; the session is closed afterwards.
errors::Status RunInstanceCommand(Factory& f, const PlrClientOptions& plr, std::string_view word, const std::string& name,
                                  const std::string& encryption_key, std::optional<nlohmann::json> inputs,
                                  const ExecutionContext& execution,
                                  const std::function<errors::Status(Context&)>& realize);

// A leaf whose pre-run step runs the nearest ancestor's and then binds the options' execution
// context, and whose run step is the options' Run over the factory. The walk starts at this node,
// not at the invoked command: a leaf may hold sub-commands whose own pre-run steps come here first.
template <class O>
CommandPtr NewInstanceLeaf(Factory& f, std::string name, std::string short_help, std::shared_ptr<O> options) {
  CommandPtr c = cmd::NewCommand(std::move(name), std::move(short_help));
  Command* node = c.get();
  c->pre_run = [options, node, &f](Command&, const std::vector<std::string>& args) -> errors::Status {
    if (auto s = RunParentPreRun(*node, args); !s) return s;
    return options->Execution.BindExecutionContext(f.Config);
  };
  c->run = [options, &f](Command&, const std::vector<std::string>&) -> errors::Status { return options->Run(f); };
  return c;
}

// Runs f, a fault becoming the error.
template <class F>
errors::Status Guard(F&& f) {
  try {
    return f();
  } catch (...) {
    return std::unexpected(errors::Wrap(std::current_exception()));
  }
}

inline errors::Error ErrorOf(const errors::Status& s) { return s ? errors::Error() : s.error(); }

// The frame of an instance operation that the tool carries out itself with the instance key and
// otherwise asks Pellory to carry out. Under the usage report: the check of "manifest.yaml", then
// Load (none: nothing more to do), whose proof of the instance's lookup the other steps take; with
// the key, Prepare (when given), the check of every file of the folder (unless CheckFolder is off)
// and Local; without the key, Remote.
struct LocalOrRemoteSteps {
  using Step = std::function<errors::Status(const InstanceLoaded&)>;
  std::function<errors::Result<std::optional<InstanceLoaded>>()> Load;
  Step Prepare;
  bool CheckFolder = true;
  // With the key, before Prepare: the run of an operation the instance shows running whose
  // request is gone is taken over (Context::TakeOverDeadRun). Cancel settles such a run itself.
  bool TakeOverDeadRun = true;
  Step Local;
  Step Remote;
};
errors::Status RunLocalOrRemote(Context& ctx, std::string_view report, const LocalOrRemoteSteps& steps);

// True, after the warning "Instance '%s' does not exist for solution %s", when no instance is bound.
bool WarnIfNoInstance(const Context& ctx);

// "solution instance %s was created with version %s while current version is %s" (each name and
// version in single quotes when quoted) for a bound instance made from another version of the
// add-on than current.
errors::Status ValidateCreatedWithVersion(const Context& ctx, const std::string& current, bool quoted = false);

// "solutions landing zone is required for solution %s" (the add-on record's identifier, else the
// add-on's) when no Solutions Organization is bound and an element of the add-on needs one.
errors::Status ValidateLandingZone(const Context& ctx);

// The steps of a command on an existing instance: checks and run with the instance key, and
// without it (Pellory runs the operation).
struct ExistingInstanceSteps {
  std::function<errors::Status()> ValidateLocal;
  LocalOrRemoteSteps::Step RunLocal;
  std::function<errors::Status()> ValidateRemote;
  std::function<errors::Status()> RunRemote;
  // The instance is looked up also when the add-on record is gone.
  bool WithoutSolution = false;
  // Run, when set, after the warning about a missing instance; its failure is the command's.
  std::function<errors::Status()> WithoutInstance;
};

// Under the usage report: the manifest's integrity (once per process), the add-on record, the
// instance type and, when the add-on record exists (or WithoutSolution), the instance. A missing instance is only
// warned about ("Instance '%s' does not exist for solution %s"). Then the Solutions Organization
// and, with the key, the solution folder's integrity and the local steps, else the remote ones.
errors::Status RealizeExistingInstance(Context& ctx, std::string_view report, const ExistingInstanceSteps& steps);

}  // namespace yub::addon::cmd::instance
