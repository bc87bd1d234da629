// The real yub-keeper under hostile callers: keys that would not read back, oversize messages
// and a burst of slow calls, against its RPC port on loopback.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "messages/messages.grpc.pb.h"
#include "testing/keeper.h"
#include "testing/process.h"
#include "testing/silent_listener.h"

namespace yub::keeper::server {
namespace {

using namespace std::chrono_literals;
using testsupport::Bin;
using testsupport::KeeperDir;
using testsupport::KeeperOptions;
using testsupport::KeeperProcess;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunYub;

std::shared_ptr<grpc::Channel> Channel(const KeeperProcess& keeper) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(keeper.RpcAddress(), grpc::InsecureChannelCredentials(), args);
}

bool Ping(const KeeperProcess& keeper, std::chrono::seconds wait = 30s) {
  auto stub = messages::Keeper::NewStub(Channel(keeper));
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + wait);
  messages::OperateReply rep;
  return stub->TestRPC(&ctx, google::protobuf::Empty(), &rep).ok() && rep.message() == "ok";
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM", "VmSize"), -1 when absent.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// ---- keys that would not read back as themselves ----

// Each key would be written as "<key> = <value>"; the loader splits that line at " = ".
struct KeyCase {
  std::string key;
  std::string error;  // the keeper's text after "Access keeper: "
};

const std::vector<KeyCase>& UnreadableKeys() {
  static const std::string forbidden = "The Key can not be changed by this way!";
  static const std::vector<KeyCase> cases = {
      // key                                  reads back as                   refusal
      {"zomi.system.info =", forbidden},             // the master key
      {"zomi.system.endpoint.region =", forbidden},  // a built-in key
      {"yub.host =", forbidden},                     // a built-in key
      {"yubJavaOptions =", forbidden},               // the java options' key
      {"wyx.plr-endpoint.password =", forbidden},    // a protected key, else written in clear
      {"free.key =", "refuse to save key free.key =: the properties file would read it back as the key \"free.key\""},
      {"free.key = =", "refuse to save key free.key = =: a key must not contain \" = \""},
  };
  return cases;
}

TEST(RpcLimits, ArgsSetRefusesKeysThatWouldReadBackAsOthers) {
  KeeperDir dir;
  auto keeper = std::make_unique<KeeperProcess>(dir);
  ASSERT_TRUE(Ping(*keeper));
  const std::string before = ReadFile(dir.ConfFile());
  for (const auto& c : UnreadableKeys()) {
    auto r = RunYub(*keeper, {"args", "set", "-k", c.key, "-v", "b"});
    EXPECT_EQ(r.exit_code, 4) << c.key << "\n" << r.out;
    EXPECT_EQ(r.err, "Error: Fail to set YUB service argument as\nAccess keeper: " + c.error + "\n") << c.key;
    EXPECT_EQ(r.out, "") << c.key;
    EXPECT_EQ(ReadFile(dir.ConfFile()), before) << c.key;
  }
  // A key that merely ends in "=" reads back as itself and is kept.
  auto ok = RunYub(*keeper, {"args", "set", "-k", "free.key=", "-v", "= b"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  auto got = RunYub(*keeper, {"args", "get", "free.key="});
  EXPECT_EQ(got.out, "Get Successfully: \nfree.key= = = b\n") << got.err;

  // The next start loads the file and every save still works.
  ASSERT_EQ(keeper->Stop(), 0);
  keeper = std::make_unique<KeeperProcess>(dir);
  ASSERT_TRUE(Ping(*keeper));
  got = RunYub(*keeper, {"args", "get", "free.key="});
  EXPECT_EQ(got.out, "Get Successfully: \nfree.key= = = b\n") << got.err;
  auto again = RunYub(*keeper, {"args", "set", "-k", "other.key", "-v", "v"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(dir.LogText().find("[Load] Failed"), std::string::npos);
}

// ---- oversize messages ----

// Sends one Import request whose body field is `bytes` long without allocating it: the message
// is a protobuf header followed by static slices of one zero-filled buffer.
class BigMessage {
 public:
  explicit BigMessage(size_t bytes) {
    static const std::string chunk(1 << 20, '\0');
    // Field 1 (body), wire type 2, then the length as a varint.
    std::string head(1, static_cast<char>(0x0a));
    for (size_t n = bytes; ; n >>= 7) {
      unsigned char b = n & 0x7f;
      if (n >> 7) b |= 0x80;
      head += static_cast<char>(b);
      if (!(n >> 7)) break;
    }
    head_ = head;
    slices_.emplace_back(head_.data(), head_.size(), grpc::Slice::STATIC_SLICE);
    for (size_t left = bytes; left > 0;) {
      size_t n = std::min(left, chunk.size());
      slices_.emplace_back(chunk.data(), n, grpc::Slice::STATIC_SLICE);
      left -= n;
    }
  }
  grpc::ByteBuffer Buffer() { return grpc::ByteBuffer(slices_.data(), slices_.size()); }

 private:
  std::string head_;
  std::vector<grpc::Slice> slices_;
};

// Sends the messages at once; answers their statuses.
std::vector<grpc::Status> SendAtOnce(const KeeperProcess& keeper, std::vector<size_t> sizes) {
  auto channel = Channel(keeper);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<BigMessage> msg;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> rpc;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (size_t size : sizes) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    c->msg = std::make_unique<BigMessage>(size);
    grpc::ByteBuffer request = c->msg->Buffer();
    c->rpc = stub.PrepareUnaryCall(&c->ctx, "/messages.Keeper/Import", request, &cq);
    c->rpc->StartCall();
    c->rpc->Finish(&c->reply, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  for (size_t done = 0; done < calls.size(); ++done) {
    void* tag;
    bool ok;
    if (!cq.Next(&tag, &ok)) break;
  }
  std::vector<grpc::Status> out;
  for (auto& c : calls) out.push_back(c->status);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

// Under AddressSanitizer the keeper's own heap is the sanitizer's: freed memory stays in its
// quarantine and each allocation carries red zones, so only the peak is bounded there, and more
// loosely (a message held whole would still be far above it).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKb = 300 * 1024;
constexpr bool kBoundAfterwards = false;
#else
constexpr long kPeakBoundKb = 100 * 1024;
constexpr bool kBoundAfterwards = true;
#endif
// The slowest of the quick calls beside the slow ones: about 0.1 s when measured. The sanitizer's
// build starts each `yub` several times slower, and beside the other builds' tests took 5.2 s
// once; a quick call held behind the slow ones would not answer before they end.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kQuickCallBoundS = 15.0;
#else
constexpr double kQuickCallBoundS = 5.0;
#endif

TEST(RpcLimits, OversizeMessagesAreRefusedWithoutBeingHeld) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  ASSERT_TRUE(Ping(keeper));
  const pid_t pid = keeper.process().pid();
  const long idle = StatusKb(pid, "VmRSS");
  ASSERT_GT(idle, 0);

  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one message of 1 GB", {1000u << 20}},
      {"three messages of 500 MB at once", {500u << 20, 500u << 20, 500u << 20}},
  };
  for (const auto& c : cases) {
    auto statuses = SendAtOnce(keeper, c.sizes);
    for (const auto& st : statuses) {
      EXPECT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << c.name << ": " << st.error_message();
    }
    const long peak = StatusKb(pid, "VmHWM");
    std::this_thread::sleep_for(2s);
    const long after = StatusKb(pid, "VmRSS");
    std::printf("[ figures ] %s: idle %ld kB, peak %ld kB, afterwards %ld kB\n", c.name, idle, peak, after);
    EXPECT_LT(peak - idle, kPeakBoundKb) << c.name;
    if (kBoundAfterwards) {
      EXPECT_LT(after - idle, 40 * 1024) << c.name;
    }
    ASSERT_TRUE(Ping(keeper, 10s)) << c.name;
  }
  // A message within the limit still reaches its handler.
  auto small = SendAtOnce(keeper, {1000});
  EXPECT_EQ(small[0].error_code(), grpc::StatusCode::UNKNOWN) << small[0].error_message();
  EXPECT_TRUE(small[0].error_message().starts_with("unmarshal content of external file")) << small[0].error_message();
}

// ---- a burst of slow calls ----

constexpr int kSlowPlaces = 24;  // the keeper's places for calls that wait on outside systems

struct BurstFigures {
  int refused = 0;     // answered RESOURCE_EXHAUSTED: no place was free
  int served = 0;      // held a place until the keeper's own limit on the certificate fetch
  int unanswered = 0;  // no answer before the test's own deadline
  double slowest_show_s = 0;
};

// Starts `count` endpoint checks against a listener that never answers, runs `yub show` while
// they wait, and counts every answer. A call held for a place instead of refused would take a
// place once a slow one ends and be served in its turn, so the counts show it however slowly a
// loaded machine hands the answers back.
BurstFigures SlowBurst(KeeperProcess& keeper, int count) {
  testsupport::SilentListener silent;
  auto channel = Channel(keeper);
  auto stub = messages::Keeper::NewStub(channel);
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext ctx;
    messages::OperateReply reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<messages::OperateReply>> rpc;
  };
  std::vector<std::unique_ptr<Call>> calls;
  messages::EndpointConfig req;
  req.set_type(messages::EndpointConfig::PLR);
  req.set_url("https://127.0.0.1:" + std::to_string(silent.port()));
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    c->rpc = stub->AsyncIsSameCert(&c->ctx, req, &cq);
    c->rpc->Finish(&c->reply, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  BurstFigures f;
  // The quick calls, while the slow ones hold their places.
  std::thread quick([&] {
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto show = RunYub(keeper, {"show"});
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(show.exit_code, 0) << show.err;
      f.slowest_show_s = std::max(f.slowest_show_s, took);
    }
  });
  int answered = 0;
  const auto give_up = std::chrono::system_clock::now() + 100s;
  while (answered < count) {
    void* tag;
    bool ok;
    if (cq.AsyncNext(&tag, &ok, give_up) != grpc::CompletionQueue::GOT_EVENT) break;
    ++answered;
    if (static_cast<Call*>(tag)->status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++f.refused;
    else ++f.served;
  }
  f.unanswered = count - answered;
  quick.join();
  for (auto& c : calls) c->ctx.TryCancel();
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return f;
}

void ExpectBurstBounded(const KeeperDir& dir, KeeperProcess& keeper, const char* name) {
  ASSERT_TRUE(Ping(keeper));
  const pid_t pid = keeper.process().pid();
  BurstFigures f = SlowBurst(keeper, 300);
  std::printf("[ figures ] %s: %d of 300 refused, %d served, %d unanswered, slowest 'yub show' %.3f s, "
              "peak %ld kB resident, %ld kB address space\n",
              name, f.refused, f.served, f.unanswered, f.slowest_show_s, StatusKb(pid, "VmHWM"),
              StatusKb(pid, "VmPeak"));
  EXPECT_EQ(f.unanswered, 0) << name;
  EXPECT_GE(f.refused, 300 - kSlowPlaces) << name;
  EXPECT_LE(f.served, kSlowPlaces) << name;
  EXPECT_LT(f.slowest_show_s, kQuickCallBoundS) << name;
  EXPECT_TRUE(keeper.process().Running()) << name;
  EXPECT_TRUE(Ping(keeper, 10s)) << name;
  EXPECT_EQ(dir.LogText().find("Could not create"), std::string::npos) << name;
}

TEST(RpcLimits, SlowCallsAreBoundedAndQuickCallsStillAnswer) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  ExpectBurstBounded(dir, keeper, "300 slow calls");
}

// The bounds leave room for many quick calls at once: 50 writers are all served and saved.
TEST(RpcLimits, ParallelWritersAreAllServed) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  ASSERT_TRUE(Ping(keeper));
  std::vector<std::thread> writers;
  std::vector<int> status(50, -1);
  for (int i = 0; i < 50; ++i)
    writers.emplace_back([&, i] {
      status[i] = RunYub(keeper, {"args", "set", "-k", "writer." + std::to_string(i), "-v", "v"}).exit_code;
    });
  for (auto& w : writers) w.join();
  const std::string conf = ReadFile(dir.ConfFile());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(status[i], 0) << i;
    EXPECT_NE(conf.find("\nwriter." + std::to_string(i) + " = v\n"), std::string::npos) << i;
  }
}

TEST(RpcLimits, SlowCallsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory beyond any address-space limit";
#endif
  KeeperDir dir;
  KeeperOptions opts;
  opts.wrapper = {"prlimit", "--as=4294967296", "--"};
  KeeperProcess keeper(dir, opts);
  ExpectBurstBounded(dir, keeper, "300 slow calls under a 4 GB address-space limit");
}


// ---- descriptors and connections ----

// A TCP connection to 127.0.0.1:port that sends nothing (-1 when refused).
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The instrumented keeper takes its time to let go of a thousand connections.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kAnswerAgainBound{40};
#else
constexpr std::chrono::seconds kAnswerAgainBound{10};
#endif

// Started with 1,024 open files (as a service manager starts it), the keeper meets more
// connections than it has descriptors; once they are closed its port answers again.
TEST(RpcLimits, PortAnswersAgainAfterTheDescriptorsRanOut) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 1300u) << "the test opens 1,100 connections";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  struct Case {
    const char* limit;       // soft:hard, as the keeper is started
    const char* kept_limit;  // the soft limit it runs with
    long most;               // descriptors it holds at most
  } cases[] = {
      {"1024:1024", "1024", 1024},  // the hard limit is all there is: spare descriptors are kept
      {"1024:4096", "4096", 1070},  // raised at start: the bound of 1,000 connections refuses the rest
  };
  for (const auto& c : cases) {
    KeeperDir dir;
    KeeperOptions opts;
    opts.wrapper = {"prlimit", std::string("--nofile=") + c.limit, "--"};
    KeeperProcess keeper(dir, opts);
    ASSERT_TRUE(Ping(keeper)) << c.limit;
    const pid_t pid = keeper.process().pid();
    const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
    EXPECT_NE(limits.find(std::string("Max open files            ") + c.kept_limit), std::string::npos) << limits;

    std::vector<int> held;
    for (int i = 0; i < 1100; ++i)
      if (int fd = Connect(keeper.rpc_port()); fd >= 0) held.push_back(fd);
    // The keeper takes them from its queue on its own time: wait until it holds what it keeps.
    long most = 0;
    for (int i = 0; i < 100; ++i) {
      long now = OpenDescriptors(pid);
      if (now > 900 && now == most) break;
      most = std::max(most, now);
      std::this_thread::sleep_for(100ms);
    }
    std::printf("[ figures ] %s: %zu connections opened, the keeper held %ld descriptors\n", c.limit, held.size(),
                most);
    EXPECT_LE(most, c.most) << c.limit;
    for (int fd : held) ::close(fd);

    const auto start = std::chrono::steady_clock::now();
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - start < kAnswerAgainBound)
      answered = RunYub(keeper, {"show"}).exit_code == 0;
    EXPECT_TRUE(answered) << c.limit << ": 'yub show' did not answer within " << kAnswerAgainBound.count() << " s";
    EXPECT_TRUE(Ping(keeper, 10s)) << c.limit;
    EXPECT_NE(dir.LogText().find("Refused a connection to the RPC server"), std::string::npos) << c.limit;
  }
}

// ---- callers that never take their answers ----

// A raw HTTP/2 client that grants no window: it opens `streams` calls to `path` on one
// connection and never reads what comes back.
class StalledReader {
 public:
  StalledReader(int port, const std::string& path, int streams) : fd_(Connect(port)) {
    if (fd_ < 0) return;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    Frame(out, 0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));  // SETTINGS_INITIAL_WINDOW_SIZE 0
    for (int i = 0; i < streams; ++i) {
      const uint32_t id = 2 * i + 1;
      std::string block;
      for (auto [name, value] : {std::pair<std::string, std::string>{":method", "POST"},
                                 {":scheme", "http"},
                                 {":path", path},
                                 {":authority", "127.0.0.1"},
                                 {"content-type", "application/grpc"},
                                 {"te", "trailers"}}) {
        block += '\0';  // a literal field, not indexed, with a new name
        block += static_cast<char>(name.size());
        block += name;
        block += static_cast<char>(value.size());
        block += value;
      }
      Frame(out, 0x1, 0x4, id, block);                                  // HEADERS, END_HEADERS
      Frame(out, 0x0, 0x1, id, std::string("\0\0\0\0\0", 5));          // an empty message, END_STREAM
    }
    ok_ = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  ~StalledReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  static void Frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    const size_t n = payload.size();
    out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
            static_cast<char>(flags), static_cast<char>(stream >> 24), static_cast<char>(stream >> 16),
            static_cast<char>(stream >> 8), static_cast<char>(stream)};
    out += payload;
  }
  int fd_;
  bool ok_ = false;
};

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST(RpcLimits, StalledReadersHoldNeitherTheCallThreadsNorUnboundedMemory) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  ASSERT_TRUE(Ping(keeper));
  // Values that make each DebugList answer about 1 MB, 320 MB for all.
  auto stub = messages::Keeper::NewStub(Channel(keeper));
  for (int i = 0; i < 17; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    messages::DebugBody req, rep;
    req.set_key("stall.value." + std::to_string(i));
    req.set_value(std::string(60 * 1000, 'a' + i % 26));
    req.set_type(messages::DebugBody::Set);
    auto st = stub->DebugSetting(&ctx, req, &rep);
    ASSERT_TRUE(st.ok()) << i << ": " << st.error_message();
  }
  const pid_t pid = keeper.process().pid();
  const long idle = StatusKb(pid, "VmRSS");

  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<StalledReader>(keeper.rpc_port(), "/messages.Keeper/DebugList", 40));
    ASSERT_TRUE(readers.back()->ok()) << i;
  }
  // The 320 calls run their handlers first (a few seconds on a busy machine); what is measured
  // is the keeper while their answers wait.
  auto handled = [&] {
    const std::string log = dir.LogText();
    int n = 0;
    for (size_t at = 0; (at = log.find("DebugList function has been called", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // (the library sheds some streams itself once its memory quota is reached): until no more
  // start for a second.
  for (int i = 0, last = -1, now = 0; i < 30 && (now = handled()) != last; ++i, last = now)
    std::this_thread::sleep_for(1s);
  // and until their threads are back but for those whose answers wait (slow under the sanitizer).
  for (int i = 0; i < 30 && Threads(pid) > 64; ++i) std::this_thread::sleep_for(500ms);
  const bool still_held = dir.LogText().find("[Keeper] Ended a call") == std::string::npos;
  double slowest = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto show = RunYub(keeper, {"show"});
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(show.exit_code, 0) << show.err;
  }
  const long held = StatusKb(pid, "VmRSS");
  const int threads = Threads(pid);
  std::printf("[ figures ] 8 x 40 stalled DebugList calls, %d handled: 'yub show' at most %.3f s, %d threads, "
              "idle %ld kB, held %ld kB%s, peak %ld kB\n",
              handled(), slowest, threads, idle, held, still_held ? "" : " (after the first were ended)",
              StatusKb(pid, "VmHWM"));
  EXPECT_LT(slowest, kQuickCallBoundS);
  if (kBoundAfterwards) {
    EXPECT_LT(held - idle, kPeakBoundKb * 3 / 2);  // the answers kept, twice each
  }
  EXPECT_LT(StatusKb(pid, "VmHWM") - idle, 3 * kPeakBoundKb);
  EXPECT_LE(threads, 118);
  // The answers the keeper kept wait a while for their readers, then their calls end.
  EXPECT_TRUE(dir.WaitForLog("[Keeper] Ended a call to /messages.Keeper/DebugList", 60s));
  EXPECT_NE(dir.LogText().find("[Keeper] Refused to send an answer"), std::string::npos);
  EXPECT_TRUE(Ping(keeper, 10s));
}

}  // namespace
}  // namespace yub::keeper::server
