/*
 * Checks the option records by binding them to short-lived CLI apps and parsing argument lists.
 * One environment class answers variable lookups from a map and feeds the configuration store;
 * another collects console output in a string for the printers. The logging test differs: it
 * changes the settings of the whole process and reads real files back from a temporary directory.
 */
#include "addon-tool/cmd/options.h"

#include <map>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/forwarding_env.h"
#include "testing/temp_dir.h"

namespace yub::addon::cmd {
namespace {

// Lookups are answered from vars alone, so variables set on the machine that runs the tests can't
// change a result.
class OptionEnv final : public platform::ForwardingEnv {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> LookupEnv(const std::string& name) override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

void Parse(CLI::App& app, std::vector<std::string> args) {
  // CLI11 takes a vector of arguments in reverse order, last one first. Without this step "--host
  // flag.example" would be read as a value followed by a flag.
  std::reverse(args.begin(), args.end());
  app.parse(args);
}

TEST(PlrClientOptionsTest, Validation) {
  testsupport::TempDir dir("opts");
  struct Case {
    PlrClientOptions o;
    std::vector<std::string> want;
  };
  // The first case has no port message because the record starts at 443. The last one passes a
  // directory that does exist, which shows that only a file is accepted.
  const std::vector<Case> cases = {
      {{}, {"Flag host is required.", "Pellory API token or username and password is required."}},
      {{.Host = "h", .Port = 0, .AuthToken = "t"}, {"Flag port must be between 1 and 65535."}},
      {{.Host = "h", .Port = 65536, .AuthToken = "t"}, {"Flag port must be between 1 and 65535."}},
      {{.Host = "h", .Password = "p"}, {"Flag username is required."}},
      {{.Host = "h", .Username = "u"}, {"Flag password is required."}},
      {{.Host = "h", .Username = "u", .Password = "p", .AuthToken = "t"}, {}},
      {{.Host = "h", .Port = 65535, .AuthToken = "t"}, {}},
      {{.Host = "h", .AuthToken = "t", .CertificateFile = dir.path()},
       {"Pellory certificate file '" + dir.path() + "' does not exist."}},
  };
  // The whole list is compared, so an extra message or another order fails as well.
  for (const auto& c : cases) EXPECT_EQ(c.o.ValidatePlrFlags().Messages(), c.want);
}

TEST(PlrClientOptionsTest, DefaultsComeFromTheStoreAndFlagsWin) {
  OptionEnv env;
  // The port text has a leading zero and is read as octal: 4*64 + 4*8 + 3 = 291, the number
  // expected below.
  env.vars = {{"PLR_EXT_HOST", "env.example"}, {"PLR_EXT_PORT", "0443"},
              {"PLR_EXT_AUTH_TOKEN", "tok"}};
  ConfigStore store(&env);
  {
    // Each block uses a new app and record, since the store is read when the flags are bound, not
    // when they are parsed.
    CLI::App app;
    PlrClientOptions o;
    o.BindPlrFlags(app, store);
    Parse(app, {});
    EXPECT_EQ(o.Host, "env.example");
    EXPECT_EQ(o.Port, 291);
    EXPECT_EQ(o.AuthToken, "tok");
  }
  // Values put into the store win over the environment. The 0 for the port hides the variable's
  // 0443 and, being zero, is itself ignored by Flag, so the record's 443 remains.
  store.Set("host", "doc.example");
  store.Set("port", 0);
  {
    CLI::App app;
    PlrClientOptions o;
    o.BindPlrFlags(app, store);
    Parse(app, {});
    EXPECT_EQ(o.Host, "doc.example");
    EXPECT_EQ(o.Port, 443);
  }
  {
    CLI::App app;
    PlrClientOptions o;
    o.BindPlrFlags(app, store);
    // An explicit 0 does replace the default. Parsing has no range check; ValidatePlrFlags is what
    // refuses it.
    Parse(app, {"--host", "flag.example", "--port", "0"});
    EXPECT_EQ(o.Host, "flag.example");
    EXPECT_EQ(o.Port, 0);
  }
}

TEST(PlrClientOptionsTest, OperationIdAndClientSettings) {
  // The vendor loses its comma and full stop but keeps the blank, and the name loses its dash, so
  // the dashes left are those of the pattern and the version.
  EXPECT_EQ(OperationId("trust", "Acme, Inc.", "db-tools", "1.2.0"),
            "plrext-trust-Acme Inc-dbtools-1-2-0");
  PlrClientOptions o{.Host = "h", .Port = 8443, .Username = "u", .Password = "p",
                     .AuthToken = "t", .ApiVersion = "37.0", .Certificate = "pem",
                     .CertificateFile = "f"};
  auto c = o.ClientConfigFor("bootstrap", "acme", "db", "1.0.0");
  EXPECT_EQ(c.OperationId, "plrext-bootstrap-acme-db-1-0-0");
  EXPECT_EQ(c.RetryCount, 5);
  EXPECT_FALSE(c.Insecure);
  // ClientConfigFor doesn't set an organization, so the field must still be empty.
  EXPECT_TRUE(c.Organization.empty());
  EXPECT_EQ(c.Port, 8443);
  EXPECT_EQ(c.AuthToken, "t");
  EXPECT_EQ(c.Certificate, "pem");
  EXPECT_EQ(c.CertificateFile, "f");
  EXPECT_EQ(c.ApiVersion, "37.0");
}

TEST(ErrorsTest, ListBecomesOneErrorOfLines) {
  Errors errs;
  EXPECT_TRUE(errs.IsEmpty());
  EXPECT_FALSE(errs.ToError());
  errs.Add("first");
  Errors more;
  more.Add("second");
  errs.AddErrors(&more);
  // A null list must leave the two messages as they are.
  errs.AddErrors(nullptr);
  auto err = errs.ToError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Plain(), "first\nsecond");
  ASSERT_NE(err.Stack(), nullptr);
}

TEST(LoggingOptionsTest, LevelFormatAndHooks) {
  testsupport::TempDir dir("logs");
  // Both switches are set to show that trace wins, and the upper-case "JSON" must fall back to
  // text.
  LoggingOptions o{.Debug = true, .Trace = true, .LogFormat = "JSON",
                   .LogFile = dir / "all.log", .DebugLogFile = dir / "debug.log",
                   .ErrorLogFile = dir / "error.log"};
  o.Configure();
  EXPECT_EQ(logging::Level(), logging::LogLevel::kTrace);
  EXPECT_EQ(logging::Format(), logging::LogFormat::kText);
  // Both records must be logged before the next Configure, which replaces the settings and names
  // no files.
  logging::Debug("a debug record");
  logging::Error(errors::New("an error record"));
  LoggingOptions{.Debug = true, .LogFormat = "json"}.Configure();
  EXPECT_EQ(logging::Level(), logging::LogLevel::kDebug);
  EXPECT_EQ(logging::Format(), logging::LogFormat::kJson);
  // Checks the defaults and also leaves the process at them, so tests that run later don't inherit
  // debug level or JSON.
  LoggingOptions{}.Configure();
  EXPECT_EQ(logging::Level(), logging::LogLevel::kInfo);
  auto& env = platform::Env::Default();
  EXPECT_NE(env.ReadFile(dir / "all.log")->find("a debug record"), std::string::npos);
  EXPECT_NE(env.ReadFile(dir / "debug.log")->find("a debug record"), std::string::npos);
  EXPECT_EQ(env.ReadFile(dir / "error.log")->find("a debug record"), std::string::npos);
  EXPECT_NE(env.ReadFile(dir / "error.log")->find("error record"), std::string::npos);
}

TEST(ExecutionContextTest, OnlyAnObjectFillsIt) {
  OptionEnv env;
  // The variable holds a valid object as text, but the store gives it as a string, so binding
  // succeeds and Owner stays empty.
  env.vars["PLR_EXT_CONTEXT"] = R"({"owner":"ann"})";
  ConfigStore store(&env);
  ExecutionContext from_env;
  ASSERT_TRUE(from_env.BindExecutionContext(store));
  EXPECT_EQ(from_env.Owner, "");
  // "TaskID" still fills the field mapped to "taskId", so the case of a key doesn't matter, and
  // the unknown key is passed over without an error.
  store.Set("context", nlohmann::json{{"TaskID", "t-1"}, {"unknown", 3}});
  ExecutionContext ctx;
  ASSERT_TRUE(ctx.BindExecutionContext(store));
  EXPECT_EQ(ctx.TaskId, "t-1");
  EXPECT_EQ(ctx.Owner, "");
  EXPECT_EQ(ctx.InvocationId, "");
}

class Console final : public platform::ForwardingEnv {
 public:
  std::string out;
  // Collects the text of either stream and appends, so a printer that wrote in several pieces
  // would give the same result.
  errors::Status WriteConsole(platform::Console, std::string_view data) override {
    out += data;
    return {};
  }
};

TEST(OutputOptionsTest, Printers) {
  OutputOptions o;
  CLI::App app;
  o.BindOutputFlags(app);
  EXPECT_EQ(o.OutputFormat, "table");
  Parse(app, {"-o", "json"});
  EXPECT_EQ(o.OutputFormat, "json");

  Console table;
  o.PrintTable({"NAME", "STATUS"}, {{"db-1", "READY"}, {"a", "IN_PROGRESS"}}, table);
  // The second column is 11 wide because of IN_PROGRESS, as its rule shows. READY is shorter, but
  // the blanks at the end of its line are cut.
  EXPECT_EQ(table.out,
            " NAME  STATUS\n"
            " ----  -----------\n"
            " db-1  READY\n"
            " a     IN_PROGRESS\n");

  nlohmann::json value = {{"name", "db-1"}, {"tags", {"a", "b"}}};
  Console json_out;
  o.PrintJson(value, json_out);
  // The text ends at the closing brace: no line end is added.
  EXPECT_EQ(json_out.out, "{\n  \"name\": \"db-1\",\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  Console yaml_out;
  o.PrintYaml(value, yaml_out);
  // Only one entry is searched for, so the test doesn't depend on the layout the YAML encoder
  // chooses.
  EXPECT_NE(yaml_out.out.find("name: db-1"), std::string::npos) << yaml_out.out;
}

}  // namespace
}  // namespace yub::addon::cmd
