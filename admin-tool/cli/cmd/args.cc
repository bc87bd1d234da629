// args: single configuration keys through the keeper's debug settings; jvmargs: the
// middleware's extra Java options.
#include "admin-tool/cli/cmd/args.h"

#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/args.h"
#include "admin-tool/cli/model/checker.h"

namespace yub::admin::cmd {
namespace {

// Takes its options by value because collection writes positional and prompted input straight into
// o.key and o.value, through the pointers held in values. o must therefore outlive every use of bg
// in this function.
int RunArgs(ArgsOptions o, const cli::Invocation& inv, const char* phrase, const char* kind, ArgCheck check) {
  auto bg = Background::New(inv, phrase, {check});
  if (!bg) return bg.error().status;
  std::vector<Value> values{{&o.key, "Key   ", ""}};
  // Get and Delete never ask for a value. For them o.value goes on as the caller gave it, which is
  // empty from the command line because args get and args del have no -v flag.
  if (std::string(kind) == "Set") values.push_back({&o.value, "Value ", ""});
  bg->SetValues(std::move(values));
  // The positional argument is a source only under the check that admits one. With `args get
  // tuning.a` no flag is set, so RecordFromArgs fills the key; set accepts no positional
  // arguments, so an empty key or value goes straight to the prompt.
  auto got = check == &model::CheckAtMostOneArgs
                 ? bg->MustGetValues({RecordFromFlag, RecordFromArgs, RecordFromPrompt})
                 : bg->MustGetValues({RecordFromFlag, RecordFromPrompt});
  if (!got) return got.error().status;
  // Checked after collection so that one test covers a key from the flag, the argument or the
  // prompt. A key such as "k " ends here with status 2, before a connection is opened.
  if (auto ok = model::CheckArgsKey(o.key); !ok) return bg->Fail(2, ok.error()).status;
  model::Args a{o.key, kind, o.value};
  return CallAndPrint(*bg, [&](model::Server& s) { return model::ArgsOpt(s, a); });
}

}  // namespace

int RunArgsSet(const ArgsOptions& o, const cli::Invocation& inv) {
  return RunArgs(o, inv, "set YUB service argument", "Set", &model::CheckEqualZeroArgs);
}

int RunArgsGet(const ArgsOptions& o, const cli::Invocation& inv) {
  return RunArgs(o, inv, "get YUB service argument", "Get", &model::CheckAtMostOneArgs);
}

int RunArgsDelete(const ArgsOptions& o, const cli::Invocation& inv) {
  return RunArgs(o, inv, "delete YUB service argument", "Delete", &model::CheckAtMostOneArgs);
}

int RunArgsShow(const cli::Invocation& inv) {
  return CallOnly(inv, "show YUB service arguments", [](model::Server& s) { return model::ListArgs(s); });
}

// Works on a copy because the prompt stores its answer through a pointer and the caller's options
// are const. The key field is not read.
int RunJvmargsSet(const ArgsOptions& options, const cli::Invocation& inv) {
  ArgsOptions o = options;
  auto bg = Background::New(inv, "set the java options argument");
  if (!bg) return bg.error().status;
  bg->SetValues({{&o.value, "Value ", ""}});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromPrompt}); !ok) return ok.error().status;
  return CallAndPrint(*bg, [&](model::Server& s) { return model::SetJvmargs(s, o.value); });
}

int RunJvmargsDelete(const cli::Invocation& inv) {
  return CallOnly(inv, "del the java options argument", [](model::Server& s) { return model::DeleteJvmargs(s); });
}

int RunJvmargsShow(const cli::Invocation& inv) {
  return CallOnly(inv, "show the java options argument", [](model::Server& s) { return model::ShowJvmargs(s); });
}

std::unique_ptr<cli::Command> NewArgsCommand() {
  auto args = cli::NewCommand("args <subcommand>", "Set / get / del / show current configuration");

  auto& set = args->Add(cli::NewCommand("set", "Set YUB service arguments"));
  // Each leaf with flags has its own options object. The parser writes into its fields by
  // reference and the action holds a shared pointer to it, so it outlives this function and the
  // parsed values reach the run function.
  auto set_o = std::make_shared<ArgsOptions>();
  set.app->add_option("-k,--k", set_o->key, "name of the argument");
  set.app->add_option("-v,--v", set_o->value, "value of the argument");
  set.action = Action(set_o, RunArgsSet);

  auto& get = args->Add(cli::NewCommand("get", "Get YUB service argument by key"));
  auto get_o = std::make_shared<ArgsOptions>();
  get.app->add_option("-k,--k", get_o->key, "name of the argument");
  get.action = Action(get_o, RunArgsGet);

  auto& del = args->Add(cli::NewCommand("del", "Delete YUB service argument by key"));
  auto del_o = std::make_shared<ArgsOptions>();
  del.app->add_option("-k,--k", del_o->key, "name of the argument");
  del.action = Action(del_o, RunArgsDelete);

  auto& show = args->Add(cli::NewCommand("show", "Show all YUB arguments"));
  // With no options to carry, the run function itself fits the action's signature.
  show.action = RunArgsShow;
  return args;
}

std::unique_ptr<cli::Command> NewJvmargsCommand() {
  auto jvm = cli::NewCommand("jvmargs <subcommand>",
                             "Set / del / show current java options argument configuration");

  auto& set = jvm->Add(cli::NewCommand("set", "Set java options argument configuration"));
  auto options = std::make_shared<ArgsOptions>();
  set.app->add_option("-v,--v", options->value,
                      "value of java options argument,please wrap the value in double quotes");
  set.action = Action(options, RunJvmargsSet);

  auto& del = jvm->Add(cli::NewCommand("del", "Delete java options argument configuration"));
  del.action = RunJvmargsDelete;

  auto& show = jvm->Add(cli::NewCommand("show", "Show all YUB arguments"));
  show.action = RunJvmargsShow;
  return jvm;
}

}  // namespace yub::admin::cmd
