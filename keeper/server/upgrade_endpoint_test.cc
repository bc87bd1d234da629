// "/uploadToUpgrade" in the real keeper, with rpm, systemctl and the init script replaced by
// recording stubs inside a private mount namespace (the machine's own files stay untouched).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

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

}  // namespace
}  // namespace yub::keeper::server
