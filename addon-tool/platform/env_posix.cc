// The POSIX implementation of Env (Linux).
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// The watcher of the tool's programs, forked from the tool once: it holds only the read end of a
// pipe whose write end only the tool holds (close-on-exec). Each program registers its group
// there before its exec and the tool deregisters it when the program ends; the end of the pipe
// means the tool died, and the watcher kills every group still registered, so that no process a
// program started outlives the tool. Async-signal-safe calls only.
struct WatchMessage {
  std::int32_t op;  // '+' registers, '-' deregisters
  std::int32_t group;
};

[[noreturn]] void RunWatcher(int watch_read) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  if (watch_read != 3) ::dup2(watch_read, 3);
  ::close_range(4, ~0U, 0);
  for (int fd : {0, 1, 2}) ::close(fd);
  constexpr int kMax = 4096;
  pid_t groups[kMax];
  int count = 0;
  char buf[sizeof(WatchMessage)];
  std::size_t have = 0;
  for (;;) {
    ssize_t got = ::read(3, buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    if (have < sizeof buf) continue;
    have = 0;
    WatchMessage m;
    std::memcpy(&m, buf, sizeof m);
    if (m.op == '+' && count < kMax) {
      groups[count++] = m.group;
    } else if (m.op == '-') {
      for (int i = 0; i < count; ++i) {
        if (groups[i] == m.group) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// The process-wide watcher, started at the first program start of a process (a forked copy of
// the tool starts its own).
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* w = new Watcher();  // never destroyed: the tool leaves through _Exit
    return *w;
  }

  // The write end of a running watcher's pipe, starting one when needed; -1 with errno set.
  int Ensure() {
    std::lock_guard lock(mu_);
    if (owner_ == ::getpid() && pid_ > 0) {
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) return write_;
      ::close(write_);
      pid_ = -1;
    } else if (owner_ != ::getpid() && write_ >= 0) {
      ::close(write_);  // inherited: that watcher is the parent process's
    }
    write_ = -1;
    pid_ = -1;
    owner_ = ::getpid();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t watcher = ::fork();
    if (watcher == 0) RunWatcher(fds[0]);
    int error = errno;
    ::close(fds[0]);
    if (watcher < 0) {
      ::close(fds[1]);
      errno = error;
      return -1;
    }
    pid_ = watcher;
    write_ = fds[1];
    return write_;
  }

  void Deregister(pid_t group) {
    std::lock_guard lock(mu_);
    if (owner_ != ::getpid() || write_ < 0) return;
    WatchMessage m{'-', group};
    while (::write(write_, &m, sizeof m) < 0 && errno == EINTR) {
    }
  }

 private:
  std::mutex mu_;
  pid_t owner_ = -1;
  pid_t pid_ = -1;
  int write_ = -1;
};

// A started program: pid is its process and its group, out and err the read ends of its output
// pipes, wake a pipe whose write makes blocked reads end after Kill.
class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int out, int err, int wake_read, int wake_write, std::string path)
      : pid_(pid), out_(out), err_(err), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}

  ~PosixProcess() override {
    {
      std::lock_guard lock(mu_);
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        Reap(nullptr);
      }
    }
    for (int fd : {out_, err_, wake_read_, wake_write_}) ::close(fd);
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
    if (!Reap(&status)) return std::unexpected(PathError("wait", path_, errno));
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
  // The watcher lets the group go while its id is still held, then the process is reaped.
  bool Reap(int* status) {
    Watcher::Get().Deregister(pid_);
    while (::waitpid(pid_, status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    reaped_ = true;
    return true;
  }

  const pid_t pid_;
  const int out_, err_, wake_read_, wake_write_;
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

// What the child needs and what it leaves: it shares the tool's memory until its exec.
struct ChildStart {
  pid_t parent;
  int in, out, err, watch;
  const char* dir;
  const char* path;
  int failure[2];  // stage (0 chdir, 1 exec, 2 watcher) and errno
};

// The child, on a stack of its own in the tool's memory while the starting thread waits for its
// exec: only async-signal-safe calls, and no write to memory but its own stack and the failure.
// Not instrumented: a sanitizer's marks on this stack would outlive it, as it never returns.
__attribute__((no_sanitize_address)) int RunChild(void* arg) {
  auto* c = static_cast<ChildStart*>(arg);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != c->parent) ::_exit(127);  // the starting thread is gone already
  // No exec before the watcher knows the group: a tool killed after it would leave what the
  // program starts behind.
  WatchMessage m{'+', static_cast<std::int32_t>(::getpid())};
  ssize_t sent;
  while ((sent = ::write(c->watch, &m, sizeof m)) < 0 && errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof m)) {
    c->failure[0] = 2;
    c->failure[1] = sent < 0 ? errno : EPIPE;
    ::_exit(127);
  }
  ::dup2(c->in, 0);
  ::dup2(c->out, 1);
  ::dup2(c->err, 2);
  // The tool's handlers must not run in this copy: every caught signal goes back to its default
  // before the signals, blocked by the starting thread, are let through.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa{};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig == SIGPIPE || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (c->dir[0] != '\0' && ::chdir(c->dir) != 0) {
    c->failure[1] = errno;
  } else {
    char* const argv[] = {const_cast<char*>(c->path), nullptr};
    ::execv(c->path, argv);
    c->failure[0] = 1;
    c->failure[1] = errno;
  }
  ::_exit(127);
}

Result<std::unique_ptr<Process>> StartPosixProcess(const ProcessOptions& options) {
  const std::string& path = options.path;
  FdSet owned;
  int in = AboveStandard(::memfd_create("input", MFD_CLOEXEC));
  if (in < 0) return std::unexpected(PathError("memfd", path, errno));
  owned.fds.push_back(in);
  if (auto w = WriteAll(in, options.input, "write", path); !w) return std::unexpected(w.error());
  if (::lseek(in, 0, SEEK_SET) != 0) return std::unexpected(PathError("seek", path, errno));
  int out[2], err[2], wake[2];
  for (int* p : {out, err, wake}) {
    if (auto r = Pipe(p, owned, path); !r) return std::unexpected(r.error());
  }
  int watch = Watcher::Get().Ensure();
  if (watch < 0) return std::unexpected(PathError("fork/exec", path, errno));

  // The child shares the tool's memory until its exec, so starting it copies none of it (a
  // forked copy of a big tool cost more than the program's whole run).
  ChildStart start{.parent = ::getpid(), .in = in, .out = out[1], .err = err[1], .watch = watch,
                   .dir = options.working_dir.c_str(), .path = path.c_str(), .failure = {0, 0}};
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(PathError("fork/exec", path, errno));
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(RunChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return std::unexpected(PathError("fork/exec", path, clone_error));
  if (start.failure[1] != 0) {
    Watcher::Get().Deregister(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(start.failure[0] == 0   ? PathError("chdir", options.working_dir, start.failure[1])
                           : start.failure[0] == 1 ? PathError("fork/exec", path, start.failure[1])
                                                   : PathError("write", path, start.failure[1]));
  }
  auto process = std::make_unique<PosixProcess>(pid, out[0], err[0], wake[0], wake[1], path);
  // The process owns these now; the rest (the child's ends and the input) closes.
  std::erase_if(owned.fds, [&](int fd) { return fd == out[0] || fd == err[0] || fd == wake[0] || fd == wake[1]; });
  return process;
}

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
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

  char32_t ToLower(char32_t r) override {
    if (r > 0x10FFFF || Utf8Locale() == static_cast<locale_t>(0)) return r;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
  }

  char32_t ToUpper(char32_t r) override {
    if (r > 0x10FFFF || Utf8Locale() == static_cast<locale_t>(0)) return r;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
  }

  LocalTime ToLocalTime(std::chrono::system_clock::time_point t) override {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    LocalTime out;
    localtime_r(&tt, &out.tm);
    out.utc_offset_seconds = static_cast<int>(out.tm.tm_gmtoff);
    return out;
  }

  std::string SignalName(int signal) override { return ::strsignal(signal); }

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
