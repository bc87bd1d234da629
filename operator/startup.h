// The start-up of yub-operator: flags (config, kubeconfig and the logger flags), the
// configuration file, the Pellory session when the file enables it (else the apps are cluster
// objects), the manager with the delegating cache and client, the app controller, the health
// and readiness checks, and the run until SIGINT or SIGTERM. Exit statuses: 0 after an orderly
// stop, 1 after any failure or a second signal, 2 for a bad command line (the usage printed;
// -h prints it and gives 0).
//
// Run is called once, from the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "operator/api/nebrix/v1alpha1/operator_config.h"
#include "operator/plrclient/client.h"
#include "operator/runtime/manager/manager.h"

namespace yub::op {

// The build version: the project version, "-" and the build number.
const std::string& BuildVersion();

// What the app controller is built from, once the manager exists.
struct ReconcilerInputs {
  runtime::manager::Manager& mgr;
  std::string yubNamespace;
  std::shared_ptr<plrclient::Session> session;  // none in in-cluster mode
  api::nebrix::v1alpha1::PLRConfig plr;         // a copy of the file's block
  std::chrono::nanoseconds reconciliationInterval{0};
  std::string clusterName;
  // Read once at start-up: the build version, and PLR_SIGNATURE and PLR_CA_BUNDLE.
  std::string operatorVersion;
  std::string plrSignature;
  std::string plrCABundle;
};

// Builds the reconciler and registers its controller with the manager; what it gives back is
// kept until the manager has stopped (the objects the controller uses).
using SetupReconciler = std::function<base::Result<std::shared_ptr<void>>(const ReconcilerInputs&)>;

// The file's checks that start-up needs (also the ones the framework would leave open): the
// leader-election switch and the sync period present, the operand namespace, and in Pellory
// mode a positive poll interval for the apps.
base::Status CheckOperatorConfig(const api::nebrix::v1alpha1::OperatorConfig& config);

// The file's manager settings merged into the options.
void MergeManagerSettings(const api::nebrix::v1alpha1::OperatorConfig& config, runtime::manager::Options& options);

// args without the program name.
int Run(const std::vector<std::string>& args, const SetupReconciler& setup);

}  // namespace yub::op
