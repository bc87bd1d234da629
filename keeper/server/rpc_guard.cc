#include "keeper/server/rpc_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include "keeper/service/log.h"

namespace yub::keeper::server {
namespace {

// ---- the listener ----

std::atomic<int> guarded_port{0};
// Accepted descriptors from this number up are closed at once (the connection bound).
std::atomic<int> first_refused_fd{INT32_MAX};
std::mutex reserve_mu;
int reserve_fd = -1;
std::atomic<long> refused{0};

bool IsGuardedListener(int fd) {
  const int port = guarded_port.load(std::memory_order_relaxed);
  if (port == 0) return false;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port) == port;
  return false;
}

void NoteRefused(const char* why) {
  // One line for the first and then every thousandth, so that a flood does not fill the log.
  if (long n = refused.fetch_add(1); n % 1000 == 0)
    KLOG("[Start] Refused a connection to the RPC server: {} ({} refused so far)", why, n + 1);
}

using AcceptFn = int (*)(int, sockaddr*, socklen_t*, int);

int GuardedAccept(AcceptFn real, int fd, sockaddr* addr, socklen_t* len, int flags) {
  for (;;) {
    const int conn = real(fd, addr, len, flags);
    if (conn >= 0) {
      if (conn < first_refused_fd.load(std::memory_order_relaxed) || !IsGuardedListener(fd)) return conn;
      ::close(conn);
      NoteRefused("too many connections");
      continue;
    }
    const int err = errno;
    if ((err != EMFILE && err != ENFILE) || !IsGuardedListener(fd)) {
      errno = err;
      return -1;
    }
    // Out of descriptors: take the waiting connection with the reserve and close it, so that
    // the queue empties and the next connection wakes the listener again.
    int taken = -1;
    {
      std::lock_guard lock(reserve_mu);
      if (reserve_fd >= 0) {
        ::close(reserve_fd);
        reserve_fd = -1;
        taken = real(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) ::close(taken);
        reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
    }
    if (taken < 0) {
      errno = EAGAIN;  // the library waits for the listener to be readable again
      return -1;
    }
    NoteRefused("no descriptor free");
  }
}

}  // namespace

void GuardRpcListener(int port) {
  {
    std::lock_guard lock(reserve_mu);
    if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  rlimit lim{};
  int bound = kRpcMaxConnections + kRpcSpareDescriptors;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    bound = static_cast<int>(std::min<rlim_t>(bound, lim.rlim_cur > kRpcSpareDescriptors
                                                         ? lim.rlim_cur - kRpcSpareDescriptors
                                                         : lim.rlim_cur / 2));
  first_refused_fd.store(bound);
  guarded_port.store(port);
}

namespace {

// ---- the answers ----

using Clock = std::chrono::steady_clock;

std::atomic<size_t> queued_bytes{0};

class SendGuard;

// The calls whose answer waits to be sent, and the thread that ends those that waited too long.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* dog = new Watchdog();  // lives as long as the calls it watches
    return *dog;
  }
  void Add(SendGuard* g);
  void Remove(SendGuard* g);

 private:
  Watchdog() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  SendGuard* head_ = nullptr;
  std::jthread thread_;
};

class SendGuard final : public grpc::experimental::Interceptor {
 public:
  SendGuard(grpc::experimental::ServerRpcInfo* info, size_t max_message)
      : info_(info), max_message_(max_message) {}
  ~SendGuard() override {
    if (watched_) Watchdog::Get().Remove(this);
    if (held_ > 0) queued_bytes.fetch_sub(held_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      if (grpc::ByteBuffer* buf = methods->GetSerializedSendMessage()) Hold(buf->Length());
    }
    methods->Proceed();
  }

 private:
  friend class Watchdog;

  void Hold(size_t n) {
    const char* refusal = nullptr;
    if (n > max_message_) {
      refusal = "the answer is larger than the largest message a caller takes";
    } else if (queued_bytes.fetch_add(n) + n > kRpcMaxQueuedBytes && n > 0) {
      queued_bytes.fetch_sub(n);
      refusal = "the keeper holds too many answers that wait to be sent, try again later";
    } else {
      held_ = n;
    }
    if (refusal) {
      // The status goes out in the trailers, which need no window from the caller: a caller
      // that reads nothing cannot hold this call's thread either.
      KLOG("[Keeper] Refused to send an answer of {} bytes to {}: {}", n, info_->method(), refusal);
      Cancel(grpc::StatusCode::RESOURCE_EXHAUSTED, refusal);
      return;
    }
    deadline_ = Clock::now() + std::chrono::seconds(kRpcSendLimitSeconds);
    Watchdog::Get().Add(this);
    watched_ = true;
  }

  void Cancel(grpc::StatusCode code, const char* why) {
    grpc_call_cancel_with_status(info_->server_context()->c_call(), static_cast<grpc_status_code>(code), why,
                                 nullptr);
  }

  grpc::experimental::ServerRpcInfo* info_;
  size_t max_message_;
  size_t held_ = 0;
  bool watched_ = false;
  bool cancelled_ = false;
  Clock::time_point deadline_;
  SendGuard* prev_ = nullptr;
  SendGuard* next_ = nullptr;
};

void Watchdog::Add(SendGuard* g) {
  std::lock_guard lock(mu_);
  g->next_ = head_;
  if (head_) head_->prev_ = g;
  head_ = g;
}

void Watchdog::Remove(SendGuard* g) {
  std::lock_guard lock(mu_);
  if (g->prev_) g->prev_->next_ = g->next_;
  else head_ = g->next_;
  if (g->next_) g->next_->prev_ = g->prev_;
}

void Watchdog::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    const auto now = Clock::now();
    for (SendGuard* g = head_; g != nullptr; g = g->next_) {
      if (g->cancelled_ || g->deadline_ > now) continue;
      // The call's context lives until its guard is removed, which waits for this lock.
      g->cancelled_ = true;
      KLOG("[Keeper] Ended a call to {}: its answer waited {} s for the caller to take it",
           g->info_->method(), kRpcSendLimitSeconds);
      g->Cancel(grpc::StatusCode::RESOURCE_EXHAUSTED, "the caller did not take the answer in time");
    }
  }
}

class SendGuardFactoryImpl final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit SendGuardFactoryImpl(size_t max_message) : max_message_(max_message) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new SendGuard(info, max_message_);
  }

 private:
  size_t max_message_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> SendGuardFactory(size_t max_message_bytes) {
  return std::make_unique<SendGuardFactoryImpl>(max_message_bytes);
}

}  // namespace yub::keeper::server

// The library calls accept4 through the C library; the keeper's own comes first.
extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const auto real = reinterpret_cast<yub::keeper::server::AcceptFn>(dlsym(RTLD_NEXT, "accept4"));
  return yub::keeper::server::GuardedAccept(real, fd, addr, len, flags);
}
