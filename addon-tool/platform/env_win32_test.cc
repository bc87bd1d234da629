/*
 * Checks the Windows side of Env::Default() with real processes and a real folder tree. Two tests
 * start a helper program, read the process ids it prints on one line, end a parent process and
 * then check by id that the listed processes end as well. The ids must be read before the kill,
 * because they are the only hold the tests have on the descendants. The last test checks path
 * rules, case mapping and paths beyond the old length limit inside the test process itself.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "addon-tool/platform/env.h"
#include "testing/process_win32.h"

namespace yub::addon::platform {
namespace {

// Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the bare helper name is
// left.
std::string Helper() {
  std::string self = Env::Default().ExecutablePath().value();
  return self.substr(0, self.find_last_of("\\/") + 1) + "env_win32_helper.exe";
}

// Stops at the first word that is no number: "12 34\n" gives {12, 34}, and an empty line gives no
// ids, which the callers' size assertions catch.
std::vector<DWORD> Pids(const std::string& line) {
  std::istringstream in(line);
  std::vector<DWORD> out;
  for (DWORD pid; in >> pid;) out.push_back(pid);
  return out;
}

// A pipe may deliver a line in pieces, hence the loop. At the end of output or on a failed read it
// returns what came so far, possibly without a newline.
std::string ReadLine(Process& p) {
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos) {
    auto got = p.Read(Console::kOut, buf, sizeof buf);
    if (!got || *got == 0) break;
    line.append(buf, *got);
  }
  return line;
}

TEST(Win32EnvTest, KillEndsTheProgramAndWhatItStarted) {
  auto p = Env::Default().StartProcess({Helper(), "", "spawn"});
  ASSERT_TRUE(p) << p.error().Plain();
  auto pids = Pids(ReadLine(**p));
  ASSERT_EQ(pids.size(), 2u);
  (*p)->Kill();
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(status->signal, 0);
  for (DWORD pid : pids) EXPECT_TRUE(testsupport::Ends(pid)) << pid;
  // Its output ends too, though the child held the pipe.
  char buf[16];
  EXPECT_EQ((*p)->Read(Console::kOut, buf, sizeof buf).value(), 0u);
}

TEST(Win32EnvTest, TheToolsEndEndsItsPrograms) {
  std::string helper = Helper();
  std::wstring line = L"\"" + std::wstring(helper.begin(), helper.end()) + L"\" tool";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w;
  // Both ends start out inheritable through sa; the read end is taken back below, so that only the
  // write end reaches the helper.
  ASSERT_TRUE(::CreatePipe(&out_r, &out_w, &sa, 0));
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_w;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the string's own mutable buffer.
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(out_w);
  std::string text;
  char buf[256];
  DWORD got = 0;
  // The test has closed its own copy of the write end, so a helper that dies before printing ends
  // this loop instead of blocking it.
  while (text.find('\n') == std::string::npos && ::ReadFile(out_r, buf, sizeof buf, &got, nullptr) && got > 0) {
    text.append(buf, got);
  }
  auto pids = Pids(text);
  ASSERT_EQ(pids.size(), 3u) << text;  // the tool, its action program and that one's child
  ::TerminateProcess(pi.hProcess, 9);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // TerminateProcess lets the tool run no code of its own, so its programs have to end without its
  // help.
  for (DWORD pid : pids) EXPECT_TRUE(testsupport::Ends(pid)) << pid;
  ::CloseHandle(out_r);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

TEST(Win32EnvTest, PathsAndText) {
  Env& env = Env::Default();
  EXPECT_EQ(env.PathSeparator(), '\\');
  for (const char* abs : {"C:\\x", "c:/x", "\\\\server\\share"}) EXPECT_TRUE(env.IsAbsolute(abs)) << abs;
  // "\\x" still depends on the current drive and "C:x" on that drive's current folder.
  for (const char* rel : {"x\\y", "\\x", "C:x", ""}) EXPECT_FALSE(env.IsAbsolute(rel)) << rel;
  EXPECT_EQ(env.ToLower(U'\u00C9'), U'\u00E9');
  EXPECT_EQ(env.ToUpper(U'\u03C9'), U'\u03A9');
  EXPECT_EQ(env.ToLower(U'1'), U'1');
  // One-way mappings, as on other systems: Kelvin sign, long s, capital sharp s, final sigma.
  EXPECT_EQ(env.ToLower(U'\u212A'), U'k');
  EXPECT_EQ(env.ToUpper(U'\u212A'), U'\u212A');
  EXPECT_EQ(env.ToUpper(U'\u017F'), U'S');
  EXPECT_EQ(env.ToLower(U'\u1E9E'), U'\u00DF');
  EXPECT_EQ(env.ToUpper(U'\u03C2'), U'\u03A3');
  EXPECT_TRUE(env.ExecutablePath()->ends_with("\\yub_addon_platform_win32_test.exe"));
  // A folder deeper than the old 260-character limit, and a file in it.
  char tmp[MAX_PATH];
  ASSERT_GT(::GetTempPathA(MAX_PATH, tmp), 0u);
  std::string deep = std::string(tmp) + "yub-long-" + std::to_string(::GetCurrentProcessId());
  std::string root = deep;
  // Each round adds a separator and 30 letters: 12 * 31 = 372 characters, past 260 whatever the
  // temporary folder is.
  for (int i = 0; i < 12; ++i) deep += "\\" + std::string(30, static_cast<char>('a' + i));
  ASSERT_TRUE(env.CreateDirs(deep, 0755));
  ASSERT_TRUE(env.WriteFile(deep + "\\f.txt", "long", 0644));
  EXPECT_EQ(env.ReadFile(deep + "\\f.txt").value(), "long");
  auto list = env.ListDir(deep);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "f.txt");
  EXPECT_EQ(env.Stat(deep, true)->kind, FileKind::kDirectory);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path("\\\\?\\" + root), ec);
}

}  // namespace
}  // namespace yub::addon::platform
