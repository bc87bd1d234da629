// The RPC server in the real yub-keeper, called by a C++ client and by the real yub.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "keeper/server/rpc_server.h"
#include "messages/enum_name.h"
#include "messages/messages.grpc.pb.h"
#include "testing/keeper.h"
#include "testing/ports.h"
#include "testing/process.h"

namespace yub::keeper::server {
namespace {

using testsupport::Bin;
using testsupport::KeeperDir;
using testsupport::KeeperProcess;
using testsupport::ReadFile;
using testsupport::RunProgram;

// Returns a stub only after one TestRPC round trip, so callers may treat the port as bound from
// then on. A failure is recorded but the stub is still returned, and the test goes on.
std::unique_ptr<messages::Keeper::Stub> Connect(const KeeperProcess& keeper) {
  auto stub = messages::Keeper::NewStub(grpc::CreateChannel(keeper.RpcAddress(), grpc::InsecureChannelCredentials()));
  // The server thread may still be binding when the keeper logs that it started.
  grpc::ClientContext ctx;
  // Without this, a call made before the port is open would fail at once as unavailable. With it
  // the call waits for a connection, up to the deadline.
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  messages::OperateReply rep;
  EXPECT_TRUE(stub->TestRPC(&ctx, google::protobuf::Empty(), &rep).ok());
  return stub;
}

// Makes one call through a pointer to a stub method. Each call needs a context of its own, because
// a ClientContext cannot be used twice. It does not wait for readiness, so a server that has gone
// away shows up as an error.
template <class Req, class Rep>
grpc::Status Call(messages::Keeper::Stub& stub,
                  grpc::Status (messages::Keeper::Stub::*m)(grpc::ClientContext*, const Req&, Rep*), const Req& req,
                  Rep* rep) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return (stub.*m)(&ctx, req, rep);
}

TEST(RpcServer, AnswersTestRPCAndRefusesUnknownAndUnlandedMethods) {
  // Declared before the process, so the folder outlives the keeper that writes into it.
  KeeperDir dir;
  KeeperProcess keeper(dir);
  auto stub = Connect(keeper);
  messages::OperateReply rep;
  ASSERT_TRUE(Call(*stub, &messages::Keeper::Stub::TestRPC, google::protobuf::Empty(), &rep).ok());
  EXPECT_EQ(rep.code(), 200);
  EXPECT_EQ(rep.message(), "ok");

  // Raw calls: an empty body for TestRPC, and a path that names no method.
  auto channel = grpc::CreateChannel(keeper.RpcAddress(), grpc::InsecureChannelCredentials());
  // The generated stub cannot name a method that does not exist, so the path is given as text
  // here.
  grpc::GenericStub generic(channel);
  for (const auto& [path, code] : std::vector<std::pair<std::string, grpc::StatusCode>>{
           {"/messages.Keeper/TestRPC", grpc::StatusCode::OK},
           {"/messages.Keeper/NoSuchMethod", grpc::StatusCode::UNIMPLEMENTED}}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // An empty message serializes to zero bytes, so this body is a valid request for TestRPC.
    grpc::Slice nothing(std::string{});
    grpc::ByteBuffer empty(&nothing, 1), out;
    grpc::Status st;
    // The callback runs on a library thread and writes to these locals, so the loop body must not
    // end before it has run.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &empty, &out, [&](grpc::Status s) {
      std::lock_guard l(mu);
      st = s;
      done = true;
      // Notifying under the lock keeps the waiter from returning and destroying the condition
      // variable while it is still in use.
      cv.notify_one();
    });
    std::unique_lock l(mu);
    // The predicate also covers a callback that finished before the wait began.
    cv.wait(l, [&] { return done; });
    EXPECT_EQ(st.error_code(), code) << path;
  }

  messages::OperateReply status;
  auto st = Call(*stub, &messages::Keeper::Stub::StatusAPI, google::protobuf::Empty(), &status);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(status.code(), 200);
  // Code 200 says that the query worked. That the managed service is not running is told in the
  // message alone.
  EXPECT_EQ(status.message(), "Stopped");

  // A handler failure is status Unknown with the keeper's text; an unknown enum number
  // reaches the handler as that number.
  messages::DebugBody body, out;
  body.set_key("k");
  // 7 is not a declared value. A proto3 enum keeps such a number across the wire instead of
  // dropping it.
  body.set_type(static_cast<messages::DebugBody::BodyType>(7));
  EXPECT_EQ(messages::DebugBody::BodyType_Name(body.type()), "");
  // The generated name function gives an empty string for an undeclared value, while EnumValueName
  // falls back to the digits.
  EXPECT_EQ(messages::EnumValueName(messages::DebugBody::BodyType_descriptor(), body.type()), "7");
  st = Call(*stub, &messages::Keeper::Stub::DebugSetting, body, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "Not support operation!");
  // The keeper is stopped before its log is read, so the exit status is checked and nothing is
  // still being written.
  EXPECT_EQ(keeper.Stop(), 0);
  EXPECT_NE(dir.LogText().find("TestRPC function has been called by CLI to test whether the connection is normal or not"),
            std::string::npos);
}

TEST(RpcServer, YUBInfoIsCompactSortedAndEscaped) {
  KeeperDir dir;
  {
    // The first run serves only to create the configuration file. It has ended before the file is
    // edited, so the second keeper reads the change at its start.
    KeeperProcess first(dir);  // writes a fresh configuration
    ASSERT_EQ(first.Stop(), 0);
  }
  std::string conf = ReadFile(dir.ConfFile());
  size_t plr = conf.find("[PLR]\n");
  ASSERT_NE(plr, std::string::npos);
  // "[PLR]\n" is 6 characters long, so the new line lands directly below the section header and
  // belongs to that section.
  conf.insert(plr + 6, "wyx.plr-endpoint.username = ad<m>&in\n");
  dir.WriteConf(conf);

  KeeperProcess keeper(dir);
  auto stub = Connect(keeper);
  messages::OperateReply rep;
  ASSERT_TRUE(Call(*stub, &messages::Keeper::Stub::GetYUBInfo, google::protobuf::Empty(), &rep).ok());
  EXPECT_EQ(rep.code(), 200);
  EXPECT_EQ(rep.message(), R"({"from":"","to":"","yub_password":"","yub_port":"443",)"
                           R"("yub_url":"https://%s:%s","yub_username":"ad\u003cm\u003e\u0026in"})");
  messages::YUBURL url;
  ASSERT_TRUE(Call(*stub, &messages::Keeper::Stub::ShowYUBURL, google::protobuf::Empty(), &url).ok());
  // A missing URL is reported in the reply's own code, while the RPC itself succeeds. Callers have
  // to check both.
  EXPECT_EQ(url.code(), 404);
  EXPECT_EQ(url.url(), "");
}

// Two listeners could share a port if port reuse were allowed, and calls would then reach either
// keeper. The second one must end instead.
TEST(RpcServer, SecondKeeperOnTheSamePortFailsToListen) {
  // The second keeper has its own folder and a free web port, so the RPC port is the only thing
  // the two compete for.
  KeeperDir dir, other;
  KeeperProcess keeper(dir);
  // Waits until the first keeper really holds the port, as otherwise the second could win it.
  Connect(keeper);
  auto r = RunProgram({Bin("yub-keeper"), "-Port", std::to_string(keeper.rpc_port()), "-WebPort",
                       std::to_string(testsupport::FreePort()), "-Path", other.path()});
  EXPECT_EQ(r.exit_code, 1);
  const std::string why = "Failed to listen: listen tcp 127.0.0.1:" + std::to_string(keeper.rpc_port()) +
                          ": bind: Address already in use";
  EXPECT_NE(other.LogText().find(why), std::string::npos) << other.LogText();
  // Whoever started it by hand reads the cause where they started it too, in one line.
  EXPECT_TRUE(r.err.ends_with(why + "\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(RpcServer, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (const char* a : {"0.0.0.0", "", "10.0.0.1", "::", "128.0.0.1"}) EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

// yub against the keeper: exact outputs, the file, refusals.
class YubAgainstKeeper : public ::testing::Test {
 protected:
  // The order of these two members matters: the keeper starts on this folder and is destroyed
  // before it.
  KeeperDir dir;
  std::unique_ptr<KeeperProcess> keeper = std::make_unique<KeeperProcess>(dir);
  // Only the waiting is wanted here. The stub is dropped, as the tests speak to the keeper through
  // yub.
  void SetUp() override { Connect(*keeper); }

  // Runs yub with the keeper's port placed before the given arguments. The arguments go over as a
  // list, with no shell to expand or split them.
  testsupport::RunResult Yub(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv{Bin("yub"), "--port", std::to_string(keeper->rpc_port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {.stdin_data = input, .env = {{"TERM", "dumb"}}});
  }
  // Compares both streams in full. By default nothing may appear on the error stream, so a stray
  // warning fails the test too.
  void Expect(std::vector<std::string> args, int status, const std::string& out, const std::string& err = "",
              const std::string& input = "") {
    auto r = Yub(args, input);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exit_code, status) << line << r.err;
    EXPECT_EQ(r.out, out) << line;
    EXPECT_EQ(r.err, err) << line;
  }
  std::string Conf() { return ReadFile(dir.ConfFile()); }
};

TEST_F(YubAgainstKeeper, ArgsCommands) {
  Expect({"args", "show"}, 0, "[Args]\n");
  Expect({"args", "set", "-k", "wyx.platform.ceph.console.endpoint", "--v=https://ceph:8443"}, 0,
         "Set Successfully: \nwyx.platform.ceph.console.endpoint = https://ceph:8443\n");
  // Without a value option yub prompts and reads the value from its input. The prompt stays in the
  // output, and the line end is not stored.
  Expect({"args", "set", "-k", "b.key"}, 0, "Value : Set Successfully: \nb.key = two words\n", "", "two words\n");
  // The leading line break ties the match to the start of a line, so a longer key that ends the
  // same way would not count.
  EXPECT_NE(Conf().find("\nwyx.platform.ceph.console.endpoint = https://ceph:8443\n"), std::string::npos) << Conf();
  EXPECT_NE(Conf().find("\nb.key = two words\n"), std::string::npos);
  // Listed by key, not in the order they were set: "b.key" was added second and comes first.
  Expect({"args", "show"}, 0, "[Args]\n\tb.key = two words\n\twyx.platform.ceph.console.endpoint = https://ceph:8443\n");
  Expect({"ar", "g", "b.key"}, 0, "Get Successfully: \nb.key = two words\n");
  // With -k given, the extra argument is accepted and has no effect.
  Expect({"args", "get", "-k", "b.key", "ignored"}, 0, "Get Successfully: \nb.key = two words\n");
  Expect({"args", "del", "b.key"}, 0, "Delete Successfully: \nb.key = \n");
  EXPECT_EQ(Conf().find("b.key"), std::string::npos);

  // Refusals by the keeper: status 4, the keeper's text, the file unchanged.
  const std::string before = Conf();
  // This key is refused on writing, and zomi.system.info on reading as well, so args cannot reach
  // them.
  Expect({"args", "set", "-k", "wyx.plr-endpoint.password", "-v", "x"}, 4, "",
         "Error: Fail to set YUB service argument as\nAccess keeper: The Key can not be changed by this way!\n");
  Expect({"args", "get", "zomi.system.info"}, 4, "",
         "Error: Fail to get YUB service argument as\nAccess keeper: The Key can not be changed by this way!\n");
  Expect({"args", "del", "absent.key"}, 4, "",
         "Error: Fail to delete YUB service argument as\nAccess keeper: Key does not exist!\n");
  // The percent signs must come back unchanged, which they would not if the value were ever used
  // as a format string.
  Expect({"args", "set", "-k", "k", "-v", "100% %s %n"}, 0, "Set Successfully: \nk = 100% %s %n\n");
  // Removes the one key added since the snapshot, so the comparison also proves that a set
  // followed by a delete restores the file exactly.
  EXPECT_EQ(Yub({"args", "del", "k"}).exit_code, 0);
  EXPECT_EQ(Conf(), before);

  // Argument counts and the port, before any call.
  Expect({"args", "get", "a", "b"}, 1, "",
         "Error: Fail to get YUB service argument as\nInput is invalid: accept at most 1 args, got 2 args\n");
  Expect({"args", "show", "extra"}, 1, "",
         "Error: Fail to show YUB service arguments as\nInput is invalid: accept 0 args, got 1 args\n");
  // Started directly, because Yub() would add its own port. 70000 is above the highest port,
  // 65535, and the message has no "Access keeper" part, as no connection is tried. The status is 4
  // all the same, not the 1 of a wrong argument count.
  auto r = RunProgram({Bin("yub"), "--port", "70000", "args", "show"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "Error: Fail to show YUB service arguments as\nport 70000 is invalid\n");
}

TEST_F(YubAgainstKeeper, JvmargsCommands) {
  Expect({"jvmargs", "show"}, 0, "The jvm arguments has not been set!\n");
  // Quotes, semicolon and dollar sign are stored and shown as typed, so "$HOME" stays five
  // characters and is not expanded.
  Expect({"jvmargs", "set", "-v", "-Xmx2g -Dname='a;b' $HOME"}, 0,
         "Changed the jvm arguments successfully!\n[Java Options]\n\t-Xmx2g -Dname='a;b' $HOME\n");
  EXPECT_NE(Conf().find("yubJavaOptions = -Xmx2g -Dname='a;b' $HOME\n"), std::string::npos) << Conf();
  Expect({"jvm", "sh"}, 0, "[Java Options]\n\t-Xmx2g -Dname='a;b' $HOME\n");
  Expect({"jvmargs", "del"}, 0, "Deleted the jvm arguments successfully!\n");
  EXPECT_EQ(Conf().find("yubJavaOptions"), std::string::npos);
  // Deleted options read the same as options that were never set.
  Expect({"jvmargs", "show"}, 0, "The jvm arguments has not been set!\n");
  Expect({"jvmargs", "set", "a"}, 1, "",
         "Error: Fail to set the java options argument as\nInput is invalid: accept 0 args, got 1 args\n");
}

TEST_F(YubAgainstKeeper, ServiceShowAndAStoppedKeeper) {
  Expect({"service", "show"}, 0, "Stopped\n");
  // Noted while the keeper still runs, for the call made after it has stopped.
  int port = keeper->rpc_port();
  ASSERT_EQ(keeper->Stop(), 0);
  auto r = RunProgram({Bin("yub"), "--port", std::to_string(port), "jvmargs", "show"});
  EXPECT_EQ(r.exit_code, 4);
  // Only the start is compared, since the description after "desc =" is the RPC library's own
  // wording.
  EXPECT_TRUE(r.err.starts_with("Error: Fail to show the java options argument as\n"
                                "Access keeper: rpc error: code = Unavailable desc = "))
      << r.err;
}

}  // namespace
}  // namespace yub::keeper::server
