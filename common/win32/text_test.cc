#include "common/win32/text.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

namespace yub::win32 {
namespace {

// The system's own split of a command line.
std::vector<std::wstring> Split(const std::wstring& line) {
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(args, args + n);
  ::LocalFree(args);
  return out;
}

TEST(Win32TextTest, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {
      "plain",       "",           "with blank", "C:\\Program Files\\x\\", "a\"b",  "\\\"",
      "trail\\\\",   "tab\there",  "\"",         "\\\\server\\share",      "x\\\\\"y",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
  };
  // The first argument is the program, which the split reads by other rules: keep it simple.
  std::vector<std::string> argv = {"prog"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto got = Split(CommandLine(argv));
  ASSERT_EQ(got.size(), argv.size());
  for (std::size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(Narrow(got[i]), argv[i]) << argv[i];
}

TEST(Win32TextTest, WideAndNarrow) {
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80z";  // one character outside the BMP
  EXPECT_EQ(Wide(text), std::wstring(L"a\u00e9\U0001F600z"));
  EXPECT_EQ(Narrow(Wide(text)), text);
  EXPECT_EQ(Wide(""), L"");
  EXPECT_EQ(Narrow(L""), "");
}

}  // namespace
}  // namespace yub::win32
