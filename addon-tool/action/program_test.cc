/*
 * Runs real shell scripts from temporary folders through Program and compares the callbacks, the
 * error text and the processes left behind with what is expected. WriteProgram makes the script
 * and Recorder turns callbacks into text, while scripts that must be caught in mid-run signal
 * through files in their folder, which the tests poll with Eventually. Two forwarding environments
 * pass calls on to the real platform and add a wait or a record. The tests need a POSIX shell and
 * /proc.
 */
#include "addon-tool/action/program.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/platform/forwarding_env.h"
#include "addon-tool/platform/stop.h"
#include "testing/temp_dir.h"

namespace yub::addon::action {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty text, which the polling tests take as "not there
// yet" and Running as "process gone".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the folder's program: a shell script with this body.
void WriteProgram(const std::string& dir, const std::string& body) {
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/linux";
  // The temporary stream is closed at the end of the statement, so the script is completely
  // written before it is made executable.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A process that still runs: it exists and is no zombie.
bool Running(const std::string& pid_text) {
  // The scripts write pids with echo, so the text is cut at the line break. It must hold a number:
  // an empty one would read the system-wide /proc/stat.
  std::string stat = ReadAll("/proc/" + std::string(pid_text.substr(0, pid_text.find('\n'))) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may hold some itself, so the last one counts. In
  // "12 (sh) S" it is at index 6 and the state at 8.
  std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// Waits until the condition holds, at most ten seconds.
bool Eventually(const std::function<bool()>& cond) {
  // 1000 rounds of 10 ms make the ten seconds; the condition gets one more look after the last
  // sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Every callback as one text line, in the order of the calls.
struct Recorder {
  // Guards calls in its own right, so the recorder does not lean on the one-at-a-time rule that
  // another test checks.
  std::mutex mu;
  std::vector<std::string> calls;

  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  // The callbacks hold this recorder's address, so it must stay in place and outlive the Program.
  Program Make(const std::string& dir) {
    Program p;
    p.dir = dir;
    p.OnLog = [this](const std::string& m, logging::LogLevel l, const json* f) {
      // The level is written as its number: in the cases below 1 is error, 2 warn and 3 info. A
      // dash stands for a null pointer, which keeps it apart from an empty object.
      Add(fmt::format("log {} {} {}", static_cast<int>(l), m, f ? f->dump() : "-"));
    };
    p.OnProperty = [this](const std::string& n, const json& v, bool s) {
      Add(fmt::format("property {} {} {}", n, v.dump(), s));
    };
    p.OnTask = [this](const std::string& op, const json* d) {
      Add(fmt::format("task {} {}", op, d ? d->dump() : "-"));
    };
    p.OnTransactionLog = [this](const json& d) { Add("transaction " + d.dump()); };
    return p;
  }
};

// An error of none means the run must succeed; otherwise the whole plain text has to match.
struct LineCase {
  std::string name;
  std::string body;
  std::vector<std::string> calls;  // in any order across the two streams
  std::optional<std::string> error;
};

TEST(ProgramTest, OutputLines) {
  // The doubled backslashes leave \n for the shell's printf to expand, so 'a\\nb\\n' is two lines.
  // Where a script uses printf without a line break, the text reaches the callbacks through Flush
  // rather than Write.
  const std::vector<LineCase> cases = {
      {"plain stdout line", "echo hello", {"log 3 hello -"}, std::nullopt},
      {"plain stderr line fails with status 0", "echo oops >&2", {"log 1 oops -"}, "oops"},
      {"two stderr lines", "printf 'a\\nb\\n' >&2", {"log 1 a -", "log 1 b -"}, "a\nb"},
      {"texts verbatim", "echo '%s {} %d' >&2", {"log 1 %s {} %d -"}, "%s {} %d"},
      {"upper-case kind, blank before colon, empty rest",
       "echo 'Task:x'; echo 'log :y'; echo 'log:'; echo 'nokind:{}'",
       {"log 3 Task:x -", "log 3 log :y -", "log 3 log: -", "log 3 nokind:{} -"},
       std::nullopt},
      {"blanks at both ends", "echo '  task:{\"operation\":\"a\"}  '", {"task a {}"}, std::nullopt},
      {"carriage return stays", "printf 'a\\r\\n'", {"log 3 a\r -"}, std::nullopt},
      {"empty lines ignored", "printf '\\n\\n'; printf '\\n' >&2", {}, std::nullopt},
      {"last lines without line break", "printf 'out'; printf 'err' >&2",
       {"log 3 out -", "log 1 err -"}, "err"},
      {"task word", "echo 'task:Deploying'", {"task Deploying -"}, std::nullopt},
      {"task with data, task without operation ignored",
       "echo 'task:{\"operation\":\"Deploy\",\"step\":2}'; echo 'task:{\"step\":3}'",
       {"task Deploy {\"step\":2}"}, std::nullopt},
      {"log at a level with fields", "echo 'log:{\"msg\":\"x\",\"level\":\"WARN\",\"step\":3}'",
       {"log 2 x {\"step\":3}"}, std::nullopt},
      {"log at error on stdout fails", "echo 'log:{\"msg\":\"bad\",\"level\":\"error\"}'",
       {"log 1 bad -"}, "bad"},
      {"log rest no JSON", "echo 'log:some words'", {"log 3 some words -"}, std::nullopt},
      {"log unknown level on stdout", "echo 'log:{\"msg\":\"m\",\"level\":\"loud\"}'",
       {"log 3 m -"}, std::nullopt},
      {"log unknown level on stderr fails", "echo 'log:{\"msg\":\"m\",\"level\":7}' >&2",
       {"log 1 m -"}, "m"},
      {"log at warn on stderr does not fail", "echo 'log:{\"msg\":\"w\",\"level\":\"warn\"}' >&2",
       {"log 2 w -"}, std::nullopt},
      {"log with nothing to say", "echo 'log:{\"level\":\"warn\",\"msg\":5}'", {}, std::nullopt},
      {"property and output alike",
       "echo 'property:{\"name\":\"a\",\"value\":1}'; echo 'output:{\"name\":\"a\",\"value\":1}'",
       {"property a 1 false", "property a 1 false"}, std::nullopt},
      {"secure property, property without value",
       "echo 'property:{\"name\":\"p\",\"value\":{\"x\":[1]},\"secure\":true}'; "
       "echo 'property:{\"name\":\"q\"}'",
       {"property p {\"x\":[1]} true", "property q null false"}, std::nullopt},
      {"malformed property and transaction ignored",
       "echo 'property:nope'; echo 'property:{\"name\":3}'; echo 'transaction:[1]'", {},
       std::nullopt},
      {"transaction data", "echo 'transaction:{\"k\":1}'", {"transaction {\"k\":1}"}, std::nullopt},
      {"exit status with the error lines as cause", "echo fail >&2; exit 3", {"log 1 fail -"},
       "exit status 3: fail"},
      {"last line appended to a failure", "printf 'first\\nlate' >&2; exit 1",
       {"log 1 first -", "log 1 late -"}, "exit status 1: first\nlate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and recorder per case keep one script's calls out of the next comparison.
    testsupport::TempDir tmp("action");
    WriteProgram(tmp / "act", c.body);
    Recorder rec;
    auto result = rec.Make(tmp / "act").Execute(json::object(), 0);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Plain(), *c.error);
    } else {
      // The streamed text is evaluated on failure only, which matters because error() may not be
      // called on a result that succeeded.
      EXPECT_TRUE(result) << result.error().Plain();
    }
    auto want = c.calls, got = rec.calls;
    // The two streams have no fixed order between them, so both lists are sorted. Duplicates still
    // count, as with the two equal property lines.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST(ProgramTest, DocumentOnStandardInputInTheProgramFolder) {
  testsupport::TempDir tmp("action");
  WriteProgram(tmp / "act", "cat > got.json; pwd > cwd");
  Program p;
  p.dir = tmp / "act";
  // The keys are given out of order on purpose: the json type sorts them, so the program must read
  // alpha, event, zeta, without blanks or a final line break.
  json doc = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", "x"}}}, {"event", "PreCreate"}};
  ASSERT_TRUE(p.Execute(doc, 0));
  EXPECT_EQ(ReadAll(tmp / "act/got.json"),
            R"({"alpha":{"a":"x","b":true},"event":"PreCreate","zeta":1})");
  char real[4096];
  // The temporary path may lead through a link, so the expected folder is resolved before it is
  // compared with the output of pwd.
  ASSERT_NE(::realpath((tmp / "act").c_str(), real), nullptr);
  EXPECT_EQ(ReadAll(tmp / "act/cwd"), std::string(real) + "\n");
}

// Covers three points of failure: the program's folder is missing, the folder is there without a
// program, and the input cannot be serialised.
TEST(ProgramTest, StartFailures) {
  testsupport::TempDir tmp("action");
  Program p;
  p.dir = tmp / "none";
  auto missing = p.Execute(json::object(), 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Plain().find("chdir"), std::string::npos) << missing.error().Plain();

  ::mkdir((tmp / "empty").c_str(), 0755);
  p.dir = tmp / "empty";
  auto absent = p.Execute(json::object(), 0);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Plain(), "fork/exec " + (tmp / "empty/linux") + ": No such file or directory");

  // The byte 0xff cannot occur in UTF-8, so dump throws and Run returns before it checks the path.
  auto bad = p.Execute(json(std::string("x\xff")), 0);
  ASSERT_FALSE(bad);  // not valid UTF-8: nothing is started
}

// Hands the started program to the runner only once the program has made the file "ready" in
// its folder, so a short time limit runs out while it waits, however slow the start was.
class ReadyEnv final : public platform::ForwardingEnv {
 public:
  Result<std::unique_ptr<platform::Process>> StartProcess(const platform::ProcessOptions& o) override {
    auto started = ForwardingEnv::StartProcess(o);
    // Run sets its deadline after StartProcess has returned, so this wait does not use up the time
    // limit.
    if (started) ready = Eventually([&] { return ::access((o.working_dir + "/ready").c_str(), F_OK) == 0; });
    return started;
  }
  // Stays false when the start failed or the file did not appear in time; the test asserts it
  // before judging the result.
  bool ready = false;
};

TEST(ProgramTest, TimeLimitKillsTheProgramGroup) {
  testsupport::TempDir tmp("action");
  // $$ is the shell's own pid and $! that of the sleep in the background. "ready" is made last, so
  // both pid files and the line "started" exist before the limit begins to count, and wait keeps
  // the shell alive until it is killed.
  WriteProgram(tmp / "act", "echo $$ > pid; sleep 30 & echo $! > child; echo started; touch ready; wait");
  Recorder rec;
  Program p = rec.Make(tmp / "act");
  ReadyEnv env;
  p.env = &env;
  // One minute of 50 ms makes the limit 50 ms, while the error text still counts in minutes.
  p.minute = 50ms;
  auto result = p.Execute(json::object(), 1);
  ASSERT_TRUE(env.ready);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Plain(), "time limit of 1 minutes exceeded: signal: killed");
  EXPECT_EQ(rec.calls, std::vector<std::string>{"log 3 started -"});
  std::string pid = ReadAll(tmp / "act/pid"), child = ReadAll(tmp / "act/child");
  ASSERT_FALSE(child.empty());
  // Execute has waited for the program itself, so it must be gone at once. Its child was not
  // waited for and may take a moment to vanish.
  EXPECT_FALSE(Running(pid));
  EXPECT_TRUE(Eventually([&] { return !Running(child); })) << "left running: " << child;

  // 0 stands for 60 minutes, not for none: a program that takes a while is not killed.
  WriteProgram(tmp / "slow", "sleep 0.2");
  // ReadyEnv would wait ten seconds here for a "ready" file that this script does not make.
  p.env = nullptr;
  // 60 minutes of 10 s give 600 s, far more than the 0.2 s sleep; a limit of zero would have
  // killed the script.
  p.minute = 10s;
  p.dir = tmp / "slow";
  EXPECT_TRUE(p.Execute(json::object(), 0));
}

TEST(ProgramTest, AStopOfTheRunKillsTheProgramGroup) {
  testsupport::TempDir tmp("action");
  WriteProgram(tmp / "act", "echo $$ > pid; sleep 30 & echo $! > child; touch ready; wait");
  struct Case {
    platform::StopCause cause;
    std::string error;
  };
  for (const Case& c : {Case{platform::StopCause::kCancelled, "operation cancelled by user"},
                        Case{platform::StopCause::kInterrupted, "interrupted"}}) {
    // A raised stop stays raised, so without the reset the second case would end with the first
    // one's cause.
    platform::ResetStopForTesting();
    // A file left by the first case would let the stopper fire before the second script has
    // written its pids.
    std::remove((tmp / "act/ready").c_str());
    Recorder rec;
    Program p = rec.Make(tmp / "act");
    // The stop has to come from another thread, because Execute blocks this one.
    std::thread stopper([&] {
      Eventually([&] { return ::access((tmp / "act/ready").c_str(), F_OK) == 0; });
      platform::RaiseStop(c.cause);
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = p.Execute(json::object(), 1);
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Plain(), c.error);
    // Well below the script's 30 s sleep and the limit of one minute, so it was the stop that
    // ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    std::string pid = ReadAll(tmp / "act/pid"), child = ReadAll(tmp / "act/child");
    EXPECT_TRUE(Eventually([&] { return !Running(pid) && !Running(child); })) << "left running: " << child;
  }
  // Later tests in the same process would otherwise find their runs stopped.
  platform::ResetStopForTesting();
}

TEST(ProgramTest, EndsWhenTheToolDies) {
  testsupport::TempDir tmp("action");
  // The pid is written to another name and then renamed, so it is never read half-written. The
  // child's pid is written earlier and is thus there once "pid" appears.
  WriteProgram(tmp / "act", "sleep 60 & echo $! > child; echo $$ > pid.tmp; mv pid.tmp pid; wait");
  pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  // The forked process plays the tool. It leaves through _exit, so it neither goes on with the
  // test nor runs destructors and exit handlers that belong to the parent.
  if (tool == 0) {
    Program p;
    p.dir = tmp / "act";
    auto ignored = p.Execute(json::object(), 0);
    ::_exit(ignored ? 0 : 1);
  }
  std::string pid;
  // The condition also stores what it read. It is an EXPECT so that the tool is killed and reaped
  // even when the pid never shows up.
  EXPECT_TRUE(Eventually([&] { return !(pid = ReadAll(tmp / "act/pid")).empty(); }));
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  ASSERT_FALSE(pid.empty());
  std::string child = ReadAll(tmp / "act/child");
  // The program is no child of the test, so its end cannot be waited for and is read from /proc.
  EXPECT_TRUE(Eventually([&] { return !Running(pid); })) << "left running: " << pid;
  // What the program started goes with it.
  EXPECT_TRUE(Eventually([&] { return !Running(child); })) << "left running: " << child;
}

TEST(ProgramTest, CallbacksOneAtATimeStreamsInOrder) {
  testsupport::TempDir tmp("action");
  // The first loop runs in the background beside the second, so both streams are written at the
  // same time. The final wait keeps the shell until the first one is done.
  WriteProgram(tmp / "act",
               "i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo o$i; done &\n"
               "i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo e$i >&2; done; wait");
  std::atomic<int> inside{0};
  // Neither this flag nor the two lists is locked: they rely on the rule under test, and are read
  // after Execute has joined its readers.
  bool overlap = false;
  std::vector<std::string> out, err;
  Program p;
  p.dir = tmp / "act";
  p.OnLog = [&](const std::string& m, logging::LogLevel, const json*) {
    // The counter is 0 on entry unless another callback is still inside; the yield below gives an
    // overlap more room to show.
    if (inside.fetch_add(1) != 0) overlap = true;
    std::this_thread::yield();
    (m[0] == 'o' ? out : err).push_back(m);
    inside.fetch_sub(1);
  };
  auto result = p.Execute(json::object(), 0);
  ASSERT_FALSE(result);
  EXPECT_FALSE(overlap);
  ASSERT_EQ(out.size(), 300u);
  ASSERT_EQ(err.size(), 300u);
  // Builds "e1\ne2" and so on up to e300, without a line break at the end, as the collector joins
  // the lines.
  std::string want;
  for (int i = 1; i <= 300; ++i) {
    EXPECT_EQ(out[i - 1], "o" + std::to_string(i));
    want += (i > 1 ? "\ne" : "e") + std::to_string(i);
  }
  EXPECT_EQ(result.error().Plain(), want);
}

// No callback is set at all. The log line at level error is dropped before its level is read,
// which leaves the plain line alone in the error.
TEST(ProgramTest, LinesOfAbsentCallbacksIgnored) {
  testsupport::TempDir tmp("action");
  WriteProgram(tmp / "act",
               "echo 'log:{\"msg\":\"x\",\"level\":\"error\"}' >&2; echo 'task:t'; echo 'property:{\"name\":\"a\"}';"
               "echo 'transaction:{}'; echo plain >&2");
  Program p;
  p.dir = tmp / "act";
  auto result = p.Execute(json::object(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Plain(), "plain");  // a plain line still feeds the error
}

TEST(ProgramTest, FaultInACallbackBecomesTheError) {
  testsupport::TempDir tmp("action");
  WriteProgram(tmp / "act", "echo one; echo two");
  Program p;
  p.dir = tmp / "act";
  p.OnLog = [](const std::string& m, logging::LogLevel, const json*) {
    // The exception ends the reader of standard output, so "two" is not handled. It is carried to
    // the calling thread, where Execute turns it into the error.
    if (m == "one") throw std::runtime_error("boom");
  };
  auto result = p.Execute(json::object(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Plain(), "boom");
}

// Counts the executable lookups.
class LookupEnv final : public platform::ForwardingEnv {
 public:
  Status LookExecutable(const std::string& path) override {
    // Recorded before the real lookup, so failed lookups are listed too.
    looked.push_back(path);
    return ForwardingEnv::LookExecutable(path);
  }
  std::vector<std::string> looked;
};

TEST(ProgramTest, ValidateSingle) {
  testsupport::TempDir tmp("action");
  WriteProgram(tmp / "ok", "true");
  ::mkdir((tmp / "plain").c_str(), 0755);
  // Written without the execute bit, so the file is found but refused; the next folder holds a
  // directory under the program's name.
  std::ofstream(tmp / "plain/linux") << "data";
  ::mkdir((tmp / "folder").c_str(), 0755);
  ::mkdir((tmp / "folder/linux").c_str(), 0755);
  struct Case {
    std::string dir;
    std::string error;  // empty: found
  };
  const std::vector<Case> cases = {
      {"ok", ""},
      {"plain", "exec: \"" + (tmp / "plain/linux") + "\": permission denied"},
      {"folder", "exec: \"" + (tmp / "folder/linux") + "\": is a directory"},
      {"none", "exec: \"" + (tmp / "none/linux") + "\": stat " + (tmp / "none/linux") +
                   ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto result = ValidateSingle(tmp / c.dir);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Plain(), c.error);
    }
  }
}

TEST(ProgramTest, ValidateTriggers) {
  testsupport::TempDir tmp("action");
  WriteProgram(tmp / "pre", "true");
  solution::Manifest m;
  // "pre" and "PRE" are two names that the lookup below maps to one folder, which must lead to a
  // single check.
  m.Triggers = {{"PreCreate", "pre", 0}, {"PostCreate", "PRE", 0}};
  // No folder "custom" exists, so the check could not succeed if operations were included.
  m.Operations.push_back(solution::Operation{.Name = "op", .Action = "custom"});
  auto dirs = [&](const std::string& name) -> Result<std::string> {
    if (name == "broken") return std::unexpected(errors::New("no folder"));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return tmp / lower;
  };
  LookupEnv env;
  EXPECT_TRUE(ValidateTriggers(m, dirs, env));
  EXPECT_EQ(env.looked, std::vector<std::string>{tmp / "pre/linux"});  // once, custom not checked

  solution::Element db;
  db.Name = "db";
  // Neither folder exists. Both paths must appear in the one combined error, so the check may not
  // end at the first.
  db.Triggers = {{"PreCreate", "post", 0}, {"PostCreate", "gone", 0}};
  m.Elements.push_back(db);
  auto missing = ValidateTriggers(m, dirs, env);
  ASSERT_FALSE(missing);
  std::string text = missing.error().Plain();
  EXPECT_NE(text.find(tmp / "post/linux"), std::string::npos) << text;
  EXPECT_NE(text.find(tmp / "gone/linux"), std::string::npos) << text;

  env.looked.clear();
  // Comes after triggers whose programs are missing, yet its failed folder lookup is the whole
  // error, and the empty record shows that no program was looked up before it.
  m.Elements[0].Triggers.push_back({"PreDelete", "broken", 0});
  auto broken = ValidateTriggers(m, dirs, env);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Plain(), "no folder");
  EXPECT_TRUE(env.looked.empty());
}

}  // namespace
}  // namespace yub::addon::action
