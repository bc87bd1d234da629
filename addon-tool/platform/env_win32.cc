// The Windows implementation of Env. Paths are UTF-8 outside and UTF-16 at the system; long ones
// go through the "\\?\" form. Every started program runs in a job object of its own that the
// tool holds open, so killing it, or the tool's end, ends everything the program started.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "addon-tool/platform/env.h"
#include "common/win32/text.h"

namespace yub::addon::platform {
namespace {

using win32::Narrow;
using win32::QuoteArgument;
using win32::Wide;

// The path as the system takes it: past the old 260-character limit only in the "\\?\" form,
// which must be absolute and use backslashes.
std::wstring SysPath(const std::string& path) {
  std::wstring w = Wide(path);
  // Well below the limit on purpose: a directory can only be made with a shorter path than a file,
  // and ListDir still adds "\*" to what it gets from here. A path already in the long form is left
  // alone, or the prefix would be put on twice.
  if (w.size() < 240 || w.starts_with(L"\\\\?\\")) return w;
  // Asked with no buffer, the call returns the size with the ending zero; the second call returns
  // the length without it, which is why the string is cut once more afterwards.
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  // The path goes on as it came, so that the call it was meant for reports the error.
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // A share needs its own prefix in place of its two leading backslashes: "\\server\share\x"
  // becomes "\\?\UNC\server\share\x", while "C:\x" becomes "\\?\C:\x".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Turns an error code into one line of text. The system's messages end in a line break, which is
// trimmed so that the text can stand inside a longer message; a code without a message gives its
// number.
std::string SystemText(DWORD err) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buf, hence the cast of the pointer's own address and the LocalFree below.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : fmt::format("Winapi error #{}", err);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Builds "<op> <path>: <system text>". The code is passed in because later system calls, clean-up
// ones included, can replace the thread's last error.
Error PathError(std::string_view op, const std::string& path, DWORD err) {
  return errors::Foreign(fmt::format("{} {}: {}", op, path, SystemText(err)));
}

std::chrono::system_clock::time_point FromFileTime(FILETIME ft) {
  // The two halves make one 64-bit count: high 1 and low 5 give 4294967301.
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601-01-01.
  std::int64_t unix_ticks = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  // One tick is 100 ns: 116444736010000000 leaves 10000000 ticks after the subtraction, which is
  // one second past the start of 1970. The subtraction is signed, so an earlier time comes out
  // negative.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(unix_ticks * 100)));
}

// The order of the tests decides. A link to a directory carries both the reparse and the directory
// bit and has to come out as a link, or a walk over the tree would go through it.
FileKind KindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::kSymlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kRegular;
}

// Lets others read, write, rename or delete a file while the tool has it open. Without
// FILE_SHARE_DELETE, Rename and RemoveFile would fail on a file that is still open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle closed once, by Close or at the end.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  // CreateFileW and the snapshot call fail with INVALID_HANDLE_VALUE, other calls with null. Both
  // are stored as null, so one test of the object covers them.
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(OwnedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    // Moving a handle onto itself must not close it, which Reset would do.
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Empties the field before closing, so a second Reset or the destructor finds nothing to close.
  // Returns true when there was nothing; on false the caller can still ask for the last error. The
  // destructor drops the result, so whoever needs it calls Reset first.
  bool Reset() {
    HANDLE h = std::exchange(h_, nullptr);
    return h == nullptr || ::CloseHandle(h);
  }

 private:
  HANDLE h_ = nullptr;
};

// Writes until nothing is left, since one WriteFile call may take less than it was given. Empty
// data makes no call and succeeds. The name only goes into the error text.
Status WriteAll(HANDLE h, std::string_view data, std::string_view op, const std::string& name) {
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so a larger size would be cut by the cast. In parts of at most
    // 1 GiB, 2.5 GiB goes out as 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr)) {
      return std::unexpected(PathError(op, name, ::GetLastError()));
    }
    data.remove_prefix(wrote);
  }
  return {};
}

// Reads up to n bytes; 0 at the end (a pipe whose writers are all gone ends too).
Result<std::size_t> ReadSome(HANDLE h, char* buf, std::size_t n, const std::string& name) {
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(h, buf, chunk, &got, nullptr)) {
    DWORD err = ::GetLastError();
    // A pipe whose writers are gone makes ReadFile fail instead of returning zero bytes. Turned
    // into 0 here, it ends a read loop the same way as the end of a file.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(PathError("read", name, err));
  }
  return static_cast<std::size_t>(got);
}

// Takes over the handle it is built with. A failed close goes unseen when the object is just
// destroyed, so a caller who must know calls Close. Calling Close twice is harmless: the second
// finds no handle and succeeds.
class Win32WritableFile final : public WritableFile {
 public:
  Win32WritableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  Status Append(std::string_view data) override { return WriteAll(h_.get(), data, "write", path_); }
  Status Sync() override {
    // Append only hands the data to the system, which may hold it in memory; this call waits until
    // it has been written to the device.
    if (!::FlushFileBuffers(h_.get())) return std::unexpected(PathError("sync", path_, ::GetLastError()));
    return {};
  }
  Status Close() override {
    if (!h_.Reset()) return std::unexpected(PathError("close", path_, ::GetLastError()));
    return {};
  }

 private:
  OwnedHandle h_;
  std::string path_;
};

// Takes over the handle as well. Reads go on from where the last one ended, and asking for the
// size does not move that position.
class Win32SequentialFile final : public SequentialFile {
 public:
  Win32SequentialFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return ReadSome(h_.get(), buf, n, path_); }
  Result<std::uint64_t> Size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h_.get(), &size)) return std::unexpected(PathError("stat", path_, ::GetLastError()));
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  Status Close() override {
    if (!h_.Reset()) return std::unexpected(PathError("close", path_, ::GetLastError()));
    return {};
  }

 private:
  OwnedHandle h_;
  std::string path_;
};

// Handles are made inheritable only under this lock, and only for the one program being started:
// a program started at the same time on another thread must not get the pipe ends of this one,
// or it would hold them open past this program's end.
std::mutex& StartLock() {
  // Made on the first call, which the language keeps to one thread, and shared by every start in
  // the tool.
  static std::mutex mu;
  return mu;
}

// A started program: its process, the job that holds it and everything it starts, and the read
// ends of its output pipes. Killing the job ends every process that holds the write ends, so a
// blocked Read then sees the end of the stream.
class Win32Process final : public Process {
 public:
  Win32Process(OwnedHandle job, OwnedHandle process, OwnedHandle out, OwnedHandle err, std::string path)
      : job_(std::move(job)), process_(std::move(process)), out_(std::move(out)), err_(std::move(err)),
        path_(std::move(path)) {}

  // Ends the program if it still runs, along with whatever it left running. Termination may still
  // be under way when the first call returns, so the wait makes sure the program is gone before
  // the handles are closed. Destroying the object can therefore block for a moment.
  ~Win32Process() override {
    ::TerminateJobObject(job_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

  Result<std::size_t> Read(Console stream, char* buf, std::size_t n) override {
    return ReadSome(stream == Console::kOut ? out_.get() : err_.get(), buf, n, path_);
  }

  // Waits for the program itself, not for what it started, and reads nothing from the pipes. A
  // program that fills a pipe stops until someone reads, so waiting without reading both streams
  // can hang.
  Result<ExitStatus> Wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(PathError("wait", path_, ::GetLastError()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      return std::unexpected(PathError("wait", path_, ::GetLastError()));
    }
    ExitStatus out;
    // The code is an unsigned 32-bit value and turns negative for crashes: 0xC0000005 comes out as
    // -1073741819.
    out.code = static_cast<int>(code);
    return out;
  }

  // The 1 becomes the exit code that Wait reports for a program killed this way. The call does not
  // wait for the end; Wait does.
  void Kill() override { ::TerminateJobObject(job_.get(), 1); }

 private:
  // Destroyed in reverse order, so the job's handle is closed last.
  OwnedHandle job_, process_, out_, err_;
  const std::string path_;
};

// The program's standard input: a temporary file that goes away with its last handle.
Result<OwnedHandle> InputFile(const std::string& input, const std::string& path) {
  // The process id in the name keeps two running tools apart, the counter two starts in one tool,
  // even on different threads: "plr-ext-input-4120-0.tmp", then "plr-ext-input-4120-1.tmp".
  static std::atomic<unsigned> counter{0};
  wchar_t dir[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0) return std::unexpected(PathError("open", "input", ::GetLastError()));
  std::wstring name = std::wstring(dir, n) + Wide(fmt::format("plr-ext-input-{}-{}.tmp",
                                                               ::GetCurrentProcessId(), counter++));
  // CREATE_ALWAYS overwrites a leftover of the same name. The program inherits a second handle to
  // this file, so the file outlives the one held here and goes when both are closed. A file also
  // takes input of any length before the program runs, where a full pipe would block with nobody
  // reading.
  OwnedHandle h(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h) return std::unexpected(PathError("open", Narrow(name), ::GetLastError()));
  if (auto w = WriteAll(h.get(), input, "write", path); !w) return std::unexpected(w.error());
  LARGE_INTEGER zero{};
  // The inherited handle shares its position with this one. Without going back to the start the
  // program would begin at the end and read nothing.
  if (!::SetFilePointerEx(h.get(), zero, nullptr, FILE_BEGIN)) {
    return std::unexpected(PathError("seek", path, ::GetLastError()));
  }
  return h;
}

// Prepares the input, the pipes and the job first, so that those failures come before any process
// exists. The program is then created suspended, put into the job and only then let run. Each
// handle gets an owner as soon as it exists, so every early return closes what was opened.
Result<std::unique_ptr<Process>> StartWin32Process(const ProcessOptions& options) {
  const std::string& path = options.path;
  auto input = InputFile(options.input, path);
  if (!input) return std::unexpected(input.error());
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, nullptr, 0)) {
    return std::unexpected(PathError("pipe", path, ::GetLastError()));
  }
  OwnedHandle out_r(out_read), out_w(out_write);
  if (!::CreatePipe(&err_read, &err_write, nullptr, 0)) {
    return std::unexpected(PathError("pipe", path, ::GetLastError()));
  }
  OwnedHandle err_r(err_read), err_w(err_write);

  // Without security attributes the handle is not inheritable. That matters: a child holding a
  // copy would keep the job open after the tool's end, and nothing would be killed.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(PathError("fork/exec", path, ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(PathError("fork/exec", path, ::GetLastError()));
  }

  std::wstring app = SysPath(path);
  // The command line carries only the program's own name, as its first argument; which file runs
  // is decided by app alone, without a search through the path.
  std::wstring command = QuoteArgument(Wide(path));
  std::wstring dir = options.working_dir.empty() ? std::wstring() : SysPath(options.working_dir);
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(StartLock());
    // The attribute list keeps a pointer to this array instead of copying it, so the array has to
    // live until CreateProcessW is done.
    HANDLE inherited[] = {input->get(), out_w.get(), err_w.get()};
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = input->get();
    si.StartupInfo.hStdOutput = out_w.get();
    si.StartupInfo.hStdError = err_w.get();
    // Only these three are inherited, whatever else is inheritable in the tool.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The call above is expected to fail: with no list given it only reports the size this buffer
    // needs.
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    // Suspended, because a program already running could start others before it is put into the
    // job.
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                    nullptr, nullptr)) {
      si.lpAttributeList = list;
      si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
      // Without the list the structure has to give its plain size. The program then gets every
      // inheritable handle of the tool, and StartLock alone keeps the pipe ends of another start
      // out of it.
      si.StartupInfo.cb = sizeof(STARTUPINFOW);
    }
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Without
    // a folder the program starts in the tool's current one, and the null environment gives it the
    // tool's.
    BOOL ok = ::CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    // Saved at once, since the clean-up below makes calls that can replace it.
    DWORD err = ::GetLastError();
    if (si.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(list);
    // Taken back before the lock is released and before any return, so the next start finds these
    // handles not inheritable.
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!ok) {
      // The system's error does not clearly say whether the program or its folder is missing. A
      // folder that cannot be looked up is reported as "chdir" with its own path, anything else as
      // "fork/exec" with the program's.
      if (!options.working_dir.empty() &&
          ::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(PathError("chdir", options.working_dir, ::GetLastError()));
      }
      return std::unexpected(PathError("fork/exec", path, err));
    }
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  // Into the job before its first instruction: whatever it starts is in the job as well.
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    // The program is still suspended and outside the job, so closing the job would not end it. It
    // has to be terminated by hand, after the error is saved.
    DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return std::unexpected(PathError("fork/exec", path, err));
  }
  ::ResumeThread(thread.get());
  // The child holds its ends now: the tool's copies must go, or the streams would never end.
  out_w.Reset();
  err_w.Reset();
  return std::make_unique<Win32Process>(std::move(job), std::move(process), std::move(out_r),
                                        std::move(err_r), path);
}

// The handle belongs to the process and is only borrowed: putting it into an OwnedHandle would
// close the tool's own output.
HANDLE StdHandle(Console stream) {
  return ::GetStdHandle(stream == Console::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Whether the stream is a console that takes the terminal's escape sequences (colours): virtual-
// terminal processing is switched on the first time; a console without it gets no colours.
bool EnableTerminal(Console stream) {
  HANDLE h = StdHandle(stream);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, so redirected output gets no escape sequences.
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Has no fields. What its calls share lies outside the object: the start lock, the counter for
// input files and the two answers kept in IsTerminal.
class Win32Env final : public Env {
 public:
  Result<FileInfo> Stat(const std::string& path, bool follow_links) override {
    std::wstring w = SysPath(path);
    FileInfo info;
    // Asked by path, the system describes a link itself, so this way also works for a link whose
    // target is gone; the way below fails there.
    if (!follow_links) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
        return std::unexpected(PathError("lstat", path, ::GetLastError()));
      }
      info.kind = KindOf(data.dwFileAttributes);
      info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      info.modified = FromFileTime(data.ftLastWriteTime);
      return info;
    }
    // Opening follows the link. Access 0 asks for no more than the file's data sheet, and
    // FILE_FLAG_BACKUP_SEMANTICS is needed because a directory cannot be opened without it.
    OwnedHandle h(::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return std::unexpected(PathError("stat", path, ::GetLastError()));
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(h.get(), &data)) {
      return std::unexpected(PathError("stat", path, ::GetLastError()));
    }
    // The links have been followed by now, so a reparse bit left on the target must not make
    // KindOf call it a link.
    info.kind = KindOf(data.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.modified = FromFileTime(data.ftLastWriteTime);
    return info;
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    std::wstring pattern = SysPath(path);
    // Makes "C:\data" into "C:\data\*" and "C:\" into "C:\*". An empty path becomes "*", which
    // lists the current folder.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return std::unexpected(PathError("open", path, ::GetLastError()));
    std::vector<DirEntry> entries;
    DWORD err = 0;
    // The first entry is already in data when the loop begins. In a do-while, continue jumps to
    // the condition, so a skipped "." still moves on to the next entry.
    do {
      std::string name = Narrow(data.cFileName);
      if (name == "." || name == "..") continue;
      entries.push_back({std::move(name), KindOf(data.dwFileAttributes)});
    } while (::FindNextFileW(find, &data));
    err = ::GetLastError();
    ::FindClose(find);
    // The listing ends with a failed call as well; only ERROR_NO_MORE_FILES means it is complete.
    // After any other error the entries read so far are dropped.
    if (err != ERROR_NO_MORE_FILES) return std::unexpected(PathError("readdirent", path, err));
    // The order of the file system is not one to rely on. Names are compared byte by byte, so "B"
    // comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::string> ReadFile(const std::string& path) override {
    auto file = OpenSequential(path);
    if (!file) return std::unexpected(file.error());
    std::string out;
    char buf[65536];
    // Reads until a read returns nothing, without asking for the size, so a file that grows or
    // shrinks meanwhile still ends properly.
    for (;;) {
      auto got = (*file)->Read(buf, sizeof buf);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return out;
      out.append(buf, *got);
    }
  }

  Result<std::unique_ptr<SequentialFile>> OpenSequential(const std::string& path) override {
    HANDLE h = ::CreateFileW(SysPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(PathError("open", path, ::GetLastError()));
    return std::make_unique<Win32SequentialFile>(h, path);
  }

  // Windows keeps no permission bits: a mode without the owner's write bit makes the file
  // read-only, as Go's os package does.
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path, unsigned mode) override {
    // Append access without plain write access makes the system put each write at the file's
    // current end, even when others write too. The attributes count only when the file is created,
    // and a new read-only file can still be written through this handle.
    HANDLE h = ::CreateFileW(SysPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                             OPEN_ALWAYS, Attributes(mode), nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(PathError("open", path, ::GetLastError()));
    return std::make_unique<Win32WritableFile>(h, path);
  }

  Status WriteFile(const std::string& path, std::string_view data, unsigned mode) override {
    // An existing file is opened and emptied by SetEndOfFile at position 0, so it keeps its
    // attributes. CREATE_ALWAYS would set new ones and is refused for hidden or system files. The
    // old content is gone before the first write, so a failed write leaves a partial file.
    OwnedHandle h(::CreateFileW(SysPath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                Attributes(mode), nullptr));
    if (!h) return std::unexpected(PathError("open", path, ::GetLastError()));
    if (!::SetEndOfFile(h.get())) return std::unexpected(PathError("open", path, ::GetLastError()));
    auto written = WriteAll(h.get(), data, "write", path);
    // The file is closed in either case, but a failed close is reported only when the writing went
    // well: the first error is the one returned.
    if (!h.Reset() && written) return std::unexpected(PathError("close", path, ::GetLastError()));
    return written;
  }

  Status CreateDirs(const std::string& path, unsigned) override {
    // The root part ("C:\", "\\server\share\") is never made.
    std::size_t start = 0;
    // For "C:\a\b" start is 2. The first round finds the separator at 2, which equals start, and
    // skips "C:"; the next ones make "C:\a" and "C:\a\b".
    if (path.size() >= 2 && path[1] == ':') {
      start = 2;
    } else if (path.starts_with("\\\\") || path.starts_with("//")) {
      // Skips the server, then the share: in "\\server\share\dir" the separators are at 8 and 14,
      // so start is 14 and "\\server\share\dir" is the first folder made. A path that ends with
      // the share has nothing to make.
      start = path.find_first_of("\\/", 2);
      start = start == std::string::npos ? path.size() : path.find_first_of("\\/", start + 1);
      if (start == std::string::npos) start = path.size();
    }
    std::size_t pos = start;
    while (pos <= path.size()) {
      std::size_t sep = path.find_first_of("\\/", pos);
      if (sep == std::string::npos) sep = path.size();
      std::string cur = path.substr(0, sep);
      pos = sep + 1;
      if (sep == start || cur.empty() || cur.back() == ':') continue;
      if (!::CreateDirectoryW(SysPath(cur).c_str(), nullptr)) {
        DWORD err = ::GetLastError();
        // An existing folder is fine, also one that another program made a moment ago. A file of
        // that name gives the same error, which is why the whole path is checked after the loop.
        if (err != ERROR_ALREADY_EXISTS) return std::unexpected(PathError("mkdir", cur, err));
      }
    }
    DWORD attributes = ::GetFileAttributesW(SysPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(PathError("mkdir", path, ::GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(PathError("mkdir", path, ERROR_DIRECTORY));
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // Replaces an existing target file. Copying is not allowed for, so a move to another drive
    // fails. The error names both paths, which PathError cannot do.
    if (!::MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return std::unexpected(
          errors::Foreign(fmt::format("rename {} {}: {}", from, to, SystemText(::GetLastError()))));
    }
    return {};
  }

  Status RemoveFile(const std::string& path) override {
    if (!::DeleteFileW(SysPath(path).c_str())) return std::unexpected(PathError("remove", path, ::GetLastError()));
    return {};
  }

  Result<std::string> WorkingDir() override {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = ::GetCurrentDirectoryW(n, buf.data());
    if (n == 0) return std::unexpected(PathError("getwd", ".", ::GetLastError()));
    buf.resize(n);
    return Narrow(buf);
  }

  Result<std::string> ExecutablePath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::unexpected(PathError("GetModuleFileName", "", ::GetLastError()));
      // A path that does not fit is cut, and the call then returns the full buffer size. Only a
      // smaller result is known to be whole; otherwise the buffer grows from 260 to 520, 1040 and
      // so on.
      if (n < buf.size()) {
        buf.resize(n);
        return Narrow(buf);
      }
      buf.resize(buf.size() * 2);
    }
  }

  char PathSeparator() const override { return '\\'; }
  // "C:\x" or "C:/x", and "\\server\share"; "\x" and "C:x" lean on the current drive or folder.
  bool IsAbsolute(std::string_view path) const override {
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    // The cast matters for UTF-8: isalpha must not be given a negative value, which a byte from
    // 0x80 up can be as a plain char.
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && sep(path[2])) {
      return true;
    }
    // The third character must not be a separator, since a server name has to begin there: "\\s"
    // passes, "\\\" does not.
    return path.size() >= 3 && sep(path[0]) && sep(path[1]) && !sep(path[2]);
  }

  Status WriteConsole(Console stream, std::string_view data) override {
    HANDLE h = StdHandle(stream);
    const std::string name = stream == Console::kOut ? "/dev/stdout" : "/dev/stderr";
    DWORD mode = 0;
    // Succeeds only for a console. A file or a pipe gets the UTF-8 bytes unchanged through
    // WriteAll.
    if (::GetConsoleMode(h, &mode)) {
      // A console shows UTF-16; bytes would be read in its code page.
      std::wstring w = Wide(data);
      std::wstring_view rest = w;
      while (!rest.empty()) {
        DWORD wrote = 0;
        // Written in parts of at most 16384 units, as the call may refuse a very long text; the
        // loop goes on after what was really written.
        if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384)),
                             &wrote, nullptr)) {
          return std::unexpected(PathError("write", name, ::GetLastError()));
        }
        rest.remove_prefix(wrote);
      }
      return {};
    }
    return WriteAll(h, data, "write", name);
  }

  bool IsTerminal(Console stream) override {
    // Both streams are looked at on the first call, whichever was asked for, and the answers stay
    // for the life of the process.
    static const bool out = EnableTerminal(Console::kOut);
    static const bool err = EnableTerminal(Console::kErr);
    return stream == Console::kOut ? out : err;
  }

  Result<std::string> ReadStdin() override {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string out;
    // A process started without a standard input has nothing to read, which counts as empty input
    // and not as an error.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return out;
    char buf[65536];
    for (;;) {
      auto got = ReadSome(h, buf, sizeof buf, "/dev/stdin");
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return out;
      out.append(buf, *got);
    }
  }

  std::optional<std::string> LookupEnv(const std::string& name) override {
    std::wstring w = Wide(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) {
      // A result of 0 alone does not tell an unset variable from an empty one. The last error,
      // cleared before the call, does: unset gives no value, empty gives an empty string.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
    value.resize(n);
    return Narrow(value);
  }

  Result<std::vector<NetworkInterface>> NetworkInterfaces() override {
    ULONG size = 16 * 1024;
    std::vector<char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // A buffer that is too small makes the call store the size it needs in size, which the next
    // round uses. Adapters can be added in between, so it may take more than one retry; four tries
    // keep the loop finite.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
      buf.resize(size);
      rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                  GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                      GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // The call returns its error code directly, so the last error is not asked for.
    if (rc != NO_ERROR) {
      return std::unexpected(errors::Foreign(fmt::format("route ip+net: {}", SystemText(rc))));
    }
    std::vector<NetworkInterface> out;
    // The list and its strings lie inside buf and point into it, so they are usable only while buf
    // lives and is not resized.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      NetworkInterface entry{a->FriendlyName ? Narrow(a->FriendlyName) : std::string(), ""};
      std::string hw(reinterpret_cast<const char*>(a->PhysicalAddress), a->PhysicalAddressLength);
      // The address is kept as raw bytes, not as text. One of length 0 or of zeros only, as a
      // loopback adapter has, leaves the field empty.
      if (hw.find_first_not_of('\0') != std::string::npos) entry.hardware_address = hw;
      out.push_back(std::move(entry));
    }
    return out;
  }

  Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options) override {
    return StartWin32Process(options);
  }

  // Checks that the path exists and is no directory. Windows has no execute permission bit to look
  // at, so whether the file can run shows only when it is started.
  Status LookExecutable(const std::string& path) override {
    DWORD attributes = ::GetFileAttributesW(SysPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return std::unexpected(errors::Foreign(
          fmt::format("exec: \"{}\": stat {}: {}", path, path, SystemText(::GetLastError()))));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      return std::unexpected(errors::Foreign(fmt::format("exec: \"{}\": is a directory", path)));
    }
    return {};
  }

  char32_t ToLower(char32_t r) override { return MapCase(r, LCMAP_LOWERCASE); }
  char32_t ToUpper(char32_t r) override { return MapCase(r, LCMAP_UPPERCASE); }

  LocalTime ToLocalTime(std::chrono::system_clock::time_point t) override {
    // The reverse of FromFileTime: one second past the start of 1970 is 10000000 ticks, and
    // 116444736010000000 after the shift.
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
                 116444736000000000LL;
    FILETIME utc_ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    SYSTEMTIME utc{}, local{};
    LocalTime out;
    // The null stands for the zone set on this computer, with the summer time that applies at the
    // given moment, not the one of today.
    if (!::FileTimeToSystemTime(&utc_ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
      local = utc;
    }
    FILETIME local_ft{};
    ::SystemTimeToFileTime(&local, &local_ft);
    auto as_ticks = [](FILETIME f) {
      return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    // Whole seconds: the milliseconds are the same on both sides.
    out.utc_offset_seconds = static_cast<int>((as_ticks(local_ft) - as_ticks(utc_ft)) / 10000000);
    // A tm counts years from 1900 and months from 0, the system from year 0 and month 1: March
    // 2024 becomes 124 and 2.
    out.tm.tm_year = local.wYear - 1900;
    out.tm.tm_mon = local.wMonth - 1;
    out.tm.tm_mday = local.wDay;
    out.tm.tm_hour = local.wHour;
    out.tm.tm_min = local.wMinute;
    out.tm.tm_sec = local.wSecond;
    out.tm.tm_wday = local.wDayOfWeek;
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int year = local.wYear;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The table is for a common year, and a leap day counts only after February. 1 March is 59 + 1
    // - 1 = 59 in 2023 and 60 in 2024, counted from 0.
    out.tm.tm_yday = kDaysBefore[local.wMonth - 1] + local.wDay - 1 + (leap && local.wMonth > 2 ? 1 : 0);
    // Negative means that it is not known whether summer time applies.
    out.tm.tm_isdst = -1;
    return out;
  }

  // Programs do not end by a signal here; a killed one shows as exit code 1.
  std::string SignalName(int) override { return {}; }

  int ThreadCount() override {
    // The snapshot holds the threads of the whole system, whatever id is given, so they are
    // filtered by owner below. When it cannot be taken the answer is 1, the thread that asks.
    OwnedHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap) return 1;
    THREADENTRY32 entry{};
    // Has to be set first, or Thread32First fails.
    entry.dwSize = sizeof entry;
    DWORD self = ::GetCurrentProcessId();
    int count = 0;
    for (BOOL more = ::Thread32First(snap.get(), &entry); more; more = ::Thread32Next(snap.get(), &entry)) {
      if (entry.th32OwnerProcessID == self) ++count;
    }
    return count > 0 ? count : 1;
  }

  void SleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  static DWORD Attributes(unsigned mode) {
    // Only the octal 0200 bit counts: 0644 gives a normal file, 0444 a read-only one.
    return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  }

  // Unicode's simple case mappings that do not map back (the Kelvin sign to "k", the long s to
  // "S", ...): the system's tables leave them out to keep theirs reversible. Sorted; the letter,
  // its lower case, its upper case.
  struct OneWayCase {
    char32_t letter, lower, upper;
  };
  // Must stay sorted by letter, since MapCase searches it by halves and could miss a row out of
  // place. A column that repeats the letter means no change that way: 0x212A becomes 0x006B in
  // lower case and stays itself in upper case.
  static constexpr OneWayCase kOneWayCases[] = {
    {0x00B5, 0x00B5, 0x039C}, {0x0130, 0x0069, 0x0130}, {0x0131, 0x0131, 0x0049},
    {0x017F, 0x017F, 0x0053}, {0x01C5, 0x01C6, 0x01C4}, {0x01C8, 0x01C9, 0x01C7},
    {0x01CB, 0x01CC, 0x01CA}, {0x01F2, 0x01F3, 0x01F1}, {0x0345, 0x0345, 0x0399},
    {0x03C2, 0x03C2, 0x03A3}, {0x03D0, 0x03D0, 0x0392}, {0x03D1, 0x03D1, 0x0398},
    {0x03D5, 0x03D5, 0x03A6}, {0x03D6, 0x03D6, 0x03A0}, {0x03F0, 0x03F0, 0x039A},
    {0x03F1, 0x03F1, 0x03A1}, {0x03F4, 0x03B8, 0x03F4}, {0x03F5, 0x03F5, 0x0395},
    {0x1C80, 0x1C80, 0x0412}, {0x1C81, 0x1C81, 0x0414}, {0x1C82, 0x1C82, 0x041E},
    {0x1C83, 0x1C83, 0x0421}, {0x1C84, 0x1C84, 0x0422}, {0x1C85, 0x1C85, 0x0422},
    {0x1C86, 0x1C86, 0x042A}, {0x1C87, 0x1C87, 0x0462}, {0x1C88, 0x1C88, 0xA64A},
    {0x1E9B, 0x1E9B, 0x1E60}, {0x1E9E, 0x00DF, 0x1E9E}, {0x1FBE, 0x1FBE, 0x0399},
    {0x2126, 0x03C9, 0x2126}, {0x212A, 0x006B, 0x212A}, {0x212B, 0x00E5, 0x212B},
  };

  static char32_t MapCase(char32_t r, DWORD how) {
    // Surrogates and values past the end of Unicode are no characters and come back unchanged.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return r;
    const auto* one_way = std::lower_bound(std::begin(kOneWayCases), std::end(kOneWayCases), r,
                                           [](const OneWayCase& c, char32_t v) { return c.letter < v; });
    // The table is asked before the system, which would return these letters unchanged.
    if (one_way != std::end(kOneWayCases) && one_way->letter == r) {
      return how == LCMAP_LOWERCASE ? one_way->lower : one_way->upper;
    }
    wchar_t in[2], out[4];
    int n = 1;
    if (r >= 0x10000) {
      // A character above 0xFFFF takes two units: 0x10400 less 0x10000 is 0x400, whose upper bits
      // give 0xD801 and whose lower ten give 0xDC00.
      in[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
      in[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
      n = 2;
    } else {
      in[0] = static_cast<wchar_t>(r);
    }
    int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, n, out, 4, nullptr, nullptr, 0);
    if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
    if (got == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF) {
      // Joins the pair again: 0xD801 and 0xDC28 give 0x10000 + 0x400 + 0x28 = 0x10428, the lower
      // case of 0x10400.
      return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
    }
    // A failed call, or a result that is not exactly one character, leaves the letter as it was.
    return r;
  }
};

}  // namespace

Env& Env::Default() {
  // Made on the first call and shared by all callers until the process ends; they get a reference
  // and must not delete it.
  static Win32Env env;
  return env;
}

}  // namespace yub::addon::platform
