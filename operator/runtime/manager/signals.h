// The shutdown-signal handler of a program that runs a manager: the first SIGINT or SIGTERM
// cancels the returned context (an orderly stop); a second ends the process at once with
// status 1. Call it once, from the main thread, before the manager starts.
#pragma once

#include "operator/base/context.h"

namespace yub::op::runtime::manager {

base::Context SetupSignalHandler();

}  // namespace yub::op::runtime::manager
