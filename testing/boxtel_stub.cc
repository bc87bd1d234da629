#include "testing/boxtel_stub.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "testing/process.h"

namespace yub::testsupport {
namespace {

// Each call is one line of arguments, each followed by a tab. A failure prints the password
// it was given, as a chatty tool might, so that callers' masking can be seen to work.
constexpr const char* kBoxtelScript = R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
line=""
tar=""
prev=""
for a in "$@"; do
  line="$line$a	"
  [ "$prev" = "--tar" ] && tar=$a
  prev=$a
done
printf '%s\n' "$line" >> "$here/calls"
delay=$(cat "$here/delay" 2>/dev/null)
[ -n "$delay" ] && sleep "$delay"
fails=$(cat "$here/fail-times" 2>/dev/null || echo 0)
seen=$(grep -cF -e "--tar	$tar	" "$here/calls")
if [ "$seen" -le "$fails" ]; then
  echo "copy refused for $tar"
  echo "registry said no to password $5" >&2
  exit 3
fi
echo "copied $tar"
)SH";

}  // namespace

void WriteBoxtelStub(const std::string& root, const BoxtelStubOptions& opts) {
  const std::string dir = root + "/dependencies/boxtel";
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/boxtel", kBoxtelScript);
  ::chmod((dir + "/boxtel").c_str(), 0755);
  WriteFile(dir + "/fail-times", std::to_string(opts.fail_times) + "\n");
  if (!opts.delay.empty()) WriteFile(dir + "/delay", opts.delay + "\n");
}

std::vector<std::vector<std::string>> BoxtelCalls(const std::string& root) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadFile(root + "/dependencies/boxtel/calls"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      args.push_back(line.substr(start, tab - start));
    calls.push_back(std::move(args));
  }
  return calls;
}

}  // namespace yub::testsupport
