// Endpoint groups: endpoint, pellory, db, cloudian, ecs. A set command collects its values
// (flags, then prompts), puts a secret through the policy, lets the administrator accept the
// endpoint's certificate, stores the endpoint with one keeper call and prints the stored record;
// a show command prints one block per stored endpoint.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>

#include "admin-tool/cli/cmd/endpoint.h"

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"

#include <functional>
#include <memory>
#include "admin-tool/cli/model/checker.h"
#include "admin-tool/cli/model/endpoint.h"
#include "admin-tool/cli/model/server.h"

namespace yub::admin::cmd {
namespace {

// URL and Username are both padded to nine characters, so the text after either label starts in
// the same column.
const std::string kUrlLabel = "URL      ";
const std::string kUserLabel = "Username ";
const std::string kRegionLabel = "Region     ";

// Binds the flag to var by reference. The parser writes to it after the constructor has returned,
// so callers pass fields of a shared options object, not locals.
void TextOption(cli::Command& c, const std::string& name, std::string& var, const std::string& help) {
  c.app->add_option("--" + name, var, help);
}

void SwitchOption(cli::Command& c, const std::string& name, bool& var, const std::string& help) {
  c.app->add_flag("--" + name, var, help);
}

// Line ends go first because a carriage return sits outside the blanks: " 3 \r" becomes " 3 " and
// then "3". In the opposite order the trailing blank would survive.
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
  // getline fails only when nothing at all could be read, so a last line without a line feed still
  // counts. An empty line gives an empty string, not nullopt; the Pellory prompt asks again on the
  // first and stops on the second.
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
  // End of input and an empty line look the same to the caller, which has to treat "" as no
  // answer.
  return ReadLineAfter(prompt).value_or("");
}

// The trust question. The keeper answers 200 when the endpoint presents the recorded
// certificate and 409 with its summary when it presents another. When it can confirm nothing
// (no summary, or the comparison failed) the command ends here rather than store an endpoint
// whose certificate nobody saw; only a plain-HTTP endpoint has no certificate to confirm.
Step<> AskAcceptCert(const Background& bg, model::Endpoint& e) {
  auto summary =
      bg.MustCallRPC([&](model::Server& s) -> std::expected<std::string, model::Error> {
        // Sorts the outcome into three. A summary, empty or not, passes through unchanged; so does
        // a decode error, even for a plain-HTTP URL. Any other error becomes an empty summary for
        // plain HTTP and otherwise a failure saying that the certificate can't be confirmed.
        auto got = e.IsSameCert(s);
        if (got || got.error().kind == model::Kind::kDecode) return got;
        if (IsPlainHttp(e.URL)) return std::string();
        return std::unexpected(model::Plain("can't confirm the certificate of the endpoint: " +
                                            got.error().Text()));
      });
  // MustCallRPC has already turned the failure into an ended step, so it is handed on without
  // another call to Fail.
  if (!summary) return std::unexpected(summary.error());
  // Empty means that there is nothing to ask: the recorded certificate matched, or the endpoint
  // speaks plain HTTP.
  if (summary->empty()) return {};
  std::cout << "The target endpoint claims below SSL certificate.\n" << *summary;
  // Starts as a refusal, so storing the endpoint depends on GetConfirm setting it to true.
  bool yes = false;
  if (auto asked = model::GetConfirm(&yes, "Do you trust this certificate for the SSL connection?");
      !asked)
    return std::unexpected(bg.Fail(2, asked.error()));
  if (!yes) return std::unexpected(bg.Fail(2, model::Plain("the third party certificate is rejected.")));
  return {};
}

namespace {

// Stores the endpoint and prints the keeper's answer.
int StoreEndpoint(const Background& bg, model::Endpoint& e) {
  return CallAndPrint(bg, [&](model::Server& s) { return e.Set(s); });
}

}  // namespace

// Runs the set command of any family member, steered by its SetMember row. Values come first, then
// the secret, then the trust question, and the keeper stores the endpoint last, so a failure at
// any earlier step leaves the stored record untouched.
int RunSet(const SetOptions& options, const cli::Invocation& inv) {
  const SetMember& m = options.member;
  SetOptions o = options;  // prompts fill the run's own copy
  // With no check listed, Background::New refuses any positional argument with status 1. Rows with
  // at_most_one_arg let one through, and nothing here reads it.
  auto bg = Background::New(inv, m.phrase,
                            m.at_most_one_arg ? std::vector<ArgCheck>{&model::CheckAtMostOneArgs}
                                              : std::vector<ArgCheck>{});
  if (!bg) return bg.error().status;
  // Each value holds a pointer into o, so the answers land in the fields read below and o has to
  // outlive the collection.
  std::vector<Value> values{{&o.url, kUrlLabel, m.url_help}};
  if (m.user) values.push_back({&o.user, kUserLabel, ""});
  bg->SetValues(values);
  // The flag source is listed before the prompt, so only a value left empty by its flag is asked
  // for. No answer ends the command with status 2.
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  // Members without a user name have no secret either; their endpoint keeps the credentials that
  // NewEndpoint gave it.
  if (m.user) {
    if (auto ok = bg->MustGetPassword(&o.secret, o.force); !ok) return ok.error().status;
  }
  model::Endpoint e = model::NewEndpoint(m.kind, {model::WithURL(o.url)});
  if (m.user) {
    e.Username = o.user;
    e.Password = o.secret;
  }
  // Has to come before StoreEndpoint, since a rejected certificate must not reach the keeper.
  // Every row built in this file keeps the default of true.
  if (m.trust) {
    if (auto ok = AskAcceptCert(*bg, e); !ok) return ok.error().status;
  }
  return StoreEndpoint(*bg, e);
}

// Fetches and prints the kinds one after the other in list order. The first failure ends the
// command with its status, and the blocks printed before it stay on the output.
int RunShow(const ShowOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, o.phrase);
  if (!bg) return bg.error().status;
  for (const auto& kind : o.kinds) {
    model::Endpoint e = model::NewEndpoint(kind, {model::WithShowPassword(o.with_secret)});
    auto out = bg->MustCallRPC([&](model::Server& s) { return e.Get(s); });
    if (!out) return out.error().status;
    // Flushed per block, so finished blocks are visible before the next keeper call, which may
    // take time or fail.
    std::cout << *out << std::flush;
  }
  return 0;
}

// Settles the URL, then one of two ways to authenticate, and builds the endpoint with the
// credentials of that way alone. The trust question and the store follow as in RunSet.
int RunPellorySet(const PellorySetOptions& options, const cli::Invocation& inv) {
  PellorySetOptions o = options;
  auto bg = Background::New(inv, "set Pellory connection");
  if (!bg) return bg.error().status;
  bg->SetValues({{&o.url, kUrlLabel, "Example: https://plr_host:443"}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  std::string choice;
  // A flag answers the question in advance. The token is tested first, so it wins when both
  // --api-token and --user are given.
  if (!o.api_token.empty()) {
    choice = "1";
  } else if (!o.user.empty()) {
    choice = "2";
  } else {
    // An empty line asks again. The end of input has to leave the loop with status 2, because
    // every further read would fail too and the loop would never finish.
    while (choice.empty()) {
      auto answer = ReadLineAfter("Please select auth type (1: api token, 2: user and password): ");
      if (!answer) return bg->Fail(2, model::Plain("value can't be empty")).status;
      choice = *answer;
    }
  }
  if (choice == "1") {
    std::cout << "Use api token as the auth type.\n";
    bg->SetValues({{&o.api_token, "API Token ", "", true}});
    // A token given by flag is accepted here without a prompt; after choosing "1" at the prompt
    // the token is still empty and is asked for.
    if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
    // All four values go into the endpoint below, so a user or secret given next to the token is
    // wiped to keep it out of the record.
    o.user.clear();
    o.secret.clear();
  } else if (choice == "2") {
    std::cout << "Use user/secret as the auth type.\n";
    bg->SetValues({{&o.user, kUserLabel, ""}});
    if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
    // Comes after the user name is known, so the prompts appear in the order name, then secret.
    if (auto ok = bg->MustGetPassword(&o.secret, o.force); !ok) return ok.error().status;
    o.api_token.clear();
  } else {
    // Reached only from the prompt, since the flags yield just "1" or "2". The command ends with
    // status 0 and stores nothing.
    std::cout << "Invalid input: " << choice << ".\n";
    return 0;
  }
  model::Endpoint e = model::NewEndpoint(
      model::kKindPellory, {model::WithURL(o.url), model::WithUsername(o.user),
                            model::WithPassword(o.secret), model::WithToken(o.api_token)});
  if (auto ok = AskAcceptCert(*bg, e); !ok) return ok.error().status;
  return StoreEndpoint(*bg, e);
}

// Stores the database connection with its SSL settings folded into the URL as query parameters. No
// trust question is asked: for the modes that use SSL, a certificate file is imported through the
// keeper before the endpoint is stored.
int RunDBSet(const DBSetOptions& options, const cli::Invocation& inv) {
  DBSetOptions o = options;
  auto bg = Background::New(inv, "configure database configuration");
  if (!bg) return bg.error().status;
  bg->SetValues({{&o.url, kUrlLabel, "Example: jdbc:postgresql://db_host:5432/db_name"},
                 {&o.user, kUserLabel, ""}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  if (auto ok = bg->MustGetPassword(&o.secret, o.force); !ok) return ok.error().status;
  // Parameters are added to a copy, so o.url remains what the administrator entered.
  std::string url = o.url;
  const std::string& mode = o.ssl_mode;
  if (mode == "disable") {
    if (std::regex_search(url, std::regex(R"(jdbc:postgresql://[\S]+[?][\S]*)")))
      return bg->Fail(2, model::Plain("Please input the database url without parameters, and use "
                                      "ssl-model and ssl-cert-path to enable ssl."))
          .status;
    url += "?sslmode=disable";
  } else if (mode == "require" || mode == "verify-ca" || mode == "verify-full") {
    std::string path = o.ssl_cert_path;
    if (path.empty()) {
      // Asked only when --ssl-cert-path is empty. An empty answer or the end of input gives "",
      // for which stat fails, so both end with status 3.
      path = GetStringFromStdin("Please input the database certificate file path to enable ssl\nPath: ");
      struct stat st;
      if (::stat(path.c_str(), &st) != 0)
        return bg->Fail(3, model::Plain("Please input a valid file path for database certificate.")).status;
    }
    // Opened in binary mode so that the bytes are sent as they are in the file. This open also
    // checks a path given by flag, which skips the stat above.
    std::ifstream in(path, std::ios::binary);
    std::string body;
    if (in.is_open()) body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Tells a file that can't be opened or read from an empty one; an empty file passes and is
    // sent as an empty body.
    if (!in.is_open() || in.bad())
      return bg->Fail(3, model::Plain("Can't read the database certificate from file path: " + path)).status;
    // Has to precede the store because the answer becomes part of the URL. It is a keeper call of
    // its own, so the certificate has already been imported if storing the endpoint fails
    // afterwards.
    auto stored = bg->CallRPC([&](model::Server& s) { return model::ImportDBCert(s, body); });
    if (!stored)
      return bg->Fail(4, model::Plain("Import database certificate error: " + stored.error().Text() + ".")).status;
    // sslrootcert takes the keeper's answer, not the local path. With mode "verify-ca" and an
    // answer of "/certs/db.crt" the URL ends in "?sslmode=verify-ca&sslrootcert=/certs/db.crt".
    url = url + "?sslmode=" + mode + "&sslrootcert=" + *stored;
  } else {
    // The parser accepts any text for --ssl-mode, so this is where an unknown mode is turned away,
    // before any keeper call.
    return bg->Fail(2, model::Plain("Please input a valid ssl mode in [disable, require, verify-ca, verify-full]."))
        .status;
  }
  model::Endpoint e = model::NewEndpoint(
      model::kKindDatabase,
      {model::WithURL(url), model::WithUsername(o.user), model::WithPassword(o.secret)});
  return StoreEndpoint(*bg, e);
}

// Needs no secret and no trust question: it collects URL and region and sends both in one call.
// One positional argument is tolerated and not used.
int RunSystemEndpointSet(const SystemEndpointSetOptions& options, const cli::Invocation& inv) {
  SystemEndpointSetOptions o = options;
  auto bg = Background::New(inv, "set YUB endpoint", {&model::CheckAtMostOneArgs});
  if (!bg) return bg.error().status;
  bg->SetValues({{&o.url, kUrlLabel,
                  "Example: https://yub.example.com:443, https://s3.yub.example.com:443, or "
                  "https://s3.us-east-1.yub.example.com:443"},
                 {&o.region, kRegionLabel, "Example: us-west-2"}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  // Formatted only after the prompts, so a typed URL and one from the flag are treated alike.
  std::string url = model::FormatURL(o.url);
  return CallAndPrint(*bg, [&](model::Server& s) { return model::SetSystemEndpoint(s, url, o.region); });
}

namespace {

// Adds a show command for the given kinds. Without secret_help there is no --with-secret flag, and
// with_secret keeps the value the caller gave it, false by default.
cli::Command& ShowLeaf(cli::Command& parent, std::string short_text, ShowOptions o,
                       const char* secret_help = nullptr) {
  auto& c = parent.Add(cli::NewCommand("show", std::move(short_text)));
  auto options = std::make_shared<ShowOptions>(std::move(o));
  // The flag is bound to the shared copy; the parameter o is gone by the time the command line is
  // parsed.
  if (secret_help) SwitchOption(c, "with-secret", options->with_secret, secret_help);
  c.action = Action(options, RunShow);
  return c;
}

// A set leaf of the family with its url flag, and user, secret and force for the members that
// collect a user name.
struct SetHelp {
  // Members that collect no user name give only the url text; the other three stay empty and are
  // not read.
  std::string url, user, secret, force;
};
// Adds a set command whose row travels inside its options, which is how one RunSet serves all
// members. The flags offered follow the row, so --user, --secret and --force exist only where
// RunSet would use them.
cli::Command& SetLeaf(cli::Command& parent, std::string short_text, SetMember m, const SetHelp& help) {
  auto& c = parent.Add(cli::NewCommand("set", std::move(short_text)));
  auto options = std::make_shared<SetOptions>(SetOptions{.member = std::move(m)});
  TextOption(c, "url", options->url, help.url);
  // Reads the stored row, because m has been moved from by now.
  if (options->member.user) {
    TextOption(c, "user", options->user, help.user);
    TextOption(c, "secret", options->secret, help.secret);
    SwitchOption(c, "force", options->force, help.force);
  }
  c.action = Action(options, RunSet);
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointCommand() {
  auto g = cli::NewCommand("endpoint <subcommand>", "Set YUB endpoint URL configuration");
  auto& set = g->Add(cli::NewCommand("set", "Set YUB endpoint URL"));
  auto options = std::make_shared<SystemEndpointSetOptions>();
  TextOption(set, "url", options->url, "URL of YUB API endpoint");
  TextOption(set, "region", options->region, "the region name of YUB");
  set.action = Action(options, RunSystemEndpointSet);
  // Passes no secret help, so this show command offers no --with-secret.
  ShowLeaf(*g, "show YUB endpoint", {.phrase = "show YUB endpoint", .kinds = {model::kKindYub}});
  return g;
}

std::unique_ptr<cli::Command> NewPelloryCommand() {
  auto g = cli::NewCommand("pellory <subcommand>", "Set and show Pellory connection");
  auto& set = g->Add(cli::NewCommand("set", "Set Pellory connection"));
  // None of the flags is marked as required: RunPellorySet asks for what is missing, and picks the
  // way to authenticate from the flags that were filled.
  auto options = std::make_shared<PellorySetOptions>();
  TextOption(set, "url", options->url, "URL of Pellory public API");
  TextOption(set, "api-token", options->api_token, "API Token of Pellory");
  TextOption(set, "user", options->user, "username of the system administrator Pellory");
  TextOption(set, "secret", options->secret, "password of the system administrator Pellory");
  SwitchOption(set, "force", options->force, "ignore password complexity validation of Pellory user password");
  set.action = Action(options, RunPellorySet);
  ShowLeaf(*g, "Show Pellory connection", {.phrase = "show Pellory connection", .kinds = {model::kKindPellory}},
           "show secret with Pellory connection");
  return g;
}

std::unique_ptr<cli::Command> NewDBCommand() {
  auto g = cli::NewCommand("db <subcommand>", "Set and show database connection");
  auto& set = g->Add(cli::NewCommand("set", "Set database connection"));
  auto options = std::make_shared<DBSetOptions>();
  TextOption(set, "url", options->url, "URL of databse connection");
  TextOption(set, "user", options->user, "username of the owner of the database instance");
  TextOption(set, "secret", options->secret, "password of the owner of the database instance");
  // Without this flag the field keeps its default "disable", and the certificate path is then
  // never looked at.
  TextOption(set, "ssl-mode", options->ssl_mode, "the ssl mode of database");
  TextOption(set, "ssl-cert-path", options->ssl_cert_path, "the ssl certificate file path for database instance");
  SwitchOption(set, "force", options->force,
               "ignore password complexity validation of the database account password");
  set.action = Action(options, RunDBSet);
  ShowLeaf(*g, "Show configuration for database connection",
           {.phrase = "show database configuration", .kinds = {model::kKindDatabase}},
           "show password with database connection configuration");
  return g;
}

std::unique_ptr<cli::Command> NewCloudianCommand() {
  // Each interface has its own subgroup with a set command, while a single show at the end covers
  // all kinds of the list.
  auto g = cli::NewCommand("cloudian <subcommand>", "Set and show Cloudian configuration");

  auto& admin = g->Add(cli::NewCommand("admin <subcommand>", "Set Cloudian admin API endpoint"));
  // The first braces fill SetMember by position: kind, phrase, at_most_one_arg, url_help, user. A
  // field inserted in the middle of that struct would shift these values. trust is left out and
  // stays true.
  SetLeaf(admin, "Set Cloudian admin API endpoint",
          {model::kKindCloudianAdmin, "configure Cloudian admin API connection", false,
           "Example: https://cloudian_host:19443", true},
          {"URL of Cloudian admin API", "username of the admin account to visit Cloudian admin API",
           "password of the admin account to visit Cloudian admin API",
           "ignore secret complexity validation for the Cloudian admin account secret"});

  auto& console = g->Add(cli::NewCommand("console <subcommand>", "Set Cloudian Management Console endpoint"));
  // The shared secret travels in the same secret field as a password, so it meets the same policy
  // and the same --force.
  SetLeaf(console, "Set Cloudian Management Console endpoint",
          {model::kKindCloudianConsole, "configure Cloudian Management Console connection", false,
           "Example: https://cloudian_host:8443", true},
          {"URL of Cloudian Management Console", "username of admin account to visit Cloudian Management Console",
           "SSO shared secret for Cloudian Management Console",
           "ignore secret complexity validation for the shared secret"});

  auto& s3 = g->Add(cli::NewCommand("s3 <subcommand>", "Set Cloudian S3 API endpoint"));
  // The row stops after the URL example, so user stays false and only --url is offered. The true
  // lets one positional argument pass.
  SetLeaf(s3, "Set Cloudian S3 API endpoint",
          {model::kKindCloudianS3, "configure Cloudian S3 API connection", true,
           "Example: https://cloudian_host:8443"},
          {"URL of Cloudian S3 API endpoint"});

  auto& iam = g->Add(cli::NewCommand("iam <subcommand>", "Configure IAM Service Endpoint"));
  SetLeaf(iam, "Set Cloudian IAM API endpoint",
          {model::kKindCloudianIAM, "configure Cloudian IAM API connection", true,
           "Example: https://cloudian_host:16080"},
          {"URL of Cloudian IAM API endpoint"});

  // The kinds come from the model's list, whose order is the order of the printed blocks.
  ShowLeaf(*g, "Show Cloudian endpoints",
           {.phrase = "show Cloudian configuration", .kinds = model::CloudianKindList()},
           "show secret with Cloudian configuration");
  return g;
}

std::unique_ptr<cli::Command> NewECSCommand() {
  auto g = cli::NewCommand("ecs <subcommand>", "Set and show ECS configuration");

  auto& admin = g->Add(cli::NewCommand("admin <subcommand>", "Set ECS admin API endpoint"));
  SetLeaf(admin, "Set ECS admin API endpoint",
          {model::kKindECSAdmin, "configure ECS admin API connection", false, "Example: https://ecs_host:4443",
           true},
          {"URL of ECS admin API", "username of the admin account to visit ECS admin API",
           "password of the admin account to visit ECS admin API",
           "ignore secret complexity validation for the ECS admin account secret"});

  auto& console = g->Add(cli::NewCommand("console <subcommand>", "Set ECS Management Console API endpoint"));
  // The example also allows an http URL; for such an endpoint AskAcceptCert lets a failed
  // certificate comparison pass without a question.
  SetLeaf(console, "Set ECS Management Console endpoint",
          {model::kKindECSConsole, "configure ECS Management Console connection", false,
           "Example: https://ecs_host:9021 or http://ecs_host:9020"},
          {"URL of ECS Management Console"});

  auto& s3 = g->Add(cli::NewCommand("s3 <subcommand>", "Set ECS s3 API endpoint"));
  // Unlike the Cloudian S3 row this one has false for at_most_one_arg, so a stray argument ends
  // the command with status 1.
  SetLeaf(s3, "Set ECS S3 API endpoint",
          {model::kKindECSS3, "configure ECS S3 API connection", false, "Example: https://ecs_host:8443"},
          {"URL of ECS S3 API endpoint"});

  // One failing kind ends this listing, so the kinds after it in the list are not shown.
  ShowLeaf(*g, "Show ECS endpoints", {.phrase = "show ECS configuration", .kinds = model::ECSKindList()},
           "show secret with ECS configuration");
  return g;
}

}  // namespace yub::admin::cmd
