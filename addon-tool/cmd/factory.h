// What plr-ext's commands use from outside themselves: the platform, the configuration store the
// flags take their defaults from, the solution folder of the run, the maker of Pellory clients and
// the usage collector. cmd/cli makes one per run and hands it to every command's constructor; a
// test makes its own over a folder, a store and a Pellory of its choosing. It outlives the command
// tree built over it. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/config_store.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd {

using PlrClientMaker = std::function<errors::Result<plr::ClientPtr>(const plr::ClientConfig&)>;

struct Factory {
  platform::Env& Env;
  ConfigStore& Config;
  ::yub::addon::solution::SolutionFolder& Folder;
  PlrClientMaker NewPlrClient = [](const plr::ClientConfig& c) { return plr::NewClient(c); };
  // The void collector until the root command's pre-run step chooses.
  std::shared_ptr<analytics::Collector> Usage = std::make_shared<analytics::VoidCollector>();
};

}  // namespace yub::addon::cmd
