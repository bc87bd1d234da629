// args: single configuration keys through the keeper's debug settings; jvmargs: the
// middleware's extra Java options.
#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/args.h"
#include "admin-tool/cli/model/checker.h"

namespace yub::admin::cmd {
namespace {

// The flags of one args or jvmargs command.
struct ArgsOptions {
  std::string key, value;
};

void RunArgs(ArgsOptions o, const cli::Invocation& inv, const char* phrase, const char* kind, ArgCheck check) {
  Background bg(inv, phrase, {check});
  std::vector<Value> values{{&o.key, "Key   ", ""}};
  if (std::string(kind) == "Set") values.push_back({&o.value, "Value ", ""});
  bg.SetValues(std::move(values));
  if (check == &model::CheckAtMostOneArgs) {
    bg.MustGetValues({RecordFromFlag, RecordFromArgs, RecordFromPrompt});
  } else {
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
  }
  if (auto ok = model::CheckArgsKey(o.key); !ok) bg.Fail(2, ok.error());
  model::Args a{o.key, kind, o.value};
  std::cout << bg.MustCallRPC([&](model::Server& s) { return model::ArgsOpt(s, a); });
}

}  // namespace

std::unique_ptr<cli::Command> NewArgsCommand() {
  auto args = cli::NewCommand("args <subcommand>", "Set / get / del / show current configuration");

  auto& set = args->Add(cli::NewCommand("set", "Set YUB service arguments"));
  auto set_o = std::make_shared<ArgsOptions>();
  set.app->add_option("-k,--k", set_o->key, "name of the argument");
  set.app->add_option("-v,--v", set_o->value, "value of the argument");
  set.action = [set_o](const cli::Invocation& inv) {
    RunArgs(*set_o, inv, "set YUB service argument", "Set", &model::CheckEqualZeroArgs);
  };

  auto& get = args->Add(cli::NewCommand("get", "Get YUB service argument by key"));
  auto get_o = std::make_shared<ArgsOptions>();
  get.app->add_option("-k,--k", get_o->key, "name of the argument");
  get.action = [get_o](const cli::Invocation& inv) {
    RunArgs(*get_o, inv, "get YUB service argument", "Get", &model::CheckAtMostOneArgs);
  };

  auto& del = args->Add(cli::NewCommand("del", "Delete YUB service argument by key"));
  auto del_o = std::make_shared<ArgsOptions>();
  del.app->add_option("-k,--k", del_o->key, "name of the argument");
  del.action = [del_o](const cli::Invocation& inv) {
    RunArgs(*del_o, inv, "delete YUB service argument", "Delete", &model::CheckAtMostOneArgs);
  };

  auto& show = args->Add(cli::NewCommand("show", "Show all YUB arguments"));
  show.action = [](const cli::Invocation& inv) {
    Background bg(inv, "show YUB service arguments");
    std::cout << bg.MustCallRPC([](model::Server& s) { return model::ListArgs(s); });
  };
  return args;
}

std::unique_ptr<cli::Command> NewJvmargsCommand() {
  auto jvm = cli::NewCommand("jvmargs <subcommand>",
                             "Set / del / show current java options argument configuration");

  auto& set = jvm->Add(cli::NewCommand("set", "Set java options argument configuration"));
  auto options = std::make_shared<ArgsOptions>();
  set.app->add_option("-v,--v", options->value,
                      "value of java options argument,please wrap the value in double quotes");
  set.action = [options](const cli::Invocation& inv) {
    ArgsOptions o = *options;
    Background bg(inv, "set the java options argument");
    bg.SetValues({{&o.value, "Value ", ""}});
    bg.MustGetValues({RecordFromFlag, RecordFromPrompt});
    std::cout << bg.MustCallRPC([&](model::Server& s) { return model::SetJvmargs(s, o.value); });
  };

  auto& del = jvm->Add(cli::NewCommand("del", "Delete java options argument configuration"));
  del.action = [](const cli::Invocation& inv) {
    Background bg(inv, "del the java options argument");
    std::cout << bg.MustCallRPC([](model::Server& s) { return model::DeleteJvmargs(s); });
  };

  auto& show = jvm->Add(cli::NewCommand("show", "Show all YUB arguments"));
  show.action = [](const cli::Invocation& inv) {
    Background bg(inv, "show the java options argument");
    std::cout << bg.MustCallRPC([](model::Server& s) { return model::ShowJvmargs(s); });
  };
  return jvm;
}

}  // namespace yub::admin::cmd
