// yub: the appliance's administration command-line tool.
#include "admin-tool/cli/root.h"

#ifndef YUB_VERSION
#error "the build sets YUB_VERSION"
#endif

int main(int argc, char** argv) {
  yub::admin::cli::Version = YUB_VERSION;
  yub::admin::cli::Execute(argc, argv);
}
