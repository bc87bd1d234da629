/*
 * Starts, stops and probes the Java middleware as a process of its own session. StartAPI checks
 * the version and the certificate, updates the stored TLS settings, builds a shell command and
 * spawns it; a detached thread then waits for that child in Collect and wakes a StopAPI that is
 * waiting for its end. Init has to succeed before a start, as it binds the certificate and
 * configuration services. op_mu_ lets one start or stop run at a time, while mu_ is held briefly
 * for the pid, the set of children and the startup parameters; where both are needed, op_mu_ is
 * taken first.
 */
#include "keeper/service/system.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "keeper/service/cert.h"
#include "keeper/service/config.h"
#include "keeper/service/jvmargs.h"
#include "keeper/service/log.h"
#include "keeper/service/ssl_client.h"

namespace yub::keeper::service {
namespace {

constexpr char kPath[] = "/usr/bin:/sbin:/usr/local/bin:/bin";

void SetPath() { ::setenv("PATH", kPath, 1); }

// strerror in the lower-case form the keeper's texts use.
std::string Why(int err) {
  // Only the first letter changes: "No such process" becomes "no such process". The cast to
  // unsigned char is needed because tolower is undefined for negative char values.
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

// The first absolute path of name along PATH that is executable, or "".
std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t at = 0;
  // The bound is <= so that an empty last part is still tried: for "/bin:" the second round starts
  // at 5, the length, and yields "". An empty part means the current directory, by the usual rule
  // for PATH.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    at = end + 1;
  }
  return "";
}

// A process that is gone or a zombie no longer runs.
bool Alive(pid_t pid) {
  // Signal 0 delivers nothing and only tests the pid. Errors other than ESRCH, such as a lack of
  // permission, mean that the process exists, so /proc decides.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // ")". Searching from the end copes with "12 (a) b) Z 1", where the letter two places after the
  // last ")" is Z. A line too short to tell counts as alive.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

std::optional<int> ParseInt(const std::string& text) {
  int v = 0;
  // The whole text has to be a number that fits an int: "12a", " 12" and "" all give nullopt. "-5"
  // is accepted, so callers that need a positive value must check for it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The shell interprets nothing between single quotes, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens it again. a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Versions 1 to 3 share one baseline and 4 has its own; for any other text the result is empty and
// MiddlewareCommand leaves the option out.
std::string BaselineFor(const std::string& version) {
  if (version == "1" || version == "2" || version == "3") return "--wendle.flyway.baselineVersion=1.0";
  if (version == "4") return "--wendle.flyway.baselineVersion=1.0.1";
  return "";
}

std::string MiddlewareCommand(const std::string& java_options, const std::string& run_path,
                              const std::string& baseline, const std::vector<std::string>& parameters) {
  // With exec the shell is replaced by java under the same pid, so the pid from the spawn is the
  // one that StopAPI has to kill.
  std::string cmd = "exec java -Dlog4j2.formatMsgNoLookups=true";
  size_t at = 0;
  while (at < java_options.size()) {
    size_t end = java_options.find(' ', at);
    if (end == std::string::npos) end = java_options.size();
    // Java options are split at spaces, and runs of spaces give no empty words: "-Xmx1g  -Da=b"
    // becomes two quoted words. Quotes inside the options have no meaning here, so a single option
    // can't contain a space. They precede -jar because java passes what follows the jar to the
    // program.
    if (end > at) cmd += " " + ShellQuote(java_options.substr(at, end - at));
    at = end + 1;
  }
  cmd += " -jar " + ShellQuote(run_path + "/zomi.jar") + " --wendle.profiles.active=prod";
  if (!baseline.empty()) cmd += " " + ShellQuote(baseline);
  for (const auto& p : parameters)
    if (!p.empty()) cmd += " " + ShellQuote(p);
  return cmd;
}

Status SystemServiceObject::Init() {
  cert_ = GetServiceAs<CertificateService>("CERT", *services_);
  if (cert_ == nullptr) {
    KLOG("[Init] Failed to init the certificate service");
    return Fail("failed to init the certificate service");
  }
  return Bind(*services_, "CONFIG", &config_, "Get ConfigService Error");
}

ConfigService* SystemServiceObject::Store() { return config_; }

Status SystemServiceObject::SetStartupParameters(const std::vector<std::string>& parameters) {
  std::lock_guard lock(mu_);
  startup_parameters_ = parameters;
  return {};
}

bool SystemServiceObject::isNossl() {
  std::lock_guard lock(mu_);
  for (const auto& p : startup_parameters_)
    if (p == kNoSslParameter) return true;
  return false;
}

pid_t SystemServiceObject::PID() {
  std::lock_guard lock(mu_);
  return pid_;
}

// Returns text, not a number: TestAPI takes anything non-empty as running, and StopAPI has to
// parse it.
std::string SystemServiceObject::getPid() {
  SetPath();  // later external programs of the keeper find their tools by it
  return ProbeListing(*processes_, ListingLocaleIsUTF8());
}

bool SystemServiceObject::TestAPI() {
  if (!getPid().empty()) return true;
  // The child this keeper started counts while it lives: through each exec (sh, then java) its
  // argument block reads empty for a moment, and the listing alone would call it down.
  std::lock_guard lock(mu_);
  return pid_ > 0 && children_.count(pid_) > 0;
}

Result<std::string> SystemServiceObject::StatusAPI() {
  return std::string(TestAPI() ? "Running" : "Stopped");
}

// Blocks until the child ends, so it runs on a thread of its own. The wait is repeated when a
// signal interrupts it.
void SystemServiceObject::Collect(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  children_.erase(pid);
  // A later start may already have put its own pid here, so it is cleared only if it still names
  // this child.
  if (pid_ == pid) pid_ = 0;
  collected_.notify_all();
}

Result<std::string> SystemServiceObject::StartAPI() {
  std::lock_guard op(op_mu_);
  SetPath();
  KLOG("[StartAPI] Check if the flyway parameter is needed");
  ConfigService* store = Store();
  // A null store and a missing version both end in nullopt, so past the check below `store` can be
  // used without another test.
  auto version = store ? store->GetConfigValueWithCheck("zomi.system.version") : std::nullopt;
  if (!version) {
    KLOG("[StartAPI] System version can't get from configuration");
    return Fail("can't get the system version from configuration");
  }
  std::string baseline = BaselineFor(*version);
  if (!baseline.empty())
    KLOG("[StartAPI] Add wendle flyway startup parameter as upgrade from version {}", *version);
  else
    KLOG("[StartAPI] Not need to add wendle flyway parameter as current version {}", *version);

  KLOG("[StartAPI] Check if the certificate is configured properly");
  auto info = cert_->ValidateCert();
  if (!info) {
    KLOG("[StartAPI] Certificate is invalid, ERROR: {}", info.error());
    return Fail("certificate is invalid, ERROR: " + info.error());
  }
  (void)store->DelConfigValue("server.ssl.enabled");
  (void)store->SetCertPassword(info->password);
  (void)store->SetConfigValue("server.ssl.key-alias", info->alias);
  (void)store->SetConfigValue("server.ssl.key-store-type", "PKCS12");
  (void)store->SetConfigValue("server.ssl.key-store", info->path);
  // A failed save is logged but does not end the start, unlike an invalid certificate.
  if (auto saved = store->Save(); !saved)
    KLOG("[StartAPI] Failed to save the certificate settings, ERROR: {}", saved.error());

  std::string sh = LookPath("sh");
  if (sh.empty()) KLOG("[StartAPI] Can't find 'sh', ERROR: {}", "executable file not found in $PATH");

  std::vector<std::string> parameters;
  {
    // The copy has its own block because isNossl() below locks mu_ itself; the lock must be given
    // back first.
    std::lock_guard lock(mu_);
    parameters = startup_parameters_;
  }
  // Port 80 is added to the local copy alone, so repeated starts don't pile it up in
  // startup_parameters_. A stored server.port takes precedence, and StartAPIProgress picks its
  // port by the same rule.
  if (isNossl() && !store->GetConfigValueWithCheck("server.port")) parameters.push_back("--server.port=80");
  std::string joined;
  for (const auto& p : parameters) joined += (joined.empty() ? "" : " ") + p;
  KLOG("[StartAPI] YUB start parameters: {}", joined);
  std::string options = store->GetConfigValue(kJavaOptionsKey);
  {
    std::lock_guard lock(mu_);
    java_options_ = options;
  }
  KLOG("[StartAPI] YUB Java Options: {}", options);

  std::vector<std::string> argv{"sh", "-c", MiddlewareCommand(options, run_path_, baseline, parameters)};
  KLOG("[StartAPI] [{} {} {}]", argv[0], argv[1], argv[2]);
  if (sh.empty()) {
    KLOG("[StartAPI] Failed to fork YUB process, ERROR: {}", "exec: \"sh\": executable file not found in $PATH");
    return Fail("fork YUB process, ERROR: exec: \"sh\": executable file not found in $PATH");
  }

  // These actions are carried out in the child before sh runs: input and both outputs go to
  // /dev/null, then the working directory changes.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, run_path_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked or ignored signal stays so across exec. The child therefore gets an empty mask and
  // the default action for these four signals, whatever the keeper has set for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with their flags. SETSID separates the child
  // from the keeper's session, so a Ctrl-C at the keeper's terminal doesn't reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn; the null
  // pointer ends the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Nothing of the keeper's environment is passed on, so sh has to find java without the PATH set
  // above.
  char* empty_env[] = {nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, sh.c_str(), &actions, &attr, args.data(), empty_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno. Zero means that
  // the shell was started, not that java came up; StartAPIProgress answers that.
  if (rc != 0) {
    KLOG("[StartAPI] Failed to fork YUB process, ERROR: {}", Why(rc));
    return Fail("fork YUB process, ERROR: " + Why(rc));
  }
  {
    // The child is entered before its waiting thread exists. In the other order a child that dies
    // at once could be erased first and entered afterwards, and StopAPI would wait for it forever.
    std::lock_guard lock(mu_);
    pid_ = pid;
    children_.insert(pid);
  }
  std::thread([this, pid] { Collect(pid); }).detach();
  return fmt::format("YUB middleware has started with pid: {}", pid);
}

Result<std::string> SystemServiceObject::StopAPI() {
  // Held through the whole stop, including the wait for the child. That can't block Collect, which
  // takes mu_ alone.
  std::lock_guard op(op_mu_);
  SetPath();
  std::string text = getPid();
  pid_t pid = 0;
  // The process listing comes first, so a middleware that this keeper did not start can be stopped
  // too; the last started child is the fallback.
  if (auto parsed = ParseInt(text)) {
    pid = *parsed;
  } else {
    pid = PID();
    KLOG("[StopAPI] Failed to get pid, wrong pid: {}, ERROR: {}", text,
         fmt::format("parsing \"{}\": invalid syntax", text));
    KLOG("[StopAPI] Use the latest subchild PID {}", pid);
  }
  // Signalling 0 or a negative pid would reach whole process groups.
  int err = pid > 0 ? (::kill(pid, SIGKILL) == 0 ? 0 : errno) : ESRCH;
  // With nothing in the listing and no child, pid is 0, no signal is sent and the error reads "no
  // such process".
  if (err != 0) {
    KLOG("[StopAPI] Failed to kill YUB process, pid: {}, ERROR: {}", pid, Why(err));
    return Fail(fmt::format("kill YUB process, pid: {}, ERROR: {}", pid, Why(err)));
  }
  {
    std::unique_lock lock(mu_);
    if (children_.count(pid)) {
      // wait gives up mu_ while it sleeps, which lets Collect erase the pid. The condition names
      // this pid because the end of another child wakes it as well.
      collected_.wait(lock, [&] { return children_.count(pid) == 0; });
      KLOG("[StopAPI] YUB with pid:{} has been stopped successfully", pid);
      return std::string("Successfully stopped YUB middleware");
    }
  }
  // Not ours: its own parent collects it; wait until it no longer runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid works for own children only, so the end is polled every 20 ms for about 10 seconds. A
  // zombie counts as ended, since reaping it is up to its parent.
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      KLOG("[StopAPI] Failed to kill YUB process, pid: {}, ERROR: {}", pid, "still running");
      return Fail(fmt::format("kill YUB process, pid: {}, ERROR: still running", pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string not_child = fmt::format("YUB {} is not the child process of the current Keeper process", pid);
  KLOG("{}", not_child);
  // Returned as a success: the process has stopped, and the text only adds that it belonged to
  // another parent.
  return not_child;
}

Result<std::string> SystemServiceObject::StartAPIProgress() {
  bool nossl = isNossl();
  int port = nossl ? 80 : port_;
  ConfigService* store = Store();
  if (store) {
    // A stored server.port overrides both defaults; if it is not a whole number, the default
    // stays.
    if (auto p = store->GetConfigValueWithCheck("server.port"))
      if (auto n = ParseInt(*p)) port = *n;
  }
  std::string url = fmt::format("{}://127.0.0.1:{}/api/v1/core", nossl ? "http" : "https", port);
  std::vector<std::string> trusted;
  if (!nossl && cert_ != nullptr) {
    // The keeper's own certificate data is handed to the client as trusted for the https call.
    // Without TLS, or when no data is available, the list stays empty.
    if (auto der = cert_->GetCertficateData(); der && !der->empty()) trusted.push_back(*der);
  }
  auto client = GetSSLClient(store, std::move(trusted));
  httpclient::HttpRequest req;
  req.url = url;
  auto rep = client.Do(req);
  // One request per call: a refused connection and a status other than 200 give the same "not up"
  // answer, and repeating the call is left to the caller.
  if (rep && rep->status == 200) return std::string("success");
  KLOG("[StartAPIProgress] YUB is not up, need to continue to monitor it...");
  return Fail("YUB is not up, need to continue to monitor it...");
}

}  // namespace yub::keeper::service
