// The agent machine protocol: the argument document as the machine deciphers it (the fake's agent
// machine holds the private key), the extra-configuration items, the log pieces and the result.
#include "addon-tool/cmd/instance/agent/protocol.h"

#include <mutex>

#include <gtest/gtest.h>

#include "addon-tool/crypto/openssl_util.h"
#include "testing/pellory_agent.h"

namespace yub::addon::cmd::instance::agent {
namespace {

using json = nlohmann::json;

// Records log lines as "<level number> <text>" followed by " key=value" for each field, so that a
// test can compare level, message and fields as one string. The lock covers both writing and
// reading the list.
class Lines : public logging::LogProvider {
 public:
  void Log(logging::LogLevel level, const logging::Fields& fields, const std::string& text) override {
    std::lock_guard lock(mu_);
    std::string f;
    for (const auto& [k, v] : fields) f += " " + k + "=" + v.Text();
    lines_.push_back(std::to_string(static_cast<int>(level)) + " " + text + f);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Builds an item of the same shape that SetVmExtraConfigProperty appends, which lets the tests
// compare the two directly.
json Item(const std::string& key, json value) {
  return {{"_type", "ExtraConfigType"}, {"key", key}, {"value", std::move(value)}, {"required", false}};
}

// The log text cut into pieces of n characters under output1, output2, ...
json Pieces(const std::string& text, std::size_t n) {
  // Numbers start at 1 and the last piece may be shorter: 25 characters with n = 10 give pieces of
  // 10, 10 and 5. An empty text gives no pieces at all.
  json items = json::array();
  for (std::size_t at = 0, i = 1; at < text.size(); at += n, ++i) {
    items.push_back(Item(std::string(kKeyOutput) + std::to_string(i), text.substr(at, n)));
  }
  return items;
}

std::string B64(const std::string& s) { return crypto::Base64Encode(crypto::AsBytes(s)); }

TEST(AgentArgumentsTest, TheMachineDeciphersTheWholeDocument) {
  AgentArguments a{.Host = "pellory.example",
                   .Port = 8443,
                   .AuthToken = "eyJ.token.sig",
                   .ApiVersion = "38.0",
                   .EncryptionKey = "K",
                   .Level = logging::LogLevel::kDebug,
                   .Name = "a1",
                   .Operation = "delete instance",
                   .Scope = "t1,t2",
                   .ScopeAll = false,
                   .Context = {{"owner", "o"}, {"invocationId", "i"}, {"taskId", "t"}},
                   .Inputs = {{"Reason", "r"}, {"Count", 3}}};
  // Long enough for several cipher blocks.
  a.Certificate = std::string(600, 'C');
  auto encoded = EncodeArguments(a);
  ASSERT_TRUE(encoded) << encoded.error().Plain();

  testsupport::PelloryAgent machine;
  ASSERT_EQ(machine.Configure(json::object()), "");
  auto cipher = EncipherArguments(*encoded, machine.PublicKeyPem());
  ASSERT_TRUE(cipher) << cipher.error().Plain();
  // "eyJ" starts the token, and it is also how base64 writes the document's opening brace, quote
  // and first letter. Finding it would mean that the token or the encoded document had gone out
  // unenciphered.
  EXPECT_EQ(cipher->find("eyJ"), std::string::npos);
  // The arguments are set before the scheduled code, and both are in the list when the machine
  // gets it, so the machine finds a complete request.
  json items = SetVmExtraConfigProperty(json::array(), kKeyArguments, *cipher);
  items = SetVmExtraConfigProperty(items, kKeyExitCode, kExitScheduled);
  // The machine changes the list it is given: the exit code read back from items further down is
  // the one it wrote.
  machine.Written("vm1", items);
  const json runs = machine.Runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0]["error"], "") << runs;
  const json& doc = runs[0]["arguments"];
  // Comparing the whole object also catches extra keys, such as a "trace" beside "debug".
  EXPECT_EQ(doc, json({{"host", "pellory.example"},
                       {"port", 8443},
                       {"auth-token", "eyJ.token.sig"},
                       {"api-version", "38.0"},
                       {"no-progress", true},
                       {"log-format", "json"},
                       {"encryption-key", "K"},
                       {"debug", true},
                       {"certificate", std::string(600, 'C')},
                       {"name", "a1"},
                       {"operation", "delete instance"},
                       {"scope", "t1,t2"},
                       {"scope-all", false},
                       {"context", {{"owner", "o"}, {"invocationId", "i"}, {"taskId", "t"}}},
                       {"input-Reason", "r"},
                       {"input-Count", 3}}));
  // The machine takes the run.
  EXPECT_EQ(GetVmExtraConfigProperty(items, kKeyExitCode), kExitRunning);

  // The optional keys are checked on the plain JSON, with no need for another round through the
  // cipher.
  a.Level = logging::LogLevel::kTrace;
  a.Certificate.clear();
  json traced = a.ToJson();
  EXPECT_EQ(traced["trace"], true);
  EXPECT_FALSE(traced.contains("debug"));
  EXPECT_FALSE(traced.contains("certificate"));
  a.Level = logging::LogLevel::kInfo;
  EXPECT_FALSE(a.ToJson().contains("trace") || a.ToJson().contains("debug"));

  // A key that is not PEM has to come back as an error result, not as an exception.
  EXPECT_FALSE(EncipherArguments(*encoded, "not a key"));
}

TEST(ExtraConfigTest, ItemsAreFoundSetAndAppendedAndOthersKept) {
  // Has the right key but another type, so neither reading nor setting may touch it.
  const json other = {{"_type", "OtherType"}, {"key", kKeyExitCode}, {"value", "7"}};
  // Two items share the exit code key to show that the first one counts, and "k" holds null to
  // show that a value without text reads as "".
  json items = {other, Item(kKeyExitCode, "0"), Item(kKeyExitCode, "9"), Item("k", json())};
  EXPECT_EQ(GetVmExtraConfigProperty(items, kKeyExitCode), "0");
  EXPECT_EQ(GetVmExtraConfigProperty(items, "k"), "");
  EXPECT_EQ(GetVmExtraConfigProperty(items, "absent"), "");
  // An exit code of an earlier run is overwritten in place.
  items = SetVmExtraConfigProperty(items, kKeyExitCode, "-1");
  EXPECT_EQ(items[0], other);
  EXPECT_EQ(items[1]["value"], "-1");
  // The second item of the same key keeps its "9": setting stops at the first match.
  EXPECT_EQ(items[2]["value"], "9");
  items = SetVmExtraConfigProperty(items, "new", "v");
  // Four items and the appended one; the earlier overwrite added nothing.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[4], Item("new", "v"));

  auto none = ExtractExtraConfigFromSection({{"_type", "VirtualHardwareSectionType"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Plain(), "virtual machine does not have extra config properties");
  // The text and the number in the list are not objects and are left out.
  auto some = ExtractExtraConfigFromSection({{"any", json::array({Item("a", "1"), "text", 3})}});
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, json::array({Item("a", "1")}));
}

TEST(ExitStateTest, EmptyScheduledRunningAndEveryOtherTextEnds) {
  EXPECT_EQ(ReadExitState(""), ExitState::kNotStarted);
  EXPECT_EQ(ReadExitState("-1"), ExitState::kScheduled);
  EXPECT_EQ(ReadExitState("-2"), ExitState::kRunning);
  // Failure codes, an unknown negative number and plain text all count as ended, just as "0" does.
  for (const char* ended : {"0", "1", "-3", "x"}) EXPECT_EQ(ReadExitState(ended), ExitState::kEnded) << ended;
}

TEST(CommandOutputLogTest, PiecesJoinDecodeAndParse) {
  // Four lines, of which two give entries: the third has an empty message and the fourth has none.
  const std::string log = R"({"level":"info","msg":"Deleting","element":"db","n":2})"
                          "\n"
                          R"({"level":"error","msg":"boom"})"
                          "\n"
                          R"({"msg":""})"
                          "\n"
                          R"({"level":"debug"})"
                          "\n";
  struct Case {
    std::string name;
    json items;
    std::vector<std::string> msgs;
  };
  json gap = Pieces(B64(log), 10);
  gap.erase(1);  // pieces 1 and 3 without 2
  const std::vector<Case> cases = {
      {"base64 in pieces", Pieces(B64(log), 7), {"Deleting", "boom"}},
      {"plain text", Pieces(log, 1000), {"Deleting", "boom"}},
      {"no pieces", json::array(), {}},
      {"only piece one", Pieces(B64("\n" + log.substr(0, log.find('\n') + 1)), 1000), {"Deleting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = ParseCommandOutputLog(c.items, nullptr);
    ASSERT_TRUE(entries);
    std::vector<std::string> msgs;
    for (const auto& e : *entries) msgs.push_back(e.Msg);
    EXPECT_EQ(msgs, c.msgs);
  }
  auto first = ParseCommandOutputLog(Pieces(B64(log), 7), nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].Level, logging::LogLevel::kInfo);
  EXPECT_EQ((*first)[0].Fields.at("element").Text(), "db");
  EXPECT_EQ((*first)[0].Fields.at("n").Text(), "2");
  // The level goes into the entry's own member and is not repeated among the fields.
  EXPECT_EQ((*first)[0].Fields.count("level"), 0u);
  EXPECT_EQ((*first)[1].Level, logging::LogLevel::kError);
  // Piece 3 is never reached without piece 2.
  std::string text;
  EXPECT_FALSE(ParseCommandOutputLog(gap, &text));
  // Ten characters are not whole base64 groups, so the text comes back undecoded.
  EXPECT_EQ(text, B64(log).substr(0, 10));
}

TEST(CommandOutputLogTest, PiecesAreFoundByNumberInAnyOrderAmongOtherItems) {
  std::string log;
  // Enough lines for piece numbers of five digits, so an order by key text would give a wrong log.
  for (int i = 0; i < 10000; ++i) log += R"({"level":"info","msg":"line )" + std::to_string(i) + "\"}\n";
  json pieces = Pieces(B64(log), 40);
  ASSERT_GT(pieces.size(), 10000u);
  // Reversed, with items of other keys and near-miss keys among them: the number is what orders.
  json items = json::array({Item("guestinfo.other", "x"), Item(std::string(kKeyOutput) + "01", "bad"),
                            Item(std::string(kKeyOutput) + "1x", "bad"), Item(std::string(kKeyOutput) + "0", "bad")});
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) items.push_back(*it);
  // A later item of a key already seen does not count.
  items.push_back(Item(std::string(kKeyOutput) + "1", "bad"));
  EXPECT_EQ(JoinOutputPieces(items, kMaxOutputLogBytes), B64(log));
  auto entries = ParseCommandOutputLog(items, nullptr);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 10000u);
  EXPECT_EQ(entries->back().Msg, "line 9999");
}

TEST(CommandOutputLogTest, ALogPastTheLimitKeepsItsWholeLinesBeforeIt) {
  std::string log;
  for (int i = 0; i < 100; ++i) log += R"({"level":"info","msg":"line )" + std::to_string(i) + "\"}\n";
  bool cut = false;
  // Seven whole pieces make 49 characters and the eighth gives one more.
  EXPECT_EQ(JoinOutputPieces(Pieces(log, 7), 50, &cut), log.substr(0, 50));
  EXPECT_TRUE(cut);
  // A limit equal to the length is not a cut. The flag is still true from the call before, so this
  // also shows that it is reset.
  EXPECT_EQ(JoinOutputPieces(Pieces(log, 7), log.size(), &cut), log);
  EXPECT_FALSE(cut);
  for (const std::string& text : {B64(log), log}) {
    SCOPED_TRACE(text.substr(0, 8));
    // Cut inside the 11th line: ten lines remain.
    const std::size_t limit = text == log ? log.find("line 10") + 3 : B64(log.substr(0, log.find("line 10") + 3)).size();
    auto entries = ParseCommandOutputLog(Pieces(text, 13), nullptr, limit);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 10u);
    EXPECT_EQ(entries->back().Msg, "line 9");
  }
}

TEST(CommandOutputLogTest, AnUnreadableLogIsReadFourTimesThenBecomesOneErrorLine) {
  int rereads = 0;
  auto bad = [&]() -> errors::Result<json> {
    ++rereads;
    return Pieces("not json at all", 100);
  };
  auto entries = GetCommandOutputLog(Pieces("not json", 100), bad);
  ASSERT_TRUE(entries);
  // Four reads in all: the items passed in and three from the callback.
  EXPECT_EQ(rereads, 3);
  ASSERT_EQ(entries->size(), 1u);
  // The message is the text of the last read, not of the first.
  EXPECT_EQ((*entries)[0].Msg, "not json at all");
  EXPECT_EQ((*entries)[0].Level, logging::LogLevel::kError);

  // The machine finished writing between two reads.
  rereads = 0;
  auto later = [&]() -> errors::Result<json> {
    ++rereads;
    return Pieces(B64("{\"msg\":\"done\"}\n"), 100);
  };
  // This is whole base64 but half a JSON object, so decoding works and parsing fails. The second
  // read is complete and ends the loop.
  entries = GetCommandOutputLog(Pieces(B64("{\"msg\":\"do"), 100), later);
  ASSERT_TRUE(entries);
  EXPECT_EQ(rereads, 1);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Msg, "done");

  auto failing = []() -> errors::Result<json> { return std::unexpected(errors::New("read failed")); };
  // An error from the callback ends the reading at once, without the remaining tries.
  auto failed = GetCommandOutputLog(Pieces("x", 10), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "read failed");
}

TEST(ReplayLogTest, LinesKeepTheirLevelAPanicRaisesNothingAndTheLastErrorIsLiteral) {
  auto lines = std::make_shared<Lines>();
  logging::Logger logger(lines, {}, logging::LogLevel::kTrace);
  std::vector<CommandLogEntry> entries = {
      {.Msg = "first error", .Level = logging::LogLevel::kError, .Fields = {}},
      {.Msg = "going", .Level = logging::LogLevel::kInfo, .Fields = {{"element", "db"}}},
      {.Msg = "boom %s %n {}", .Level = logging::LogLevel::kPanic, .Fields = {}},
      {.Msg = "after", .Level = logging::LogLevel::kWarn, .Fields = {}},
  };
  errors::Error cause;
  EXPECT_NO_THROW(cause = ReplayLog(entries, logger));
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause.Plain(), "boom %s %n {}");
  // The leading numbers are the level values: 0 panic, 1 error, 2 warning, 3 info. The warning
  // after the panic does not replace the cause.
  EXPECT_EQ(lines->All(), (std::vector<std::string>{"1 first error", "3 going element=db", "0 boom %s %n {}",
                                                    "2 after"}));
  // Without an error or panic entry, the returned error is empty and tests false.
  EXPECT_FALSE(ReplayLog({{.Msg = "fine", .Level = logging::LogLevel::kInfo, .Fields = {}}}, logger));
}

TEST(OperationResultTest, ExitCodeAndMessageGiveTheResult) {
  const errors::Error cause = errors::New("boom %s %n");
  EXPECT_TRUE(OperationResult("0", "", cause));
  // Code "0" wins even when the mount failure message is present.
  EXPECT_TRUE(OperationResult("0", "ERROR_MOUNT_CDROM", errors::Error()));
  auto mount = OperationResult("1", "ERROR_MOUNT_CDROM", cause);
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error().Plain(), "unable to mount Solution ISO in agent VM");
  auto failed = OperationResult("1", "", cause);
  ASSERT_FALSE(failed);
  // rfind from position 0 is a prefix test, used because the text may go on with the cause.
  EXPECT_EQ(failed.error().Plain().rfind("operation completed with error 1", 0), 0u) << failed.error().Plain();
  ASSERT_TRUE(failed.error().Cause());
  EXPECT_EQ(failed.error().Cause().Plain(), "boom %s %n");
  auto bare = OperationResult("137", "", errors::Error());
  ASSERT_FALSE(bare);
  // Without a cause the text is exact, with nothing after the code.
  EXPECT_EQ(bare.error().Plain(), "operation completed with error 137");
}

}  // namespace
}  // namespace yub::addon::cmd::instance::agent
