// Prints the build facts of a program built with chosen settings (used by the tests).
#include <cstdio>

#include "addon-tool/global/global.h"

int main() {
  using namespace yub::addon::global;
  std::printf("version=%s\nenvironment=%s\ncontext=%s\nshell=%d\nvendor=%s\nid=%s\nnotes=%s\n",
              Version().c_str(), Environment().c_str(), ExecutionContext().c_str(),
              IsShellExecutionContext() ? 1 : 0, VendorCertificatePath().c_str(),
              ExecutionId().c_str(), ReleaseNotes().c_str());
  return 0;
}
