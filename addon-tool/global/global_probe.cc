// Prints the build facts of a program built with chosen settings (used by the tests).
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>

#include "addon-tool/global/global.h"

int main() {
#ifdef _WIN32
  // Lines end in "\n" alone, as on Linux: the tests compare the output byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  using namespace yub::addon::global;
  std::printf("version=%s\nenvironment=%s\ncontext=%s\nshell=%d\nvendor=%s\nid=%s\nnotes=%s\n",
              Version().c_str(), Environment().c_str(), ExecutionContext().c_str(),
              IsShellExecutionContext() ? 1 : 0, VendorCertificatePath().c_str(),
              ExecutionId().c_str(), ReleaseNotes().c_str());
  return 0;
}
