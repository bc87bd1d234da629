// The keeper's command line: single-word camel-case flags ("-Port 5199", "--Port=5199"; a
// boolean without a value means true; the last of repeated flags wins; parsing stops at the
// first argument that is no flag, and "--").
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace yub::keeper::server {

struct Flags {
  std::string IP = "127.0.0.1";  // only local callers unless set: the RPC takes no credentials
  int WebPort = 5188;
  int Port = 5198;
  int yubPort = 443;
  std::string Path = "/opt/halvek/zomi";
  bool AutoStart = false;
  int Heartbeat = 60;
};

struct FlagError {
  bool help = false;     // "-h" or "-help": usage, exit status 0
  std::string message;   // otherwise the parse error, exit status 2
};

std::expected<Flags, FlagError> ParseFlags(const std::vector<std::string>& args);
// The usage text printed on standard error after a parse error or a help request.
std::string FlagUsage(const std::string& program);

}  // namespace yub::keeper::server
