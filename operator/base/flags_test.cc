// The flag set's parsing forms and the logger the logger flags build.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "operator/base/flags.h"
#include "operator/base/log_options.h"

namespace yub::op::base {
namespace {

// Each case runs on a fresh flag set and fresh options, so no value carries over to the next.
TEST(FlagSetTest, ParsesBothDashFormsAndBothValueForms) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string config, error;
    // Matches the default of LogOptions::development: rows that leave it out expect the mode
    // untouched.
    bool devel = true;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  // Fields left out expect an empty config, no error text and no remaining arguments. Thus the
  // "-h" row also checks that asking for help writes no error.
  const std::vector<Case> cases = {
      {{"-config", "a.yaml"}, O::kParsed, "a.yaml"},
      {{"--config=b.yaml", "pos"}, O::kParsed, "b.yaml", "", true, {"pos"}},
      {{"-config=", "-log-devel=false"}, O::kParsed, "", "", false},
      {{"--log-devel", "--", "-config", "x"}, O::kParsed, "", "", true, {"-config", "x"}},
      {{"-h"}, O::kHelp},
      {{"--help"}, O::kHelp},
      {{"-nope"}, O::kBad, "", "flag provided but not defined: -nope"},
      {{"-config"}, O::kBad, "", "flag needs an argument: -config"},
      {{"-log-devel=maybe"}, O::kBad, "", "invalid value \"maybe\" for flag -log-devel: parse error"},
      {{"-log-level", "loud"}, O::kBad, "", "invalid value \"loud\" for flag -log-level: unrecognized level"},
      {{"---x"}, O::kBad, "", "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    FlagSet flags("yub-operator");
    std::string config;
    LogOptions log;
    flags.String("config", &config, "The config file.");
    log.BindFlags(flags);
    std::string error;
    EXPECT_EQ(flags.Parse(c.args, &error), c.outcome) << c.args[0];
    EXPECT_EQ(config, c.config) << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
    // Checked on failing rows too: "-log-devel=maybe" must leave the mode true, because the setter
    // stores nothing when the text does not parse.
    EXPECT_EQ(log.development, c.devel) << c.args[0];
    EXPECT_EQ(flags.Args(), c.rest) << c.args[0];
  }
  FlagSet flags("yub-operator");
  std::string config;
  flags.String("config", &config, "The config file.");
  // The empty default of config gets no "(default ...)" part.
  EXPECT_EQ(flags.Usage(), "Usage of yub-operator:\n  -config string\n    \tThe config file.\n");
}

// The lines a logger built from these flags writes.
std::vector<std::string> Lines(const std::vector<std::string>& args, const std::function<void(Logger&)>& write) {
  FlagSet flags("t");
  LogOptions opts;
  opts.BindFlags(flags);
  std::string error;
  EXPECT_EQ(flags.Parse(args, &error), FlagSet::Outcome::kParsed) << error;
  std::FILE* f = std::tmpfile();
  Logger log = opts.Build(f);
  write(log);
  // A stream that was just written must be repositioned before it can be read.
  std::rewind(f);
  std::vector<std::string> lines;
  // A line longer than 8191 bytes would come back as several entries and upset the size checks.
  char buf[8192];
  while (std::fgets(buf, sizeof buf, f)) lines.push_back(buf);
  std::fclose(f);
  return lines;
}

TEST(LogOptionsTest, EncoderLevelStackTraceAndTimeFollowTheFlags) {
  auto prod = Lines({"-log-devel=false"}, [](Logger& l) {
    l.WithName("main").Info("Build info", {{"version", "1.0.0-7"}});
    // Level 1 is above the verbosity 0 that production mode takes, so this leaves no line and the
    // count below is 2.
    l.V(1).Info("hidden at info");
    l.Error(Error::New("boom"), "failed");
  });
  ASSERT_EQ(prod.size(), 2u);
  auto info = nlohmann::json::parse(prod[0]);
  EXPECT_EQ(info["level"], "info");
  EXPECT_EQ(info["logger"], "main");
  EXPECT_EQ(info["msg"], "Build info");
  EXPECT_EQ(info["version"], "1.0.0-7");
  EXPECT_TRUE(info["ts"].is_number());
  EXPECT_FALSE(info.contains("stacktrace"));
  auto err = nlohmann::json::parse(prod[1]);
  EXPECT_EQ(err["error"], "boom");
  EXPECT_TRUE(err.contains("stacktrace"));

  auto quiet = Lines({"--log-devel=false", "--log-level=error", "--log-stacktrace-level=panic",
                      "--log-time-encoding=rfc3339"},
                     [](Logger& l) {
                       l.Info("hidden");
                       l.Error(Error::New("boom"), "failed");
                     });
  // Level "error" sets verbosity -1, which drops even level 0 info records while error records
  // still pass.
  ASSERT_EQ(quiet.size(), 1u);
  auto e = nlohmann::json::parse(quiet[0]);
  EXPECT_FALSE(e.contains("stacktrace"));
  EXPECT_TRUE(e["ts"].get<std::string>().ends_with("Z"));

  // Development mode: console lines, debug records shown.
  auto dev = Lines({"-log-stacktrace-level", "panic"}, [](Logger& l) { l.V(1).Info("shown", {{"k", "v"}}); });
  ASSERT_EQ(dev.size(), 1u);
  // Searched for rather than compared whole, because the line starts with the current time.
  EXPECT_NE(dev[0].find("\tDEBUG\tshown\t{\"k\":\"v\"}"), std::string::npos) << dev[0];
  // The encoder is overridden but development mode stays on, so the time keeps its ISO 8601
  // default and "ts" is text.
  auto json_dev = Lines({"-log-encoder=json", "-log-level=2"}, [](Logger& l) { l.V(2).Info("trace"); });
  ASSERT_EQ(json_dev.size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(json_dev[0])["ts"].is_string());
}

}  // namespace
}  // namespace yub::op::base
