// plr-ext-lab: drives the add-on tool's Pellory client from the command line, for end-to-end
// tests against the Pellory fake. Not shipped.
//
//   plr-ext-lab session  --host H --port P [--user U --password W | --token T] [--ca-file F]
//                        [--insecure] [--retries N] [--operation-id ID]
//   plr-ext-lab get PATH ...the same flags...
//
// One JSON document on standard output; on failure the error's plain text on standard error and
// exit status 1.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "addon-tool/plr/client.h"

namespace plr = yub::addon::plr;
namespace errors = yub::addon::errors;

namespace {

int Fail(const errors::Error& err) {
  std::cerr << err.Plain() << "\n";
  return 1;
}

// Ends the session the client opened; a failure here fails the run.
int Close(plr::Client& client, int status) {
  if (auto s = client.CloseMySession(); !s) return Fail(s.error());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Pellory client lab"};
  app.require_subcommand(1);
  plr::ClientConfig config;
  config.RetryCount = 5;
  auto add_flags = [&](CLI::App* cmd) {
    cmd->add_option("--host", config.Host)->required();
    cmd->add_option("--port", config.Port);
    cmd->add_option("--user", config.Username);
    cmd->add_option("--password", config.Password);
    cmd->add_option("--token", config.AuthToken);
    cmd->add_option("--ca-file", config.CertificateFile);
    cmd->add_flag("--insecure", config.Insecure);
    cmd->add_option("--retries", config.RetryCount);
    cmd->add_option("--operation-id", config.OperationId);
  };
  CLI::App* session = app.add_subcommand("session", "log in and describe the session");
  add_flags(session);
  std::string path;
  CLI::App* get = app.add_subcommand("get", "GET a platform path that must answer 200");
  get->add_option("PATH", path)->required();
  add_flags(get);
  CLI11_PARSE(app, argc, argv);

  auto client = plr::NewClient(config);
  if (!client) return Fail(client.error());
  plr::Client& c = **client;

  if (*session) {
    nlohmann::json out{{"apiVersion", c.ApiVersion()},
                       {"productVersion", c.ProductVersion().String()},
                       {"thumbprint", c.Thumbprint()},
                       {"user", c.CurrentSession() ? c.CurrentSession()->UserNameWithOrg() : ""},
                       {"dorvikId", c.DorvikId()}};
    std::cout << out.dump() << "\n";
    return Close(c, 0);
  }
  auto r = c.Get({.Url = path, .ExpectedStatusCodes = {200}});
  if (!r.ok()) {
    Fail(r.error);
    return Close(c, 1);
  }
  std::cout << r.response->Body << "\n";
  return Close(c, 0);
}
