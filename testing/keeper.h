// Running the real yub-keeper in tests.
//
//   KeeperDir dir;                       // temporary working directory with conf/ and log/
//   KeeperProcess keeper(dir);           // yub-keeper on free 127.0.0.1 ports, waits for start
//   ... keeper.RpcAddress() ...          // "127.0.0.1:<port>" of the RPC server
//   EXPECT_EQ(keeper.Stop(), 0);         // SIGTERM, exit status
//   dir.LogText()                        // every day's log file, for assertions
//
// One KeeperProcess per test; each owns its ports and directory, so tests run in parallel.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::testsupport {

// A temporary keeper working directory ("Path"): conf/ and log/ exist, removed at the end.
class KeeperDir {
 public:
  KeeperDir();
  const std::string& path() const { return dir_.path(); }
  std::string ConfFile() const { return dir_ / "conf/halvek-zomi.conf"; }
  std::string BackupFile() const { return dir_ / "conf/halvek-zomi.conf.bak"; }
  // Writes the properties file (mode 0600) before the keeper starts.
  void WriteConf(const std::string& content) const;
  // The day's log files "log/yub-keeper_*.log", joined in name order.
  std::string LogText() const;
  // Polls LogText() until it contains text.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  TempDir dir_;
};

struct KeeperOptions {
  std::vector<std::string> extra_args;  // after the ports and -Path, e.g. {"-AutoStart"}
  // Put before the keeper's own argv, e.g. {"unshare", "-m", "sh", "-c", "... exec \"$0\" \"$@\""}.
  std::vector<std::string> wrapper;
  int heartbeat = 60;
  // Wait until the log holds "YUB Keeper started!" (throws std::runtime_error on timeout).
  bool wait_started = true;
  std::chrono::milliseconds timeout{30000};
  std::map<std::string, std::string> env;  // added to the keeper's environment
};

// yub-keeper on 127.0.0.1 with free RPC and HTTP ports; killed when the object goes away.
// `dir` must outlive it. When the keeper ends during start-up (bad flags, no log folder) the
// constructor returns at once: check process().Running() or Stop()'s status.
class KeeperProcess {
 public:
  explicit KeeperProcess(const KeeperDir& dir, KeeperOptions opts = {});
  int rpc_port() const { return rpc_port_; }
  int web_port() const { return web_port_; }
  std::string RpcAddress() const { return "127.0.0.1:" + std::to_string(rpc_port_); }
  Background& process() { return *process_; }
  // Sends sig and answers the exit status (nullopt when it did not end in time).
  std::optional<int> Stop(int sig = SIGTERM);

 private:
  const KeeperDir& dir_;
  int rpc_port_, web_port_;
  std::unique_ptr<Background> process_;
};

// The command line of the built yub against k's RPC port, then args.
std::vector<std::string> YubArgv(const KeeperProcess& k, const std::vector<std::string>& args);

// Runs the built yub against k's RPC port, with colours off (TERM=dumb).
RunResult RunYub(const KeeperProcess& k, const std::vector<std::string>& args,
                 const std::string& stdin_data = "");

}  // namespace yub::testsupport
