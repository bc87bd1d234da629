/*
 * Tests the command line layer from its parts up to the whole. The first groups cover the loading
 * of input documents into the store and the rewriting of the arguments; the next run the parser
 * over a small hand-made tree that logs its steps. The last ones build the real tree over a
 * temporary solution folder and compare help texts, paths and aliases. Console output and standard
 * input are replaced by in-memory ones, so a test can assert both what was printed and that
 * nothing was.
 */
#include "addon-tool/cmd/cli/cli.h"

#include <functional>
#include <map>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/factory_stand.h"
#include "addon-tool/platform/forwarding_env.h"
#include "common/encoding/base64.h"
#include "testing/temp_dir.h"

namespace yub::addon::cmd::cli {
namespace {

using json = nlohmann::json;

// Standard input and the console of a test; no environment variables.
class TestEnv final : public platform::ForwardingEnv {
 public:
  // While unset, a read of standard input fails, which makes an unexpected read show up as an
  // error.
  std::optional<std::string> stdin_text;
  // Collects what is written to either console stream, in order, and is not cleared between calls;
  // a test that compares the whole text needs a fresh environment.
  std::string out;
  // Counts attempts, including the ones that fail.
  int stdin_reads = 0;
  errors::Result<std::string> ReadStdin() override {
    ++stdin_reads;
    if (!stdin_text) return std::unexpected(errors::Foreign("no standard input"));
    return *stdin_text;
  }
  // Hides the variables of the machine running the test, so that they cannot supply values to a
  // store over this environment.
  std::optional<std::string> LookupEnv(const std::string&) override { return std::nullopt; }
  errors::Status WriteConsole(platform::Console, std::string_view data) override {
    out += data;
    return {};
  }
};

// Puts the program path in front, as bindSourceToSettings, buildCommandArgs and NewCommand expect.
// Execute takes its arguments without it.
std::vector<std::string> Argv(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "plr-ext");
  return rest;
}

// The cases follow the stages of the binding: an unknown kind, a missing companion flag, a
// document of the wrong shape, and input that cannot be read or decoded.
TEST(BindSourceTest, RefusedSources) {
  testsupport::TempDir dir("src");
  platform::Env::Default().WriteFile(dir / "list.json", "[1]", 0644).value();
  // Valid base64 of valid JSON, so this case passes both decoders and fails at the check for an
  // object.
  const std::string list64 = common::encoding::Base64Encode("[1]");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole text, or its start when it ends in "*"
  };
  // An empty value and the joined form "--source-json={}" both count as a missing flag. A
  // companion belonging to another kind does not help either: yaml-encoded asks for --source-yaml
  // even though --source-json is there.
  const std::vector<Case> cases = {
      {{"--source", "xml"}, "unrecognized input source 'xml'"},
      {{"--source", "JSON"}, "unrecognized input source 'JSON'"},
      {{"--source", "json"}, "input parameters in JSON format must be provided to --source-json flag"},
      {{"--source", "json", "--source-json", ""},
       "input parameters in JSON format must be provided to --source-json flag"},
      {{"--source", "json", "--source-json={}"},
       "input parameters in JSON format must be provided to --source-json flag"},
      {{"--source", "yaml"}, "input parameters in YAML format must be provided to --source-yaml flag"},
      {{"--source", "json-file"},
       "file with input parameters in JSON format must be provided to --source-file flag"},
      {{"--source", "json-encoded"},
       "input parameters in base64-encoded JSON format must be provided to --source-json flag"},
      {{"--source", "yaml-encoded", "--source-json", "e30="},
       "input parameters in base64-encoded YAML format must be provided to --source-yaml flag"},
      {{"--source", "json", "--source-json", "[1, 2]"}, "cannot read array*"},
      {{"--source", "json-file", "--source-file", dir / "list.json"}, "cannot read array*"},
      {{"--source", "json-encoded", "--source-json", list64}, "cannot read array*"},
      {{"--source", "json-encoded", "--source-json", "%%%"}, "illegal base64 data at input byte 0"},
      {{"--source", "json-file", "--source-file", dir / "none.json"}, "*"},
      {{"--source", "yaml", "--source-yaml", "a: [1"}, "*"},
  };
  for (const auto& c : cases) {
    TestEnv env;
    // A new store per case keeps one case's parameters from reaching the next.
    ConfigStore store(&env);
    auto s = bindSourceToSettings(Argv(c.args), store, env);
    ASSERT_FALSE(s) << c.args[1];
    if (c.want.ends_with('*')) {
      // The star is dropped before comparing: "cannot read array*" demands that start, and "*"
      // alone leaves an empty prefix that any text satisfies. It serves the cases whose wording
      // comes from a file read or a YAML decoder.
      EXPECT_TRUE(s.error().Plain().starts_with(c.want.substr(0, c.want.size() - 1)))
          << s.error().Plain();
    } else {
      EXPECT_EQ(s.error().Plain(), c.want);
    }
    // Standard input belongs to the kind "stdin" alone; a read for another kind could block a
    // user's terminal.
    EXPECT_EQ(env.stdin_reads, 0);
  }
}

// One accepted document per kind, each with its own host name, so the value found in the store
// tells which source was used.
TEST(BindSourceTest, DocumentsFillTheStore) {
  testsupport::TempDir dir("src");
  platform::Env::Default().WriteFile(dir / "in.json", R"({"Host":"file.example"})", 0644).value();
  // Two keys on two lines, so the encoded text has to survive decoding with its line break intact.
  const std::string yaml64 = common::encoding::Base64Encode("host: y64.example\nport: 8443\n");
  const std::string json64 = common::encoding::Base64Encode(R"({"host":"j64.example"})");
  struct Case {
    std::vector<std::string> args;
    std::string host;
  };
  // The keys are spelled HOST, Host and host while the lookup below uses "host", so the spelling's
  // case must not matter. The second case puts the companion before --source, since the two flags
  // are searched for independently.
  const std::vector<Case> cases = {
      {{"--source", "json", "--source-json", R"({"HOST":"json.example","port":8443})"}, "json.example"},
      {{"--source-json", R"({"host":"late.example"})", "--source", "json"}, "late.example"},
      {{"--source", "yaml", "--source-yaml", "Host: yaml.example"}, "yaml.example"},
      {{"--source", "json-file", "--source-file", dir / "in.json"}, "file.example"},
      {{"--source", "json-encoded", "--source-json", json64}, "j64.example"},
      {{"--source", "yaml-encoded", "--source-yaml", yaml64}, "y64.example"},
      {{"--source", "stdin"}, "stdin.example"},
      // Only the separate form selects a document; an empty kind selects none.
      {{"--source=stdin"}, ""},
      {{"--source", ""}, ""},
      {{"version", "--source"}, ""},
  };
  for (const auto& c : cases) {
    TestEnv env;
    // Set for all cases, not just for stdin: a case that wrongly read it would find stdin.example
    // instead of its own host. The word after the object checks that the stdin source stops at the
    // first JSON value.
    env.stdin_text = R"({"host":"stdin.example","context":{"Owner":"ann"}} trailing)";
    ConfigStore store(&env);
    ASSERT_TRUE(bindSourceToSettings(Argv(c.args), store, env)) << c.args[0];
    // For the cases that select no document the binding still succeeds, and the lookup gives an
    // empty string.
    EXPECT_EQ(store.GetString("host"), c.host) << c.args[0];
  }
}

// The stray x stands after the password's value, so the parser has already consumed the secret
// when it fails and would quote it in its message.
TEST(BindSourceTest, DecodeErrorsDoNotRepeatTheDocument) {
  TestEnv env;
  ConfigStore store(&env);
  auto s = bindSourceToSettings(
      Argv({"--source", "json", "--source-json", R"({"password":"Pw#Secret9" x})"}), store, env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Plain().find("Secret9"), std::string::npos) << s.error().Plain();
  // Shows that the failure came from the decoder. Without this check an unrelated error, such as a
  // missing flag, would satisfy the test for the absent secret.
  EXPECT_NE(s.error().Plain().find("parse error"), std::string::npos) << s.error().Plain();
}

// Covers three states of the parameter: not set, two words, and two words with a double blank.
// Setting it again replaces the former value.
TEST(BuildCommandArgsTest, OperationWordsComeFirst) {
  TestEnv env;
  ConfigStore store(&env);
  EXPECT_EQ(buildCommandArgs(Argv({"--name", "a1"}), store),
            (std::vector<std::string>{"--name", "a1"}));
  store.Set("operation", "create instance");
  EXPECT_EQ(buildCommandArgs(Argv({"--name", "a1"}), store),
            (std::vector<std::string>{"create", "instance", "--name", "a1"}));
  store.Set("operation", "get  certificates");
  // The second blank directly follows the first, so an empty word stays between the two; the split
  // does not merge blanks.
  EXPECT_EQ(buildCommandArgs(Argv({}), store),
            (std::vector<std::string>{"get", "", "certificates"}));
}

// A tree of the root's shape: a persistent flag on the root, a group with a leaf, a leaf with a
// pre-run step of its own.
struct Tree {
  // The closures set in the constructor capture this, so an object must stay where it was made;
  // the tests create it as a local and do not copy or move it.
  CommandPtr root = cmd::NewCommand("plr-ext", "root");
  bool debug = false;
  std::string host;
  // The log of executed steps, in order. An empty log proves that nothing ran.
  std::vector<std::string> steps;
  Tree() {
    root->flags->add_flag("--debug", debug);
    // Logs the name of the command it is given, which shows that the step receives the invoked
    // leaf and not the root.
    root->pre_run = [this](Command& c, const std::vector<std::string>&) -> errors::Status {
      steps.push_back("root-pre:" + c.name);
      return {};
    };
    CommandPtr group = cmd::NewCommand("get", "group");
    CommandPtr leaf = cmd::NewCommand("certificates", "leaf");
    leaf->flags->alias("certificate");
    leaf->flags->add_option("--host", host);
    // Records the full path and the number of positional arguments, so a flag value mistaken for
    // an argument would change the count.
    leaf->run = [this](Command& c, const std::vector<std::string>& args) -> errors::Status {
      steps.push_back("run:" + c.Path() + ":" + std::to_string(args.size()));
      return {};
    };
    // The leaf is fully set up before the move, because the local pointer must not be used after
    // it.
    group->Add(std::move(leaf));
    root->Add(std::move(group));
    CommandPtr own = cmd::NewCommand("trust", "own pre-run");
    // This step hides the root's from Execute and hands over to it explicitly, after its own entry
    // in the log.
    own->pre_run = [this](Command& c, const std::vector<std::string>& args) {
      steps.push_back("own-pre");
      return RunParentPreRun(c, args);
    };
    // Fails on purpose, so that a test can see the run step's error come back from Execute
    // unchanged.
    own->run = [this](Command&, const std::vector<std::string>&) -> errors::Status {
      steps.push_back("run:trust");
      return errors::Status(std::unexpected(errors::New("trust failed")));
    };
    root->Add(std::move(own));
  }
};

TEST(ExecuteTest, RunsTheLeafAfterTheNearestPreRun) {
  TestEnv env;
  Tree t;
  // Uses the alias, and places the root's --debug after the leaf's own flag: a persistent flag has
  // to be accepted behind the command's words too.
  ASSERT_TRUE(Execute(*t.root, {"get", "certificate", "--host", "h", "--debug"}, env));
  EXPECT_TRUE(t.debug);
  EXPECT_EQ(t.host, "h");
  // The log shows the command's own name although the alias was typed, and 0 arguments, since "h"
  // was taken by --host.
  EXPECT_EQ(t.steps, (std::vector<std::string>{"root-pre:certificates",
                                               "run:plr-ext get certificates:0"}));
  // A second tree, so that the steps and flag values of the first run do not mix with this one.
  Tree u;
  auto s = Execute(*u.root, {"--debug", "trust"}, env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Plain(), "trust failed");
  // The order matters: the command's own step starts, the root's runs from within it, and the run
  // step comes last.
  EXPECT_EQ(u.steps, (std::vector<std::string>{"own-pre", "root-pre:trust", "run:trust"}));
}

TEST(ExecuteTest, ParserFailuresRunNothingAndPrintNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The mistyped flag comes with its secret once as a separate argument and once joined by '=';
  // both must yield the same text, with the flag's name alone. The last case lacks a value for
  // --host, and its wording is the parser's own, so it is not compared.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"plr-ext\""},
      {{"get", "frobnicate"}, "unknown command \"frobnicate\" for \"plr-ext get\""},
      {{"get", "certificates", "--passwrd", "Pw#Secret9"}, "unknown flag: --passwrd"},
      {{"get", "certificates", "--passwrd=Pw#Secret9"}, "unknown flag: --passwrd"},
      {{"trust", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"get", "certificates", "--host"}, "*"},
  };
  for (const auto& c : cases) {
    TestEnv env;
    Tree t;
    auto s = Execute(*t.root, c.args, env);
    ASSERT_FALSE(s) << c.args[0];
    if (c.want != "*") {
      EXPECT_EQ(s.error().Plain(), c.want);
    }
    EXPECT_EQ(s.error().Plain().find("Secret9"), std::string::npos);
    // The refusal has to come before the pre-run step, or logging and the usage collector would be
    // set up for a command line that is then rejected.
    EXPECT_TRUE(t.steps.empty()) << c.args[0];
    // Execute hands the error to its caller and leaves the printing to it.
    EXPECT_EQ(env.out, "");
  }
}

TEST(ExecuteTest, GroupsAndHelpPrintHelp) {
  // The first element is written with its type because the compiler deduces the list's element
  // type from it; the braces after it have none of their own. It stands for a call without
  // arguments.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"get"}, {"get", "--help"},
                                        {"trust", "-h"}}) {
    TestEnv env;
    Tree t;
    ASSERT_TRUE(Execute(*t.root, args, env));
    EXPECT_FALSE(env.out.empty());
    // Holds for "trust" as well, whose run step would fail: -h ends the parse before any step is
    // reached.
    EXPECT_TRUE(t.steps.empty());
  }
}

// The whole tree over a test's factory and nothing else: its folder's manifest, its console, and
// its collector, void until the root's pre-run step chooses by the flags.
TEST(CommandTreeTest, IsBuiltAndRunOverItsFactory) {
  // A stand made without a directory has no manifest to offer, so even "version", which needs
  // nothing from it, cannot be built.
  FactoryStand nowhere;
  auto lost = NewCommand(nowhere.f, Argv({"version"}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Plain(), "current or provided folder is not a solutions folder");

  testsupport::TempDir dir("tree");
  platform::Env::Default().WriteFile(dir / "manifest.yaml", "name: db\nversion: 1.0.0\nvendor: acme\n", 0644).value();
  struct Case {
    std::vector<std::string> args;
    bool reports;
  };
  // The same command with and without the flag, so the difference in the collector can come from
  // the flag alone.
  for (const Case& c : {Case{{"version", "--disable-dorvik"}, false}, Case{{"version"}, true}}) {
    FactoryStand stand(dir.path());
    auto root = NewCommand(stand.f, Argv(c.args));
    ASSERT_TRUE(root) << root.error().Plain();
    // Building the tree must not pick a collector yet, since the flags have not been parsed; the
    // void one is still in place.
    EXPECT_NE(dynamic_cast<analytics::VoidCollector*>(stand.f.Usage.get()), nullptr);
    ASSERT_TRUE(Execute(**root, c.args, stand.env));
    EXPECT_NE(stand.env.out.find("Solution Schema: 1.0.0"), std::string::npos) << stand.env.out;
    // Both sides are booleans: with --disable-dorvik the cast gives null and false is expected,
    // without the flag it must find the reporting collector.
    EXPECT_EQ(dynamic_cast<analytics::VantrelCollector*>(stand.f.Usage.get()) != nullptr, c.reports);
  }
}

// The help of the root and of each verb group, as a user reads it, over a manifest with one
// input and one operation (so that `invoke` is there).
const char kManifest[] =
    "name: db\nversion: 1.0.0\nvendor: acme\n"
    "inputs:\n  - name: DbPort\n    type: Integer\n    title: Database port\n    description: The port\n"
    "operations:\n  - name: backup\n    description: Backs up\n    action: backup\n";

// Compared in full, so the column widths, the order of flags and verbs and the empty line at the
// end all count. A new root flag or verb has to be added here at its place.
const char kRootHelp[] = R"(Halvek Pellory Solution Add-On CLI facilitates the installation, reconfiguration, upgrade and removal of Solutions Add-Ons and their elements.
Usage: plr-ext [OPTIONS] [SUBCOMMAND]

Options:
  -h,--help                   help for plr-ext
  --source TEXT               Source of the input parameters. One of: (stdin, json, json-encoded, yaml, yaml-encoded)
  --source-json TEXT          Input parameters in JSON format
  --source-yaml TEXT          Input parameters in YAML format
  --source-file TEXT          Input parameters from file
  --debug                     Run command in debug mode
  --trace                     Run command in trace mode
  --silent                    Run command in silent mode
  --log-format TEXT           Produce log messages in specific format. One of: (text, json)
  --log-file TEXT             Write logging messages to file
  --debug-log-file TEXT       Write debug logging messages as JSON to file
  --error-log-file TEXT       Write error logging messages as JSON to file
  --disable-dorvik            Disable sending usage data reports
  --no-progress               Do no show progress bar on long running operations

Subcommands:
  trust                       Trust Solution Add-On certificate with Pellory
  bootstrap                   Bootstrap Pellory with Solutions Add-On platform
  get                         Display one or many resources.
  create                      Create resources.
  delete                      Delete resources.
  cancel                      Cancel resources.
  upgrade                     Upgrade resources.
  rollback                    Rollback last failed operation.
  retry                       Retry operation.
  version                     Print the version info
  publish                     Publish operation.
  invoke                      Invoke add-on operation.

)";

// A verb group's help: its short help, then its leaves ("name  help" lines, as printed).
std::string GroupHelp(const std::string& verb, const std::string& help, const std::string& leaves) {
  // The leaves must end with a line break of their own; the one added after them makes the empty
  // line that closes the help.
  return help + "\nUsage: plr-ext " + verb + " [OPTIONS] [SUBCOMMAND]\n\nOptions:\n  -h,--help                   help for " +
         verb + "\n\nSubcommands:\n" + leaves + "\n";
}

TEST(CommandTreeTest, TheRootAndEveryVerbGroupKeepTheirHelp) {
  testsupport::TempDir dir("tree");
  platform::Env::Default().WriteFile(dir / "manifest.yaml", kManifest, 0644).value();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The calls without arguments and with a bare "get" expect the same text as their --help forms,
  // although they come from another branch: the parser raises no help request there, and Execute
  // prints because the command has no run step.
  const std::vector<Case> cases = {
      {{"--help"}, kRootHelp},
      {{}, kRootHelp},
      {{"get", "--help"},
       GroupHelp("get", "Display one or many resources.",
                 "  instances, instance         Display one or many instances.\n"
                 "  certificates, certificate   Fetch server certificates\n")},
      {{"get"},
       GroupHelp("get", "Display one or many resources.",
                 "  instances, instance         Display one or many instances.\n"
                 "  certificates, certificate   Fetch server certificates\n")},
      {{"create", "--help"},
       GroupHelp("create", "Create resources.",
                 "  solution                    Create solution Add-On in Pellory\n"
                 "  instance                    Create solution instance in Pellory\n")},
      {{"delete", "--help"},
       GroupHelp("delete", "Delete resources.",
                 "  solution                    Delete solution Add-On from Pellory\n"
                 "  instance                    Delete solution instance from Pellory\n")},
      {{"cancel", "--help"},
       GroupHelp("cancel", "Cancel resources.", "  instance                    Cancel solution instance request\n")},
      {{"upgrade", "--help"},
       GroupHelp("upgrade", "Upgrade resources.", "  instance                    Upgrade existing solution instance\n")},
      {{"rollback", "--help"},
       GroupHelp("rollback", "Rollback last failed operation.",
                 "  instance                    Rollback existing solution instance operation\n")},
      {{"retry", "--help"},
       GroupHelp("retry", "Retry operation.",
                 "  instance                    Retry the last failed solution instance operation\n")},
      {{"publish", "--help"}, GroupHelp("publish", "Publish operation.", "  instance                    Publish instance\n")},
      {{"invoke", "--help"}, GroupHelp("invoke", "Invoke add-on operation.", "  backup                      Backs up\n")},
  };
  for (const auto& c : cases) {
    // The call without arguments has no first element to show, so it gets a label instead of an
    // access past the end.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    // The console text accumulates, so an exact comparison needs a new stand for each case.
    FactoryStand stand(dir.path());
    auto root = NewCommand(stand.f, Argv(c.args));
    ASSERT_TRUE(root) << root.error().Plain();
    ASSERT_TRUE(Execute(**root, c.args, stand.env));
    EXPECT_EQ(stand.env.out, c.want);
  }
}

// Every command of the tree, by its path and by each alias, parses to itself and prints its help.
TEST(CommandTreeTest, EveryCommandIsReachableByItsWords) {
  testsupport::TempDir dir("tree");
  platform::Env::Default().WriteFile(dir / "manifest.yaml", kManifest, 0644).value();
  // Keys are paths without the program's name, values the short help. Groups are listed along with
  // leaves, and so are commands that have children below them, such as "retry instance" with
  // "retry instance upgrade". Adding a command to the tree means adding its path here.
  const std::map<std::string, std::string> want = {
      {"trust", "Trust Solution Add-On certificate with Pellory"},
      {"bootstrap", "Bootstrap Pellory with Solutions Add-On platform"},
      {"get", "Display one or many resources."},
      {"get instances", "Display one or many instances."},
      {"get certificates", "Fetch server certificates"},
      {"create", "Create resources."},
      {"create solution", "Create solution Add-On in Pellory"},
      {"create instance", "Create solution instance in Pellory"},
      {"delete", "Delete resources."},
      {"delete solution", "Delete solution Add-On from Pellory"},
      {"delete instance", "Delete solution instance from Pellory"},
      {"cancel", "Cancel resources."},
      {"cancel instance", "Cancel solution instance request"},
      {"upgrade", "Upgrade resources."},
      {"upgrade instance", "Upgrade existing solution instance"},
      {"rollback", "Rollback last failed operation."},
      {"rollback instance", "Rollback existing solution instance operation"},
      {"retry", "Retry operation."},
      {"retry instance", "Retry the last failed solution instance operation"},
      {"retry instance upgrade", "Retry the last failed solution instance upgrade operation"},
      {"retry instance rollback", "Retry the last failed solution instance rollback operation"},
      {"version", "Print the version info"},
      {"publish", "Publish operation."},
      {"publish instance", "Publish instance"},
      {"invoke", "Invoke add-on operation."},
      {"invoke backup", "Backs up"},
      {"invoke backup instance", "Backs up"},
  };

  FactoryStand stand(dir.path());
  auto tree = NewCommand(stand.f, Argv({}));
  ASSERT_TRUE(tree) << tree.error().Plain();
  // path without "plr-ext " -> the words that reach it (the path's own and its aliases')
  std::map<std::string, std::vector<std::vector<std::string>>> found;
  // A std::function, since the lambda calls itself through the captured name.
  std::function<void(const Command&, const std::vector<std::string>&)> walk =
      [&](const Command& c, const std::vector<std::string>& words) {
        for (const auto& child : c.children) {
          std::vector<std::string> names = {child->name};
          names.insert(names.end(), child->aliases.begin(), child->aliases.end());
          for (const auto& name : names) {
            std::vector<std::string> reach = words;
            reach.push_back(name);
            // The path is built from the commands' own names, so aliases collect under one key:
            // "get certificates" receives both {"get", "certificates"} and {"get", "certificate"}.
            found[child->Path().substr(std::string("plr-ext ").size())].push_back(reach);
            // Descends once per child, by its own name. Going down for aliases too would list the
            // same descendants again for each spelling of the parent.
            if (name == child->name) walk(*child, reach);
          }
        }
      };
  walk(**tree, {});
  std::vector<std::string> paths, wanted;
  for (const auto& [path, reach] : found) paths.push_back(path);
  for (const auto& [path, help] : want) wanted.push_back(path);
  // Both lists come out of sorted maps, so their order agrees. Equality catches a command that
  // vanished as well as one that nobody listed.
  EXPECT_EQ(paths, wanted);

  for (const auto& [path, reaches] : found) {
    // Takes a copy, because --help is appended to the words below.
    for (std::vector<std::string> words : reaches) {
      std::string typed;
      for (const auto& w : words) typed += w + " ";
      SCOPED_TRACE(typed);
      words.push_back("--help");
      FactoryStand run(dir.path());
      // A new tree per spelling, so no parse state is carried over from the previous one.
      auto root = NewCommand(run.f, Argv(words));
      ASSERT_TRUE(root) << root.error().Plain();
      ASSERT_TRUE(Execute(**root, words, run.env));
      auto help = want.find(path);
      // Stops before the iterator is dereferenced, in case the path is not among the expected
      // ones.
      ASSERT_NE(help, want.end());
      // The usage line must show the command's own path even when an alias was typed, which proves
      // that the words led to this command and not to a group above it.
      EXPECT_TRUE(run.env.out.starts_with(help->second + "\nUsage: plr-ext " + path + " [OPTIONS]")) << run.env.out;
    }
  }
}

}  // namespace
}  // namespace yub::addon::cmd::cli
