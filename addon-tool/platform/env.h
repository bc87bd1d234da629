// Every operating-system call of the add-on tool goes through Env: files and folders, the console
// and standard input, environment variables, started programs, the process's threads, network interfaces and its executable path. Callers use Env::Default(); tests may pass an Env
// of their own. The POSIX implementation is in env_posix.cc; a Windows one goes beside it.
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"

namespace yub::addon::platform {

using errors::Error;
using errors::Result;
using errors::Status;

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;  // of the entry itself; links are not followed
};

enum class Console { kOut, kErr };

struct NetworkInterface {
  std::string name;
  std::string hardware_address;  // raw bytes; empty when the interface has none (or all zero)
};

// A file opened for appending. Not thread-safe: one owner writes it.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data in one call to the system where it can.
  virtual Status Append(std::string_view data) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// A file opened for reading front to back. Not thread-safe: one owner reads it.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Up to n bytes into buf; 0 at the end of the file.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // The file's size in bytes.
  virtual Result<std::uint64_t> Size() = 0;
  virtual Status Close() = 0;
};

// What a started program gets: its executable, run without arguments in working_dir with the
// environment of this process, and the whole of input as its standard input.
struct ProcessOptions {
  std::string path;
  std::string working_dir;
  std::string input;
};

// How a program ended: its exit code, or the signal that ended it (then signal is not 0). Windows
// has no signals: a program killed there ends with code 1.
struct ExitStatus {
  int code = 0;
  int signal = 0;
};

// A started program. It runs in a process group of its own (a job object on Windows); the program
// is ended when the thread that started it ends (on Windows: when the Process goes away), and its
// whole group when the tool dies, so nothing it started outlives the tool.
// Thread rule: one reader per stream, one caller of Wait; Kill may be called from any thread.
class Process {
 public:
  // Ends the program (as Kill) when it still runs and releases everything.
  virtual ~Process() = default;
  // Up to n bytes of its standard output (kOut) or error (kErr); 0 at the end of the stream,
  // also once Kill was called and nothing more is buffered.
  virtual Result<std::size_t> Read(Console stream, char* buf, std::size_t n) = 0;
  // Blocks until the program has ended.
  virtual Result<ExitStatus> Wait() = 0;
  // Kills the program and every process of its group.
  virtual void Kill() = 0;
};

// Failures are foreign errors with the system's text in the form "<op> <path>: <reason>".
class Env {
 public:
  virtual ~Env() = default;

  // The process-wide environment of the platform the tool was built for.
  static Env& Default();

  virtual Result<FileInfo> Stat(const std::string& path, bool follow_links) = 0;
  // The entries of a folder without "." and "..", in ascending name order.
  virtual Result<std::vector<DirEntry>> ListDir(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Result<std::unique_ptr<SequentialFile>> OpenSequential(const std::string& path) = 0;
  // Opens (creating it with these permission bits when missing) a file for appending.
  virtual Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                           unsigned mode) = 0;
  // Writes data as the whole content of the file, creating it with these permission bits when
  // missing and truncating it otherwise.
  virtual Status WriteFile(const std::string& path, std::string_view data, unsigned mode) = 0;
  // Creates the folder and every missing parent; an existing folder is fine.
  virtual Status CreateDirs(const std::string& path, unsigned mode) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status RemoveFile(const std::string& path) = 0;
  virtual Result<std::string> WorkingDir() = 0;
  virtual Result<std::string> ExecutablePath() = 0;

  // The path separator of the platform and whether a path is absolute there.
  virtual char PathSeparator() const = 0;
  virtual bool IsAbsolute(std::string_view path) const = 0;

  // Writes data to standard output or error in one call where it can.
  virtual Status WriteConsole(Console stream, std::string_view data) = 0;
  virtual bool IsTerminal(Console stream) = 0;
  // All of standard input, up to its end.
  virtual Result<std::string> ReadStdin() = 0;

  // The value of an environment variable of the process; none when it is not set.
  virtual std::optional<std::string> LookupEnv(const std::string& name) = 0;

  // The machine's network interfaces, each once, in the system's order.
  virtual Result<std::vector<NetworkInterface>> NetworkInterfaces() = 0;

  // Starts a program; its group and its end are tied to the calling thread (see Process).
  virtual Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options) = 0;
  // The platform's lookup of an executable by its path: an existing file, not a folder, that
  // the system may execute.
  virtual Status LookExecutable(const std::string& path) = 0;

  // The platform's simple case mapping of one Unicode character (itself when it has none).
  virtual char32_t ToLower(char32_t r) = 0;
  virtual char32_t ToUpper(char32_t r) = 0;
  // The calendar time of t in the machine's time zone, and that zone's offset east of UTC.
  struct LocalTime {
    std::tm tm{};
    int utc_offset_seconds = 0;
  };
  virtual LocalTime ToLocalTime(std::chrono::system_clock::time_point t) = 0;
  // The system's name of a signal, as "Killed"; empty where there are none.
  virtual std::string SignalName(int signal) = 0;

  // Live threads of this process, the caller included.
  virtual int ThreadCount() = 0;
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
};

}  // namespace yub::addon::platform
