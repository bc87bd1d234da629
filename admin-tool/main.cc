// yub: the appliance's administration command-line tool.
#include <unistd.h>

#include "admin-tool/cli/root.h"

#ifndef YUB_VERSION
#error "the build sets YUB_VERSION"
#endif

int main(int argc, char** argv) {
  int status = yub::admin::cli::Execute(argc, argv, YUB_VERSION);
  // Skips static destruction: gRPC's background threads may still be winding down. Execute
  // has flushed the standard streams.
  _exit(status);
}
