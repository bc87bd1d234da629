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

// The flags of the ruvo set commands (the s3 one has no user, secret or force).
struct RuvoSetOptions {
  // Chooses between the two set commands. It is fixed when the command tree is built and is not a
  // flag.
  bool admin = false;
  std::string name, url, user, secret;
  bool force = false;
};
struct AmazonSetOptions {
  std::string region, access_key, secret_key;
};
struct AmazonShowOptions {
  bool with_secret = false;
};
struct EnableRuvoOptions {
  std::string name;
};

const std::string kRuvoNameLabel = "RUVO Compliant Platform Name ";
const char kErrPlatformsNumber[] = "only a single platform is supported.";
const char kErrPlatformsName[] =
    "the paltform name is invalid, please input 'cloudian', 'ecs' or 'amazon'.\nOr if you want to enable RUVO "
    "compliant platform, please use command 'yub platforms enable ruvo --name <name>'";

// Splits at every comma and keeps empty parts, without trimming spaces: "a,,b" gives "a", "" and
// "b", and "a, b" gives "a" and " b". Empty text gives one empty part, so the result always has at
// least one element.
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

// Turns a failed storability check into a Stop with status 2. The text in `what` tells the check
// which value it is looking at, so callers pass a readable noun phrase.
Step<> MustBeStorable(const Background& bg, const std::string& what, const std::string& text) {
  if (auto r = model::CheckStorable(what, text); !r) return std::unexpected(bg.Fail(2, r.error()));
  return {};
}

// The count is tested before the names, so "cloudian,ecs" gets the single-platform message
// although both names are known. Names must match exactly: "ECS", " ecs" and the empty part from
// empty text are all refused with the name message.
Step<> MustCheckPlatforms(const Background& bg, const std::vector<std::string>& names) {
  if (names.size() > 1) return std::unexpected(bg.Fail(2, model::Plain(kErrPlatformsNumber)));
  for (const auto& n : names)
    if (n != "cloudian" && n != "ecs" && n != "amazon")
      return std::unexpected(bg.Fail(2, model::Plain(kErrPlatformsName)));
  return {};
}

// Serves both the admin and the s3 set command. Username and secret are asked for, checked and
// sent only for admin; for s3 they go to the endpoint as empty strings.
int RunRuvoSet(const RuvoSetOptions& options, const cli::Invocation& inv) {
  // The values below hold pointers through which the input is written, so they need a local copy:
  // the options are const here.
  RuvoSetOptions f = options;
  const bool admin = f.admin;
  auto bg = Background::New(inv, admin ? "set ruvo admin endpoint" : "set ruvo s3 endpoint");
  if (!bg) return bg.error().status;
  std::vector<Value> values{{&f.name, kRuvoNameLabel, ""}, {&f.url, "URL      ", ""}};
  // Added before SetValues, so the username is collected in the same pass as name and URL.
  if (admin) values.push_back({&f.user, "Username ", ""});
  bg->SetValues(values);
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  // The secret is not in the value list. It has its own step, which also gets the force flag, and
  // it comes after the other values are complete.
  if (admin) {
    if (auto ok = bg->MustGetPassword(&f.secret, f.force); !ok) return ok.error().status;
  }
  // The checks run after collection, so they cover a value whether it came from a flag or a
  // prompt. The first failure ends the command before any keeper call.
  if (auto ok = MustBeStorable(*bg, "the platform name", f.name); !ok) return ok.error().status;
  if (auto ok = MustBeStorable(*bg, "the URL", f.url); !ok) return ok.error().status;
  if (admin) {
    if (auto ok = MustBeStorable(*bg, "the username", f.user); !ok) return ok.error().status;
  }
  // The kind tells the keeper model which of the two endpoints is being set; the remaining options
  // are the collected values.
  auto e = model::NewRuvoEndpoint({model::WithRuvoName(f.name), model::WithRuvoKind(admin ? "Admin" : "S3"),
                                   model::WithRuvoURL(f.url), model::WithRuvoUsername(admin ? f.user : ""),
                                   model::WithRuvoSecret(admin ? f.secret : "")});
  return CallAndPrint(*bg, [&](model::Server& s) { return e.Set(s); });
}

// Follows the same path as the ruvo set: copy the flags, collect into the copy, check, then make
// one keeper call with a model built from the result.
int RunAmazonSet(const AmazonSetOptions& options, const cli::Invocation& inv) {
  AmazonSetOptions f = options;
  auto bg = Background::New(inv, "set amazon master account's region, access-key and secret-key");
  if (!bg) return bg.error().status;
  // The order here is the order of the list handed to the recorders. The secret key is the only
  // entry that sets the fourth field.
  bg->SetValues({{&f.region, "Region     ", "Example: us-west-2"},
                 {&f.access_key, "Access Key ", ""},
                 {&f.secret_key, "Secret Key ", "", true}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  if (auto ok = MustBeStorable(*bg, "the region", f.region); !ok) return ok.error().status;
  if (auto ok = MustBeStorable(*bg, "the access key", f.access_key); !ok) return ok.error().status;
  auto a = model::NewAmazon({model::WithAWSRegion(f.region), model::WithAccessKey(f.access_key),
                             model::WithSecretKey(f.secret_key)});
  return CallAndPrint(*bg, [&](model::Server& s) { return a.Set(s); });
}

// Nothing is collected here, so the options are read directly without a copy. The flag only goes
// into the model, which is then used for the call.
int RunAmazonShow(const AmazonShowOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, "show amazon master account's region, access-key and secret-key");
  if (!bg) return bg.error().status;
  auto a = model::NewAmazon({model::WithShowSecret(o.with_secret)});
  return CallAndPrint(*bg, [&](model::Server& s) { return a.Get(s); });
}

// Takes the platform from the single optional argument or from a prompt. Since one argument at
// most is accepted, a list has to arrive as one comma-separated text, which is split and then
// refused if it holds more than one name.
int RunEnable(const cli::Invocation& inv) {
  auto bg = Background::New(inv, "enable platforms", {&model::CheckAtMostOneArgs});
  if (!bg) return bg.error().status;
  // Declared here because the value list points at it; it has to stay alive until MustGetValues
  // has filled it.
  std::string text;
  bg->SetValues({{&text, "Platforms ", "Example: cloudian, ecs or amazon"}});
  if (auto ok = bg->MustGetValues({RecordFromArgs, RecordFromPrompt}); !ok) return ok.error().status;
  auto names = SplitComma(text);
  if (auto ok = MustCheckPlatforms(*bg, names); !ok) return ok.error().status;
  // The second argument separates the two enable commands: false here for the fixed names, true
  // for ruvo names.
  auto p = model::NewPlatforms(names, false);
  return CallAndPrint(*bg, [&](model::Server& s) { return p.Enable(s); });
}

// Unlike plain enable, this accepts several names, such as "ceph,other", and has no fixed list to
// compare them with.
int RunEnableRuvo(const EnableRuvoOptions& options, const cli::Invocation& inv) {
  EnableRuvoOptions f = options;
  auto bg = Background::New(inv, "enable RUVO complaint platforms");
  if (!bg) return bg.error().status;
  bg->SetValues({{&f.name, kRuvoNameLabel, "Example: ceph"}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  auto names = SplitComma(f.name);
  // Each part is checked by itself after the split, so the check sees the names as they are sent
  // and not the joined text.
  for (const auto& n : names) {
    if (auto ok = MustBeStorable(*bg, "the platform name", n); !ok) return ok.error().status;
  }
  auto p = model::NewPlatforms(names, true);
  return CallAndPrint(*bg, [&](model::Server& s) { return p.Enable(s); });
}

int RunShowPlatforms(const cli::Invocation& inv) {
  return CallOnly(inv, "show platforms", [](model::Server& s) { return model::ShowPlatforms(s); });
}

// Adds a runnable node and returns a reference to it for declaring flags or children. The parent
// owns the node through a unique_ptr, so the reference stays valid when more siblings are added.
cli::Command& Leaf(cli::Command& parent, std::string use, std::string short_text,
                   std::function<int(const cli::Invocation&)> action) {
  auto& c = parent.Add(cli::NewCommand(std::move(use), std::move(short_text)));
  c.action = std::move(action);
  return c;
}

// CLI11 keeps a reference to var and writes to it during parsing, so var must outlive this call.
// Callers pass members of options objects held by shared_ptr.
void Text(cli::Command& c, const std::string& name, std::string& var, const std::string& help) {
  c.app->add_option("--" + name, var, help);
}
void Switch(cli::Command& c, const std::string& name, bool& var, const std::string& help) {
  c.app->add_flag("--" + name, var, help);
}

}  // namespace

std::unique_ptr<cli::Command> NewPlatformsCommand() {
  auto g = cli::NewCommand("platforms <subcommand>", "Set and show storage platform");
  // This node has both an action and a child: "enable ecs" is meant for its own action, while
  // "enable ruvo --name ceph" names the child.
  auto& enable = Leaf(*g, "enable <subcommand>",
                      "Set storage platform <cloudian, ecs or amazon> or set extended storage platform with "
                      "subcommand <ruvo>",
                      RunEnable);
  auto ruvo_o = std::make_shared<EnableRuvoOptions>();
  auto& ruvo = Leaf(enable, "ruvo", "Set RUVO compliant platform", Action(ruvo_o, RunEnableRuvo));
  Text(ruvo, "name", ruvo_o->name, "name of RUVO compliant platform");
  Leaf(*g, "show", "Show storage platform", RunShowPlatforms);
  return g;
}

std::unique_ptr<cli::Command> NewRuvoCommand() {
  auto g = cli::NewCommand("ruvo <subcommand>", "Set RUVO compliant platform endpoint");
  auto& admin = g->Add(cli::NewCommand("admin", "Set RUVO compliant platform admin API endpoint"));
  // Presetting admin makes the shared RunRuvoSet take its admin path; the s3 options below leave
  // it false.
  auto admin_o = std::make_shared<RuvoSetOptions>(RuvoSetOptions{.admin = true});
  auto& aset = Leaf(admin, "set", "Set RUVO compliant platform admin API endpoint", Action(admin_o, RunRuvoSet));
  Text(aset, "name", admin_o->name, "name of platform");
  Text(aset, "url", admin_o->url, "URL of platform admin API");
  Text(aset, "user", admin_o->user, "username of admin account to visit platform admin API");
  Text(aset, "secret", admin_o->secret, "secret of admin account to visit platform admin API");
  Switch(aset, "force", admin_o->force, "ignore secret complexity validation for the platform admin account secret");
  auto& s3 = g->Add(cli::NewCommand("s3", "Set RUVO compliant platform s3 API endpoint"));
  auto s3_o = std::make_shared<RuvoSetOptions>();
  auto& sset = Leaf(s3, "set", "Set RUVO compliant platform s3 API endpoint", Action(s3_o, RunRuvoSet));
  // Only name and URL are declared, matching what RunRuvoSet reads when admin is false.
  Text(sset, "name", s3_o->name, "name of platform");
  Text(sset, "url", s3_o->url, "URL of platform s3 API");
  return g;
}

std::unique_ptr<cli::Command> NewAmazonCommand() {
  auto g = cli::NewCommand("amazon <subcommand>", "Set and show amazon configuration");
  auto set_o = std::make_shared<AmazonSetOptions>();
  auto& set = Leaf(*g, "set", "Set amazon master account's region, access-key and secret-key",
                   Action(set_o, RunAmazonSet));
  Text(set, "region", set_o->region, "region of amazon master account");
  Text(set, "access-key", set_o->access_key, "access-key of amazon master account");
  Text(set, "secret-key", set_o->secret_key, "secret-key of amazon master account");
  // The show command has its own options object, so it shares no state with set.
  auto show_o = std::make_shared<AmazonShowOptions>();
  auto& show = Leaf(*g, "show", "Show amazon master account's region, access-key and secret-key",
                    Action(show_o, RunAmazonShow));
  Switch(show, "with-secret", show_o->with_secret, "show Amazon configuration with secret");
  return g;
}

}  // namespace yub::admin::cmd
