// The args and jvmargs run functions called with their options against an in-process keeper:
// each answers its exit status and this process goes on.
#include "admin-tool/cli/cmd/args.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "messages/messages.grpc.pb.h"

namespace yub::admin::cmd {
namespace {

// The keeper's debug settings and Java options, kept in memory; a missing key fails as the
// keeper does, with status Unknown and its own text.
class FakeKeeper final : public messages::Keeper::Service {
 public:
  grpc::Status DebugSetting(grpc::ServerContext*, const messages::DebugBody* req,
                            messages::DebugBody* rep) override {
    std::lock_guard lock(mu_);
    ++calls_;
    // Looked up before the switch because both Del and the default branch, which serves reads,
    // refuse a missing key. Set ignores the result and inserts or overwrites.
    auto it = args_.find(req->key());
    switch (req->type()) {
      case messages::DebugBody::Set:
        args_[req->key()] = req->value();
        break;
      case messages::DebugBody::Del:
        if (it == args_.end()) return {grpc::StatusCode::UNKNOWN, "Key does not exist!"};
        args_.erase(it);
        break;
      default:
        if (it == args_.end()) return {grpc::StatusCode::UNKNOWN, "Key does not exist!"};
        rep->set_value(it->second);
    }
    // Del answers the key with no value, which is why the delete case expects "tuning.b = " with
    // nothing after the sign.
    rep->set_key(req->key());
    if (req->type() == messages::DebugBody::Set) rep->set_value(req->value());
    return grpc::Status::OK;
  }
  grpc::Status DebugList(grpc::ServerContext*, const google::protobuf::Empty*,
                         messages::OperateReply* rep) override {
    std::lock_guard lock(mu_);
    ++calls_;
    // Counts down with each refused listing: after Refuse(3, ...) three requests fail and the
    // fourth gets the real listing.
    if (refusals_ > 0) {
      --refusals_;
      return refusal_;
    }
    std::string doc;
    // The first entry opens the brace and later ones start with a comma: a=1 and b=2 give
    // {"a":"1","b":"2"}, in key order because the map is sorted. With no entries doc stays empty
    // and the answer is {}.
    for (const auto& [k, v] : args_) doc += (doc.empty() ? "{" : ",") + ("\"" + k + "\":\"" + v + "\"");
    rep->set_message(doc.empty() ? "{}" : doc + "}");
    return grpc::Status::OK;
  }
  grpc::Status SetJvmargs(grpc::ServerContext*, const messages::OperateReply* req,
                          messages::OperateReply* rep) override {
    std::lock_guard lock(mu_);
    ++calls_;
    jvm_ = req->message();
    rep->set_message(jvm_);
    return grpc::Status::OK;
  }
  grpc::Status ShowJvmargs(grpc::ServerContext*, const google::protobuf::Empty*,
                           messages::OperateReply* rep) override {
    std::lock_guard lock(mu_);
    ++calls_;
    rep->set_message(jvm_);
    return grpc::Status::OK;
  }

  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The next `count` listings are answered with this status.
  void Refuse(int count, grpc::Status status) {
    std::lock_guard lock(mu_);
    refusals_ = count;
    refusal_ = std::move(status);
    // Starting again from zero lets a test read calls() as the number of attempts since this
    // refusal was set up.
    calls_ = 0;
  }

 private:
  // Guards the fields below: handlers run on the server's threads while the test thread uses
  // calls() and Refuse().
  std::mutex mu_;
  int refusals_ = 0;
  grpc::Status refusal_;
  std::map<std::string, std::string> args_;
  std::string jvm_;
  int calls_ = 0;
};

// Starts a new keeper for each test, so settings do not carry over from one test to the next,
// while the cases of one Check list share them.
class ArgsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. gRPC stores the choice in port_ during
    // BuildAndStart, so it can be read only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&keeper_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_->Shutdown(); }

  struct Ran {
    int status;
    std::string out, err;
  };
  // Runs one command with typed standard input against the fake, capturing both outputs.
  template <class Run>
  Ran Call(Run run, std::vector<std::string> args = {}, const std::string& typed = "") {
    std::istringstream in(typed);
    std::ostringstream out;
    // The global streams now point at local buffers. They must be put back before this function
    // returns, or later use of cin or cout would reach destroyed buffers.
    auto* old_in = std::cin.rdbuf(in.rdbuf());
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    testing::internal::CaptureStderr();
    int status = run(cli::Invocation{nullptr, std::move(args), {.host = "127.0.0.1", .port = port_}});
    std::string err = testing::internal::GetCapturedStderr();
    std::cin.rdbuf(old_in);
    std::cout.rdbuf(old_out);
    return {status, out.str(), err};
  }
  // Binds the options by value, so the callable can sit in a Case after the arguments are gone,
  // and gives it the one-parameter shape that Case::run needs.
  static auto With(int (*run)(const ArgsOptions&, const cli::Invocation&), ArgsOptions o) {
    return [run, o](const cli::Invocation& inv) { return run(o, inv); };
  }

  struct Case {
    std::string name;
    std::function<int(const cli::Invocation&)> run;
    std::vector<std::string> args;
    std::string typed;
    int status;
    std::string out, err;
  };
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = Call(c.run, c.args, c.typed);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }

  // Declared before server_ and so destroyed after it, because the server keeps a pointer to the
  // service.
  FakeKeeper keeper_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The order of the cases matters, as they share one keeper. The first sets tuning.a, which get and
// show read later; tuning.b is set from prompts and deleted before show, so only tuning.a is
// listed.
TEST_F(ArgsRun, EachCommandAnswersItsStatus) {
  Check({
      {"set from flags", With(RunArgsSet, {"tuning.a", "1"}), {}, "", 0, "Set Successfully: \ntuning.a = 1\n", ""},
      {"set from prompts", With(RunArgsSet, {}), {}, "tuning.b\n2\n", 0,
       "Key   : Value : Set Successfully: \ntuning.b = 2\n", ""},
      {"get from the argument", With(RunArgsGet, {}), {"tuning.a"}, "", 0, "Get Successfully: \ntuning.a = 1\n", ""},
      {"keeper refusal", With(RunArgsGet, {"tuning.none"}), {}, "", 4, "",
       "Error: Fail to get YUB service argument as\nAccess keeper: Key does not exist!\n"},
      {"delete", With(RunArgsDelete, {"tuning.b"}), {}, "", 0, "Delete Successfully: \ntuning.b = \n", ""},
      {"show", RunArgsShow, {}, "", 0, "[Args]\n\ttuning.a = 1\n", ""},
      {"jvmargs set", With(RunJvmargsSet, {.value = "-Xmx1g"}), {}, "", 0,
       "Changed the jvm arguments successfully!\n[Java Options]\n\t-Xmx1g\n", ""},
      {"jvmargs show", RunJvmargsShow, {}, "", 0, "[Java Options]\n\t-Xmx1g\n", ""},
  });
}

// Refused before any keeper call: the status says which check, and the keeper saw nothing.
TEST_F(ArgsRun, RefusalsBeforeTheCallMakeNoCall) {
  // The three cases stop at different stages: the argument count (1), the key check after
  // collection (2) and the read at the prompt (2). The last has already printed its label, so its
  // standard output is not empty.
  Check({
      {"an argument too many", With(RunArgsSet, {"k", "v"}), {"extra"}, "", 1, "",
       "Error: Fail to set YUB service argument as\nInput is invalid: accept 0 args, got 1 args\n"},
      {"a key with a blank at its end", With(RunArgsSet, {"k ", "v"}), {}, "", 2, "",
       "Error: Fail to set YUB service argument as\nInput is invalid: the key must not begin or end with white "
       "space or contain control characters\n"},
      {"input ended at the prompt", With(RunJvmargsSet, {}), {}, "", 2, "Value : ",
       "Error: Fail to set the java options argument as\nEOF\n"},
  });
  EXPECT_EQ(keeper_.calls(), 0);
}

// The RPC library's own refusal for want of a thread (a burst of other calls holds them for a
// moment) comes before any handler: the call is sent again, a few times. The keeper's own
// refusals, RESOURCE_EXHAUSTED too, and a library refusal that lasts end the command as before.
TEST_F(ArgsRun, OnlyACallTheLibraryRefusedBeforeHandlingIsSentAgain) {
  const grpc::Status busy(grpc::StatusCode::RESOURCE_EXHAUSTED, "Server Threadpool Exhausted");
  keeper_.Refuse(3, busy);
  Check({{"busy three times", RunArgsShow, {}, "", 0, "[Args]\n", ""}});
  // Three refused attempts and the one that succeeds.
  EXPECT_EQ(keeper_.calls(), 4);

  // The code is the same as in the library's refusal but the text differs, and that alone makes it
  // final after one call. The code stays visible in the message because HumanRPC removes the
  // prefix for Unknown only.
  keeper_.Refuse(1, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the keeper ran out of memory for this call"));
  Check({{"the keeper's own refusal", RunArgsShow, {}, "", 4, "",
          "Error: Fail to show YUB service arguments as\nAccess keeper: rpc error: code = ResourceExhausted desc = "
          "the keeper ran out of memory for this call\n"}});
  EXPECT_EQ(keeper_.calls(), 1);

  // A hundred refusals outlast the retries: the seven calls expected below are the first attempt
  // and six repeats, and the time limit bounds the whole run.
  keeper_.Refuse(100, busy);
  const auto start = std::chrono::steady_clock::now();
  auto r = Call(RunArgsShow);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("desc = Server Threadpool Exhausted"), std::string::npos) << r.err;
  EXPECT_EQ(keeper_.calls(), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace yub::admin::cmd
