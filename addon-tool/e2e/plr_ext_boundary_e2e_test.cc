// The real plr-ext against the pellory-fake program with hostile solution folders: names in the
// manifest that lead out of the signed folder, links inside it that lead out, and names that
// cannot become flags or terminal lines. Each run ends with one error and exit status 1 before
// anything is written to Pellory; a program outside the folder leaves a marker file when it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";
constexpr char kStolenType[] = "urn:nebrix:type:acme:stolen:1.0.0";

class PlrExtBoundaryTest : public PlrExtFakeTest {
 protected:
  PlrExtBoundaryTest() {
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
    // Outside the signed folder: a program that leaves the marker, and a model of type "stolen".
    Write(outside_ / "act/linux", "#!/bin/sh\ncat >/dev/null\necho ran > " + Marker() + "\n");
    ::chmod((outside_ / "act/linux").c_str(), 0755);
    Write(outside_ / "model/types/T.json",
          json{{"name", "stolen"}, {"vendor", "acme"}, {"nss", "stolen"}, {"version", "1.0.0"},
               {"schema", {{"type", "object"}}}}
              .dump());
  }

  static void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }
  std::string Marker() const { return outside_ / "marker"; }
  bool Ran() const { return std::filesystem::exists(Marker()); }
  // The outside folder as the solution folder's neighbour sees it.
  std::string Up(const std::string& rel) const {
    return "../" + std::filesystem::path(outside_.path()).filename().string() + "/" + rel;
  }

  RunResult Create() { return RunConnected({"create", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }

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
  bool HasType(const std::string& id) {
    const json state = State();
    for (const auto& t : state["entityTypes"]) {
      if (t.value("id", "") == id) return true;
    }
    return false;
  }
  // The run failed with exit status 1 and said the text on one line of its error output.
  void ExpectRefused(const RunResult& r, const std::string& text) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Said(r.err, text)) << "want: " << text << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }

  testsupport::TempDir outside_{"outside"};
};

TEST_F(PlrExtBoundaryTest, NamesLeadingOutOfTheFolderAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"triggers:\n  - event: PreCreate\n    action: " + Up("act") + "\n",
       "action name \"" + Up("act") + "\" is not valid: it contains a path separator"},
      {"elements:\n  - name: db\n    type: role\n    triggers:\n      - event: PreCreate\n        action: \"..\"\n",
       "action name \"..\" is not valid: it contains \"..\""},
      {"elements:\n  - name: " + Up("model") + "\n    type: defined-entity\n",
       "element name \"" + Up("model") + "\" is not valid: it contains a path separator"},
      {"elements:\n  - name: " + outside_.path() + "/model\n    type: defined-entity\n",
       "element name \"" + outside_.path() + "/model\" is not valid"},
  };
  for (const auto& c : cases) {
    UseManifest(std::string(kManifest) + c.manifest);
    RunResult r = Create();
    ExpectRefused(r, c.error);
    EXPECT_FALSE(Ran()) << c.manifest;
    EXPECT_FALSE(HasType(kStolenType)) << c.manifest;
    EXPECT_EQ(Writes(), std::vector<std::string>{}) << c.manifest;
  }
}

// A folder made here must install on Windows too: names Windows cannot hold as files are refused
// on every system, in each name that becomes a folder.
TEST_F(PlrExtBoundaryTest, NamesWindowsCannotHoldAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string manifest;
    std::string error;
  };
  const std::string head = "version: 1.0.0\nfriendlyName: Acme DB\n";
  const std::vector<Case> cases = {
      {"name: db\nvendor: acme\n" + head + "elements:\n  - name: CON\n    type: role\n",
       "element name \"CON\" is not valid: it is a device name on Windows"},
      {"name: db\nvendor: acme\n" + head + "triggers:\n  - event: PreCreate\n    action: nul.txt\n",
       "action name \"nul.txt\" is not valid: it is a device name on Windows"},
      {"name: db\nvendor: Lpt1\n" + head, "vendor \"Lpt1\" is not valid: it is a device name on Windows"},
      {"name: db.\nvendor: acme\n" + head, "add-on name \"db.\" is not valid: it ends with a dot"},
      {"name: \"db \"\nvendor: acme\n" + head, "add-on name \"db \" is not valid: it ends with a blank"},
      {"name: db\nvendor: acme\n" + head + "elements:\n  - name: \"a?b\"\n    type: role\n",
       "element name \"a?b\" is not valid: it contains \"?\""},
  };
  for (const auto& c : cases) {
    UseManifest(c.manifest);
    const std::size_t sent = fake_.Journal().size();
    RunResult r = Create();
    ExpectRefused(r, c.error);
    EXPECT_EQ(fake_.Journal().size(), sent) << c.manifest;
  }
}

TEST_F(PlrExtBoundaryTest, LinksLeadingOutOfTheFolderAreRefused) {
  struct Case {
    std::string manifest;
    std::string link, target;  // below the solution folder, and where it leads
    std::string error;
  };
  const std::vector<Case> cases = {
      {"triggers:\n  - event: PreCreate\n    action: act\n", "act", outside_ / "act", "/act is a link"},
      {"triggers:\n  - event: PreCreate\n    action: act\n", "act/linux", outside_ / "act/linux",
       "/act/linux is a link"},
      {"elements:\n  - name: model\n    type: defined-entity\n", "model", outside_ / "model", "/model is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::remove_all(folder_ / "act");
    std::filesystem::remove_all(folder_ / "model");
    UseManifest(std::string(kManifest) + c.manifest);
    std::filesystem::create_directories(std::filesystem::path(folder_ / c.link).parent_path());
    ASSERT_EQ(::symlink(c.target.c_str(), (folder_ / c.link).c_str()), 0);
    RunResult r = Create();
    ExpectRefused(r, c.error);
    EXPECT_FALSE(Ran());
    EXPECT_FALSE(HasType(kStolenType));
    EXPECT_EQ(Writes(), std::vector<std::string>{});
  }
}

TEST_F(PlrExtBoundaryTest, InputNamesThatCannotBecomeFlagsEndTheRunWithOneError) {
  struct Case {
    std::string inputs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  - name: size\n  - name: size\n", "input name \"size\" is declared twice (flag --input-size)"},
      {"  - name: Size\n  - name: size\n", "input name \"size\" is declared twice (flag --input-size)"},
      {"  - &one\n    name: size\n  - *one\n", "input name \"size\" is declared twice"},
      {"  - name: admin password\n", "\"admin password\" is not a valid input name: it contains a blank"},
      {"  - name: \"\"\n", "\"\" is not a valid input name: it is empty"},
      {"  - name: notes\n    view: multiline\n  - name: notes-file\n",
       "input name \"notes-file\" is declared twice (flag --input-notes-file, the file flag of input \"notes\")"},
  };
  for (const auto& c : cases) {
    UseManifest(std::string(kManifest) + "inputs:\n" + c.inputs);
    ExpectRefused(Create(), c.error);
    // No command exists without the manifest: even the version.
    ExpectRefused(Run({"version"}), c.error);
  }
  EXPECT_EQ(Writes(), std::vector<std::string>{});
}

TEST_F(PlrExtBoundaryTest, ElementAndIdentityNamesAreChecked) {
  struct Case {
    std::string manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string(kManifest) + "elements:\n  - name: \"e\\e[31mRED\"\n    type: role\n",
       "element name \"e\\x1b[31mRED\" is not valid: it contains a control character"},
      {std::string(kManifest) + "elements:\n  - name: \"a\\0b\"\n    type: role\n",
       "element name \"a\\x00b\" is not valid: it contains a control character"},
      {std::string(kManifest) + "elements:\n  - name: db\n    type: role\n  - name: db\n    type: user\n",
       "element name \"db\" is declared twice"},
      {"name: db\nversion: 1.0.0\nvendor: ../../acme\nfriendlyName: Acme DB\n",
       "vendor \"../../acme\" is not valid: it contains a path separator"},
  };
  for (const auto& c : cases) {
    UseManifest(c.manifest);
    RunResult r = Create();
    ExpectRefused(r, c.error);
    // The name reaches the terminal quoted, never raw (the level's colour is the logger's own).
    EXPECT_EQ((r.out + r.err).find("e\x1b[31mRED"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Writes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace yub::addon
