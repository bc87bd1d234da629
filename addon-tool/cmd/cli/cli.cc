/*
 * Turns the program's arguments into one executed command. Run makes a factory; NewCommand first
 * loads the document chosen by --source into the configuration store, then declares the root flags
 * and adds the verbs from a static table and the local manifest. buildCommandArgs puts the words
 * of the stored parameter "operation" before the typed arguments, so it has to be called after
 * that loading. Execute parses the result, descends to the deepest parsed command, and calls the
 * nearest pre-run step and then the run step. Failures travel back as error values.
 */
#include "addon-tool/cmd/cli/cli.h"

#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/cmd/certificate/certificate.h"
#include "addon-tool/cmd/instance/cancel/cancel.h"
#include "addon-tool/cmd/instance/create/create.h"
#include "addon-tool/cmd/instance/delete/delete.h"
#include "addon-tool/cmd/instance/get/get.h"
#include "addon-tool/cmd/instance/publish/publish.h"
#include "addon-tool/cmd/instance/retry/retry.h"
#include "addon-tool/cmd/instance/rollback/rollback.h"
#include "addon-tool/cmd/instance/upgrade/upgrade.h"
#include "addon-tool/cmd/invoke/invoke.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/cmd/solution/solution.h"
#include "addon-tool/cmd/trust/trust.h"
#include "addon-tool/cmd/version/version.h"
#include "addon-tool/global/global.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/json.h"
#include "common/encoding/base64.h"
#include "common/encoding/quote.h"
#include "common/yamljson/yaml_json.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::cmd::cli {
namespace {

using json = nlohmann::json;

// The value after the first argument that is exactly "--<name>"; none when there is no such
// argument, it is the last one, or the value is empty.
std::optional<std::string> RawFlag(const std::vector<std::string>& argv, const std::string& name) {
  // The first exact match settles the result: if its value is absent or empty, a later repetition
  // of the flag is not consulted. The joined form --source=json does not compare equal, so it
  // selects nothing.
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] != "--" + name) continue;
    if (i + 1 >= argv.size() || argv[i + 1].empty()) return std::nullopt;
    return argv[i + 1];
  }
  return std::nullopt;
}

// The decoder's own words, without the input it had read: a document may hold secrets.
errors::Error DecodeError(const std::exception& e) {
  std::string text = e.what();
  if (auto at = text.find("] "); text.starts_with("[json.exception") && at != std::string::npos) {
    text = text.substr(at + 2);
  }
  // The parser quotes the input it last consumed after this phrase, so the message ends just
  // before it.
  if (auto at = text.find("; last read"); at != std::string::npos) text.resize(at);
  return errors::Wrap(errors::Foreign(text));
}

// With first_value_only the text may go on after the first JSON value, which the stdin source
// allows; the other JSON sources must be one whole document.
errors::Result<json> DecodeJson(std::string_view text, bool first_value_only) {
  auto doc = first_value_only ? common::boundedjson::ParseFirst(text) : common::boundedjson::Parse(text);
  // The message is put into an exception object only because DecodeError takes one and does the
  // trimming.
  if (!doc) return std::unexpected(DecodeError(std::runtime_error(doc.error().message)));
  return std::move(*doc);
}

errors::Result<json> DecodeYaml(std::string_view text) {
  auto doc = common::yamljson::DecodeOne(text);
  if (!doc) return std::unexpected(errors::Wrap(errors::Foreign(doc.error())));
  return std::move(*doc);
}

// The error names the input offset where decoding stopped: "%%%" fails at byte 0.
errors::Result<std::string> DecodeBase64(std::string_view text) {
  auto bytes = common::encoding::Base64Decode(text);
  if (!bytes) {
    return std::unexpected(errors::Wrap(
        errors::Foreign(fmt::format("illegal base64 data at input byte {}", bytes.error()))));
  }
  return std::move(*bytes);
}

// Serves the error for a document that is not an object, so objects have no case here; whatever
// matches none of the tests is called null.
const char* TypeName(const json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// The parser writes into these fields through references taken when the flags are declared, so the
// object has to stay at one address until the parse is over. The root's pre-run closure shares its
// ownership for that reason.
struct RootOptions {
  LoggingOptions logging;
  DorvikOptions dorvik;
  ProgressOptions progress;
  std::string source, source_json, source_yaml, source_file;
};

// Runs after the parse, when the flag values in o are filled in, and before the command's run
// step, which therefore sees the chosen logging and collector.
errors::Status RootPreRun(Factory& f, Command& root, const RootOptions& o, Command& cmd,
                          const std::vector<std::string>& args) {
  (void)cmd;
  if (auto s = RunParentPreRun(root, args); !s) return s;
  if (global::IsShellExecutionContext()) {
    // The embedding environment owns logging and the collector.
    progress::SetSilent(o.progress.NoProgress);
    // Returning here leaves f.Usage as the factory had it; the flags for logging and for the
    // collector have no effect in this context.
    return {};
  }
  o.logging.Configure();
  if (o.dorvik.DisableDorvik) {
    f.Usage = std::make_shared<analytics::VoidCollector>();
  } else {
    f.Usage = analytics::NewVantrelCollector(f.Env, &f.Folder);
  }
  progress::SetSilent(o.progress.NoProgress);
  return {};
}

// Cuts a joined value off: "--passwrd=abc" gives "--passwrd". Without '=' the search yields npos
// and the whole argument is kept.
std::string FlagName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

using Constructor = errors::Result<CommandPtr> (*)(Factory&);
using OperationConstructor = CommandPtr (*)(Factory&, const addon::solution::Operation&);

// A word below the root: a command of its own, or a verb group (no run step) of nouns, each noun
// made by its command's constructor.
struct Verb {
  const char* name = nullptr;  // none: `nouns` holds the one constructor of a command of its own
  const char* help = nullptr;
  std::vector<Constructor> nouns;
  // One more noun per operation of the local manifest; a group left without nouns is left out.
  OperationConstructor per_operation = nullptr;
};

// Leaves name null, which is the mark by which AddVerbs tells a command of its own from a group;
// the list then holds exactly one constructor.
Verb Own(Constructor make) { return {.nouns = {make}}; }
Verb Group(const char* name, const char* help, std::vector<Constructor> nouns,
           OperationConstructor per_operation = nullptr) {
  return {.name = name, .help = help, .nouns = std::move(nouns), .per_operation = per_operation};
}

// The command tree below the root, in the order of the help text. The instance leaves declare one
// flag per input of the local manifest; `invoke` has a noun per operation and is there only when
// the manifest declares one.
const std::vector<Verb>& Tree() {
  // Built on the first call and shared from then on. It holds function pointers and text but no
  // commands, so several roots can be made from it, each over its own factory.
  static const std::vector<Verb> tree = {
      Own(trust::NewCommand),
      Own(bootstrap::NewCommand),
      Group("get", "Display one or many resources.", {instance::get::NewGetCommand, certificate::NewGetCommand}),
      Group("create", "Create resources.", {solution::NewCreateCommand, instance::create::NewCreateCommand}),
      Group("delete", "Delete resources.", {solution::NewDeleteCommand, instance::remove::NewDeleteCommand}),
      Group("cancel", "Cancel resources.", {instance::cancel::NewCancelCommand}),
      Group("upgrade", "Upgrade resources.", {instance::upgrade::NewUpgradeCommand}),
      Group("rollback", "Rollback last failed operation.", {instance::rollback::NewRealizeCommand}),
      Group("retry", "Retry operation.", {instance::retry::NewRetryCommand}),
      Own(version::NewCommand),
      Group("publish", "Publish operation.", {instance::publish::NewPublishCommand}),
      Group("invoke", "Invoke add-on operation.", {}, invoke::NewOperationInstance),
  };
  return tree;
}

// The verbs of the tree under root, in order; the first error of a constructor.
errors::Status AddVerbs(Factory& f, const addon::solution::Manifest& manifest, Command& root) {
  for (const Verb& verb : Tree()) {
    if (verb.name == nullptr) {
      auto command = verb.nouns.front()(f);
      if (!command) return std::unexpected(command.error());
      root.Add(std::move(*command));
      continue;
    }
    // A group gets no run step, and that is what makes Execute print its help when it is invoked
    // without a noun.
    CommandPtr group = cmd::NewCommand(verb.name, verb.help);
    for (Constructor make : verb.nouns) {
      auto noun = make(f);
      if (!noun) return std::unexpected(noun.error());
      group->Add(std::move(*noun));
    }
    // Nouns from the manifest follow the fixed ones, in the manifest's order.
    if (verb.per_operation != nullptr) {
      for (const auto& operation : manifest.Operations) group->Add(verb.per_operation(f, operation));
    }
    // "invoke" has no fixed nouns, so a manifest without operations leaves the group empty and it
    // is dropped here instead of showing up in the help.
    if (!group->children.empty()) root.Add(std::move(group));
  }
  return {};
}

}  // namespace

// Works in stages: find the kind, find its companion flag, decode, check the shape, then store.
// The store is written in the last stage alone, so a failure before it leaves the store unchanged.
// Without --source nothing is read and the call succeeds.
errors::Status bindSourceToSettings(const std::vector<std::string>& argv, ConfigStore& store,
                                    platform::Env& env) {
  auto kind = RawFlag(argv, "source");
  if (!kind) return {};
  struct Source {
    const char* kind;
    const char* companion;
    const char* missing;
  };
  // An empty companion means that no further flag is needed. Plain and encoded kinds share a
  // companion, so the kind alone decides whether the value is base64. The {} in a message receives
  // the companion's name.
  static const Source kSources[] = {
      {"stdin", "", ""},
      {"json", "source-json", "input parameters in JSON format must be provided to --{} flag"},
      {"yaml", "source-yaml", "input parameters in YAML format must be provided to --{} flag"},
      {"json-file", "source-file",
       "file with input parameters in JSON format must be provided to --{} flag"},
      {"json-encoded", "source-json",
       "input parameters in base64-encoded JSON format must be provided to --{} flag"},
      {"yaml-encoded", "source-yaml",
       "input parameters in base64-encoded YAML format must be provided to --{} flag"},
  };
  const Source* source = nullptr;
  for (const auto& s : kSources) {
    // The comparison is exact and case matters: "json" is found, "JSON" is refused.
    if (*kind == s.kind) source = &s;
  }
  if (source == nullptr) return std::unexpected(errors::Newf("unrecognized input source '{}'", *kind));
  std::string value;
  if (*source->companion != '\0') {
    auto v = RawFlag(argv, source->companion);
    if (!v) {
      // The pattern comes from the table at run time, so fmt must be told to skip its compile-time
      // check of the format string.
      return std::unexpected(errors::New(fmt::format(fmt::runtime(source->missing), source->companion)));
    }
    value = *v;
  }

  errors::Result<json> doc;
  const std::string k = *kind;
  if (k == "stdin") {
    auto text = env.ReadStdin();
    if (!text) return std::unexpected(errors::Wrap(text.error()));
    doc = DecodeJson(*text, true);
  } else if (k == "json") {
    doc = DecodeJson(value, false);
  } else if (k == "yaml") {
    doc = DecodeYaml(value);
  } else if (k == "json-file") {
    json parsed;
    if (auto s = utils::ParseJsonFile(value, &parsed); !s) return std::unexpected(s.error());
    doc = std::move(parsed);
  } else {
    // The kinds left at this point are json-encoded and yaml-encoded; the base64 layer comes off
    // first and the plain decoders take over.
    auto bytes = DecodeBase64(value);
    if (!bytes) return std::unexpected(bytes.error());
    doc = k == "json-encoded" ? DecodeJson(*bytes, false) : DecodeYaml(*bytes);
  }
  if (!doc) return std::unexpected(doc.error());
  // Parameters are stored by key, so an array or a scalar has nothing to offer: "[1, 2]" decodes
  // well and is still refused, as an array.
  if (!doc->is_object()) {
    return std::unexpected(errors::Wrap(errors::Foreign(
        fmt::format("cannot read {} as an object of input parameters", TypeName(*doc)))));
  }
  // Nested values are not flattened: {"host":"a","context":{"Owner":"ann"}} makes two entries, and
  // "context" keeps its object.
  for (const auto& [key, v] : doc->items()) store.Set(key, v);
  return {};
}

std::vector<std::string> buildCommandArgs(const std::vector<std::string>& argv,
                                          const ConfigStore& store) {
  std::vector<std::string> rest;
  // The guard matters because begin() + 1 on an empty vector would lie past its end.
  if (!argv.empty()) rest.assign(argv.begin() + 1, argv.end());
  std::string operation = store.GetString("operation");
  if (operation.empty()) return rest;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t blank = operation.find(' ', start);
    // With "create instance" the first blank is at 6, giving "create", and the next start is 7.
    // There blank is npos, and substr clamps the huge count to the end of the text, giving
    // "instance". Two blanks in a row yield an empty word between them.
    out.push_back(operation.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // The operation's words lead so that they select the command; the typed flags follow them and
  // are parsed in its context.
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

namespace {

// The document is bound before any flag is declared because the Bind calls below receive the
// store. A failed binding ends the build with no tree at all.
errors::Result<CommandPtr> NewCommandTree(Factory& f, const std::vector<std::string>& argv) {
  if (auto s = bindSourceToSettings(argv, f.Config, f.Env); !s) return std::unexpected(s.error());

  auto options = std::make_shared<RootOptions>();
  CommandPtr root = cmd::NewCommand("plr-ext", "Halvek Pellory Solution Add-On CLI");
  root->long_help =
      "Halvek Pellory Solution Add-On CLI facilitates the installation, reconfiguration, upgrade "
      "and removal of Solutions Add-Ons and their elements.";
  root->flags->description(root->long_help);
  // The closure is stored in the root itself, so it holds a plain pointer. Moving the CommandPtr
  // to the caller does not move the Command it points to.
  Command* self = root.get();
  root->pre_run = [self, options, &f](Command& cmd, const std::vector<std::string>& args) {
    return RootPreRun(f, *self, *options, cmd, args);
  };

  CLI::App& flags = *root->flags;
  // Accepted so that the parser knows them; the document was read from the raw arguments.
  flags.add_option("--source", options->source,
                   "Source of the input parameters. One of: (stdin, json, json-encoded, yaml, "
                   "yaml-encoded)");
  flags.add_option("--source-json", options->source_json, "Input parameters in JSON format");
  flags.add_option("--source-yaml", options->source_yaml, "Input parameters in YAML format");
  flags.add_option("--source-file", options->source_file, "Input parameters from file");
  options->logging.BindLoggingFlags(flags, f.Config);
  options->dorvik.BindDorvikFlags(flags, f.Config);
  options->progress.BindProgressFlags(flags, f.Config);

  // The tree is made of the local manifest: outside a solution folder no command exists.
  auto manifest = f.Folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  if (auto s = AddVerbs(f, **manifest, *root); !s) return std::unexpected(s.error());
  return root;
}

}  // namespace

// No exception of the parser leaves here: a declaration it refuses is an error of the run.
errors::Result<CommandPtr> NewCommand(Factory& f, const std::vector<std::string>& argv) {
  try {
    // Declaring flags can throw, for instance when a name is added twice to one command, and some
    // flag names come from the manifest's inputs.
    return NewCommandTree(f, argv);
  } catch (const CLI::Error& e) {
    return std::unexpected(errors::Foreign(e.what()));
  } catch (...) {
    return std::unexpected(errors::Wrap(std::current_exception()));
  }
}

errors::Status Execute(Command& root, const std::vector<std::string>& args, platform::Env& env) {
  // This parse overload takes its arguments from the back of the vector: {"get", "certificate"}
  // has to be passed as {"certificate", "get"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.flags->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)env.WriteConsole(platform::Console::kOut, root.flags->help());
    // Asking for help counts as success, and no pre-run or run step is called. CallForHelp derives
    // from CLI::Error, so its handler has to stand before the general one.
    return {};
  } catch (const CLI::Error& e) {
    return std::unexpected(errors::Foreign(e.what()));
  }

  // Goes down one level per round through the child that was parsed and stops where there is none:
  // for "get certificate" it moves from the root to get and then to certificates.
  Command* leaf = &root;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (auto& child : leaf->children) {
      if (child->flags->parsed()) {
        leaf = child.get();
        deeper = true;
        break;
      }
    }
  }

  // Whatever no command took reached the root. Only the flag's name is repeated: a mistyped
  // secret flag is followed by the secret.
  std::vector<std::string> positional;
  for (const std::string& extra : root.flags->remaining(true)) {
    // A lone "-" has length 1 and counts as a positional argument. The first unknown flag ends the
    // loop, before a value that follows it is looked at.
    if (extra.size() > 1 && extra[0] == '-') {
      if (extra[1] == '-') return std::unexpected(errors::Newf("unknown flag: {}", FlagName(extra)));
      return std::unexpected(
          errors::Newf("unknown shorthand flag: '{}' in {}", extra[1], FlagName(extra)));
    }
    positional.push_back(extra);
  }
  // For a group, a leftover word can only be a mistyped noun: "get frobnicate" is reported as
  // unknown for "plr-ext get". A command with a run step receives such words as its arguments.
  if (!leaf->run) {
    if (!positional.empty()) {
      return std::unexpected(errors::Newf("unknown command {} for {}",
                                          common::encoding::GoQuote(positional.front()),
                                          common::encoding::GoQuote(leaf->Path())));
    }
    // The root renders the help of the parsed group with its whole path, as --help does.
    (void)env.WriteConsole(platform::Console::kOut, root.flags->help());
    return {};
  }

  // Searching upward from the leaf, the first pre-run step found is the only one called here, and
  // it is given the leaf. A command with its own step hides the root's unless that step calls
  // RunParentPreRun.
  for (Command* c = leaf; c != nullptr; c = c->parent) {
    if (c->pre_run) {
      if (auto s = c->pre_run(*leaf, positional); !s) return s;
      break;
    }
  }
  return leaf->run(*leaf, positional);
}

errors::Status Run(const std::vector<std::string>& argv) {
  // The locals are declared in order of dependence: the factory refers to the store and the
  // folder, and the tree refers to the factory, so destruction in reverse order removes the tree
  // first.
  platform::Env& env = platform::Env::Default();
  ConfigStore store(&env);
  addon::solution::SolutionFolder folder(addon::solution::FolderOptions::FromBuild());
  Factory f{.Env = env, .Config = store, .Folder = folder};
  auto root = NewCommand(f, argv);
  if (!root) return std::unexpected(root.error());
  try {
    // The store now holds the document's parameters, because NewCommand has bound them; reading
    // "operation" any earlier would miss one given there.
    return Execute(**root, buildCommandArgs(argv, f.Config), f.Env);
  } catch (const CLI::Error& e) {
    // Execute already converts the errors of its own parse; this covers parser exceptions thrown
    // out of a pre-run or run step.
    return std::unexpected(errors::Foreign(e.what()));
  }
}

}  // namespace yub::addon::cmd::cli
