/*
 * Drives the flags of add-on inputs end to end: a CLI11 app parses an argument list, and the typed
 * values and messages are compared with literals. Most tests build inputs with In and hand them to
 * BindParseValidate, which returns a Run. The checks on values run only when reading produced no
 * message, so a Run carries messages from one of the two stages, not both. The last test uses the
 * app directly, as it looks at flag storages, help text and name collisions.
 */
#include "addon-tool/cmd/instance/inputs.h"

#include <algorithm>
#include <fstream>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace yub::addon::cmd::instance {
namespace {

using nlohmann::json;

solution::Input In(std::string name, std::string type = "String") {
  solution::Input in;
  in.Name = std::move(name);
  in.Type = std::move(type);
  return in;
}

struct Run {
  json values;
  std::vector<std::string> messages;
};

// Binds the inputs, parses the command line, then reads and (when reading reported nothing)
// checks them, as the commands do.
Run BindParseValidate(const solution::InputList& inputs, std::vector<std::string> args,
                      const ConfigStore& store) {
  CLI::App app;
  InputOptions opts;
  opts.BindInputList(app, inputs, store);
  // CLI11 takes a vector of arguments from its back, so the list is reversed; otherwise a value
  // would be met before its flag.
  std::reverse(args.begin(), args.end());
  app.parse(args);
  auto [values, errs] = opts.Inputs.Parse(inputs);
  // An input that could not be read has no value, so running the checks now could report a
  // required one as missing on top of the reading failure.
  if (!errs.IsEmpty()) return {values, errs.Messages()};
  // Parse only returns the values, while Validate reads them from the collection; without this
  // assignment it would check an empty object.
  opts.Inputs.Values = values;
  return {values, opts.Inputs.Validate(inputs).Messages()};
}

Run BindParseValidate(const solution::InputList& inputs, std::vector<std::string> args) {
  ConfigStore store;
  return BindParseValidate(inputs, std::move(args), store);
}

TEST(InputsTest, TypedValuesUnderTheInputsNames) {
  auto port = In("DbPort", "Integer");
  auto ratio = In("Ratio", "Decimal");
  auto tags = In("Tags");
  tags.IsArray = true;
  auto flags = In("Flags", "Boolean");
  flags.IsArray = true;
  auto day = In("Day", "Date");
  auto at = In("At", "DateTime");
  auto unset = In("Unset");
  auto empty_list = In("EmptyList");
  empty_list.IsArray = true;
  // A leading plus is accepted, 1e3 is a decimal, a comma does not split a list element, T and 0
  // are booleans, and February 29 passes in the leap year 2024. Unset, which gets no flag, and
  // EmptyList, whose sole text is empty, must be absent from the result rather than null or an
  // empty list.
  auto r = BindParseValidate(
      {port, ratio, tags, flags, day, at, unset, empty_list, In("adminPassword", "")},
      {"--input-dbport", "+5432", "--input-ratio", "1e3", "--input-tags", "a,b", "--input-tags",
       "c", "--input-flags", "T", "--input-flags", "0", "--input-day", "2024-02-29",
       "--input-at", "2024-01-05T23:59:59", "--input-emptylist", "", "--input-adminpassword",
       "pw"});
  EXPECT_TRUE(r.messages.empty()) << r.messages.front();
  EXPECT_EQ(r.values, json::parse(R"({"DbPort": 5432, "Ratio": 1000.0, "Tags": ["a,b", "c"],
      "Flags": [true, false], "Day": "2024-02-29", "At": "2024-01-05T23:59:59",
      "adminPassword": "pw"})"));
  // nlohmann::json compares 5432 and 5432.0 as equal, so the comparison above would accept a
  // floating value too.
  EXPECT_TRUE(r.values["DbPort"].is_number_integer());
}

TEST(InputsTest, DefaultsFromTheManifestAndTheStore) {
  auto port = In("Port", "Integer");
  port.Default = 8080;
  auto ratio = In("Ratio", "Decimal");
  ratio.Default = 0.5;
  auto list = In("Hosts");
  list.IsArray = true;
  // The input's type is String, so 2 and true are expected as the texts "2" and "true".
  list.Default = json::array({"h1", 2, true});
  auto one = In("One", "Integer");
  one.IsArray = true;
  // A single default on a list input becomes a list of one element.
  one.Default = 7;
  auto from_store = In("Zone");
  from_store.Default = "manifest";
  auto replaced = In("Names");
  replaced.IsArray = true;
  // A given flag replaces the default list instead of extending it: only z remains.
  replaced.Default = json::array({"x", "y"});
  ConfigStore store;
  // The store is keyed by the flag's name, not the input's, and its value wins over the manifest's
  // default.
  store.Set("input-zone", "stored");
  {
    auto r = BindParseValidate({port, ratio, list, one, from_store, replaced},
                               {"--input-names", "z"}, store);
    ASSERT_TRUE(r.messages.empty());
    EXPECT_EQ(r.values, json::parse(R"({"Port": 8080, "Ratio": 0.5,
        "Hosts": ["h1", "2", "true"], "One": [7], "Zone": "stored", "Names": ["z"]})"));
  }
}

TEST(InputsTest, ParseFailuresNameTheFlag) {
  struct Case {
    std::string type;
    std::string text;
    std::string message;  // empty: accepted
  };
  // 9223372036854775808 is one above the largest signed 64-bit integer, while -9223372036854775808
  // is the smallest and passes. 1e400 exceeds the range of a double, yet -Inf is accepted. 2023
  // has no February 29, and hour 24 and a trailing Z are refused. An unknown type gets a message
  // naming the type, not the flag.
  const std::vector<Case> cases = {
      {"Integer", "x", "flag input-v must be a valid integer"},
      {"Integer", "9223372036854775808", "flag input-v must be a valid integer"},
      {"Integer", "+-1", "flag input-v must be a valid integer"},
      {"Integer", "-9223372036854775808", ""},
      {"Boolean", "yes", "flag input-v must be a valid boolean"},
      {"Boolean", "False", ""},
      {"Decimal", "1.5.2", "flag input-v must be a valid decimal"},
      {"Decimal", " 1", "flag input-v must be a valid decimal"},
      {"Decimal", "1e400", "flag input-v must be a valid decimal"},
      {"Decimal", "-Inf", ""},
      {"Date", "2024-1-5", "flag input-v must be in date format (Example: 2006-01-02)"},
      {"Date", "2023-02-29", "flag input-v must be in date format (Example: 2006-01-02)"},
      {"DateTime", "2024-01-05 10:00:00",
       "flag input-v must be in date and time format (Example: 2006-01-02T15:04:05)"},
      {"DateTime", "2024-01-05T24:00:00",
       "flag input-v must be in date and time format (Example: 2006-01-02T15:04:05)"},
      {"DateTime", "2024-01-05T10:00:00Z",
       "flag input-v must be in date and time format (Example: 2006-01-02T15:04:05)"},
      {"Color", "red", "input type 'Color' is not implemented"},
  };
  for (const auto& c : cases) {
    // The joined form keeps values such as -Inf from reading as flags.
    auto r = BindParseValidate({In("V", c.type)}, {"--input-v=" + c.text});
    if (c.message.empty()) {
      EXPECT_TRUE(r.messages.empty()) << c.type << " " << c.text;
      EXPECT_TRUE(r.values.contains("V"));
    } else {
      EXPECT_EQ(r.messages, std::vector<std::string>{c.message}) << c.type << " " << c.text;
      EXPECT_FALSE(r.values.contains("V"));
    }
  }
  // A list fails on its first bad element, once; the other inputs are still read.
  auto list = In("L", "Integer");
  list.IsArray = true;
  auto r = BindParseValidate({list, In("B", "Boolean"), In("S")},
                             {"--input-l", "1", "--input-l", "x", "--input-l", "y",
                              "--input-b", "no", "--input-s", "ok"});
  // The element 1 is readable, but x fails the whole list: L is missing from the values below, and
  // y adds no second message.
  EXPECT_EQ(r.messages, (std::vector<std::string>{"flag input-l must be a valid integer",
                                                  "flag input-b must be a valid boolean"}));
  EXPECT_EQ(r.values, json::parse(R"({"S": "ok"})"));
}

TEST(InputsTest, ValidationCollectsEveryMessage) {
  auto port = In("DbPort", "Integer");
  port.Required = true;
  port.MinValue = 1024;
  auto mode = In("Mode");
  mode.Values = {{"a", "A"}, {"b", "B"}};
  auto name = In("Name");
  name.Required = true;
  // 80 is under 1024, c is neither a nor b, and Name is required but absent. DbPassword is absent
  // too, but optional, so it gives no message. Messages follow the order of the inputs.
  auto r = BindParseValidate({port, In("DbPassword"), mode, name},
                             {"--input-dbport", "80", "--input-mode", "c"});
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            "Flag input-dbport must be greater or equal than 1024.",
                            "Flag input-mode does not fall within the list of allowed values.",
                            "Flag input-name is required."}));

  struct Case {
    solution::Input input;
    std::vector<std::string> args;
    std::vector<std::string> messages;
  };
  auto cut = In("N", "Integer");
  // Bounds lose their fraction for an integer input: 1.5 becomes 1, so 1 passes, and 9.9 becomes
  // 9, so 10 fails with a message saying 9.
  cut.MinValue = 1.5;
  cut.MaxValue = 9.9;
  auto dec = In("N", "Decimal");
  dec.MinValue = 1.5;
  dec.MaxValue = 2e6;
  // 1 and 3e+06 are listed, so the cases that break a bound expect only the bound's message; 2 is
  // within the bounds and fails on the list alone.
  dec.Values = {{"1", ""}, {"3e+06", ""}};
  auto text = In("N");
  text.MinLength = 3;
  text.MaxLength = 4;
  auto ints = In("N", "Integer");
  ints.IsArray = true;
  ints.Values = {{"1", ""}, {"2", ""}};
  auto required_list = In("N");
  required_list.IsArray = true;
  // A single empty text gives a list input no value, so a required list passed that way counts as
  // missing.
  required_list.Required = true;
  const std::vector<Case> cases = {
      {cut, {"--input-n", "1"}, {}},
      {cut, {"--input-n", "10"}, {"Flag input-n must be less or equal than 9."}},
      {dec, {"--input-n", "1"}, {"Flag input-n must be greater or equal than 1.5."}},
      {dec,
       {"--input-n", "3000000"},
       {"Flag input-n must be less or equal than 2e+06."}},
      {dec,
       {"--input-n", "2"},
       {"Flag input-n does not fall within the list of allowed values."}},
      {text, {"--input-n", "ab"}, {"Flag input-n must be greater or equal than 3 characters long."}},
      {text, {"--input-n", "abcde"}, {"Flag input-n must be less or equal than 4 characters long."}},
      {In("N"), {"--input-n", "anything"}, {}},
      {ints,
       {"--input-n", "1", "--input-n", "3", "--input-n", "4"},
       {"Flag input-n does not fall within the list of allowed values.",
        "Flag input-n does not fall within the list of allowed values."}},
      {required_list, {"--input-n", ""}, {"Flag input-n is required."}},
  };
  for (const auto& c : cases) {
    auto got = BindParseValidate({c.input}, c.args);
    EXPECT_EQ(got.messages, c.messages) << c.args.back();
  }
}

TEST(InputsTest, MultilineFileFlag) {
  testsupport::TempDir dir("inputs");
  auto write = [&](const std::string& name, std::size_t size) {
    std::ofstream(dir / name) << std::string(size, 'x');
    return dir / name;
  };
  auto in = In("Script");
  in.View = "multiline";
  {
    // The limit is inclusive: 10240 bytes, 10 times 1024, are read in full, and one byte more is
    // refused below.
    auto r = BindParseValidate({in}, {"--input-script-file", write("ok", 10240)});
    ASSERT_TRUE(r.messages.empty());
    EXPECT_EQ(r.values["Script"], std::string(10240, 'x'));
  }
  {
    auto path = write("big", 10241);
    auto r = BindParseValidate({in}, {"--input-script-file", path});
    EXPECT_EQ(r.messages,
              std::vector<std::string>{"Content size of " + path + " is over the limit of 10KB"});
  }
  {
    auto r = BindParseValidate({in}, {"--input-script", "inline", "--input-script-file",
                                      write("ok", 1)});
    EXPECT_EQ(r.messages, std::vector<std::string>{
                              "Input ambiguity. Both Script and Script-file have values"});
  }
  {
    auto r = BindParseValidate({in}, {"--input-script-file", dir / "missing"});
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].rfind("Error when opening file for input 'Script': ", 0), 0u)
        << r.messages[0];
  }
  {
    auto r = BindParseValidate({in}, {"--input-script", "inline"});
    EXPECT_EQ(r.values["Script"], "inline");
  }
}

// The flags are moved into the command's app one by one: each is found by the parser and in the
// help text, next to the command's own flags, and a name the app has already is refused.
TEST(InputsTest, ManyInputFlagsBesideTheCommandsOwn) {
  solution::InputList inputs;
  for (int i = 0; i < 3000; ++i) inputs.push_back(In("In" + std::to_string(i)));
  auto notes = In("Notes");
  notes.View = "multiline";
  inputs.push_back(notes);
  CLI::App app;
  std::string name;
  app.add_option("--name", name);
  InputOptions opts;
  // The temporary store is gone when this statement ends, so binding has to take what it needs
  // from it now, before the parse below.
  opts.BindInputList(app, inputs, ConfigStore());
  std::vector<std::string> args = {"--input-in0", "a", "--name", "n", "--input-in2999=z", "--input-notes-file", "f"};
  std::reverse(args.begin(), args.end());
  app.parse(args);
  EXPECT_EQ(opts.Inputs.Flags.at("In0")->Text, "a");
  EXPECT_EQ(opts.Inputs.Flags.at("In2999")->Text, "z");
  // The storage holds the path as typed; parsing the command line does not open the file.
  EXPECT_EQ(opts.Inputs.Flags.at("Notes-file")->Text, "f");
  EXPECT_EQ(name, "n");
  EXPECT_NE(app.help().find("--input-in2999"), std::string::npos);

  InputOptions twice;
  // In0 and in0 are different input names but give the same lower-case flag, which app already
  // has.
  EXPECT_THROW(twice.BindInputList(app, {In("in0")}, ConfigStore()), CLI::OptionAlreadyAdded);
  CLI::App other;
  other.add_option("--input-x");
  EXPECT_THROW(twice.BindInputList(other, {In("X")}, ConfigStore()), CLI::OptionAlreadyAdded);
}

}  // namespace
}  // namespace yub::addon::cmd::instance
