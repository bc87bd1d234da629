// How the operator meets Pellory at start-up: the one login (an API token from the environment
// or a Secret, else basic auth from the environment; a provider token switched into the
// cluster's tenant organisation) and the manager's cache and client factories, which with a
// session serve the operator's API group from the polled app entities and every other group
// from the cluster, and without one send everything to the cluster.
//
// All of it runs on the main thread during start-up; the factories run once, while the manager
// is made.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "operator/api/nebrix/v1alpha1/operator_config.h"
#include "operator/base/log.h"
#include "operator/kube/config.h"
#include "operator/plrclient/client.h"
#include "operator/runtime/manager/manager.h"

namespace yub::op {

// Where the login looks; the real process environment by default.
using Getenv = std::function<std::string(const char*)>;
std::string ProcessEnv(const char* name);

struct SessionInputs {
  const kube::RestConfig& cluster;
  const runtime::manager::Options& options;  // scheme and mapper provider for the Secret read
  const api::nebrix::v1alpha1::PLRConfig& plr;
  base::Logger log;  // "main"
  Getenv getenv = ProcessEnv;
};

base::Result<std::shared_ptr<plrclient::Session>> createPLRSession(const SessionInputs& in);

// (token, user) from the Secret that `apiToken` names.
base::Result<std::pair<std::string, std::string>> getAPITokenFromSecret(const SessionInputs& in);

// "{Name:n Namespace:ns TokenKey:t UserKey:u}".
std::string Describe(const api::nebrix::v1alpha1::APITokenRef& ref);

struct Factories {
  runtime::manager::NewCacheFunc cache;
  runtime::manager::NewClientFunc client;
};

// `root` is the operator's root logger (the app source and the informers name theirs below it).
Factories newCacheAndClientFunc(const api::nebrix::v1alpha1::OperatorConfig& config,
                                std::shared_ptr<plrclient::Session> session, base::Logger root);

}  // namespace yub::op
