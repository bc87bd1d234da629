// The tool's storage-platform records (a ruvo endpoint, the Amazon master account, a platform
// choice), their keeper operations and the blocks the platform and configuration commands
// print. Records are made by one command for one run.
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"

namespace messages {
class RuvoEndpoint;
class Amazon;
class Platform;
}  // namespace messages

namespace yub::admin::model {

class Server;

inline constexpr char awsName[] = "AMAZON";
inline constexpr char kRuvoMarker[] = " (RUVO compliant)";

// "Admin", "S3".
const std::set<std::string>& kinds();

// A name or value that the keeper writes into its properties file: a line break or " = "
// would break the file, so the tool refuses it as invalid input.
std::expected<void, Error> CheckStorable(const std::string& what, const std::string& text);

struct RuvoEndpoint {
  std::string Name, Kind, URL, Username, Secret;

  // SetRuvoEndpoint; a 401 answer comes back as a kWarningEndpoint error carrying the block.
  std::expected<std::string, Error> Set(Server& server) const;
};
using RuvoOption = std::function<void(RuvoEndpoint&)>;
RuvoEndpoint NewRuvoEndpoint(const std::vector<RuvoOption>& options);
RuvoOption WithRuvoName(std::string v);
RuvoOption WithRuvoKind(std::string v);
RuvoOption WithRuvoURL(std::string v);
RuvoOption WithRuvoUsername(std::string v);
RuvoOption WithRuvoSecret(std::string v);

struct Amazon {
  std::string Region, AccessKey, SecretKey;
  bool ShowSecret = false;

  std::expected<std::string, Error> Set(Server& server) const;
  std::expected<std::string, Error> Get(Server& server) const;
};
using AmazonOption = std::function<void(Amazon&)>;
Amazon NewAmazon(const std::vector<AmazonOption>& options);
AmazonOption WithAWSRegion(std::string v);
AmazonOption WithAccessKey(std::string v);
AmazonOption WithSecretKey(std::string v);
AmazonOption WithShowSecret(bool v);

struct Platforms {
  std::vector<std::string> Names;
  bool Ruvo = false;

  // EnablePlatforms; the list of every platform and the restart hint.
  std::expected<std::string, Error> Enable(Server& server) const;
};
Platforms NewPlatforms(std::vector<std::string> names, bool ruvo);

std::expected<std::string, Error> ShowPlatforms(Server& server);

std::string FormatRuvo(const messages::RuvoEndpoint& endpoint, bool show_secret);
std::string FormatAmazon(const messages::Amazon& account, bool show_secret);
std::string FormatPlatforms(const std::vector<messages::Platform>& platforms);

}  // namespace yub::admin::model
