// What every command of the tool gets from the entry point.
#pragma once

#include <cstdio>
#include <string>

namespace yub::image_pusher::cmd {

struct Context {
  std::string ExecDir;             // the package root
  std::string ExpectedChecksum;    // the package checksum fixed when the program was built
  std::FILE* Out = stdout;         // results and log lines
};

}  // namespace yub::image_pusher::cmd
