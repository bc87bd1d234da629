// The push of a package's bundle and image archives into a registry project.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "image-pusher/cmd/context.h"
#include "image-pusher/pkg/lumbra/boxtel.h"
#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::cmd {

using pkg::utils::Error;

inline constexpr const char* kInstallerDirVariable = "{{installer-dir}}";

struct ImageRepo {
  std::string Project;
  std::string Username;
  std::string Password;
};

struct CommonPushArgs {
  std::string IsExternalCluster = "false";  // text: only exactly "false" is false
  int Concurrency = 3;
  int Retries = 3;
  std::string PushImageLog = std::string(kInstallerDirVariable) + "/push-image.log";
  bool SkipVerifyCerts = false;
  std::vector<std::string> CertCA;
};

struct PushImages : ImageRepo, CommonPushArgs {};

// Repository of an archive: its path (without ".tar") below the project, joined like file paths.
using RepositoryFunc = std::function<std::string(const std::string& repository_path)>;

std::expected<void, Error> Run(const PushImages& opts, const Context& ctx);

std::expected<void, Error> pushImages(const Context& ctx, const pkg::lumbra::BoxtelAuth& auth,
                                      const RepositoryFunc& repository, const CommonPushArgs& args);

// Pushes every archive below folder with its own retries; all failures combined at the end.
std::expected<void, Error> pushToRepo(const Context& ctx, const std::string& folder,
                                      const pkg::lumbra::BoxtelAuth& auth, const RepositoryFunc& repository,
                                      const CommonPushArgs& args);

}  // namespace yub::image_pusher::cmd
