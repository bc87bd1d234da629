/*
 * Checks the help text and the shape of the command tree without running a command. The usage
 * tests build a tree with NewRootCommand and compare the text UsageText gives for one node with
 * literal strings, tabs included, so a change in column alignment fails here too. Each test
 * declares its options before the tree because the tree's flags are bound to them. The edit
 * distance is checked by itself, with no tree.
 */
#include "admin-tool/cli/root.h"

#include <gtest/gtest.h>

namespace yub::admin::cli {
namespace {

// Searches direct children only, so deeper commands need nested calls. The tree keeps ownership of
// the result, and an unknown name gives null.
const Command* Child(const Command& c, const std::string& name) {
  for (const auto& k : c.children) {
    if (k->Name() == name) return k.get();
  }
  return nullptr;
}

TEST(Usage, RootLayout) {
  RootOptions options{.version = "9.9.9"};
  auto root = NewRootCommand(options);
  const std::string u = UsageText(*root);
  // The listing opens with amazon although endpoint is the tree's first child, so help does not
  // follow child order.
  EXPECT_TRUE(u.starts_with("NAME:\n\tyub - Halvek Pellory Yubrel\n\t\t   (YUB) middleware Command-line tool\n\n"
                            "USAGE:\n\tyub <subcommand> [flags]\n\nVERSION:\n\t9.9.9\n\nCOMMANDS:\n"
                            "\tamazon     \tSet and show amazon configuration\n"))
      << u;
  // The host cell is 24 wide, which with padding rounds up to 32: the 12-wide help cell takes
  // three tabs, the 17-wide port cell two.
  EXPECT_TRUE(u.ends_with("\nOPTIONS:\n"
                          "  -h, --help\t\t\thelp for yub\n"
                          "      --host=\"127.0.0.1\"\tthe host of YUB keeper service\n"
                          "      --port=5198\t\tthe port of YUB keeper service\n"
                          "      --version\t\t\tversion for yub\n\n"))
      << u;
  EXPECT_EQ(u.find("GLOBAL OPTIONS"), std::string::npos);
  size_t lines = 0;
  // Each entry starts with a newline and a tab, the first newline being the heading's own. Past
  // the last entry, find gives a later position or npos, and both end the loop.
  for (size_t p = u.find("COMMANDS:\n"), e = u.find("\n\nOPTIONS"); (p = u.find("\n\t", p + 1)) < e;) ++lines;
  EXPECT_EQ(lines, 18u);  // seventeen groups and help
  EXPECT_NE(u.find("\thelp       \tHelp about any command\n"), std::string::npos);
  EXPECT_NE(u.find("\tmigration  \tMigrate data to version[9.9.9]\n"), std::string::npos);
}

TEST(Usage, LeafAndGroupLayout) {
  RootOptions options;
  auto root = NewRootCommand(options);
  const Command* set = Child(*Child(*root, "args"), "set");
  ASSERT_NE(set, nullptr);
  // Below the root the persistent flags move to a block of their own, so the help cell aligns to
  // 16 and needs one tab instead of three.
  EXPECT_EQ(UsageText(*set),
            "NAME:\n\targs set - Set YUB service arguments\n\n"
            "USAGE:\n\tyub args set [flags]\n\n"
            "OPTIONS:\n  -h, --help\thelp for set\n  -k, --k=\"\"\tname of the argument\n"
            "  -v, --v=\"\"\tvalue of the argument\n\n"
            "GLOBAL OPTIONS:\n      --host=\"127.0.0.1\"\tthe host of YUB keeper service\n"
            "      --port=5198\t\tthe port of YUB keeper service\n\n");
  const Command* service = Child(*root, "service");
  EXPECT_EQ(UsageText(*service),
            "NAME:\n\tservice - Start / stop / restart / show YUB middleware\n\n"
            "USAGE:\n\tyub service <subcommand> [flags]\n\n"
            "COMMANDS:\n\trestart    \tRestart YUB service\n\tshow       \tShow YUB service status\n"
            "\tstart      \tStart YUB service\n\tstop       \tStop YUB service\n\n"
            "OPTIONS:\n  -h, --help\thelp for service\n\n"
            "GLOBAL OPTIONS:\n      --host=\"127.0.0.1\"\tthe host of YUB keeper service\n"
            "      --port=5198\t\tthe port of YUB keeper service\n\n");
}

TEST(Usage, EveryGroupOfTheTreeExists) {
  RootOptions options;
  auto root = NewRootCommand(options);
  const char* groups[] = {"endpoint", "cert", "args", "db", "service", "config", "pellory", "ui", "ecs",
                          "cloudian", "platforms", "migration", "show", "ruvo", "amazon", "support", "jvmargs"};
  ASSERT_EQ(root->children.size(), 18u);
  // The eighteenth child, help, is left out of the list of names.
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(root->children[i]->Name(), groups[i]);
  // Every command without children can run.
  std::vector<const Command*> todo{root.get()};
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    if (c->children.empty()) {
      EXPECT_TRUE(c->action) << c->use;
    }
    for (const auto& k : c->children) todo.push_back(k.get());
  }
}

TEST(Suggestions, DistanceIgnoresCase) {
  // Swapping two neighbouring letters costs two edits, not one.
  EXPECT_EQ(Distance("serivce", "service"), 2);
  EXPECT_EQ(Distance("SHOW", "show"), 0);
  EXPECT_EQ(Distance("", "db"), 2);
}

}  // namespace
}  // namespace yub::admin::cli
