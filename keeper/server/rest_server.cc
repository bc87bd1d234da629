/*
 * Receives a package over HTTP, stores it in a temporary folder, has rpm verify and install it,
 * and then restarts the service. Both upload handlers end in Upgrade, which needs the file
 * complete and closed; any earlier return leaves cleanup to the Upload destructor. External
 * programs go through RunQuiet, which blocks the calling thread until the child ends. Init must
 * come before Start, and Start and Stop coordinate through stopped_, set under the mutex, and the
 * atomic serving_.
 */
#include "keeper/server/rest_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "keeper/server/http_guard.h"
#include "keeper/service/log.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace yub::keeper::server {
namespace rest_detail {

constexpr char kPath[] = "/usr/bin:/sbin:/usr/local/bin:/bin";
constexpr char kRoute[] = "/uploadToUpgrade";
constexpr char kPackage[] = "halvek-zomi";
constexpr char kService[] = "zomi-keeper";
constexpr char kInitScript[] = "/etc/init.d/zomi-keeper";
constexpr char kFormError[] = "Error in parsing form.\n";

// Tries the folders in order, so "rpm" is looked for as /usr/bin/rpm, then /sbin/rpm and so on. A
// name with a slash is returned unchecked; an empty result means nothing executable was found.
std::string Resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view dirs = kPath;
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    // For the last folder colon is npos, and substr then takes the whole remainder.
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

// The keeper's environment with the fixed PATH in place of its own.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  // Comparing five characters includes the equals sign, so a variable such as PATHS is kept and
  // the child sees exactly one PATH.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  env.push_back(std::string("PATH=") + kPath);
  return env;
}

// An upload kept in a private folder of its own, removed with the object.
struct Upload {
  std::string dir;
  std::string path;
  int fd = -1;
  std::string client_name;  // the last element of the name the client gave

  Upload() = default;
  Upload(const Upload&) = delete;
  ~Upload() {
    Close();
    Remove();
  }
  service::Status Create() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zomi-upgrade-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return service::Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    dir = tmpl;
    path = dir + "/" + kPackage + ".rpm";
    // O_CLOEXEC keeps the descriptor out of child programs, which another request's thread may be
    // starting at this moment.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return service::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    return {};
  }
  // write may accept fewer bytes than asked: if 4 of 10 are taken, the pointer moves on by 4 and
  // the loop offers the other 6. An interrupted call is repeated.
  bool Write(const char* data, size_t len) {
    while (len > 0) {
      ssize_t n = ::write(fd, data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Close() {
    if (fd < 0) return true;
    int r = ::close(fd);
    // Cleared even when close fails, so that the destructor cannot close a number that has since
    // been given to another file.
    fd = -1;
    return r == 0;
  }
  bool Remove() {
    if (dir.empty()) return true;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return false;
    // Cleared only on success: after a failed removal the destructor tries once more.
    dir.clear();
    return true;
  }
};

// Accepts both separators, so "C:\pkgs\a.el6.rpm" gives "a.el6.rpm". A name without a separator is
// returned whole.
std::string LastElement(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

// Runs the upgrade on a stored upload and answers.
void Upgrade(Upload& upload, httplib::Response& res) {
  KLOG("received file: {}", upload.path);
  bool ok = UpgradeWYX(upload.path);
  // Removal comes before the answer because its failure changes the outcome: the client gets 500
  // and no restart follows, even if the package was installed.
  if (!upload.Remove()) {
    KLOG("[uploadToUpgrade] Failed to remove {}", upload.dir);
    ok = false;
  }
  if (!ok) {
    Answer(res, 500, kUpgradeFailed);
    KLOG("{}", kUpgradeFailed);
    return;
  }
  Answer(res, 200, "OK");
  KLOG("write result : {}", "OK");
  // Only the client's file name selects the restart method, as the stored file has a fixed name.
  // The flag is worked out here and copied into the thread because upload is gone once the handler
  // returns.
  bool init_script = upload.client_name.find(".el6") != std::string::npos;
  // The response is sent after the handler returns, so the delay and the restart run on a thread
  // of their own.
  std::thread([init_script] { RestartKeeper(init_script); }).detach();
}

// The reason goes to the log alone; the client gets the same fixed text for every form error.
void FormError(httplib::Response& res, const std::string& why) {
  KLOG("parsing form with Error: {}", why);
  Answer(res, 400, kFormError);
}

// A request without a body (GET, OPTIONS): the server refuses bodies it would not read.
void UploadFromParsedForm(const httplib::Request& req, httplib::Response& res) {
  if (!req.is_multipart_form_data()) return FormError(res, "request Content-Type isn't multipart/form-data");
  auto it = req.files.find("rpm");
  if (it == req.files.end() || it->second.filename.empty()) return FormError(res, "http: no such file");
  Upload upload;
  upload.client_name = LastElement(it->second.filename);
  if (auto r = upload.Create(); !r) {
    KLOG("[uploadToUpgrade] Failed to store the upload, ERROR: {}", r.error());
    return Answer(res, 500, kUpgradeFailed);
  }
  const std::string& content = it->second.content;
  // Close is checked as well as Write, since a file system may report a failed write only at
  // close.
  if (!upload.Write(content.data(), content.size()) || !upload.Close()) {
    KLOG("[uploadToUpgrade] Failed to write {}", upload.path);
    return Answer(res, 500, kUpgradeFailed);
  }
  Upgrade(upload, res);
}

// A request whose body is streamed into the upload as it arrives.
void UploadFromStream(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) return FormError(res, "request Content-Type isn't multipart/form-data");
  Upload upload;
  bool in_rpm = false, seen = false;
  std::string store_error;
  bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        // Runs at the start of each part and tells the data callback below whether the bytes
        // belong to the package. Only the first fitting part counts: for parts "note", "rpm",
        // "rpm" the flag goes false, true, false, and skipped parts are read and dropped.
        in_rpm = !seen && part.name == "rpm" && !part.filename.empty();
        if (!in_rpm) return true;
        seen = true;
        upload.client_name = LastElement(part.filename);
        if (auto r = upload.Create(); !r) store_error = r.error();
        // Returning false ends the read early once storing has failed.
        return store_error.empty();
      },
      [&](const char* data, size_t len) {
        if (!in_rpm) return true;
        if (!upload.Write(data, len)) store_error = fmt::format("write {}: {}", upload.path, std::strerror(errno));
        return store_error.empty();
      });
  // Tested before the read result, because a storage failure also makes the reader return false
  // and would otherwise be answered as a bad form with 400 instead of 500.
  if (!store_error.empty()) {
    KLOG("[uploadToUpgrade] Failed to store the upload, ERROR: {}", store_error);
    return Answer(res, 500, kUpgradeFailed);
  }
  if (!read) return FormError(res, "multipart: the form could not be read");
  if (!seen) return FormError(res, "http: no such file");
  if (!upload.Close()) {
    KLOG("[uploadToUpgrade] Failed to write {}", upload.path);
    return Answer(res, 500, kUpgradeFailed);
  }
  Upgrade(upload, res);
}

}  // namespace rest_detail

int RunQuiet(const std::vector<std::string>& argv) {
  using namespace rest_detail;
  if (argv.empty()) return -1;
  std::string program = Resolve(argv[0]);
  if (program.empty()) return -1;
  std::vector<char*> args;
  // These pointers borrow from argv, and those in envp from env, so both vectors must stay
  // unchanged until posix_spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);  // the keeper may ignore these
  posix_spawnattr_setsigmask(&attr, &none);  // the keeper's threads block its stop signals
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number directly and does not report through errno.
  if (rc != 0) return -1;
  int status = 0;
  // Waiting also reaps the child, so no zombie is left; a signal that interrupts the wait only
  // repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit status of 1 is returned as 1, while a child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UpgradeWYX(const std::string& path) {
  KLOG("start upgrade WYX with file:{}", path);
  // Digests and a signature by a trusted key are both required, not only the digests.
  int rc = RunQuiet({"rpm", "--define", "_pkgverify_level all", "-K", path});
  // Covers -1 too, so a missing rpm program stops the upgrade before anything is installed.
  if (rc != 0) {
    KLOG("[upgradeWYX] Failed to verify the signature of {}, ERROR: exit status {}", path, rc);
    return false;
  }
  // One transaction: a failed install leaves the installed package in place.
  rc = RunQuiet({"rpm", "-U", path});
  if (rc != 0) {
    KLOG("[upgradeWYX] Failed to upgrade {} with {}, ERROR: exit status {}", rest_detail::kPackage, path, rc);
    return false;
  }
  KLOG("installed the new one!");
  return true;
}

void RestartKeeper(bool init_script) {
  KLOG("wait some seconds to restart zomi-keeper");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (init_script) {
    KLOG("run /etc/init.d/zomi-keeper restart");
    (void)RunQuiet({rest_detail::kInitScript, "restart"});
  } else {
    KLOG("run systemctl restart zomi-keeper");
    (void)RunQuiet({"systemctl", "restart", rest_detail::kService});
  }
}

// Defined here so that the header needs no HTTP library include.
struct RestServiceServerObject::Http {
  GuardedHttpServer server{[](int status, const std::string& why) {
    KLOG("[uploadToUpgrade] Refused a request with status {}: {}", status, why);
  }};
};

RestServiceServerObject::RestServiceServerObject(ServiceServerObject base, std::string address, int port)
    : base_(base), address_(std::move(address)), port_(port) {}

// Defaulted here, where Http is complete, as unique_ptr needs the full type to delete it.
RestServiceServerObject::~RestServiceServerObject() = default;

Status RestServiceServerObject::Init() {
  using namespace rest_detail;
  http_ = std::make_unique<Http>();
  auto& s = http_->server;
  // GET and OPTIONS use the form the library has already parsed; the methods below take a content
  // reader, so a large package need not be held in memory.
  s.Get(kRoute, UploadFromParsedForm);
  s.Options(kRoute, UploadFromParsedForm);
  s.Delete(kRoute, UploadFromStream);
  s.Post(kRoute, UploadFromStream);
  s.Put(kRoute, UploadFromStream);
  s.Patch(kRoute, UploadFromStream);
  return {};
}

Status RestServiceServerObject::Start() {
  {
    // Checking stopped_ and setting serving_ under one lock leaves no gap: either Stop came first
    // and nothing is served, or Stop sees serving_ and ends the loop. Without a prior Init this
    // returns success and serves nothing.
    std::lock_guard lock(mu_);
    if (stopped_ || !http_) return {};
    serving_ = true;
  }
  KLOG("Prepare to start httpServer and keep listen");
  bool ok = http_->server.Listen(address_, port_);
  serving_ = false;
  if (!ok) return Fail(fmt::format("listen tcp {}:{}: failed", address_, port_));
  return {};
}

Status RestServiceServerObject::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // The serve loop may not be accepting yet: stop again until it has returned.
  for (int i = 0; i < 200 && serving_; ++i) {
    if (http_) {
      http_->server.stop();
      http_->server.CloseConnections();
    }
    if (!serving_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  KLOG("Stop HTTP Server with error : {}", "<nil>");
  return {};
}

}  // namespace yub::keeper::server
