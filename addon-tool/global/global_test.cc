/*
 * Checks the build facts at two levels. LoadBuildFacts is called directly with made-up settings,
 * for the precedence of values and the text of each error; separate probe programs, built with
 * fixed settings, are then run to see what happens at process start. B64 builds the encoded
 * configurations, while TakeId removes the random identifier from a probe's output so that the
 * rest can be compared exactly.
 */
#include "addon-tool/global/global.h"

#include <gtest/gtest.h>

#include <cctype>


#include "testing/process.h"

namespace yub::addon::global {
namespace {

// Packs up to three bytes into 24 bits and writes them as four 6-bit characters, with "=" for each
// byte the last group lacks. "{" is 0x7B, packed as 0x7B0000, whose first two indexes are 30 and
// 48: "ew==".
std::string B64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    // Without the cast a byte from 0x80 up could be negative as a char and spread ones over the
    // higher bits.
    unsigned n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < s.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? k[n & 63] : '=';
  }
  return out;
}

bool IsRunId(const std::string& id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    // The cast is required because isalnum is undefined for negative values other than EOF.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Takes the "id=" line out of a probe's output and returns its value.
std::string TakeId(std::string& out) {
  auto at = out.find("id=");
  if (at == std::string::npos) return "";
  auto end = out.find('\n', at);
  // The value starts after the three characters of "id=" and stops before the line break; the
  // erase below takes the line break too, so no blank line stays behind.
  std::string id = out.substr(at + 3, end - at - 3);
  out.erase(at, end - at + 1);
  return id;
}

TEST(GlobalTest, LoadBuildFacts) {
  struct Case {
    std::string name;
    BuildSettings settings;
    std::string version, notes, environment, context;
  };
  // Settings left out of a case are empty texts. The "empty version replaces" case sets both
  // sources and shows that the configuration wins over the link-time "3.0".
  std::vector<Case> cases = {
      {"defaults", {}, "HEAD", "", "Development", "cli"},
      {"link-time values", {"", "2.0", "Prod", "shell", ""}, "2.0", "", "Prod", "shell"},
      {"only version", {B64(R"({"version":"10.1.0.1","other":"x"})")}, "10.1.0.1", "", "Development", "cli"},
      {"empty environment", {B64(R"({"environment":""})")}, "HEAD", "", "", "cli"},
      {"empty version replaces", {B64(R"({"version":""})"), "3.0"}, "", "", "Development", "cli"},
      {"base64 notes", {B64(R"({"releaseNotes":")" + B64("Fixed: a\nAdded: b") + "\"}")}, "HEAD",
       "Fixed: a\nAdded: b", "Development", "cli"},
      {"plain notes", {B64(R"({"releaseNotes":"Fixed: crash on start"})")}, "HEAD",
       "Fixed: crash on start", "Development", "cli"},
  };
  for (const auto& c : cases) {
    auto f = LoadBuildFacts(c.settings);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Plain();
    EXPECT_EQ(f->Version, c.version) << c.name;
    EXPECT_EQ(f->ReleaseNotes, c.notes) << c.name;
    EXPECT_EQ(f->Environment, c.environment) << c.name;
    EXPECT_EQ(f->ExecutionContext, c.context) << c.name;
    EXPECT_TRUE(IsRunId(f->ExecutionId)) << c.name;
  }

  // The reported offset counts from 0: the space in "not base64!" is byte 3, and in "abcde" the
  // lone character after a full group of four is byte 4.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {"abcde", "illegal base64 data at input byte 4"},
      {B64("{"), "the configuration is not valid JSON"},
      {B64("[\"a\"]"), "the configuration is not a JSON object"},
      {B64(R"({"version":7})"), "member \"version\" of the configuration is not a text"},
      {B64(R"({"other":null})"), "member \"other\" of the configuration is not a text"},
  };
  for (const auto& [config, want] : bad) {
    // The braces fill only the first member, config; the link-time values stay empty.
    auto f = LoadBuildFacts({config});
    ASSERT_FALSE(f) << config;
    EXPECT_EQ(f.error().Plain(), want) << config;
  }
}

TEST(GlobalTest, ThisBuildStartsWithItsSettings) {
  auto f = LoadBuildFacts(BuiltInSettings());
  ASSERT_TRUE(f);
  // The execution identifier is not compared with the one in f, since the load above drew a fresh
  // one.
  EXPECT_EQ(Version(), f->Version);
  EXPECT_EQ(Environment(), f->Environment);
  EXPECT_EQ(IsShellExecutionContext(), ExecutionContext() == "shell");
  EXPECT_EQ(ExecutionId().size(), 12u);
  EXPECT_EQ(ExecutionId(), ExecutionId());
}

std::string Probe(const std::string& name) { return testsupport::BuildDir("addon-tool/global/" + name); }

// Runs the same probe twice: the identifiers must differ between processes. The empty environment
// shows a configuration value replacing the default "Development".
TEST(GlobalTest, BuiltInConfiguration) {
  auto a = testsupport::RunProgram({Probe("plr_ext_global_probe_release")});
  auto b = testsupport::RunProgram({Probe("plr_ext_global_probe_release")});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  std::string ida = TakeId(a.out), idb = TakeId(b.out);
  EXPECT_TRUE(IsRunId(ida)) << ida;
  EXPECT_TRUE(IsRunId(idb)) << idb;
  EXPECT_NE(ida, idb);
  EXPECT_EQ(a.out,
            "version=1.2.3.4\nenvironment=\ncontext=shell\nshell=1\n"
            "vendor=/opt/vendor/certificate.pem\nnotes=Line one\nLine two\n");
}

// Empty standard output proves that the program ended before main printed anything, and the exit
// code and message are those of the start-up failure path.
TEST(GlobalTest, MalformedConfigurationStopsTheProgramAtStart) {
  struct Case {
    std::string probe, err;
  };
  for (const auto& c : std::vector<Case>{
           {"plr_ext_global_probe_number",
            "Unable to read built-in configuration 'member \"version\" of the configuration is not a text'\n"},
           {"plr_ext_global_probe_garbage",
            "Unable to read built-in configuration 'illegal base64 data at input byte 3'\n"}}) {
    auto r = testsupport::RunProgram({Probe(c.probe)});
    EXPECT_EQ(r.exit_code, 2) << c.probe;
    EXPECT_EQ(r.out, "") << c.probe;
    EXPECT_EQ(r.err, c.err) << c.probe;
  }
}

}  // namespace
}  // namespace yub::addon::global
