// Agent mode: under the solutions service account, `create instance` of the agent add-on
// (solutions-agent by halvek) carries out an operation on an instance of another add-on, the
// target. The run loads the target add-on and instance named by its inputs, opens the request and
// puts the target into the operation's PENDING state, deploys the agent add-on's own elements (the
// agent virtual machine), hands the operation to the tool inside it through the machine's extra
// configuration, waits for its exit code while replaying its log, removes the machine and
// completes the target's operation. The agent add-on's own state lives in memory for the run only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/cmd/instance/activity.h"
#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/property_bag.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/resource_store.h"
#include "addon-tool/plr/quelm/sections.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::cmd::instance::agent {

struct AddOnSolutionIdentifier {
  std::string Name;
  std::string Vendor;
  std::string Version;
  // "<vendor>.<name>-<version>": the name of the target add-on's record.
  std::string String() const;
};

// The agent add-on's own state, for the run only: its manifest and inputs, and an instance
// payload in memory (never saved) that holds its element records, resource records (no siblings)
// and property map.
struct Agent {
  std::shared_ptr<const solution::Manifest> Manifest;
  nlohmann::json Inputs = nlohmann::json::object();
  yub::addon::instance::Instance State;
  std::shared_ptr<yub::addon::instance::ResourceStore> Resources;  // over State
  yub::addon::instance::PropertyBagPtr Properties;                 // over State's properties
};

struct RealizeContext {
  Context& Ctx;  // after loading: the target's add-on record, manifest, instance and requests
  std::optional<AddOnSolutionIdentifier> SolutionIdentifier;
  std::unique_ptr<agent::Agent> Agent;
  std::string Operation;
  std::string Scope;
  bool ScopeAll = false;

  errors::Status Realize();
  errors::Status LoadInstanceArguments();

  // Operation entries, on the looked-up target.
  errors::Status createInstance(const InstanceLoaded& loaded);
  errors::Status deleteInstance(const InstanceLoaded& loaded);
  errors::Status publishInstance(const InstanceLoaded& loaded);
  errors::Status upgradeInstance(const InstanceLoaded& loaded);
  errors::Status rollbackInstance(const InstanceLoaded& loaded);
  errors::Status invokeInstance();
  errors::Status retryInstanceRequest(const InstanceLoaded& loaded, const std::string& sub_operation);
  errors::Status cancelInstance();

  // Their checks; none writes anything.
  errors::Status validateCreateInstance() const;
  errors::Status validateDeleteInstance() const;
  errors::Status validatePublishInstance() const;
  errors::Status validateUpgradeInstance() const;
  errors::Status validateRollbackInstance() const;
  errors::Status validateInvokeInstance() const;
  errors::Status validateRetryInstance() const;

  errors::Status ExecuteOperation();
  ActivityList BuildAgentActivities();
  // err is the operation's outcome; the final one is returned.
  errors::Error CommitInstance(errors::Error err);
  errors::Status loadAgentState();
  elements::element::Context BuildElementContext(const std::string& element_name);
  errors::Result<plr::quelm::VirtualApplication> loadAgentQuelm() const;
  errors::Result<std::string> loadAgentPublicKey() const;
  errors::Status cancelRequest(yub::addon::instance::request::Request& request);
  // Removes what the target's failed runs named (their agent machines), each by its run's id.
  errors::Status cleanFailedRuns();
  // This run's id: its request's; the agent machine is named after it.
  std::string RunId() const;

  // What element steps see as the instance when they run without a target record (nothing of it
  // is saved).
  yub::addon::instance::Instance Placeholder;

 private:
  // The frame of every entry but cancel: the check, then the request record, the state and the
  // steps, with the completion on every way out.
  struct Entry {
    std::string Request;  // the request record's operation
    std::string State;    // the summary operation started PENDING; empty: the state is left alone
    bool SkipWithoutElements = false;
    bool ClearUpgradeState = false;
  };
  errors::Status runEntry(const InstanceLoaded& loaded, const Entry& entry, const std::function<errors::Status()>& validate,
                          const std::function<errors::Status()>& steps);
};

// The agent switch of `create instance`: the whole run with the command's context and its scope
// flags.
errors::Status Realize(Context& ctx, const std::string& scope, bool scope_all);

}  // namespace yub::addon::cmd::instance::agent
