// yub: the appliance's administration command-line tool.
#include <unistd.h>

#include "admin-tool/cli/root.h"

#ifndef YUB_VERSION
#error "the build sets YUB_VERSION"
#endif

int main(int argc, char** argv) {
  yub::admin::cli::Version = YUB_VERSION;
  int status = yub::admin::cli::Execute(argc, argv);
  // Skips static destruction: gRPC's background threads may still be winding down. Execute
  // has flushed the standard streams.
  _exit(status);
}
