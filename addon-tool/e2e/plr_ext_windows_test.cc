// The Windows program itself, run as a user runs it: its file is an x86-64 console program, it
// prints its version in a solution folder, and outside one every command ends with status 1 and
// the same error.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

testsupport::RunResult RunTool(std::vector<std::string> args, const std::string& cwd) {
  // The program's path goes in front because the list is the whole command line. args is a copy,
  // so the caller's list stays unchanged.
  args.insert(args.begin(), testsupport::Bin("plr-ext.exe"));
  return testsupport::RunProgram(args, {.cwd = cwd});
}

TEST(PlrExtWindowsTest, IsAnX8664ConsoleProgram) {
  std::ifstream in(testsupport::Bin("plr-ext.exe"), std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  ASSERT_EQ(head.substr(0, 2), "MZ");
  // Reads two bytes, low byte first: 0x64 then 0x86 gives 0x8664. Without the casts to unsigned
  // char, a byte such as 0x86 could be sign-extended and spoil the upper bits.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(head[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(head[at + 1])) << 8;
  };
  // The 32-bit offset of the PE header is stored at 0x3c and is joined from two halves.
  std::size_t pe = u16(0x3c) | u16(0x3e) << 16;
  // The last byte read below is at pe + 93, inside this bound of 96.
  ASSERT_LT(pe + 0x60, head.size());
  // The explicit length keeps the two zero bytes, at which a plain literal would end.
  ASSERT_EQ(head.substr(pe, 4), std::string("PE\0\0", 4));
  EXPECT_EQ(u16(pe + 4), 0x8664u);   // machine: x86-64
  // 24 skips the 4-byte signature and the 20-byte file header.
  EXPECT_EQ(u16(pe + 24), 0x20bu);   // optional header: PE32+
  EXPECT_EQ(u16(pe + 24 + 68), 3u);  // subsystem: console
}

TEST(PlrExtWindowsTest, VersionInASolutionFolder) {
  testsupport::TempDir folder("plr-ext-solution");
  testsupport::WriteFile(folder / "manifest.yaml",
                         "name: db\nversion: 1.0.0\nvendor: acme\nfriendlyName: Acme DB\n");
  auto r = RunTool({"version"}, folder.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Either line ending is accepted.
  EXPECT_TRUE(r.out.starts_with("SDK: HEAD\r\n") || r.out.starts_with("SDK: HEAD\n")) << r.out;
  EXPECT_NE(r.out.find("Environment: Development"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(PlrExtWindowsTest, EveryCommandOutsideASolutionFolderFails) {
  testsupport::TempDir elsewhere("plr-ext-none");
  // Help, an unknown word and no command at all are listed too, since the folder check must come
  // before the command is looked at.
  const std::vector<std::vector<std::string>> runs = {
      {},           {"version"}, {"--help"}, {"trust"},    {"bootstrap"}, {"get", "instances"},
      {"create"},   {"delete"},  {"cancel"}, {"upgrade"},  {"rollback"},  {"retry"},
      {"publish"},  {"frob"},
  };
  for (const auto& args : runs) {
    std::string name = args.empty() ? "(none)" : args[0];
    auto r = RunTool(args, elsewhere.path());
    EXPECT_EQ(r.exit_code, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find("Current or provided folder is not a solutions folder"), std::string::npos)
        << name << ": " << r.err;
    // The error belongs on standard error alone.
    EXPECT_EQ(r.out, "") << name;
  }
}

}  // namespace
}  // namespace yub::addon
