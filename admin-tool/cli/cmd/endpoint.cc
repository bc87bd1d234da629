// Endpoint groups: endpoint, pellory, db, cloudian, ecs.
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/cmd/pending.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/checker.h"

namespace yub::admin::cmd {
namespace {

cli::Command& UrlUserSecret(cli::Command& c, const std::string& url, const std::string& user,
                            const std::string& secret, const std::string& force) {
  TextFlag(c, "url", url);
  if (!user.empty()) TextFlag(c, "user", user);
  if (!secret.empty()) TextFlag(c, "secret", secret);
  if (!force.empty()) SwitchFlag(c, "force", force);
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointCommand() {
  auto g = cli::NewCommand("endpoint <subcommand>", "Set YUB endpoint URL configuration");
  auto& set = g->Add(PendingLeaf("set", "Set YUB endpoint URL", "set YUB endpoint", "SetSystemEndpoint",
                                 &model::CheckAtMostOneArgs));
  TextFlag(set, "url", "URL of YUB API endpoint");
  TextFlag(set, "region", "the region name of YUB");
  g->Add(PendingLeaf("show", "show YUB endpoint", "show YUB endpoint", "GetEndpointConfig"));
  return g;
}

std::unique_ptr<cli::Command> NewPelloryCommand() {
  auto g = cli::NewCommand("pellory <subcommand>", "Set and show Pellory connection");
  auto& set = g->Add(PendingLeaf("set", "Set Pellory connection", "set Pellory connection", "SetEndpointConfig"));
  TextFlag(set, "url", "URL of Pellory public API");
  TextFlag(set, "api-token", "API Token of Pellory");
  TextFlag(set, "user", "username of the system administrator Pellory");
  TextFlag(set, "secret", "password of the system administrator Pellory");
  SwitchFlag(set, "force", "ignore password complexity validation of Pellory user password");
  auto& show = g->Add(PendingLeaf("show", "Show Pellory connection", "show Pellory connection", "GetEndpointConfig"));
  SwitchFlag(show, "with-secret", "show secret with Pellory connection");
  return g;
}

std::unique_ptr<cli::Command> NewDBCommand() {
  auto g = cli::NewCommand("db <subcommand>", "Set and show database connection");
  auto& set = g->Add(PendingLeaf("set", "Set database connection", "configure database configuration", "SetEndpointConfig"));
  UrlUserSecret(set, "URL of databse connection", "username of the owner of the database instance",
                "password of the owner of the database instance",
                "ignore password complexity validation of the database account password");
  TextFlag(set, "ssl-mode", "the ssl mode of database", "disable");
  TextFlag(set, "ssl-cert-path", "the ssl certificate file path for database instance");
  auto& show = g->Add(PendingLeaf("show", "Show configuration for database connection",
                                  "show database configuration", "GetEndpointConfig"));
  SwitchFlag(show, "with-secret", "show password with database connection configuration");
  return g;
}

std::unique_ptr<cli::Command> NewCloudianCommand() {
  auto g = cli::NewCommand("cloudian <subcommand>", "Set and show Cloudian configuration");
  auto& admin = g->Add(cli::NewCommand("admin <subcommand>", "Set Cloudian admin API endpoint"));
  UrlUserSecret(admin.Add(PendingLeaf("set", "Set Cloudian admin API endpoint",
                                      "configure Cloudian admin API connection", "SetEndpointConfig")),
                "URL of Cloudian admin API", "username of the admin account to visit Cloudian admin API",
                "password of the admin account to visit Cloudian admin API",
                "ignore secret complexity validation for the Cloudian admin account secret");
  auto& console = g->Add(cli::NewCommand("console <subcommand>", "Set Cloudian Management Console endpoint"));
  UrlUserSecret(console.Add(PendingLeaf("set", "Set Cloudian Management Console endpoint",
                                        "configure Cloudian Management Console connection", "SetEndpointConfig")),
                "URL of Cloudian Management Console",
                "username of admin account to visit Cloudian Management Console",
                "SSO shared secret for Cloudian Management Console",
                "ignore secret complexity validation for the shared secret");
  auto& s3 = g->Add(cli::NewCommand("s3 <subcommand>", "Set Cloudian S3 API endpoint"));
  UrlUserSecret(s3.Add(PendingLeaf("set", "Set Cloudian S3 API endpoint", "configure Cloudian S3 API connection",
                                   "SetEndpointConfig", &model::CheckAtMostOneArgs)),
                "URL of Cloudian S3 API endpoint", "", "", "");
  auto& iam = g->Add(cli::NewCommand("iam <subcommand>", "Configure IAM Service Endpoint"));
  UrlUserSecret(iam.Add(PendingLeaf("set", "Set Cloudian IAM API endpoint", "configure Cloudian IAM API connection",
                                    "SetEndpointConfig", &model::CheckAtMostOneArgs)),
                "URL of Cloudian IAM API endpoint", "", "", "");
  auto& show = g->Add(PendingLeaf("show", "Show Cloudian endpoints", "show Cloudian configuration", "GetEndpointConfig"));
  SwitchFlag(show, "with-secret", "show secret with Cloudian configuration");
  return g;
}

std::unique_ptr<cli::Command> NewECSCommand() {
  auto g = cli::NewCommand("ecs <subcommand>", "Set and show ECS configuration");
  auto& admin = g->Add(cli::NewCommand("admin <subcommand>", "Set ECS admin API endpoint"));
  UrlUserSecret(admin.Add(PendingLeaf("set", "Set ECS admin API endpoint", "configure ECS admin API connection",
                                      "SetEndpointConfig")),
                "URL of ECS admin API", "username of the admin account to visit ECS admin API",
                "password of the admin account to visit ECS admin API",
                "ignore secret complexity validation for the ECS admin account secret");
  auto& console = g->Add(cli::NewCommand("console <subcommand>", "Set ECS Management Console API endpoint"));
  UrlUserSecret(console.Add(PendingLeaf("set", "Set ECS Management Console endpoint",
                                        "configure ECS Management Console connection", "SetEndpointConfig")),
                "URL of ECS Management Console", "", "", "");
  auto& s3 = g->Add(cli::NewCommand("s3 <subcommand>", "Set ECS s3 API endpoint"));
  UrlUserSecret(s3.Add(PendingLeaf("set", "Set ECS S3 API endpoint", "configure ECS S3 API connection",
                                   "SetEndpointConfig")),
                "URL of ECS S3 API endpoint", "", "", "");
  auto& show = g->Add(PendingLeaf("show", "Show ECS endpoints", "show ECS configuration", "GetEndpointConfig"));
  SwitchFlag(show, "with-secret", "show secret with ECS configuration");
  return g;
}

}  // namespace yub::admin::cmd
