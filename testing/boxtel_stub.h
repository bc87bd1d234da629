// A stand-in for the package's image-bundle tool, written as a shell script to
// <root>/dependencies/boxtel/boxtel. It records every call and can fail or take its time.
#pragma once

#include <string>
#include <vector>

namespace yub::testsupport {

struct BoxtelStubOptions {
  int fail_times = 0;     // the first calls for each archive that fail (exit status 3)
  std::string delay;      // a sleep(1) duration per call, e.g. "0.2"; empty for none
};

// Makes the stub below root (folders created as needed).
void WriteBoxtelStub(const std::string& root, const BoxtelStubOptions& opts = {});

// Every recorded call's argument list, in the order the calls started.
std::vector<std::vector<std::string>> BoxtelCalls(const std::string& root);

}  // namespace yub::testsupport
