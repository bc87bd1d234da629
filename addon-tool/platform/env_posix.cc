// The POSIX implementation of Env (Linux).
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "addon-tool/platform/env.h"

namespace yub::addon::platform {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return errors::Foreign(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

Status WriteAll(int fd, std::string_view data, std::string_view op, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError(op, name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An open descriptor and the path it was opened by; closed once, by Close or at the end.
class OpenFd {
 public:
  OpenFd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(PathError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : file_(fd, std::move(path)) {}
  Status Append(std::string_view data) override {
    return WriteAll(file_.fd(), data, "write", file_.path());
  }
  Status Sync() override {
    if (::fsync(file_.fd()) != 0) return std::unexpected(PathError("sync", file_.path(), errno));
    return {};
  }
  Status Close() override { return file_.Close(); }

 private:
  OpenFd file_;
};

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(int fd, std::string path) : file_(fd, std::move(path)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    while (true) {
      ssize_t got = ::read(file_.fd(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(PathError("read", file_.path(), errno));
    }
  }
  Result<std::uint64_t> Size() override {
    struct stat st{};
    if (::fstat(file_.fd(), &st) != 0) return std::unexpected(PathError("stat", file_.path(), errno));
    return static_cast<std::uint64_t>(st.st_size);
  }
  Status Close() override { return file_.Close(); }

 private:
  OpenFd file_;
};

// A started program: pid is its process and its group, out and err the read ends of its output
// pipes, wake a pipe whose write makes blocked reads end after Kill.
class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int out, int err, int wake_read, int wake_write, pid_t watcher,
               int watch_write, std::string path)
      : pid_(pid), out_(out), err_(err), wake_read_(wake_read), wake_write_(wake_write),
        watcher_(watcher), watch_write_(watch_write), path_(std::move(path)) {}

  ~PosixProcess() override {
    {
      std::lock_guard lock(mu_);
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    // The run is over: the watcher leaves without killing.
    while (::write(watch_write_, "d", 1) < 0 && errno == EINTR) {
    }
    for (int fd : {out_, err_, wake_read_, wake_write_, watch_write_}) ::close(fd);
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  Result<std::size_t> Read(Console stream, char* buf, std::size_t n) override {
    int fd = stream == Console::kOut ? out_ : err_;
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("poll", path_, errno));
      }
      // What is buffered is still read after Kill; only an empty pipe that a stray process
      // holds open counts as its end then.
      if (fds[0].revents != 0) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(PathError("read", path_, errno));
      }
      if (fds[1].revents != 0) return 0;
    }
  }

  Result<ExitStatus> Wait() override {
    // Wait without reaping first: until it is reaped the group id cannot be taken by another
    // process, so Kill stays safe.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return std::unexpected(PathError("wait", path_, errno));
    }
    std::lock_guard lock(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(PathError("wait", path_, errno));
    }
    reaped_ = true;
    ExitStatus out;
    if (WIFSIGNALED(status)) {
      out.signal = WTERMSIG(status);
    } else {
      out.code = WEXITSTATUS(status);
    }
    return out;
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
    if (!woken_) {
      woken_ = true;
      while (::write(wake_write_, "k", 1) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  const pid_t pid_;
  const int out_, err_, wake_read_, wake_write_;
  const pid_t watcher_;
  const int watch_write_;
  const std::string path_;
  std::mutex mu_;
  bool reaped_ = false;
  bool woken_ = false;
};

// Closes the descriptors it holds unless released.
struct FdSet {
  std::vector<int> fds;
  ~FdSet() {
    for (int fd : fds) ::close(fd);
  }
};

// A close-on-exec descriptor above the standard three, so that the child's dup2 calls onto 0, 1
// and 2 never overwrite one of them (the tool may have been started with a standard one closed).
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Status Pipe(int fds[2], FdSet& owned, const std::string& path) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(PathError("pipe", path, errno));
  fds[0] = AboveStandard(fds[0]);
  fds[1] = AboveStandard(fds[1]);
  owned.fds.push_back(fds[0]);
  owned.fds.push_back(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) return std::unexpected(PathError("pipe", path, errno));
  return {};
}

// In the child between fork and exec: only async-signal-safe calls. A failure writes the stage
// (0 chdir, 1 exec) and errno to the report pipe and ends the child.
[[noreturn]] void RunChild(pid_t parent, int in, int out, int err, int report, int go_read,
                           int go_write, const char* dir, const char* path) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the starting thread is gone already
  // No exec before the tool's watcher of this group runs: a tool killed in between would leave
  // what the program starts behind. The end of the pipe without a byte means the tool gave up.
  ::close(go_write);
  char byte;
  ssize_t go;
  while ((go = ::read(go_read, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (go != 1) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int failure[2] = {0, 0};
  if (dir[0] != '\0' && ::chdir(dir) != 0) {
    failure[1] = errno;
  } else {
    char* const argv[] = {const_cast<char*>(path), nullptr};
    ::execv(path, argv);
    failure[0] = 1;
    failure[1] = errno;
  }
  ssize_t ignored = ::write(report, failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// The watcher of a program's group, forked from the tool: it holds only the read end of a pipe
// whose write end only the tool holds. A byte means the run ended and the watcher just leaves;
// the end of the pipe without one means the tool died, and the watcher kills the whole group, so
// that no process the program started outlives the tool. Async-signal-safe calls only.
[[noreturn]] void RunWatcher(int watch_read, pid_t group) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  if (watch_read != 3) ::dup2(watch_read, 3);
  ::close_range(4, ~0U, 0);
  for (int fd : {0, 1, 2}) ::close(fd);
  char byte;
  ssize_t got;
  while ((got = ::read(3, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got == 0) ::kill(-group, SIGKILL);
  ::_exit(0);
}

Result<std::unique_ptr<Process>> StartPosixProcess(const ProcessOptions& options) {
  const std::string& path = options.path;
  FdSet owned;
  int in = AboveStandard(::memfd_create("input", MFD_CLOEXEC));
  if (in < 0) return std::unexpected(PathError("memfd", path, errno));
  owned.fds.push_back(in);
  if (auto w = WriteAll(in, options.input, "write", path); !w) return std::unexpected(w.error());
  if (::lseek(in, 0, SEEK_SET) != 0) return std::unexpected(PathError("seek", path, errno));
  int out[2], err[2], wake[2], report[2], watch[2], go[2];
  for (int* p : {out, err, wake, report, watch, go}) {
    if (auto r = Pipe(p, owned, path); !r) return std::unexpected(r.error());
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(PathError("fork/exec", path, errno));
  if (pid == 0) {
    RunChild(parent, in, out[1], err[1], report[1], go[0], go[1], options.working_dir.c_str(),
             path.c_str());
  }
  ::setpgid(pid, pid);  // also here, so that a kill right after the start reaches the group
  pid_t watcher = ::fork();
  if (watcher == 0) RunWatcher(watch[0], pid);
  if (watcher < 0) {
    int error = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(PathError("fork/exec", path, error));
  }
  // The watcher runs: the child may exec now.
  ssize_t sent;
  while ((sent = ::write(go[1], "g", 1)) < 0 && errno == EINTR) {
  }
  int send_error = errno;
  // The child's copy keeps the report pipe open until its exec (or failure) closes it.
  std::erase(owned.fds, report[1]);
  ::close(report[1]);
  int failure[2] = {0, 0};
  ssize_t got;
  while ((got = ::read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (sent != 1 || got > 0) {
    // The watcher leaves on a byte without killing; the child has ended or ends on the closed pipe.
    ssize_t ignored = ::write(watch[1], "x", 1);
    (void)ignored;
    if (sent != 1) ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (sent != 1) return std::unexpected(PathError("write", path, send_error));
    return std::unexpected(failure[0] == 0 ? PathError("chdir", options.working_dir, failure[1])
                                           : PathError("fork/exec", path, failure[1]));
  }
  auto process = std::make_unique<PosixProcess>(pid, out[0], err[0], wake[0], wake[1], watcher,
                                                watch[1], path);
  // The process owns these now; the rest (the child's ends, the input, the report and the
  // watcher's pipe ends) closes.
  std::erase_if(owned.fds, [&](int fd) {
    return fd == out[0] || fd == err[0] || fd == wake[0] || fd == wake[1] || fd == watch[1];
  });
  return process;
}

class PosixEnv final : public Env {
 public:
  Result<FileInfo> Stat(const std::string& path, bool follow_links) override {
    struct stat st{};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(PathError(follow_links ? "stat" : "lstat", path, errno));
    FileInfo info;
    info.kind = KindOf(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(PathError("open", path, errno));
    std::vector<DirEntry> entries;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{name, FileKind::kOther};
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.kind = KindOf(st.st_mode);
      }
      entries.push_back(std::move(entry));
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(PathError("readdirent", path, err));
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::string> ReadFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return std::unexpected(PathError("read", path, err));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<std::unique_ptr<SequentialFile>> OpenSequential(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    return std::make_unique<PosixSequentialFile>(fd, path);
  }

  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                   unsigned mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    return std::make_unique<PosixWritableFile>(fd, path);
  }

  Status WriteFile(const std::string& path, std::string_view data, unsigned mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    auto written = WriteAll(fd, data, "write", path);
    if (::close(fd) != 0 && written) return std::unexpected(PathError("close", path, errno));
    return written;
  }

  Status CreateDirs(const std::string& path, unsigned mode) override {
    std::string cur;
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      cur = path.substr(0, slash);
      pos = slash + 1;
      if (cur.empty()) continue;
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(PathError("mkdir", cur, errno));
      }
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("mkdir", path, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(PathError("mkdir", path, ENOTDIR));
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(
          errors::Foreign(fmt::format("rename {} {}: {}", from, to, std::strerror(errno))));
    }
    return {};
  }

  Status RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("remove", path, errno));
    return {};
  }

  Result<std::string> WorkingDir() override {
    std::string buf(4096, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return std::unexpected(PathError("getwd", ".", errno));
      buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  }

  Result<std::string> ExecutablePath() override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(PathError("readlink", "/proc/self/exe", errno));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  char PathSeparator() const override { return '/'; }
  bool IsAbsolute(std::string_view path) const override { return path.starts_with('/'); }

  Status WriteConsole(Console stream, std::string_view data) override {
    int fd = stream == Console::kOut ? STDOUT_FILENO : STDERR_FILENO;
    return WriteAll(fd, data, "write", stream == Console::kOut ? "/dev/stdout" : "/dev/stderr");
  }

  bool IsTerminal(Console stream) override {
    return ::isatty(stream == Console::kOut ? STDOUT_FILENO : STDERR_FILENO) == 1;
  }

  Result<std::string> ReadStdin() override {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return out;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("read", "/dev/stdin", errno));
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> LookupEnv(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  Result<std::vector<NetworkInterface>> NetworkInterfaces() override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return std::unexpected(errors::Foreign(fmt::format("route ip+net: {}", std::strerror(errno))));
    }
    std::vector<NetworkInterface> out;
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
      std::string name = a->ifa_name ? a->ifa_name : "";
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const NetworkInterface& i) { return i.name == name; });
      if (it == out.end()) {
        out.push_back({name, ""});
        it = out.end() - 1;
      }
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        std::string hw(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
        if (hw.find_first_not_of('\0') != std::string::npos) it->hardware_address = hw;
      }
    }
    ::freeifaddrs(list);
    return out;
  }

  Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options) override {
    return StartPosixProcess(options);
  }

  Status LookExecutable(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(errors::Foreign(
          fmt::format("exec: \"{}\": stat {}: {}", path, path, std::strerror(errno))));
    }
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(errors::Foreign(fmt::format("exec: \"{}\": is a directory", path)));
    }
    if ((st.st_mode & 0111) == 0) {
      return std::unexpected(errors::Foreign(fmt::format("exec: \"{}\": permission denied", path)));
    }
    return {};
  }

  int ThreadCount() override {
    auto entries = ListDir("/proc/self/task");
    if (!entries || entries->empty()) return 1;
    return static_cast<int>(entries->size());
  }

  void SleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Env& Env::Default() {
  static PosixEnv env;
  return env;
}

}  // namespace yub::addon::platform
