/*
 * Drives the logger through its public interface and compares the exact bytes that reach each
 * destination. Most tests build a logger on a CapturingEnv, which collects console output in two
 * strings, and read log files back from a temporary folder. Expected lines are written out in
 * full, so a change in padding, colour, key order or quoting fails a test.
 * ProcessWideConfiguration is the exception: it changes the logger shared by the whole process, so
 * it checks the defaults first and puts them back at the end.
 */
#include "addon-tool/logging/logging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "addon-tool/logging/format.h"
#include "addon-tool/platform/forwarding_env.h"
#include "common/encoding/quote.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::logging {
namespace {

using platform::Console;

// The default Env with the console captured.
class CapturingEnv final : public platform::ForwardingEnv {
 public:
  // Held while a record is appended. The tests read the strings without it, after the logging call
  // has returned on their own thread.
  std::mutex mu;
  std::string out, err;

  errors::Status WriteConsole(Console stream, std::string_view data) override {
    std::lock_guard lock(mu);
    (stream == Console::kOut ? out : err).append(data);
    return {};
  }
  // The console tests expect colour codes although this answers no, so colour in the text format
  // does not depend on a terminal being attached.
  bool IsTerminal(Console) override { return false; }

  // Lets one logger serve several cases: it keeps writing to this same env, and each comparison
  // then sees one record only.
  void Clear() {
    out.clear();
    err.clear();
  }
};

// The logger writes through env, so env has to outlive the use of the logger; the tests declare it
// first for that reason.
Logger Make(CapturingEnv& env, Configuration config) {
  auto logger = NewLogger(config, env);
  EXPECT_TRUE(logger);
  return *logger;
}

// Fills up to n bytes and never cuts: the max keeps a text that is already longer at its full
// size.
std::string Pad(std::string s, std::size_t n) {
  s.resize(std::max(s.size(), n), ' ');
  return s;
}

TEST(LoggingTest, ConsoleLines) {
  CapturingEnv env;
  Logger log = Make(env, {.Level = LogLevel::kTrace});
  struct Case {
    LogLevel level;
    // Level names are filled to seven characters, the length of WARNING, so messages start in the
    // same column. The escape codes around them are red for error, yellow for warning, cyan for
    // info and white for debug and trace.
    std::string head;  // coloured, padded level
    bool to_err;
  };
  std::vector<Case> cases = {
      {LogLevel::kError, "\x1b[31mERROR  \x1b[0m", true},
      {LogLevel::kWarn, "\x1b[33mWARNING\x1b[0m", false},
      {LogLevel::kInfo, "\x1b[36mINFO   \x1b[0m", false},
      {LogLevel::kDebug, "\x1b[37mDEBUG  \x1b[0m", false},
      {LogLevel::kTrace, "\x1b[37mTRACE  \x1b[0m", false},
  };
  for (const auto& c : cases) {
    env.Clear();
    log.Log("Done", c.level);
    // The blank after the padded message is there even without fields, so "Done" gives 4 letters,
    // 40 blanks of padding and one more blank before the line break.
    std::string want = c.head + " " + Pad("Done", 44) + " \n";
    EXPECT_EQ(c.to_err ? env.err : env.out, want) << static_cast<int>(c.level);
    EXPECT_EQ(c.to_err ? env.out : env.err, "") << static_cast<int>(c.level);
  }

  // Fields in name order, coloured like the level, quoted when needed; one trailing line break of
  // the message is dropped; a long message is not cut.
  env.Clear();
  // The fields are given out of order to show the sorting. Only the value with a blank in it gets
  // quotes; the empty value of e is written as nothing after the equals sign.
  log.WithFields({{"name", "my add-on"}, {"count", 3}, {"ok", true}, {"path", "/a/b.c"}, {"e", ""}})
      .Info("done\n");
  EXPECT_EQ(env.out, "\x1b[36mINFO   \x1b[0m " + Pad("done", 44) + " " +
                         " \x1b[36mcount\x1b[0m=3 \x1b[36me\x1b[0m= \x1b[36mname\x1b[0m=\"my add-on\""
                         " \x1b[36mok\x1b[0m=true \x1b[36mpath\x1b[0m=/a/b.c\n");
  env.Clear();
  // Six characters over the 44 column width, so no padding is expected after it.
  std::string long_msg(50, 'x');
  log.Warn(long_msg);
  EXPECT_EQ(env.out, "\x1b[33mWARNING\x1b[0m " + long_msg + " \n");

  // A panic record is written to standard error, then raises a fault with its message.
  env.Clear();
  // The inner catch checks the message and rethrows, so that the outer macro can still check the
  // type of the exception.
  EXPECT_THROW(
      {
        try {
          log.Panicf("bad {}", 1);
        } catch (const errors::Fault& f) {
          EXPECT_STREQ(f.what(), "bad 1");
          throw;
        }
      },
      errors::Fault);
  EXPECT_EQ(env.err, "\x1b[31mPANIC  \x1b[0m " + Pad("bad 1", 44) + " \n");
  EXPECT_THROW(log.Log("also", LogLevel::kPanic), errors::Fault);
}

TEST(LoggingTest, ConsoleShowsControlCharactersOfMessagesAndKeysEscaped) {
  struct Case {
    std::string text, shown;
  };
  // The text with a NUL needs its length of 8 given, as a plain literal would end at the NUL. The
  // literal after \x9b is split because a hex escape would otherwise take the following 2 as one
  // more digit. Those two bytes are U+009B in UTF-8, a control character beyond ASCII, while line
  // breaks, tabs and printable non-ASCII letters stay as they are.
  const std::vector<Case> cases = {
      {"title\x1b]0;owned\x07 clear\x1b[2J\x1b[H", "title\\x1b]0;owned\\a clear\\x1b[2J\\x1b[H"},
      {"task failed\r", "task failed\\r"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"csi \xc2\x9b" "2J del \x7f", "csi \\u009b2J del \\x7f"},
      {"lines\n\tand tabs, caf\xc3\xa9 \xe2\x9c\x93", "lines\n\tand tabs, caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.shown;

  // On the console the tool's own colours stay; the message and a key from outside are escaped.
  CapturingEnv env;
  Logger log = Make(env, {.Level = LogLevel::kInfo});
  log.WithFields({{"k\x1b[2Jey", "v\x1b"}}).Log("Boom\r\x1b[2J", LogLevel::kError);
  // The padding is counted on the escaped message, not on the raw one. The field value takes
  // another path than the key: it is expected in the form LogValue gives it.
  EXPECT_EQ(env.err, "\x1b[31mERROR  \x1b[0m " + Pad("Boom\\r\\x1b[2J", 44) + " " + " \x1b[31mk\\x1b[2Jey\x1b[0m=" +
                         common::encoding::LogValue("v\x1b") + "\n");
  // A raw carriage return would let later text overwrite the start of the line on a terminal.
  EXPECT_EQ(env.err.find('\r'), std::string::npos);
}

TEST(LoggingTest, MessagesAndLevelValues) {
  CapturingEnv env;
  Logger log = Make(env, {.Level = LogLevel::kInfo, .Format = LogFormat::kJson});
  // Blanks appear only between 1 and 2, 3.5 and true, and true and the error, since an error does
  // not count as a text here. Beside "a" and "b" there are none, which gives "a1 2b3.5 true e".
  log.Info("a", 1, 2, "b", 3.5, true, errors::New("e"));
  log.Infof("{} of {}", 1, "2");
  // Log does not treat its text as a format, so both the percent sign and the braces must come out
  // unchanged.
  log.Log("100%d done {}", LogLevel::kError);
  // 7 lies outside the enum, and the comparisons below show that it leaves no trace on either
  // stream.
  log.Log("nothing", static_cast<LogLevel>(7));
  EXPECT_EQ(env.out,
            "{\"level\":\"info\",\"msg\":\"a1 2b3.5 true e\"}\n"
            "{\"level\":\"info\",\"msg\":\"1 of 2\"}\n");
  EXPECT_EQ(env.err, "{\"level\":\"error\",\"msg\":\"100%d done {}\"}\n");
}

TEST(LoggingTest, StreamsByLevel) {
  struct Case {
    std::string name;
    LogLevel configured;
    LogLevel record;
    bool out, err;
  };
  // The configured level hides only debug and trace on the console: info still appears when the
  // logger is set to error, and a warning when it is set to panic.
  std::vector<Case> cases = {
      {"debug hidden at info", LogLevel::kInfo, LogLevel::kDebug, false, false},
      {"info shown at info", LogLevel::kInfo, LogLevel::kInfo, true, false},
      {"error to stderr", LogLevel::kInfo, LogLevel::kError, false, true},
      {"info shown at error", LogLevel::kError, LogLevel::kInfo, true, false},
      {"warn shown at panic", LogLevel::kPanic, LogLevel::kWarn, true, false},
      {"debug shown at debug", LogLevel::kDebug, LogLevel::kDebug, true, false},
      {"trace hidden at debug", LogLevel::kDebug, LogLevel::kTrace, false, false},
      {"trace shown at trace", LogLevel::kTrace, LogLevel::kTrace, true, false},
  };
  for (const auto& c : cases) {
    CapturingEnv env;
    Make(env, {.Level = c.configured}).Log("x", c.record);
    EXPECT_EQ(!env.out.empty(), c.out) << c.name;
    EXPECT_EQ(!env.err.empty(), c.err) << c.name;
  }
}

TEST(LoggingTest, SilentWithFileHook) {
  testsupport::TempDir tmp;
  CapturingEnv env;
  // The folders logs/sub do not exist yet; they are made when the first record is written.
  std::string file = tmp / "logs/sub/plr-ext.log";
  Logger log = Make(env, {.Level = LogLevel::kTrace, .Silent = true,
                          .Hooks = {FileHook{.File = file, .Level = LogLevel::kDebug}}});
  // The trace record is missing from the expected file because the hook stops at debug, although
  // the logger itself is set to trace.
  for (auto l : {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug, LogLevel::kTrace}) {
    // A field named level would clash with the record's own key, so it is expected as
    // fields.level.
    log.WithFields({{"level", "x"}, {"k", "v w"}}).Log("step", l);
  }
  EXPECT_THROW(log.Panic("stop"), errors::Fault);
  // In the text format an empty message drops the msg key altogether, while JSON keeps it as an
  // empty string.
  log.Info("");
  EXPECT_EQ(env.out, "");
  EXPECT_EQ(env.err, "");
  EXPECT_EQ(testsupport::ReadFile(file),
            "level=error msg=Step fields.level=x k=\"v w\"\n"
            "level=warning msg=step fields.level=x k=\"v w\"\n"
            "level=info msg=step fields.level=x k=\"v w\"\n"
            "level=debug msg=step fields.level=x k=\"v w\"\n"
            "level=panic msg=stop\n"
            "level=info\n");
}

TEST(LoggingTest, JsonLines) {
  CapturingEnv env;
  Logger log = Make(env, {.Format = LogFormat::kJson});
  log.WithFields({{"level", "mine"}, {"z", 1.5}, {"err", errors::Wrap(errors::Foreign("b"), "a")},
                  {"n", nullptr}, {"big", 1e21}, {"html", "<a href=\"x\">&\n\x01</a>\xff"}})
      .Info("");
  EXPECT_EQ(env.out,
            "{\"big\":1e+21,\"err\":\"a: b\",\"fields.level\":\"mine\","
            "\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\n\\u0001\\u003c/a\\u003e\\ufffd\","
            "\"level\":\"info\",\"msg\":\"\",\"n\":null,\"z\":1.5}\n");

  // A value JSON cannot hold: the record is dropped and the failure reported on standard error.
  env.Clear();
  // JSON has no form for NaN. The call must neither throw nor write half a line to standard
  // output.
  log.WithFields({{"v", std::nan("")}}).Info("x");
  EXPECT_EQ(env.out, "");
  EXPECT_EQ(env.err,
            "Failed to fire hook: stdout format log: failed to marshal fields to JSON, json: "
            "unsupported value: NaN\n");
}

TEST(LoggingTest, ErrorForms) {
  struct Case {
    std::string text, want;
  };
  // In "iSCSI" the capital second letter marks a name whose spelling must be kept, whereas in "x:
  // y" the second character is no capital, so the x is raised.
  std::vector<Case> cases = {
      {"failed to connect", "Failed to connect"}, {"iSCSI target lost", "iSCSI target lost"},
      {"ID not found", "ID not found"},           {"ab", "ab"},
      {"éa", "éa"},                               {"x: y", "X: y"},
  };
  CapturingEnv env;
  Logger info = Make(env, {.Level = LogLevel::kInfo, .Format = LogFormat::kJson});
  for (const auto& c : cases) {
    env.Clear();
    info.Error(errors::New(c.text));
    EXPECT_EQ(env.err, "{\"level\":\"error\",\"msg\":" + common::encoding::JsonQuote(c.want) + "}\n") << c.text;
  }
}

// Kept out of line so that it has a stack frame of its own, because the test below looks for its
// name in the resolved call stack.
[[gnu::noinline]] errors::Result<int> FailDeepInside() {
  return std::unexpected(errors::New("disk is full"));
}

// At debug and trace an error shows its call stacks: resolved on the console, as raw addresses
// in a log file beside it (resolving reads the program's debug information; a file need not wait
// for it).
TEST(LoggingTest, DetailedErrorsAtDebugAndTrace) {
  // A generous limit, since the test needs the stacks fully resolved however long reading the
  // debug information takes.
  errors::SetResolveTimeLimit(std::chrono::minutes(5));
  errors::Error err = errors::Wrap(FailDeepInside().error(), "saving");
  for (auto level : {LogLevel::kDebug, LogLevel::kTrace}) {
    testsupport::TempDir tmp;
    const std::string file = tmp / "plr-ext.log";
    CapturingEnv env;
    Make(env, {.Level = level, .Format = LogFormat::kJson, .Hooks = {FileHook{.File = file, .Level = level}}})
        .Error(err);
    std::string shown = err.Shown();
    ASSERT_TRUE(shown.starts_with("saving\ndisk is full\n\n"));
    // The logger raises the first letter of an error text, so the same change is made to the
    // expected text, here and for the raw form below.
    shown[0] = 'S';
    EXPECT_EQ(env.err, "{\"level\":\"error\",\"msg\":" + common::encoding::JsonQuote(shown) + "}\n");
    EXPECT_NE(env.err.find("FailDeepInside"), std::string::npos) << env.err;
    std::string raw = err.Detailed();
    raw[0] = 'S';
    const std::string logged = testsupport::ReadFile(file);
    EXPECT_EQ(logged, "{\"level\":\"error\",\"msg\":" + common::encoding::JsonQuote(raw) + "}\n");
    EXPECT_EQ(logged.find("FailDeepInside"), std::string::npos) << logged;
    // The line break before an address is itself escaped in JSON, so the search is for a
    // backslash, an n and then 0x.
    EXPECT_NE(logged.find("\\n0x"), std::string::npos) << logged;
  }
  // At info the same error shrinks to its plain form on one line, with the wrapping text and the
  // cause joined by a colon.
  CapturingEnv env;
  Make(env, {.Level = LogLevel::kInfo}).Error(err);
  EXPECT_EQ(env.err, "\x1b[31mERROR  \x1b[0m " + Pad("Saving: disk is full", 44) + " \n");
}

TEST(LoggingTest, ParseLevel) {
  // Case is ignored, and unknown words fall back to info, "fatal" and the empty text among them.
  std::vector<std::pair<std::string, LogLevel>> cases = {
      {"panic", LogLevel::kPanic}, {"ERROR", LogLevel::kError}, {"warn", LogLevel::kWarn},
      {"WARNING", LogLevel::kWarn}, {"Debug", LogLevel::kDebug}, {"trace", LogLevel::kTrace},
      {"info", LogLevel::kInfo},   {"INFO", LogLevel::kInfo},   {"fatal", LogLevel::kInfo},
      {"", LogLevel::kInfo},       {"verbose", LogLevel::kInfo},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << text;
}

TEST(LoggingTest, ProcessWideConfiguration) {
  // Holds only while nothing earlier in this process has called Configure.
  EXPECT_EQ(Level(), LogLevel::kInfo);
  EXPECT_EQ(Format(), LogFormat::kText);
  testsupport::TempDir tmp;
  Logger before = WithFields({{"run", 1}});
  // A refused configuration must leave the current settings in place, as the Format check below
  // confirms.
  auto bad = Configure({.Format = static_cast<LogFormat>(7)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Plain(), "Log Format 7 is not supported");
  EXPECT_EQ(Format(), LogFormat::kText);

  std::string file = tmp / "all.log";
  // The hook's level is above the process-wide debug level, and the trace record still reaches the
  // file: a file goes by its own level alone.
  ASSERT_TRUE(Configure({.Level = LogLevel::kDebug, .Format = LogFormat::kJson, .Silent = true,
                         .Hooks = {FileHook{.File = file, .Level = LogLevel::kTrace}}}));
  EXPECT_EQ(Level(), LogLevel::kDebug);
  EXPECT_EQ(Format(), LogFormat::kJson);
  Infof("{} {}", "one", 1);
  Tracef("t");
  WithFields({{"tasks", 2}}).Debug("two");
  Error(errors::Foreign("broken"));
  EXPECT_EQ(testsupport::ReadFile(file),
            "{\"level\":\"info\",\"msg\":\"one 1\"}\n"
            "{\"level\":\"trace\",\"msg\":\"t\"}\n"
            "{\"level\":\"debug\",\"msg\":\"two\",\"tasks\":2}\n"
            "{\"level\":\"error\",\"msg\":\"Broken\"}\n");
  // A logger made before keeps the destinations it was made with (here the console).
  EXPECT_EQ(before.fields().size(), 1u);
  // Restores the defaults, because the settings would otherwise carry over into tests that run
  // later in the same process.
  ASSERT_TRUE(Configure({}));
}

TEST(LoggingTest, OversizeRecordIsRefusedAndLoggingGoesOn) {
  testsupport::TempDir tmp;
  CapturingEnv env;
  std::string file = tmp / "big.log";
  Logger log = Make(env, {.Silent = true, .Hooks = {FileHook{.File = file, .MaxSize = 1}}});
  // The message alone fills the 1 MB limit of 1048576 bytes exactly; the 16 bytes around it make
  // the record 1048592 and so too long.
  std::string huge(1024 * 1024, 'x');
  log.Info(huge);
  std::string len = std::to_string(huge.size() + 16);  // "level=info msg=" and the line break
  // The failure is reported on standard error even though the logger is silent.
  EXPECT_EQ(env.err, "Failed to fire hook: rotatingfile write log: write length " + len +
                         " exceeds maximum file size 1048576\n");
  // The file then holds this record alone, so no part of the refused one was written.
  log.Info("after");
  EXPECT_EQ(testsupport::ReadFile(file), "level=info msg=after\n");
}

}  // namespace
}  // namespace yub::addon::logging
