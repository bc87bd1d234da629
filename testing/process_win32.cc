// testing/process.h on Windows: programs started with CreateProcess, output through pipes or
// files. A stop "signal" is a termination with exit code 128 + the signal's number.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/win32/text.h"
#include "testing/process.h"
#include "testing/process_win32.h"

namespace yub::testsupport {
namespace {

using win32::CommandLine;
using win32::Wide;

// The environment block: the inherited one with the options' changes, sorted as Windows wants.
std::wstring EnvBlock(const RunOptions& opts) {
  std::map<std::wstring, std::wstring> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one, so each step is the
  // length plus one.
  for (wchar_t* e = block; *e; e += wcslen(e) + 1) {
    std::wstring kv = e;
    // The search skips the first character because Windows keeps entries whose name starts with an
    // equals sign: "=C:=C:\work" splits at index 3 into "=C:" and "C:\work".
    auto eq = kv.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  // Removal first, then additions: a name in both lists ends up set.
  for (const auto& name : opts.unset_env) env.erase(Wide(name));
  for (const auto& [k, v] : opts.env) env[Wide(k)] = Wide(v);
  std::wstring out;
  for (const auto& [k, v] : env) out += k + L"=" + v + L'\0';
  // This second null in a row marks the end of the block.
  out += L'\0';
  return out;
}

// Held by Spawn while its handles are inheritable. CreateProcessW passes on every inheritable
// handle of the process, so a second start at that moment would give its child a copy of the first
// one's pipe ends, and the first reader would wait for end of file until that child ended too.
std::mutex& StartLock() {
  static std::mutex mu;
  return mu;
}

// Starts argv with the given standard handles (made inheritable only for this start).
PROCESS_INFORMATION Spawn(const std::vector<std::string>& argv, const RunOptions& opts, HANDLE in, HANDLE out,
                          HANDLE err) {
  std::wstring line = CommandLine(argv);
  std::wstring env = EnvBlock(opts);
  std::wstring cwd = Wide(opts.cwd);
  std::lock_guard lock(StartLock());
  for (HANDLE h : {in, out, err}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // The command line must be a writable buffer, as CreateProcessW may change it in place. The flag
  // says that the environment block is wide text.
  BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // Inheritance is taken back before the lock is released, whether or not the start worked.
  for (HANDLE h : {in, out, err}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  // Failure is reported as a null hProcess, which both callers check.
  if (!ok) pi.hProcess = nullptr;
  return pi;
}

// Holds the child's stdin in a file, so nobody has to feed a pipe while the child runs. The
// process id and counter keep names apart between parallel calls, and the file vanishes when its
// last handle closes, the child's included.
HANDLE TempFile(const std::string& content) {
  static std::atomic<unsigned> n{0};
  auto path = std::filesystem::temp_directory_path() /
              ("yubtest-in-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++));
  HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("input file");
  DWORD wrote = 0;
  // The child shares this handle's file position, so without the rewind that follows it would
  // start at the end and read nothing.
  if (!content.empty()) ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr);
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  return h;
}

// Ends when ReadFile fails because the last write end has been closed, so the parent must have
// closed its own copy first.
void Drain(HANDLE h, std::string& to) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) to.append(buf, got);
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
  HANDLE in = TempFile(opts.stdin_data);
  HANDLE out_r, out_w, err_r, err_w;
  ::CreatePipe(&out_r, &out_w, nullptr, 0);
  ::CreatePipe(&err_r, &err_w, nullptr, 0);
  PROCESS_INFORMATION pi = Spawn(argv, opts, in, out_w, err_w);
  ::CloseHandle(in);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  RunResult r;
  // A program that cannot start yields exit code 127 and a message in err, not an exception.
  if (pi.hProcess == nullptr) {
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
    r.exit_code = 127;
    r.err = "cannot start " + (argv.empty() ? std::string() : argv[0]);
    return r;
  }
  // One thread per pipe: read one after the other, a child filling the second pipe would block
  // while the first was being read. Each thread appends to its own string, so no lock is needed,
  // but both must be joined before r is returned.
  std::thread t_out([&] { Drain(out_r, r.out); });
  std::thread t_err([&] { Drain(err_r, r.err); });
  DWORD waited = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(opts.timeout.count()));
  // The timeout ends the process with 137, and the second wait makes sure that its final code can
  // be read.
  if (waited == WAIT_TIMEOUT) {
    r.timed_out = true;
    ::TerminateProcess(pi.hProcess, 128 + 9);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  r.exit_code = static_cast<int>(code);
  t_out.join();
  t_err.join();
  ::CloseHandle(out_r);
  ::CloseHandle(err_r);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return r;
}

namespace {
std::mutex& HandlesLock() {
  static std::mutex mu;
  return mu;
}
// Background keeps just a pid, so the process handle lives here, guarded by HandlesLock. While the
// handle is open, Windows does not reuse the pid and the exit code stays readable.
std::map<pid_t, HANDLE>& Handles() {
  static std::map<pid_t, HANDLE> handles;
  return handles;
}
// The handle is lent, not given: the destructor of Background closes it.
HANDLE HandleOf(pid_t pid) {
  std::lock_guard lock(HandlesLock());
  auto it = Handles().find(pid);
  return it == Handles().end() ? nullptr : it->second;
}
}  // namespace

Background::Background(const std::vector<std::string>& argv, const RunOptions& opts) {
  static std::atomic<unsigned> n{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("yubtest-bg-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(dir);
  dir_ = dir.string();
  out_path_ = (dir / "out").string();
  err_path_ = (dir / "err").string();
  auto open = [](const std::string& p) {
    // Sharing for reading lets the test open the file while the child is still writing it.
    return ::CreateFileW(Wide(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE in = TempFile(opts.stdin_data);
  HANDLE out = open(out_path_), err = open(err_path_);
  PROCESS_INFORMATION pi = Spawn(argv, opts, in, out, err);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (pi.hProcess == nullptr) throw std::runtime_error("cannot start " + argv.at(0));
  ::CloseHandle(pi.hThread);
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  std::lock_guard lock(HandlesLock());
  Handles()[pid_] = pi.hProcess;
}

Background::~Background() {
  HANDLE h = HandleOf(pid_);
  // No check for a program that has ended is needed, as terminating it again has no effect. The
  // wait comes before the folder is removed, because the child's open handles could hold its
  // files.
  if (h != nullptr) {
    ::TerminateProcess(h, 128 + 9);
    ::WaitForSingleObject(h, 10000);
    ::CloseHandle(h);
    std::lock_guard lock(HandlesLock());
    Handles().erase(pid_);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Background::Running() {
  HANDLE h = HandleOf(pid_);
  // A wait of zero just polls. It leaves status_ alone; Wait fills that in.
  return h != nullptr && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

std::optional<int> Background::Stop(int sig, std::chrono::milliseconds timeout) {
  HANDLE h = HandleOf(pid_);
  if (h == nullptr) return status_;
  // Termination gives the program no chance to tidy up: SIGTERM (15) becomes exit code 143. One
  // that has already ended keeps its own code.
  if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) ::TerminateProcess(h, 128 + sig);
  return Wait(timeout);
}

std::optional<int> Background::Wait(std::chrono::milliseconds timeout) {
  HANDLE h = HandleOf(pid_);
  if (h == nullptr) return status_;
  // Running out of time returns nullopt and leaves the program running, so Wait can be called
  // again.
  if (::WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  status_ = static_cast<int>(code);
  return status_;
}

std::string Background::Out() const { return ReadFile(out_path_); }
std::string Background::Err() const { return ReadFile(err_path_); }

bool Background::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return Eventually([&] { return (Out() + Err()).find(text) != std::string::npos; }, timeout);
}

bool Ends(unsigned long pid, std::chrono::milliseconds wait) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A pid that cannot be opened is taken as ended. One that has ended but still has an open handle
  // somewhere can be opened, and the wait returns at once.
  if (h == nullptr) return true;
  bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

}  // namespace yub::testsupport
