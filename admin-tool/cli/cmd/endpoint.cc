// Endpoint groups: endpoint, pellory, db, cloudian, ecs. A set command collects its values
// (flags, then prompts), puts a secret through the policy, lets the administrator accept the
// endpoint's certificate, stores the endpoint with one keeper call and prints the stored record;
// a show command prints one block per stored endpoint.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "admin-tool/cli/cmd/endpoint.h"

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/checker.h"
#include "admin-tool/cli/model/endpoint.h"
#include "admin-tool/cli/model/server.h"
#include "messages/messages.pb.h"

namespace yub::admin::cmd {
namespace {

// Flag variables, shared by name across the commands of these groups (one command per run).
std::string g_url, g_user, g_secret, g_api_token, g_region, g_ssl_mode, g_ssl_cert_path;
bool g_force = false;
bool g_with_secret = false;

const std::string kUrlLabel = "URL      ";
const std::string kUserLabel = "Username ";
const std::string kRegionLabel = "Region     ";

void TextOption(cli::Command& c, const std::string& name, std::string& var,
                const std::string& help, const std::string& def = "") {
  var = def;
  c.app->add_option("--" + name, var, help);
}

void SwitchOption(cli::Command& c, const std::string& name, bool& var, const std::string& help) {
  c.app->add_flag("--" + name, var, help);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// One line from standard input after the prompt; nullopt once input has ended.
std::optional<std::string> ReadLineAfter(const std::string& prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return Trim(line);
}

bool IsPlainHttp(const std::string& url) {
  std::string head = url.substr(0, 7);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "http://";
}

}  // namespace

// The line reader for free-text answers: what was read before an error, possibly empty.
std::string GetStringFromStdin(const std::string& prompt) {
  return ReadLineAfter(prompt).value_or("");
}

// The trust question. The keeper answers 200 when the endpoint presents the recorded
// certificate and 409 with its summary when it presents another. When it can confirm nothing
// (no summary, or the comparison failed) the command ends here rather than store an endpoint
// whose certificate nobody saw; only a plain-HTTP endpoint has no certificate to confirm.
void AskAcceptCert(const Background& bg, model::Endpoint& e) {
  std::string summary =
      bg.MustCallRPC([&](model::Server& s) -> std::expected<std::string, model::Error> {
        auto got = e.IsSameCert(s);
        if (got || got.error().kind == model::Kind::kDecode) return got;
        if (IsPlainHttp(e.URL)) return std::string();
        return std::unexpected(model::Plain("can't confirm the certificate of the endpoint: " +
                                            got.error().Text()));
      });
  if (summary.empty()) return;
  std::cout << "The target endpoint claims below SSL certificate.\n" << summary;
  bool yes = false;
  if (auto asked = model::GetConfirm(&yes, "Do you trust this certificate for the SSL connection?");
      !asked)
    bg.Fail(2, asked.error());
  if (!yes) bg.Fail(2, model::Plain("the third party certificate is rejected."));
}

namespace {

// A set command of the family, as its row of the member table gives it.
struct SetMember {
  std::string kind;
  std::string phrase;
  bool at_most_one_arg = false;
  std::string url_help;
  bool user = false;    // collects a user name, then the secret
  bool trust = true;    // asks the trust question
};

void RunSet(const cli::Invocation& inv, const SetMember& m) {
  Background bg(inv, m.phrase,
                m.at_most_one_arg ? std::vector<ArgCheck>{&model::CheckAtMostOneArgs}
                                  : std::vector<ArgCheck>{});
  std::vector<Value> values{{&g_url, kUrlLabel, m.url_help}};
  if (m.user) values.push_back({&g_user, kUserLabel, ""});
  bg.SetValues(values);
  bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  if (m.user) bg.MustGetPassword(&g_secret, g_force);
  model::Endpoint e = model::NewEndpoint(m.kind, {model::WithURL(g_url)});
  if (m.user) {
    e.Username = g_user;
    e.Password = g_secret;
  }
  if (m.trust) AskAcceptCert(bg, e);
  std::cout << bg.MustCallRPC([&](model::Server& s) { return e.Set(s); });
}

void RunShow(const cli::Invocation& inv, const std::string& phrase,
             const std::vector<std::string>& kinds, bool with_secret) {
  Background bg(inv, phrase);
  for (const auto& kind : kinds) {
    model::Endpoint e = model::NewEndpoint(kind, {model::WithShowPassword(with_secret)});
    std::cout << bg.MustCallRPC([&](model::Server& s) { return e.Get(s); }) << std::flush;
  }
}

cli::Command& SetLeaf(cli::Command& parent, std::string short_text, SetMember m) {
  auto& c = parent.Add(cli::NewCommand("set", std::move(short_text)));
  c.action = [m](const cli::Invocation& inv) { RunSet(inv, m); };
  return c;
}

void RunPellorySet(const cli::Invocation& inv) {
  Background bg(inv, "set Pellory connection");
  bg.SetValues({{&g_url, kUrlLabel, "Example: https://plr_host:443"}});
  bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  std::string choice;
  if (!g_api_token.empty()) {
    choice = "1";
  } else if (!g_user.empty()) {
    choice = "2";
  } else {
    while (choice.empty()) {
      auto answer = ReadLineAfter("Please select auth type (1: api token, 2: user and password): ");
      if (!answer) bg.Fail(2, model::Plain("value can't be empty"));
      choice = *answer;
    }
  }
  if (choice == "1") {
    std::cout << "Use api token as the auth type.\n";
    bg.SetValues({{&g_api_token, "API Token ", "", true}});
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
    g_user.clear();
    g_secret.clear();
  } else if (choice == "2") {
    std::cout << "Use user/secret as the auth type.\n";
    bg.SetValues({{&g_user, kUserLabel, ""}});
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
    bg.MustGetPassword(&g_secret, g_force);
    g_api_token.clear();
  } else {
    std::cout << "Invalid input: " << choice << ".\n";
    Exit(0);
  }
  model::Endpoint e =
      model::NewEndpoint(model::kKindPellory, {model::WithURL(g_url), model::WithUsername(g_user),
                                               model::WithPassword(g_secret),
                                               model::WithToken(g_api_token)});
  AskAcceptCert(bg, e);
  std::cout << bg.MustCallRPC([&](model::Server& s) { return e.Set(s); });
}


void RunDBSet(const cli::Invocation& inv) {
  Background bg(inv, "configure database configuration");
  bg.SetValues({{&g_url, kUrlLabel, "Example: jdbc:postgresql://db_host:5432/db_name"},
                {&g_user, kUserLabel, ""}});
  bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  bg.MustGetPassword(&g_secret, g_force);
  std::string url = g_url;
  const std::string& mode = g_ssl_mode;
  if (mode == "disable") {
    if (std::regex_search(url, std::regex(R"(jdbc:postgresql://[\S]+[?][\S]*)")))
      bg.Fail(2, model::Plain("Please input the database url without parameters, and use "
                              "ssl-model and ssl-cert-path to enable ssl."));
    url += "?sslmode=disable";
  } else if (mode == "require" || mode == "verify-ca" || mode == "verify-full") {
    std::string path = g_ssl_cert_path;
    if (path.empty()) {
      path = GetStringFromStdin("Please input the database certificate file path to enable ssl\nPath: ");
      struct stat st;
      if (::stat(path.c_str(), &st) != 0)
        bg.Fail(3, model::Plain("Please input a valid file path for database certificate."));
    }
    std::ifstream in(path, std::ios::binary);
    std::string body;
    if (in.is_open()) body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad())
      bg.Fail(3, model::Plain("Can't read the database certificate from file path: " + path));
    auto stored = bg.CallRPC([&](model::Server& s) -> std::expected<std::string, model::Error> {
      messages::CertificateUpload req;
      req.set_body(body);
      req.set_type(messages::CertificateUpload::DB);
      auto reply = model::Call(s, &messages::Keeper::Stub::ImportCert, req);
      if (!reply) return std::unexpected(reply.error());
      if (reply->code() != 200) return std::unexpected(model::Plain(std::to_string(reply->code())));
      return reply->message();
    });
    if (!stored)
      bg.Fail(4, model::Plain("Import database certificate error: " + stored.error().Text() + "."));
    url = url + "?sslmode=" + mode + "&sslrootcert=" + *stored;
  } else {
    bg.Fail(2, model::Plain("Please input a valid ssl mode in [disable, require, verify-ca, verify-full]."));
  }
  model::Endpoint e = model::NewEndpoint(
      model::kKindDatabase,
      {model::WithURL(url), model::WithUsername(g_user), model::WithPassword(g_secret)});
  std::cout << bg.MustCallRPC([&](model::Server& s) { return e.Set(s); });
}

void RunSystemEndpointSet(const cli::Invocation& inv) {
  Background bg(inv, "set YUB endpoint", {&model::CheckAtMostOneArgs});
  bg.SetValues({{&g_url, kUrlLabel,
                 "Example: https://yub.example.com:443, https://s3.yub.example.com:443, or "
                 "https://s3.us-east-1.yub.example.com:443"},
                {&g_region, kRegionLabel, "Example: us-west-2"}});
  bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  std::string url = model::FormatURL(g_url);
  std::cout << bg.MustCallRPC([&](model::Server& s) -> std::expected<std::string, model::Error> {
    messages::SystemEndpointRequest req;
    req.set_endpoint(url);
    req.set_region(g_region);
    auto reply = model::Call(s, &messages::Keeper::Stub::SetSystemEndpoint, req);
    if (!reply) return std::unexpected(reply.error());
    if (reply->code() != 200) return std::unexpected(model::Plain(std::to_string(reply->code())));
    std::string text = "Updated the YUB endpoint and region successfully\n";
    auto doc = nlohmann::json::parse(reply->message(), nullptr, false);
    if (doc.is_discarded() || (!doc.is_object() && !doc.is_null())) {
      std::string why = doc.is_discarded() ? model::JsonErrorText(reply->message())
                                           : "the document is not an object";
      // The keeper has stored the endpoint, but what it answered can't be shown as such.
      return std::unexpected(model::Error{model::Kind::kDecode, text + "decode json error: " + why});
    }
    // Keys are matched without regard to case.
    std::string got_url, got_region;
    if (doc.is_object())
      for (const auto& [k, v] : doc.items()) {
        std::string lower = k;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!v.is_string()) continue;
        if (lower == "url") got_url = v.get<std::string>();
        if (lower == "region") got_region = v.get<std::string>();
      }
    return text + "[YUB Endpoint]\n" + "\tURL\t\t: " + got_url + "\n" + "\tRegion\t\t: " +
           got_region + "\n" + "\n";
  });
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointCommand() {
  auto g = cli::NewCommand("endpoint <subcommand>", "Set YUB endpoint URL configuration");
  auto& set = g->Add(cli::NewCommand("set", "Set YUB endpoint URL"));
  TextOption(set, "url", g_url, "URL of YUB API endpoint");
  TextOption(set, "region", g_region, "the region name of YUB");
  set.action = RunSystemEndpointSet;
  auto& show = g->Add(cli::NewCommand("show", "show YUB endpoint"));
  show.action = [](const cli::Invocation& inv) {
    RunShow(inv, "show YUB endpoint", {model::kKindYub}, false);
  };
  return g;
}

std::unique_ptr<cli::Command> NewPelloryCommand() {
  auto g = cli::NewCommand("pellory <subcommand>", "Set and show Pellory connection");
  auto& set = g->Add(cli::NewCommand("set", "Set Pellory connection"));
  TextOption(set, "url", g_url, "URL of Pellory public API");
  TextOption(set, "api-token", g_api_token, "API Token of Pellory");
  TextOption(set, "user", g_user, "username of the system administrator Pellory");
  TextOption(set, "secret", g_secret, "password of the system administrator Pellory");
  SwitchOption(set, "force", g_force, "ignore password complexity validation of Pellory user password");
  set.action = RunPellorySet;
  auto& show = g->Add(cli::NewCommand("show", "Show Pellory connection"));
  SwitchOption(show, "with-secret", g_with_secret, "show secret with Pellory connection");
  show.action = [](const cli::Invocation& inv) {
    RunShow(inv, "show Pellory connection", {model::kKindPellory}, g_with_secret);
  };
  return g;
}

std::unique_ptr<cli::Command> NewDBCommand() {
  auto g = cli::NewCommand("db <subcommand>", "Set and show database connection");
  auto& set = g->Add(cli::NewCommand("set", "Set database connection"));
  TextOption(set, "url", g_url, "URL of databse connection");
  TextOption(set, "user", g_user, "username of the owner of the database instance");
  TextOption(set, "secret", g_secret, "password of the owner of the database instance");
  TextOption(set, "ssl-mode", g_ssl_mode, "the ssl mode of database", "disable");
  TextOption(set, "ssl-cert-path", g_ssl_cert_path, "the ssl certificate file path for database instance");
  SwitchOption(set, "force", g_force,
               "ignore password complexity validation of the database account password");
  set.action = RunDBSet;
  auto& show = g->Add(cli::NewCommand("show", "Show configuration for database connection"));
  SwitchOption(show, "with-secret", g_with_secret, "show password with database connection configuration");
  show.action = [](const cli::Invocation& inv) {
    RunShow(inv, "show database configuration", {model::kKindDatabase}, g_with_secret);
  };
  return g;
}

std::unique_ptr<cli::Command> NewCloudianCommand() {
  auto g = cli::NewCommand("cloudian <subcommand>", "Set and show Cloudian configuration");

  auto& admin = g->Add(cli::NewCommand("admin <subcommand>", "Set Cloudian admin API endpoint"));
  auto& admin_set = SetLeaf(admin, "Set Cloudian admin API endpoint",
                            {model::kKindCloudianAdmin, "configure Cloudian admin API connection",
                             false, "Example: https://cloudian_host:19443", true});
  TextOption(admin_set, "url", g_url, "URL of Cloudian admin API");
  TextOption(admin_set, "user", g_user, "username of the admin account to visit Cloudian admin API");
  TextOption(admin_set, "secret", g_secret, "password of the admin account to visit Cloudian admin API");
  SwitchOption(admin_set, "force", g_force,
               "ignore secret complexity validation for the Cloudian admin account secret");

  auto& console = g->Add(cli::NewCommand("console <subcommand>", "Set Cloudian Management Console endpoint"));
  auto& console_set =
      SetLeaf(console, "Set Cloudian Management Console endpoint",
              {model::kKindCloudianConsole, "configure Cloudian Management Console connection", false,
               "Example: https://cloudian_host:8443", true});
  TextOption(console_set, "url", g_url, "URL of Cloudian Management Console");
  TextOption(console_set, "user", g_user, "username of admin account to visit Cloudian Management Console");
  TextOption(console_set, "secret", g_secret, "SSO shared secret for Cloudian Management Console");
  SwitchOption(console_set, "force", g_force, "ignore secret complexity validation for the shared secret");

  auto& s3 = g->Add(cli::NewCommand("s3 <subcommand>", "Set Cloudian S3 API endpoint"));
  auto& s3_set = SetLeaf(s3, "Set Cloudian S3 API endpoint",
                         {model::kKindCloudianS3, "configure Cloudian S3 API connection", true,
                          "Example: https://cloudian_host:8443"});
  TextOption(s3_set, "url", g_url, "URL of Cloudian S3 API endpoint");

  auto& iam = g->Add(cli::NewCommand("iam <subcommand>", "Configure IAM Service Endpoint"));
  auto& iam_set = SetLeaf(iam, "Set Cloudian IAM API endpoint",
                          {model::kKindCloudianIAM, "configure Cloudian IAM API connection", true,
                           "Example: https://cloudian_host:16080"});
  TextOption(iam_set, "url", g_url, "URL of Cloudian IAM API endpoint");

  auto& show = g->Add(cli::NewCommand("show", "Show Cloudian endpoints"));
  SwitchOption(show, "with-secret", g_with_secret, "show secret with Cloudian configuration");
  show.action = [](const cli::Invocation& inv) {
    RunShow(inv, "show Cloudian configuration", model::CloudianKindList(), g_with_secret);
  };
  return g;
}

std::unique_ptr<cli::Command> NewECSCommand() {
  auto g = cli::NewCommand("ecs <subcommand>", "Set and show ECS configuration");

  auto& admin = g->Add(cli::NewCommand("admin <subcommand>", "Set ECS admin API endpoint"));
  auto& admin_set = SetLeaf(admin, "Set ECS admin API endpoint",
                            {model::kKindECSAdmin, "configure ECS admin API connection", false,
                             "Example: https://ecs_host:4443", true});
  TextOption(admin_set, "url", g_url, "URL of ECS admin API");
  TextOption(admin_set, "user", g_user, "username of the admin account to visit ECS admin API");
  TextOption(admin_set, "secret", g_secret, "password of the admin account to visit ECS admin API");
  SwitchOption(admin_set, "force", g_force,
               "ignore secret complexity validation for the ECS admin account secret");

  auto& console = g->Add(cli::NewCommand("console <subcommand>", "Set ECS Management Console API endpoint"));
  auto& console_set = SetLeaf(console, "Set ECS Management Console endpoint",
                              {model::kKindECSConsole, "configure ECS Management Console connection",
                               false, "Example: https://ecs_host:9021 or http://ecs_host:9020"});
  TextOption(console_set, "url", g_url, "URL of ECS Management Console");

  auto& s3 = g->Add(cli::NewCommand("s3 <subcommand>", "Set ECS s3 API endpoint"));
  auto& s3_set = SetLeaf(s3, "Set ECS S3 API endpoint",
                         {model::kKindECSS3, "configure ECS S3 API connection", false,
                          "Example: https://ecs_host:8443"});
  TextOption(s3_set, "url", g_url, "URL of ECS S3 API endpoint");

  auto& show = g->Add(cli::NewCommand("show", "Show ECS endpoints"));
  SwitchOption(show, "with-secret", g_with_secret, "show secret with ECS configuration");
  show.action = [](const cli::Invocation& inv) {
    RunShow(inv, "show ECS configuration", model::ECSKindList(), g_with_secret);
  };
  return g;
}

}  // namespace yub::admin::cmd
