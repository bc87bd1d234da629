// yub-keeper: the appliance daemon. Parses its flags, opens the day's log file, builds the
// service registry, initialises every entry, starts the servers, posts "UIPLUGIN" and runs
// until SIGINT or SIGTERM.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/sysfile/sysfile.h"
#include "keeper/server/auto_start.h"
#include "keeper/server/flags.h"
#include "keeper/server/heartbeat.h"
#include "keeper/server/rest_server.h"
#include "keeper/server/rpc_server.h"
#include "keeper/server/server.h"
#include "keeper/service/aes.h"
#include "keeper/service/cert.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/ecs.h"
#include "keeper/service/endpoint_service.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"
#include "keeper/service/system.h"
#include "keeper/service/validate.h"

namespace {

using namespace yub::keeper;

// The deployment setting for the database key a save writes when the key is absent: the first
// line of "<Path>/conf/db-crypto-default.key" (none when the file is missing).
std::string ReadDBCryptoDefaultKey(const std::string& path) {
  std::string file = path + "/conf/db-crypto-default.key";
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return "";
  char buf[4096];
  std::string line;
  if (std::fgets(buf, sizeof buf, f) != nullptr) line = buf;
  std::fclose(f);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

struct Running {
  std::string name;
  server::WYXServiceServer* server;
  std::future<void> done;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = server::ParseFlags(args);
  if (!parsed) {
    if (!parsed.error().help) std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
    std::fputs(server::FlagUsage(argv[0]).c_str(), stderr);
    return parsed.error().help ? 0 : 2;
  }
  // Over a file-size limit a write fails with EFBIG and the save reports it, instead of the
  // signal ending the keeper. Children get the default back (see the spawn sites).
  ::signal(SIGXFSZ, SIG_IGN);
  // A service manager starts the keeper with a soft limit of 1,024 open files; each RPC
  // connection takes one. The hard limit is what the keeper may use.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Memory that a large request took goes back to the system when it is freed: big blocks are
  // always mapped apart (no threshold that grows with them), and arenas are few, since each
  // reserves its own address space per thread.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  server::Flags flags = *parsed;
  std::string path = flags.Path;
  if (!path.empty() && path.back() == '/') path.pop_back();

  ::mkdir((path + "/log/keeper/").c_str(), 0775);
  std::string log_file = server::LogFilePath(path, server::GetLogFileName(std::time(nullptr)));
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::string why = yub::common::sysfile::ErrnoText(errno);
    std::fprintf(stderr, "%s open %s: %s\n", Now().c_str(), log_file.c_str(), why.c_str());
    return 1;
  }
  service::SwitchLogOutput(log_fd);
  // Asked before anything is initialised, so that a second keeper on a taken port neither
  // touches the files of the running one nor ends with its reason in the log file alone.
  if (std::string problem = server::ListenProblem(flags.IP, flags.Port); !problem.empty()) {
    KLOG("Failed to listen: {}", problem);
    std::fprintf(stderr, "%s Failed to listen: %s\n", Now().c_str(), problem.c_str());
    return 1;
  }
  KLOG("Initialize keeper parametes successfully");
  KLOG("Initialize YUB working directory: {}", path);
  KLOG("YUB Keeper prepares to start...");

  // The registry and the queue live until the process ends.
  static server::MessageQueue messager(10);
  static service::WYXServicesMap services;
  server::ServiceServerObject base{&services, &messager};
  {
    auto aes = std::make_unique<service::AESServiceObject>(&services, 0, false);
    (void)aes->Init();
    services["AES"] = std::move(aes);
  }
  auto config = std::make_unique<service::ConfigServiceObject>(
      &services, path + "/conf", path + "/log", ReadDBCryptoDefaultKey(path));
  const service::ConfigServiceObject* store = config.get();
  services["CONFIG"] = std::move(config);
  services["CERT"] = std::make_unique<service::CertificateServiceObject>(&services, path + "/conf");
  services["DB"] = std::make_unique<service::DBServiceObject>(&services);
  services["RPC"] = std::make_unique<server::RPCServiceServerObject>(base, flags.IP, flags.Port);
  services["REST"] =
      std::make_unique<server::RestServiceServerObject>(base, flags.IP, flags.WebPort);
  services["SYSTEM"] = std::make_unique<service::SystemServiceObject>(&services, path, flags.yubPort);
  services["PLR"] = std::make_unique<service::PLRServiceObject>(&services, path);
  services["CLOUDIAN"] = std::make_unique<service::CloudianServiceObject>(&services);
  services["ECS"] = std::make_unique<service::ECSServiceObject>(&services);
  services["AUTO"] = std::make_unique<server::AutoStartServerObject>(base, path, log_fd, log_file,
                                                                     flags.AutoStart);
  services["HEART"] = std::make_unique<server::HeartbeatServerObject>(base, flags.Heartbeat);
  services["VALIDATE"] = std::make_unique<service::ValidateServiceObject>(&services);
  services["ENDPOINT"] = std::make_unique<service::EndpointServiceObject>(&services);

  // Every entry is initialised after the entries it binds, and before any server starts, so no
  // call meets an unbound service.
  std::vector<std::pair<std::string, server::WYXServiceServer*>> ready;
  for (const auto& name : service::InitOrder(services)) {
    auto& entry = services.at(name);
    KLOG("Initialize {} service", name);
    if (auto r = entry->Init(); !r) {
      KLOG("Initialize {} service with err : {}", name, r.error());
      // Without its folder or a file it can create, the store has nothing to keep the
      // configuration in: the keeper does not run on.
      if (entry.get() == store && store->Fatal()) return 1;
      continue;
    }
    if (auto* s = dynamic_cast<server::WYXServiceServer*>(entry.get())) ready.emplace_back(name, s);
  }

  // Server threads never take SIGINT or SIGTERM: the main thread waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
  std::vector<Running> running;
  for (auto& [name, s] : ready) {
    KLOG("Start {} server", name);
    std::packaged_task<void()> task([s] { (void)s->Start(); });
    running.push_back({name, s, task.get_future()});
    std::thread(std::move(task)).detach();
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  messager.Post({"UIPLUGIN", true});

  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  KLOG("YUB Keeper started!");
  int sig = 0;
  sigwait(&stop_signals, &sig);
  KLOG("OS Signal: {}", SignalName(sig));

  for (auto& [name, entry] : services) {
    if (auto* s = dynamic_cast<server::WYXServiceServer*>(entry.get())) {
      KLOG("Stop {} server", name);
      (void)s->Stop();
    }
  }
  bool all_ended = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& r : running)
    if (r.done.wait_until(deadline) != std::future_status::ready) all_ended = false;

  KLOG("Keeper was shutdown for signal!");
  KLOG("YUB Keeper stop!");
  int fd = service::SwitchLogOutput(-1);
  if (fd >= 0) ::close(fd);
  // A server that did not end in time still uses the registry: leave without destructors.
  if (!all_ended) std::_Exit(0);
  return 0;
}
