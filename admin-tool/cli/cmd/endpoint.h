// The endpoint commands (endpoint, pellory, db, cloudian, ecs): each run function takes the
// options its flags filled and answers the command's exit status; what they share with other
// command groups.
#pragma once

#include <string>
#include <vector>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/model/endpoint.h"

namespace yub::admin::cmd {

// Writes the prompt, reads one line and trims line feeds and blanks at both ends; what was
// read before an error or the end of input, possibly empty.
std::string GetStringFromStdin(const std::string& prompt);

// Shows the endpoint's certificate when the keeper does not hold it as accepted and asks
// whether to trust it; a refusal ends with status 2, a keeper that cannot confirm the
// certificate with status 4. Succeeds when the command may store the endpoint.
Step<> AskAcceptCert(const Background& bg, model::Endpoint& endpoint);

// A set command of the family, as its row of the member table gives it.
struct SetMember {
  std::string kind;
  std::string phrase;
  bool at_most_one_arg = false;
  std::string url_help;
  bool user = false;  // collects a user name, then the secret
  bool trust = true;  // asks the trust question
};

struct SetOptions {
  SetMember member;
  std::string url, user, secret;
  bool force = false;
};
struct PellorySetOptions {
  std::string url, api_token, user, secret;
  bool force = false;
};
struct DBSetOptions {
  std::string url, user, secret;
  std::string ssl_mode = "disable";
  std::string ssl_cert_path;
  bool force = false;
};
struct SystemEndpointSetOptions {
  std::string url, region;
};
struct ShowOptions {
  std::string phrase;
  std::vector<std::string> kinds;  // one block per kind, in this order
  bool with_secret = false;
};

int RunSet(const SetOptions& options, const cli::Invocation& inv);
int RunPellorySet(const PellorySetOptions& options, const cli::Invocation& inv);
int RunDBSet(const DBSetOptions& options, const cli::Invocation& inv);
int RunSystemEndpointSet(const SystemEndpointSetOptions& options, const cli::Invocation& inv);
int RunShow(const ShowOptions& options, const cli::Invocation& inv);

}  // namespace yub::admin::cmd
