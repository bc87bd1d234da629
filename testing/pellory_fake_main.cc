// pellory-fake: the Pellory fake as a program for end-to-end tests; see pellory_fake_program.h.
// Runs until SIGTERM or SIGINT. Test support only, never installed.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "testing/pellory_fake_program.h"

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
  }
  if (dir.empty()) {
    std::cerr << "usage: pellory-fake --dir D\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  yub::testsupport::PelloryFakeProgram program(dir);
  yub::testsupport::InstallFamilies(program);
  if (!program.Start()) return 1;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
