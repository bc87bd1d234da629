// Storage platforms: ruvo endpoints, the Amazon master account, and the choice of the platform
// the middleware serves from. Each leaf collects its values (flags, then prompts), makes one
// keeper call and prints the answer.
#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/checker.h"
#include "admin-tool/cli/model/platforms.h"

namespace yub::admin::cmd {
namespace {

// Flag variables of these groups (one command runs per process).
struct PlatformFlagValues {
  std::string name, url, user, secret, region, access_key, secret_key;
  bool force = false;
  bool with_secret = false;
};
PlatformFlagValues& PF() {
  static PlatformFlagValues v;
  return v;
}

const std::string kRuvoNameLabel = "RUVO Compliant Platform Name ";
const char kErrPlatformsNumber[] = "only a single platform is supported.";
const char kErrPlatformsName[] =
    "the paltform name is invalid, please input 'cloudian', 'ecs' or 'amazon'.\nOr if you want to enable RUVO "
    "compliant platform, please use command 'yub platforms enable ruvo --name <name>'";

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

void MustBeStorable(const Background& bg, const std::string& what, const std::string& text) {
  if (auto r = model::CheckStorable(what, text); !r) bg.Fail(2, r.error());
}

void MustCheckPlatforms(const Background& bg, const std::vector<std::string>& names) {
  if (names.size() > 1) bg.Fail(2, model::Plain(kErrPlatformsNumber));
  for (const auto& n : names)
    if (n != "cloudian" && n != "ecs" && n != "amazon") bg.Fail(2, model::Plain(kErrPlatformsName));
}

void RunRuvoSet(const cli::Invocation& inv, bool admin) {
  auto& f = PF();
  Background bg(inv, admin ? "set ruvo admin endpoint" : "set ruvo s3 endpoint");
  std::vector<Value> values{{&f.name, kRuvoNameLabel, ""}, {&f.url, "URL      ", ""}};
  if (admin) values.push_back({&f.user, "Username ", ""});
  bg.SetValues(values);
  bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  if (admin) bg.MustGetPassword(&f.secret, f.force);
  MustBeStorable(bg, "the platform name", f.name);
  MustBeStorable(bg, "the URL", f.url);
  if (admin) MustBeStorable(bg, "the username", f.user);
  auto e = model::NewRuvoEndpoint({model::WithRuvoName(f.name), model::WithRuvoKind(admin ? "Admin" : "S3"),
                                   model::WithRuvoURL(f.url), model::WithRuvoUsername(admin ? f.user : ""),
                                   model::WithRuvoSecret(admin ? f.secret : "")});
  std::cout << bg.MustCallRPC([&](model::Server& s) { return e.Set(s); });
}

void RunAmazonSet(const cli::Invocation& inv) {
  auto& f = PF();
  Background bg(inv, "set amazon master account's region, access-key and secret-key");
  bg.SetValues({{&f.region, "Region     ", "Example: us-west-2"},
                {&f.access_key, "Access Key ", ""},
                {&f.secret_key, "Secret Key ", "", true}});
  bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  MustBeStorable(bg, "the region", f.region);
  MustBeStorable(bg, "the access key", f.access_key);
  auto a = model::NewAmazon({model::WithAWSRegion(f.region), model::WithAccessKey(f.access_key),
                             model::WithSecretKey(f.secret_key)});
  std::cout << bg.MustCallRPC([&](model::Server& s) { return a.Set(s); });
}

void RunAmazonShow(const cli::Invocation& inv) {
  Background bg(inv, "show amazon master account's region, access-key and secret-key");
  auto a = model::NewAmazon({model::WithShowSecret(PF().with_secret)});
  std::cout << bg.MustCallRPC([&](model::Server& s) { return a.Get(s); });
}

void RunEnable(const cli::Invocation& inv) {
  Background bg(inv, "enable platforms", {&model::CheckAtMostOneArgs});
  std::string text;
  bg.SetValues({{&text, "Platforms ", "Example: cloudian, ecs or amazon"}});
  bg.MustGetValues({RecordFromArgs, RecordFromPrompt});
  auto names = SplitComma(text);
  MustCheckPlatforms(bg, names);
  auto p = model::NewPlatforms(names, false);
  std::cout << bg.MustCallRPC([&](model::Server& s) { return p.Enable(s); });
}

void RunEnableRuvo(const cli::Invocation& inv) {
  auto& f = PF();
  Background bg(inv, "enable RUVO complaint platforms");
  bg.SetValues({{&f.name, kRuvoNameLabel, "Example: ceph"}});
  bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  auto names = SplitComma(f.name);
  for (const auto& n : names) MustBeStorable(bg, "the platform name", n);
  auto p = model::NewPlatforms(names, true);
  std::cout << bg.MustCallRPC([&](model::Server& s) { return p.Enable(s); });
}

void RunShowPlatforms(const cli::Invocation& inv) {
  Background bg(inv, "show platforms");
  std::cout << bg.MustCallRPC([](model::Server& s) { return model::ShowPlatforms(s); });
}

cli::Command& Leaf(cli::Command& parent, std::string use, std::string short_text,
                   std::function<void(const cli::Invocation&)> action) {
  auto& c = parent.Add(cli::NewCommand(std::move(use), std::move(short_text)));
  c.action = std::move(action);
  return c;
}

void Text(cli::Command& c, const std::string& name, std::string& var, const std::string& help) {
  c.app->add_option("--" + name, var, help);
}
void Switch(cli::Command& c, const std::string& name, bool& var, const std::string& help) {
  c.app->add_flag("--" + name, var, help);
}

}  // namespace

std::unique_ptr<cli::Command> NewPlatformsCommand() {
  auto& f = PF();
  auto g = cli::NewCommand("platforms <subcommand>", "Set and show storage platform");
  auto& enable = Leaf(*g, "enable <subcommand>",
                      "Set storage platform <cloudian, ecs or amazon> or set extended storage platform with "
                      "subcommand <ruvo>",
                      RunEnable);
  auto& ruvo = Leaf(enable, "ruvo", "Set RUVO compliant platform", RunEnableRuvo);
  Text(ruvo, "name", f.name, "name of RUVO compliant platform");
  Leaf(*g, "show", "Show storage platform", RunShowPlatforms);
  return g;
}

std::unique_ptr<cli::Command> NewRuvoCommand() {
  auto& f = PF();
  auto g = cli::NewCommand("ruvo <subcommand>", "Set RUVO compliant platform endpoint");
  auto& admin = g->Add(cli::NewCommand("admin", "Set RUVO compliant platform admin API endpoint"));
  auto& aset = Leaf(admin, "set", "Set RUVO compliant platform admin API endpoint",
                    [](const cli::Invocation& inv) { RunRuvoSet(inv, true); });
  Text(aset, "name", f.name, "name of platform");
  Text(aset, "url", f.url, "URL of platform admin API");
  Text(aset, "user", f.user, "username of admin account to visit platform admin API");
  Text(aset, "secret", f.secret, "secret of admin account to visit platform admin API");
  Switch(aset, "force", f.force, "ignore secret complexity validation for the platform admin account secret");
  auto& s3 = g->Add(cli::NewCommand("s3", "Set RUVO compliant platform s3 API endpoint"));
  auto& sset = Leaf(s3, "set", "Set RUVO compliant platform s3 API endpoint",
                    [](const cli::Invocation& inv) { RunRuvoSet(inv, false); });
  Text(sset, "name", f.name, "name of platform");
  Text(sset, "url", f.url, "URL of platform s3 API");
  return g;
}

std::unique_ptr<cli::Command> NewAmazonCommand() {
  auto& f = PF();
  auto g = cli::NewCommand("amazon <subcommand>", "Set and show amazon configuration");
  auto& set = Leaf(*g, "set", "Set amazon master account's region, access-key and secret-key", RunAmazonSet);
  Text(set, "region", f.region, "region of amazon master account");
  Text(set, "access-key", f.access_key, "access-key of amazon master account");
  Text(set, "secret-key", f.secret_key, "secret-key of amazon master account");
  auto& show = Leaf(*g, "show", "Show amazon master account's region, access-key and secret-key", RunAmazonShow);
  Switch(show, "with-secret", f.with_secret, "show Amazon configuration with secret");
  return g;
}

}  // namespace yub::admin::cmd
