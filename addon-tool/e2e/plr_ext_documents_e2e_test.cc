// The real plr-ext against the pellory-fake program with documents an add-on vendor made
// hostile: a manifest.yaml whose aliases expand without end, a plug-in zip whose manifest.json
// expands to 1 GiB, an OVA descriptor of 300 MB, and plug-in manifests with duplicate, empty or
// path-like entries. Each run ends with one line that names the file and the cause, exit
// status 1, nothing written to Pellory, within an address-space limit far below what reading the
// document whole would take.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";
constexpr std::uint64_t kMiB = 1 << 20;

// Nine levels of ten aliases each: 10^9 leaves once expanded, from about 500 bytes.
std::string AliasBomb(const std::string& indent) {
  std::string out = indent + "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    out += indent + "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) out += (j ? ", " : "") + prev;
    out += "]\n";
  }
  return out;
}

class DocumentsTest : public PlrExtFakeTest {
 protected:
  DocumentsTest() {
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }
  // plr-ext with the words (then the connection flags when connected) under an address-space
  // limit; a generous time limit only for a run that hangs.
  RunResult Limited(std::uint64_t bytes, std::vector<std::string> words, bool connected = true,
                    std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {"prlimit", "--as=" + std::to_string(bytes), "--", testsupport::Bin("plr-ext")};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves its shadow memory beyond any such limit: there the run is checked
    // for its outcome only.
    argv.erase(argv.begin(), argv.begin() + 3);
#endif
    argv.insert(argv.end(), words.begin(), words.end());
    if (connected) {
      for (const auto& a : Connection()) argv.push_back(a);
      for (const auto& a : {"--name", "a1", "--encryption-key", kKey}) argv.push_back(a);
    }
    env["PLR_EXT_DISABLE_DORVIK"] = "true";
    // A few malloc arenas: each reserves 64 MiB of address space per thread otherwise.
    env["MALLOC_ARENA_MAX"] = "2";
    return testsupport::RunProgram(argv, {.env = env, .cwd = folder_.path(), .timeout = std::chrono::seconds(120)});
  }
  // The files written, signed again as they are on disk.
  void SignAsIs() { ASSERT_TRUE(solution::fixture::SignTree(folder_.path(), pki_.rsa, {pki_.ca.pem})); }
  // Requests that change something in Pellory (logins aside).
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& sent : fake_.Journal()) {
      const std::string method = sent.value("method", "");
      const std::string path = sent.value("path", "");
      if (method == "GET" || path.find("session") != std::string::npos || path.find("oauth") != std::string::npos)
        continue;
      out.push_back(method + " " + path);
    }
    return out;
  }
  static std::vector<std::string> ErrorLines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& l : Lines(err)) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // One error line holding every text.
  static void OneLineSaying(const RunResult& r, const std::vector<std::string>& texts, const std::string& what) {
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
    const auto lines = ErrorLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << what << "\n" << r.err;
    for (const auto& t : texts) EXPECT_NE(lines[0].find(t), std::string::npos) << what << ": " << t << "\n" << lines[0];
  }
};

TEST_F(DocumentsTest, AnAliasBombInTheManifestEndsTheRunWithOneLine) {
  UseManifest(std::string(kManifest) + "elements:\n  - name: bomb\n    type: defined-entity-instance\n    spec:\n" +
              AliasBomb("      "));
  for (bool connected : {false, true}) {
    std::vector<std::string> words = {"create", "instance"};
    if (!connected) words.push_back("--help");
    RunResult r = Limited(200 * kMiB, words, connected);
    OneLineSaying(r, {"manifest.yaml", "document contains excessive aliasing"}, connected ? "create" : "--help");
  }
  EXPECT_TRUE(Writes().empty()) << testing::PrintToString(Writes());

  // Under a key the manifest does not declare the aliases are never expanded.
  UseManifest(std::string(kManifest) + "unknown:\n" + AliasBomb("  "));
  RunResult help = Limited(200 * kMiB, {"create", "instance", "--help"}, false);
  EXPECT_EQ(help.exit_code, 0) << help.out << help.err;
}

// Aliases that nest without end or far deeper than the text, and a bomb behind a comment that
// pads the manifest to near its size limit: each refused with one line, --help included.
TEST_F(DocumentsTest, AliasesThatNestTooDeepOrHidePaddedEndTheRunWithOneLine) {
  const std::string element = "elements:\n  - name: e\n    type: defined-entity-instance\n    spec:\n";
  std::string chain = "      a0: &a0 [x]\n";
  for (int i = 1; i < 20'000; ++i) {
    chain += "      a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  struct Case {
    std::string name;
    std::string manifest;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a sequence in itself", std::string(kManifest) + element + "      label: &s [*s]\n",
       "alias refers to its own anchor"},
      {"a map in itself", std::string(kManifest) + element + "      label: &s {k: *s}\n",
       "alias refers to its own anchor"},
      {"a chain of 20,000 aliases", std::string(kManifest) + element + chain, "nesting deeper than 512 levels"},
      {"a bomb after 7 MiB of comment",
       std::string(kManifest) + "# " + std::string(7 * kMiB, 'x') + "\n" + element + AliasBomb("      "),
       "document contains excessive aliasing"},
  };
  for (const Case& k : cases) {
    UseManifest(k.manifest);
    for (bool connected : {false, true}) {
      std::vector<std::string> words = {"create", "instance"};
      if (!connected) words.push_back("--help");
      RunResult r = Limited(200 * kMiB, words, connected);
      OneLineSaying(r, {"manifest.yaml", k.said}, k.name + (connected ? ": create" : ": --help"));
    }
  }
  EXPECT_TRUE(Writes().empty()) << testing::PrintToString(Writes());
}

TEST_F(DocumentsTest, AHugeDocumentIsRefusedBeforeItIsRead) {
  Control("/_fake/config", {{"solutionsOrganization", true}});
  struct Case {
    std::string name;
    std::string manifest;
    std::function<void()> write;
    std::vector<std::string> said;
  };
  const std::string zip = folder_ / "portal/p.zip";
  const std::string ovf = folder_ / "vm/big.ovf";
  const std::vector<Case> cases = {
      {"a plug-in manifest.json of 1 GiB",
       "elements:\n  - name: portal\n    type: ui-plugin\n",
       [&] {
         // Streamed into the zip by Python: the test never holds the gibibyte either.
         std::filesystem::create_directories(folder_ / "portal");
         auto r = testsupport::RunProgram(
             {"python3", "-c",
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "  with z.open('manifest.json', 'w', force_zip64=True) as f:\n"
              "    f.write(b'[')\n"
              "    for _ in range(1024): f.write(b' ' * (1 << 20))\n"
              "    f.write(b']')\n",
              zip});
         ASSERT_EQ(r.exit_code, 0) << r.err;
       },
       {"manifest.json", zip, "larger than the limit of 4 MiB"}},
      {"an OVF descriptor of 300 MB",
       "elements:\n  - name: vm\n    type: quelm\n",
       [&] {
         std::filesystem::create_directories(folder_ / "vm");
         std::ofstream(ovf).close();
         std::filesystem::resize_file(ovf, 300'000'000);
       },
       {"big.ovf", "larger than the limit of 32 MiB"}},
  };
  for (const Case& k : cases) {
    folder_.Put("manifest.yaml", std::string(kManifest) + k.manifest);
    k.write();
    SignAsIs();
    RunResult r = Limited(300 * kMiB, {"create", "instance"});
    OneLineSaying(r, k.said, k.name);
    std::filesystem::remove_all(folder_ / "portal");
    std::filesystem::remove_all(folder_ / "vm");
  }
  EXPECT_TRUE(State()["uiPlugins"].empty());
}

// A plug-in's manifest.json: its entry once, the fields that name it present and without path
// parts, valid JSON; each fault ends the run with one line naming manifest.json and the cause.
TEST_F(DocumentsTest, APlugInManifestIsCheckedBeforeAnythingIsRegistered) {
  const json good = {{"urn", "urn:acme:portal"}, {"name", "portal"}, {"version", "1.0.0"},
                     {"scope", {"Tenant"}},      {"vendor", "acme"}, {"license", "MIT"}};
  auto with = [&](const std::string& key, const std::string& value) {
    json m = good;
    m[key] = value;
    return m.dump();
  };
  struct Case {
    std::string name;
    std::vector<testsupport::ZipEntry> entries;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"two manifests", {{"manifest.json", good.dump()}, {"MANIFEST.json", with("name", "other")}},
       {"manifest.json", "more than once"}},
      {"empty vendor", {{"manifest.json", with("vendor", "")}}, {"manifest.json", "\"vendor\" is empty"}},
      {"empty version", {{"manifest.json", with("version", "")}}, {"manifest.json", "\"version\" is empty"}},
      {"a name with separators", {{"manifest.json", with("name", "../../x/portal")}},
       {"manifest.json", "name \"../../x/portal\"", "path separator"}},
      {"a vendor with ..", {{"manifest.json", with("vendor", "..")}}, {"manifest.json", "vendor \"..\""}},
      {"not JSON", {{"manifest.json", "{\"name\": portal}"}}, {"read plug-in manifest.json in", "not valid JSON at line 1, column 10"}},
  };
  UseManifest(std::string(kManifest) + "elements:\n  - name: portal\n    type: ui-plugin\n");
  for (const Case& k : cases) {
    testsupport::TempDir tmp;
    testsupport::WriteZip(tmp / "p.zip", k.entries);
    folder_.Put("portal/p.zip", testsupport::ReadFile(tmp / "p.zip"));
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    RunResult r = RunConnected({"create", "instance"}, {"--name", "a1", "--encryption-key", kKey});
    OneLineSaying(r, k.said, k.name);
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << k.name << "\n" << r.err;
    EXPECT_TRUE(State()["uiPlugins"].empty()) << k.name;
  }
  // The parser's own words are in the debug log.
  RunResult debug = Run({"create", "instance", "--host", "127.0.0.1", "--port", fake_.port(), "--username", "admin",
                         "--password", "pw", "--certificate-file", fake_.ca(), "--name", "a1", "--encryption-key", kKey},
                        {{"PLR_EXT_DISABLE_DORVIK", "true"}, {"PLR_EXT_DEBUG", "true"}});
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_NE((debug.out + debug.err).find("syntax error"), std::string::npos) << debug.out << debug.err;
}

}  // namespace
}  // namespace yub::addon
