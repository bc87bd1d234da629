// "/uploadToUpgrade" in the real keeper, with rpm, systemctl and the init script replaced by
// recording stubs inside a private mount namespace (the machine's own files stay untouched).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/keeper.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::keeper::server {
namespace {

using testsupport::Eventually;
using testsupport::KeeperDir;
using testsupport::KeeperOptions;
using testsupport::KeeperProcess;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::WriteFile;

constexpr char kFailed[] = "auto upgrade failed, please try again or manauly upgrade!";

class UpgradeEndpoint : public ::testing::Test {
 protected:
  testsupport::TempDir stubs{"yubstubs"};
  KeeperDir dir;
  std::unique_ptr<KeeperProcess> keeper;

  std::string Journal() const { return ReadFile(stubs / "journal"); }

  void WriteStub(const std::string& name, const std::string& body) {
    WriteFile(stubs / name, "#!/bin/sh\n" + body);
    ::chmod((stubs / name).c_str(), 0755);
  }

  // Starts the keeper with stubs whose signature check exits check_status.
  void StartKeeper(int check_status) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string journal = stubs / "journal";
    WriteStub("rpm", "for last; do :; done\n"
                     "if [ -f \"$last\" ]; then seen=present; else seen=absent; fi\n"
                     "echo \"rpm $* ($seen)\" >> '" + journal + "'\n"
                     "case \" $* \" in *\" -K \"*) exit " + std::to_string(check_status) + ";; esac\n"
                     "exit 0\n");
    WriteStub("systemctl", "echo \"systemctl $*\" >> '" + journal + "'\n");
    WriteStub("zomi-keeper", "echo \"init.d $*\" >> '" + journal + "'\n");
    std::string mounts = "mount --bind '" + (stubs / "rpm") + "' /usr/bin/rpm && " +
                         "mount --bind '" + (stubs / "systemctl") + "' /usr/bin/systemctl && " +
                         "mount -t tmpfs tmpfs /etc/init.d && " +
                         "cp '" + (stubs / "zomi-keeper") + "' /etc/init.d/zomi-keeper && " +
                         "exec \"$0\" \"$@\"";
    KeeperOptions opts;
    opts.wrapper = {"unshare", "-m", "sh", "-c", mounts};
    keeper = std::make_unique<KeeperProcess>(dir, opts);
  }

  struct Answer {
    std::string status;
    std::string body;
  };
  Answer Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-o", stubs / "body", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(keeper->web_port()) + "/uploadToUpgrade");
    // The server thread may still be binding just after start-up.
    testsupport::RunResult r;
    Eventually([&] { r = RunProgram(argv); return r.exit_code != 7; }, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return {r.out, ReadFile(stubs / "body")};
  }
  Answer Upload(const std::string& client_name, const std::string& content = "rpm bytes") {
    WriteFile(stubs / "package", content);
    return Curl({"-F", "rpm=@" + (stubs / "package") + ";filename=" + client_name});
  }
  // The stored paths the keeper logged, in order.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    std::string log = dir.LogText();
    std::regex re("received file: ([^\n]*)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
};

TEST_F(UpgradeEndpoint, RequestsWithoutThePackageAreRefused) {
  StartKeeper(0);
  if (!keeper) return;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},                                         // GET without a body
           {"-X", "POST", "-d", "rpm=abc"},            // not a multipart form
           {"-F", "other=@/etc/hostname"},             // a form without the field
           {"-F", "rpm=just a value"},                 // the field, but not a file
       }) {
    auto a = Curl(args);
    EXPECT_EQ(a.status, "400") << (args.empty() ? "GET" : args.back());
    EXPECT_EQ(a.body, "Error in parsing form.\n");
  }
  EXPECT_EQ(Journal(), "");
  EXPECT_TRUE(Received().empty());
  EXPECT_NE(dir.LogText().find("parsing form with Error: "), std::string::npos);
}

TEST_F(UpgradeEndpoint, FailedSignatureCheckInstallsNothing) {
  StartKeeper(1);
  if (!keeper) return;
  auto a = Upload("halvek-zomi-2.0.x86_64.rpm");
  EXPECT_EQ(a.status, "500");
  EXPECT_EQ(a.body, kFailed);
  auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Journal(), "rpm --define _pkgverify_level all -K " + received[0] + " (present)\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(received[0]).parent_path()));
  EXPECT_NE(dir.LogText().find(std::string(kFailed)), std::string::npos);
}

TEST_F(UpgradeEndpoint, GoodPackageIsUpgradedThenTheServiceRestarts) {
  StartKeeper(0);
  if (!keeper) return;
  // A client name with folders: only the keeper's own name in a private folder is used.
  auto a = Upload("../../etc/halvek-zomi-2.0.x86_64.rpm", std::string(300000, 'x'));
  EXPECT_EQ(a.status, "200");
  EXPECT_EQ(a.body, "OK");
  auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::regex_match(received[0], std::regex("/tmp/zomi-upgrade-[A-Za-z0-9]{6}/halvek-zomi\\.rpm")))
      << received[0];
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(received[0]).parent_path()));
  const std::string upgraded = "rpm --define _pkgverify_level all -K " + received[0] + " (present)\n" +
                               "rpm -U " + received[0] + " (present)\n";
  ASSERT_TRUE(Eventually([&] { return Journal().find("systemctl") != std::string::npos; }, std::chrono::seconds(20)));
  EXPECT_EQ(Journal(), upgraded + "systemctl restart zomi-keeper\n");
  std::string log = dir.LogText();
  EXPECT_LT(log.find("write result : OK"), log.find("wait some seconds to restart zomi-keeper"));
  EXPECT_NE(log.find("run systemctl restart zomi-keeper"), std::string::npos);

  // A package built for init-script systems restarts through the init script.
  a = Upload("halvek-zomi-2.0.el6.x86_64.rpm");
  EXPECT_EQ(a.status, "200");
  ASSERT_TRUE(Eventually([&] { return Journal().find("init.d") != std::string::npos; }, std::chrono::seconds(20)));
  received = Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(Journal(), upgraded + "systemctl restart zomi-keeper\n" + "rpm --define _pkgverify_level all -K " +
                           received[1] + " (present)\n" + "rpm -U " + received[1] + " (present)\n" +
                           "init.d restart\n");
  EXPECT_EQ(keeper->Stop(), 0);
  EXPECT_NE(dir.LogText().find("Stop HTTP Server with error : <nil>"), std::string::npos);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

TEST_F(UpgradeEndpoint, LargeUploadStreamsToDiskWithFlatMemory) {
  StartKeeper(1);
  if (!keeper) return;
  const pid_t pid = keeper->process().pid();
  const long before = StatusKiB(pid, "VmRSS");
  ASSERT_GT(before, 0);
  WriteFile(stubs / "package", "");
  std::filesystem::resize_file(stubs / "package", 160u << 20);  // sparse: quick to read
  auto a = Curl({"-F", "rpm=@" + (stubs / "package") + ";filename=halvek-zomi-2.0.x86_64.rpm"});
  EXPECT_EQ(a.status, "500");
  ASSERT_EQ(Received().size(), 1u);
  const long peak = StatusKiB(pid, "VmHWM");
  EXPECT_LT(peak - before, 64 * 1024) << "resident before " << before << " KiB, peak " << peak << " KiB";
}

// A raw loopback connection to the keeper's upload port, for clients no HTTP library would be.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends data; false once the keeper has closed the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything the keeper sends until it closes (or timeout passes without a byte).
  std::string ReadToClose(int timeout_ms = 15000) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return out + "<no close>";
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // The keeper closed the connection (reads end) within timeout.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class HostileClients : public ::testing::Test {
 protected:
  KeeperDir dir;
  KeeperProcess keeper{dir};
  void SetUp() override {
    ASSERT_TRUE(Eventually([&] { return RawClient(keeper.web_port()).connected(); }, std::chrono::seconds(10)));
  }
};

TEST_F(HostileClients, OversizedHeadsAreRefusedAndBodiesThatAreNotReadAreNotParsed) {
  struct Case {
    std::string name, request, status;
  };
  const std::string get = "GET /uploadToUpgrade HTTP/1.1\r\nHost: k\r\n";
  std::string many_headers = get;
  for (int i = 0; i < 150; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  for (const Case& c : std::vector<Case>{
           {"request line", "GET /uploadToUpgrade?" + std::string(9000, 'q'), "HTTP/1.1 414 URI Too Long"},
           {"header line", get + "X-Pad: " + std::string(9000, 'h'), "HTTP/1.1 431 Request Header Fields Too Large"},
           {"header count", many_headers + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
           // The body would otherwise be read as the next request.
           {"GET body", get + "Content-Length: 42\r\n\r\nGET /uploadToUpgrade HTTP/1.1\r\nHost: k\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
           {"OPTIONS body", "OPTIONS /uploadToUpgrade HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
       }) {
    RawClient client(keeper.web_port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    std::string answer = client.ReadToClose();
    EXPECT_EQ(StatusLine(answer), c.status) << c.name;
    EXPECT_EQ(answer.find("<no close>"), std::string::npos) << c.name << ": the connection stays open";
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer";
  }
  EXPECT_NE(dir.LogText().find("[uploadToUpgrade] Refused a request with status 414: the request line is too long"),
            std::string::npos);

  // A well-formed request on the same connection after one without a body is still served.
  RawClient client(keeper.web_port());
  ASSERT_TRUE(client.Send(get + "\r\n" + get + "Connection: close\r\n\r\n"));
  std::string both = client.ReadToClose();
  EXPECT_EQ(StatusLine(both), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(both.find("Error in parsing form.\n"), std::string::npos);
  EXPECT_NE(both.find("HTTP/1.1 400 Bad Request", 1), std::string::npos) << both;
}

TEST_F(HostileClients, EndlessLinesAreCutOffWhileTheKeepersMemoryStaysFlat) {
  const pid_t pid = keeper.process().pid();
  const long before = StatusKiB(pid, "VmRSS");
  ASSERT_GT(before, 0);
  // 200 MiB without a line feed, in the request line and in a header line, three at once.
  const std::string chunk(1 << 20, 'a');
  std::atomic<int> cut_early{0};
  std::vector<std::thread> senders;
  for (const std::string start : {"GET /uploadToUpgrade?", "GET /uploadToUpgrade HTTP/1.1\r\nX-Pad: ",
                                  "POST /uploadToUpgrade?"}) {
    senders.emplace_back([&, start] {
      RawClient client(keeper.web_port());
      bool open = client.Send(start);
      for (int mib = 0; open && mib < 200; ++mib) open = client.Send(chunk);
      if (!open) ++cut_early;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(cut_early, 3);
  const long peak = StatusKiB(pid, "VmHWM");
  EXPECT_LT(peak - before, 64 * 1024) << "resident before " << before << " KiB, peak " << peak << " KiB";
  // The keeper serves on.
  RawClient next(keeper.web_port());
  ASSERT_TRUE(next.Send("GET /uploadToUpgrade HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusLine(next.ReadToClose()), "HTTP/1.1 400 Bad Request");
}

TEST_F(HostileClients, SlowClientsAreDroppedAndOthersServedMeanwhile) {
  // Sixteen clients that trickle their head, a byte a second, for at most 20 s.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawClient>(keeper.web_port()));
    ASSERT_TRUE(slow.back()->Send("GET /uploadToUpgrade HTTP/1.1\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int s = 0; s < 20 && !done; ++s) {
      for (auto& c : slow) (void)c->Send("s");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  auto normal = RunProgram({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                            "http://127.0.0.1:" + std::to_string(keeper.web_port()) + "/uploadToUpgrade"});
  EXPECT_EQ(normal.exit_code, 0) << normal.err;
  EXPECT_EQ(normal.out, "400");
  // The head time limit ends every trickling connection.
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(std::chrono::seconds(20)));
  done = true;
  trickle.join();
}

size_t Threads(pid_t pid) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) (void)e, ++n;
  return n;
}

TEST_F(HostileClients, ConnectionsBeyondTheLimitAreAnsweredAtOnce) {
  const pid_t pid = keeper.process().pid();
  const size_t threads = Threads(pid);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<RawClient>(keeper.web_port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Each open connection has its thread once the keeper has taken it from the queue (the
  // keeper's own threads come and go: most of them is enough here).
  ASSERT_TRUE(Eventually([&] { return Threads(pid) >= threads + 200; }, std::chrono::seconds(9)));
  // A connection that finds every place taken is told so; the first tries may still find a
  // place while the last idle ones are taken up (and then hold it).
  std::string answer;
  for (int probe = 0; probe < 10 && StatusLine(answer) != "HTTP/1.1 503 Service Unavailable"; ++probe) {
    idle.push_back(std::make_unique<RawClient>(keeper.web_port()));
    answer = idle.back()->ReadToClose(1000);
  }
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable");
  idle.clear();
  // Once they are gone, requests are served again.
  EXPECT_TRUE(Eventually(
      [&] {
        RawClient next(keeper.web_port());
        return next.Send("GET /uploadToUpgrade HTTP/1.1\r\nConnection: close\r\n\r\n") &&
               StatusLine(next.ReadToClose()) == "HTTP/1.1 400 Bad Request";
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace yub::keeper::server
