// For tests of the commands: a factory over a folder of the test's choosing (its working folder;
// none: no solution folder), a store of its own, no environment variables, a console the test
// reads and a count of the files opened for reading. Pellory clients are made as the program makes them, and each one's settings are kept.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addon-tool/cmd/factory.h"
#include "addon-tool/platform/forwarding_env.h"

namespace yub::addon::cmd {

class StandEnv final : public platform::ForwardingEnv {
 public:
  std::string wd;
  std::string out;
  std::map<std::string, int> opened;  // by path
  errors::Result<std::string> WorkingDir() override {
    if (wd.empty()) return std::unexpected(errors::Foreign("getwd: no folder"));
    return wd;
  }
  // Not the test program's folder either.
  errors::Result<std::string> ExecutablePath() override { return std::unexpected(errors::Foreign("no program")); }
  std::optional<std::string> LookupEnv(const std::string&) override { return std::nullopt; }
  errors::Result<std::unique_ptr<platform::SequentialFile>> OpenSequential(const std::string& path) override {
    ++opened[path];
    return ForwardingEnv::OpenSequential(path);
  }
  errors::Status WriteConsole(platform::Console, std::string_view data) override {
    out += data;
    return {};
  }
};

struct FactoryStand {
  explicit FactoryStand(std::string folder_path = "") { env.wd = std::move(folder_path); }
  FactoryStand(const FactoryStand&) = delete;
  FactoryStand& operator=(const FactoryStand&) = delete;

  StandEnv env;
  ConfigStore store{&env};
  solution::SolutionFolder folder{solution::FolderOptions{.env = &env}};
  std::vector<plr::ClientConfig> clients;
  Factory f{.Env = env,
            .Config = store,
            .Folder = folder,
            .NewPlrClient = [this](const plr::ClientConfig& c) {
              clients.push_back(c);
              return plr::NewClient(c);
            }};
};

}  // namespace yub::addon::cmd
