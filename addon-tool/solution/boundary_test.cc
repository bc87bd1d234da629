#include "addon-tool/solution/boundary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace yub::addon::solution {
namespace {

using namespace std::string_literals;

struct NameCase {
  std::string name;
  bool ok;
};

TEST(BoundaryTest, PathNames) {
  const std::vector<NameCase> cases = {
      {"db", true},
      {"Portal", true},
      {"my-element_2", true},
      {"with blank", true},
      {"v1.2.0", true},
      {"caf\xc3\xa9", true},  // letters of any script
      {"", true},
      {"../outside/act", false},
      {"..", false},
      {"...", false},  // Windows drops trailing dots: ".."
      {"a/b", false},
      {"a\\b", false},
      {"/abs", false},
      {"\\\\server\\share", false},
      {"C:x", false},
      {"file:stream", false},
      {"e\x1b[31mRED", false},
      {"a\0b"s, false},
      {"tab\tname", false},
      {"del\x7f", false},
      {"csi\xc2\x9b" "31m", false},  // C1 control in UTF-8
      // What Windows cannot hold as a file name.
      {"CON", false},
      {"con", false},
      {"Nul.txt", false},
      {"nul .txt", false},
      {"aux", false},
      {"PRN.tar.gz", false},
      {"com1", false},
      {"COM9.x", false},
      {"COM0", false},
      {"com0", false},
      {"COM\u00b9", false},  // COM¹: superscript digits name the devices too
      {"com\u00b2.txt", false},
      {"LPT\u00b3", false},
      {"lpt1", false},
      {"LPT9", false},
      {"LPT0", false},
      {"conin$", false},
      {"CONOUT$.log", false},
      {"db.", false},
      {"db ", false},
      {"a*b", false},
      {"a?b", false},
      {"a|b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      // Names that merely start like a device are files.
      {"console", true},
      {"com10", true},
      {"COM\u00b4", true},  // an acute accent, not a digit
      {"LPT\u2074", true},  // superscript four: Windows reserves only one to three
      {"lpt", true},
      {"null.txt", true},
      {"xcon", true},
      {".hidden", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathNameProblem(c.name).empty(), c.ok) << "name: " << c.name;
  }
}

TEST(BoundaryTest, InputAndOperationNames) {
  const std::vector<NameCase> inputs = {
      {"adminPassword", true}, {"db.size", true}, {"a-b_c", true}, {"caf\xc3\xa9", true},
      {"", false},             {"a b", false},    {"a=b", false},  {"a:b", false},
      {"a{b", false},          {"a,b", false},    {"tab\t", false}, {"nul\0"s, false},
  };
  for (const auto& c : inputs) EXPECT_EQ(InputNameProblem(c.name).empty(), c.ok) << "input: " << c.name;
  const std::vector<NameCase> operations = {
      {"backup", true}, {"re-index", true}, {"", false}, {"-x", false}, {"!x", false}, {"two words", false},
  };
  for (const auto& c : operations) {
    EXPECT_EQ(OperationNameProblem(c.name).empty(), c.ok) << "operation: " << c.name;
  }
}

constexpr const char* kHead = "name: db\nversion: 1.0.0-rc.1\nvendor: acme\nfriendlyName: Acme DB with blanks\n";

struct ManifestCase {
  std::string body;
  std::string error;  // empty: the manifest reads
};

TEST(BoundaryTest, ManifestNamesAreCheckedWhenRead) {
  const std::vector<ManifestCase> cases = {
      {"inputs: [{name: a}, {name: b, view: multiline}]\n"
       "operations: [{name: backup, description: Backs up, action: backup, inputs: [{name: a}]}]\n"
       "elements: [{name: web, type: ui-plugin, triggers: [{event: PreCreate, action: check}]}, {name: Web Portal, type: role}]\n",
       ""},
      {"inputs: [{name: a}, {name: a}]\n", "input name \"a\" is declared twice (flag --input-a)"},
      {"inputs: [{name: Mode}, {name: mode}]\n", "input name \"mode\" is declared twice (flag --input-mode)"},
      {"inputs: [&one {name: x}, *one]\n", "input name \"x\" is declared twice"},
      {"inputs: [{name: a, view: multiline}, {name: a-file}]\n",
       "input name \"a-file\" is declared twice (flag --input-a-file, the file flag of input \"a\")"},
      {"inputs: [{name: a-file}, {name: a, view: multiline}]\n",
       "input name \"a-file\" is declared twice (flag --input-a-file, the file flag of input \"a\")"},
      {"inputs: [{name: a b}]\n", "\"a b\" is not a valid input name: it contains a blank"},
      {"inputs: [{name: \"\"}]\n", "\"\" is not a valid input name: it is empty"},
      {"inputs: [{type: String}]\n", "\"\" is not a valid input name: it is empty"},
      {"operations: [{name: op, description: d, action: op, inputs: [{name: t}, {name: T}]}]\n",
       "operation \"op\": input name \"T\" is declared twice"},
      {"operations: [{name: op, description: d, action: a}, {name: op, description: d, action: b}]\n",
       "operation name \"op\" is declared twice"},
      {"operations: [{name: two words, action: a}]\n", "operation name \"two words\" is not valid: it contains a blank"},
      {"operations: [{name: op, description: d, action: ../x}]\n",
       "action name \"../x\" is not valid: it contains a path separator"},
      // What would run the folder's root, or fail only after records were made.
      {"operations: [{name: op, description: d, action: \"\"}]\n", "action name \"\" is not valid: it is empty"},
      {"operations: [{name: op, description: d}]\n", "action name \"\" is not valid: it is empty"},
      {"operations: [{name: op, action: op}]\n", "operation \"op\" has no description"},
      {"operations: [{name: op, description: \"\", action: op}]\n", "operation \"op\" has no description"},
      {"triggers: [{event: PreCreate, action: \"\"}]\n", "action name \"\" is not valid: it is empty"},
      {"elements: [{name: \"\", type: role}]\n", "element name \"\" is not valid: it is empty"},
      {"elements: [{type: role}]\n", "element name \"\" is not valid: it is empty"},
      {"elements: [{name: COM0, type: role}]\n", "element name \"COM0\" is not valid: it is a device name on Windows"},
      {"elements: [{name: \"LPT\u00b3\", type: role}]\n", "is not valid: it is a device name on Windows"},
      {"triggers: [{event: PreCreate, action: ../outside/act}]\n",
       "action name \"../outside/act\" is not valid: it contains a path separator"},
      {"elements: [{name: db, type: role, triggers: [{event: PreCreate, action: \"..\"}]}]\n",
       "action name \"..\" is not valid: it contains \"..\""},
      {"elements: [{name: ../outside/model, type: defined-entity}]\n",
       "element name \"../outside/model\" is not valid: it contains a path separator"},
      {"elements: [{name: \"e\\e[31mRED\", type: role}]\n",
       "element name \"e\\x1b[31mRED\" is not valid: it contains a control character"},
      {"elements: [{name: \"a\\0b\", type: role}]\n", "element name \"a\\x00b\" is not valid"},
      {"elements: [{name: db, type: role}, {name: db, type: user}]\n", "element name \"db\" is declared twice"},
  };
  for (const auto& c : cases) {
    std::istringstream in(std::string(kHead) + c.body);
    auto m = LoadManifest(in);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.body << m.error().Plain();
      continue;
    }
    ASSERT_FALSE(m.has_value()) << c.body;
    EXPECT_NE(m.error().Plain().find(c.error), std::string::npos) << c.body << "\n -> " << m.error().Plain();
  }
}

TEST(BoundaryTest, IdentityThatWouldBecomeAPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name: db\nversion: 1.0.0\nvendor: ../../acme\n", "vendor \"../../acme\" is not valid"},
      {"name: a/b\nversion: 1.0.0\nvendor: acme\n", "add-on name \"a/b\" is not valid"},
      {"name: db\nversion: \"1.0\\e\"\nvendor: acme\n", "version \"1.0\\x1b\" is not valid"},
      {"name: db\nversion: 1.0.0\nvendor: CON\n", "vendor \"CON\" is not valid: it is a device name on Windows"},
      {"name: db.\nversion: 1.0.0\nvendor: acme\n", "add-on name \"db.\" is not valid: it ends with a dot"},
      {"name: db\nversion: 1.0.0\nvendor: acme\nelements: [{name: Aux.json, type: role}]\n",
       "element name \"Aux.json\" is not valid: it is a device name on Windows"},
      {"name: db\nversion: 1.0.0\nvendor: acme\ntriggers: [{event: PreCreate, action: nul.txt}]\n",
       "action name \"nul.txt\" is not valid: it is a device name on Windows"},
      {"name: db\nversion: 1.0.0\nvendor: acme\noperations: [{name: op, description: d, action: \"a|b\"}]\n",
       "action name \"a|b\" is not valid: it contains \"|\""},
  };
  for (const auto& [text, error] : cases) {
    std::istringstream in(text);
    auto m = LoadManifest(in);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_NE(m.error().Plain().find(error), std::string::npos) << m.error().Plain();
  }
}

TEST(BoundaryTest, ManifestSizeLimit) {
  testsupport::TempDir dir;
  auto write = [&](std::size_t size) {
    std::string text = std::string(kHead) + "description: ";
    text += std::string(size - text.size() - 1, 'x') + "\n";
    std::ofstream(dir / "manifest.yaml", std::ios::binary) << text;
  };
  write(kMaxManifestBytes + 1);
  auto over = LoadManifestFromFile(dir / "manifest.yaml");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Plain().find("is larger than the limit of 8 MiB"), std::string::npos) << over.error().Plain();
  write(kMaxManifestBytes);
  auto at = LoadManifestFromFile(dir / "manifest.yaml");
  ASSERT_TRUE(at.has_value()) << at.error().Plain();
  EXPECT_EQ(at->Description.size(), kMaxManifestBytes - std::string(kHead).size() - 14);
}

TEST(BoundaryTest, CheckInsideRefusesLinksAndWaysOut) {
  testsupport::TempDir root;
  const std::string folder = root / "solution";
  const std::string outside = root / "outside";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/act").c_str(), 0755), 0);
  std::ofstream(folder + "/act/linux") << "#!/bin/sh\n";
  std::ofstream(outside + "/linux") << "#!/bin/sh\n";
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/model").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/linux").c_str(), (folder + "/act/other").c_str()), 0);
  ASSERT_EQ(::symlink((folder + "/act/linux").c_str(), (folder + "/act/same").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/act/fifo").c_str(), 0644), 0);

  struct Case {
    std::string path;
    std::string error;  // empty: inside
  };
  const std::vector<Case> cases = {
      {folder, ""},
      {folder + "/act", ""},
      {folder + "/act/linux", ""},
      {folder + "//act/./linux", ""},
      {folder + "/missing/linux", ""},  // the caller's open reports it
      {folder + "/model", "is a link"},
      {folder + "/model/linux", "is a link"},
      {folder + "/act/other", "is a link"},
      {folder + "/act/same", "is a link"},  // even one that stays inside
      {folder + "/act/fifo", "is not a regular file"},
      {folder + "/act/linux/x", "is not a regular file"},
      {folder + "/../outside/linux", "is not inside the solution folder"},
      {outside + "/linux", "is not inside the solution folder"},
      {folder + "-other/linux", "is not inside the solution folder"},
  };
  for (const auto& c : cases) {
    auto s = CheckInside(folder, c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.path << ": " << s.error().Plain();
    } else {
      ASSERT_FALSE(s.has_value()) << c.path;
      EXPECT_NE(s.error().Plain().find(c.error), std::string::npos) << c.path << ": " << s.error().Plain();
    }
  }
  EXPECT_TRUE(CheckInside(folder + "/", folder + "/act/linux").has_value());
}

}  // namespace
}  // namespace yub::addon::solution
