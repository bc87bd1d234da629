// yub-cli: pushes the installer package's archives to a registry and checks the package.
#include <string>
#include <vector>

#include "image-pusher/cmd/cli.h"
#include "image-pusher/pkg/utils/exec_dir.h"
#include "image-pusher/pkg/utils/expected_checksum.h"

namespace utils = yub::image_pusher::pkg::utils;
namespace cmd = yub::image_pusher::cmd;

int main(int argc, char** argv) {
  auto root = utils::ExecDir();
  if (!root) {
    cmd::PrintError(stderr, root.error().text);
    return 1;
  }
  cmd::Context ctx{*root, utils::ExpectedPackageChecksum, stdout};
  return cmd::Execute(std::vector<std::string>(argv + 1, argv + argc), ctx);
}
