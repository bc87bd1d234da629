/*
 * Checks the life cycle handlers with a real MessageQueue and fake services, so no middleware
 * process is started, and checks how the start command is put together. RecordingSystem counts the
 * calls and returns the errors a test has set; ItemsValidate hands back a fixed list of items. The
 * start tests can read the queue after the call on the same thread. The stop test needs a second
 * thread that plays the loop, because StopAPI waits for its switch to be handled.
 */
#include "keeper/server/system_handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "keeper/service/system.h"
#include "keeper/service/validate.h"

namespace yub::keeper::server {
namespace {

using service::Fail;
using service::Result;
using service::Status;

// running changes only when a test sets it: StartAPI and StopAPI here leave it as it is. An empty
// start_error or stop_error means that the call succeeds.
class RecordingSystem : public service::SystemService {
 public:
  Status Init() override { return {}; }
  // The comma operator stores the words first, then returns an empty Status, which means success.
  Status SetStartupParameters(const std::vector<std::string>& p) override { return parameters = p, Status{}; }
  Result<std::string> StartAPI() override {
    // Counted before the error check, so starts, like stops below, holds attempts and not
    // successes.
    starts++;
    if (!start_error.empty()) return Fail(start_error);
    return std::string("YUB middleware has started with pid: 42");
  }
  Result<std::string> StartAPIProgress() override { return std::string("success"); }
  Result<std::string> StatusAPI() override { return std::string(running ? "Running" : "Stopped"); }
  Result<std::string> StopAPI() override {
    stops++;
    if (!stop_error.empty()) return Fail(stop_error);
    return std::string("Successfully stopped YUB middleware");
  }
  bool TestAPI() override { return running; }
  bool running = false;
  std::string start_error, stop_error;
  std::vector<std::string> parameters;
  int starts = 0, stops = 0;
};

// Both checks return the same list in the order given, which lets a test decide which failed item
// comes first.
class ItemsValidate : public service::ValidateService {
 public:
  Status Init() override { return {}; }
  std::vector<service::Item> QuickValidate() override { return items; }
  std::vector<service::Item> Validate() override { return items; }
  std::vector<service::Item> items;
};

messages::DebugArgumentList StartRequest(std::string values, std::string delimiter = ";") {
  messages::DebugArgumentList req;
  req.set_values(std::move(values));
  req.set_delimiter(std::move(delimiter));
  return req;
}

// In the first case both items fail and the endpoint comes first, so its command is named and the
// database is not mentioned. In the second the endpoint passes, so the database is named.
TEST(StartHandler, FirstFailedRequiredItemNamesTheCommandToRun) {
  struct Case {
    std::vector<service::Item> items;
    std::string error;  // "" = started
  } cases[] = {
      {{{.name = "YUB Endpoint", .connectivity = false, .detail = "YUB endpoint URL is empty"}, {.name = "Database", .connectivity = false, .detail = "db down"}},
       "YUB endpoint URL is empty\nPlease run command 'yub endpoint set' first"},
      {{{.name = "YUB Endpoint", .connectivity = true, .detail = ""}, {.name = "Database", .connectivity = false, .detail = "db down"}}, "db down\nPlease run command 'yub db set' first"},
      {{{.name = "Certificate", .connectivity = false, .detail = "no keystore"}},
       "no keystore\nPlease run command 'yub cert import' or 'yub cert gen' first"},
      {{{.name = "Pellory", .connectivity = false, .detail = "401"}}, "401\nPlease run command 'yub pellory set' first"},
      // Another failed item is only logged.
      {{{.name = "Region validation for r1", .connectivity = false, .detail = "bad region"}, {.name = "Database", .connectivity = true, .detail = ""}}, ""},
  };
  // Fresh objects for each case, so that counts, parameters and queued messages do not carry over.
  for (const auto& c : cases) {
    RecordingSystem system;
    ItemsValidate validate;
    validate.items = c.items;
    MessageQueue queue;
    auto rep = StartAPI(system, &validate, &queue, StartRequest("a;b"));
    if (c.error.empty()) {
      ASSERT_TRUE(rep) << rep.error();
      EXPECT_EQ(rep->code(), 200);
      EXPECT_EQ(rep->message(), "YUB middleware has started with pid: 42");
      // The request's "a;b" reaches the service as two words.
      EXPECT_EQ(system.parameters, (std::vector<std::string>{"a", "b"}));
    } else {
      ASSERT_FALSE(rep);
      EXPECT_EQ(rep.error(), c.error);
      // A failed required item must end the call before the service is asked to start anything.
      EXPECT_EQ(system.starts, 0);
    }
    // Auto-start is switched on in every case.
    auto msg = queue.Take();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Item, "AutoStarter");
    EXPECT_TRUE(msg->Health);
  }
}

TEST(StartHandler, RunningMiddlewareIsRefusedButAutoStartGoesOn) {
  RecordingSystem system;
  system.running = true;
  MessageQueue queue;
  // A null validate skips the configuration checks, so only the running test can refuse this
  // start.
  auto rep = StartAPI(system, nullptr, &queue, StartRequest(""));
  EXPECT_EQ(rep.error(), "YUB middleware service has already started!");
  // Takes the refused call's switch off the queue; the next StartAPI posts another.
  EXPECT_EQ(queue.Take()->Health, true);
  system.running = false;
  system.start_error = "fork YUB process, ERROR: no such file or directory";
  EXPECT_EQ(StartAPI(system, nullptr, &queue, StartRequest("")).error(), system.start_error);
  // Empty values still make one empty word, and the words are handed over before the start that
  // fails. MiddlewareCommand leaves such an empty word out, as its test below shows.
  EXPECT_EQ(system.parameters, (std::vector<std::string>{""}));
}

// Empty words are kept between, before and after delimiters: "x;;y;" gives four words, two of them
// empty. A delimiter of two characters is taken as a whole, and an empty one splits into
// characters.
TEST(StartHandler, SplitsValuesAtTheDelimiter) {
  struct Case {
    std::string values, delimiter;
    std::vector<std::string> want;
  } cases[] = {
      {"", ";", {""}},
      {"--a=1;--b", ";", {"--a=1", "--b"}},
      {"x;;y;", ";", {"x", "", "y", ""}},
      {"a::b", "::", {"a", "b"}},
      {"abc", "", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitValues(c.values, c.delimiter), c.want) << c.values;
}

TEST(StopHandler, SwitchesAutoStartOffAndAnswers304WhenDown) {
  RecordingSystem system;
  MessageQueue queue;
  // The loop's side: the stop waits until its switch has been taken and acted on.
  std::vector<Msg> taken;
  // Without this thread each StopAPI would sit out its 30 s wait. The loop ends when Take returns
  // nothing after Close.
  std::thread loop([&] {
    while (auto msg = queue.Take()) {
      taken.push_back(*msg);
      // Called after the message is recorded, so StopAPI goes on only once its switch is in taken.
      if (msg->Handled) msg->Handled();
    }
  });
  auto down = StopAPI(system, &queue);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->code(), 304);
  EXPECT_EQ(system.stops, 0);

  system.running = true;
  auto up = StopAPI(system, &queue);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->code(), 200);
  EXPECT_EQ(up->message(), "");
  // running is still true, so the third stop passes the running test and reaches the failing
  // service call.
  system.stop_error = "kill YUB process, pid: 7, ERROR: operation not permitted";
  EXPECT_EQ(StopAPI(system, &queue).error(), system.stop_error);
  // Close lets the thread end, and the join must come before taken is read, as the vector has no
  // lock.
  queue.Close();
  loop.join();
  // One switch for each of the three stops: the one answered 304, the successful one and the
  // failed one.
  ASSERT_EQ(taken.size(), 3u);
  for (const auto& m : taken) {
    EXPECT_EQ(m.Item, "AutoStarter");
    EXPECT_FALSE(m.Health);
  }
}

TEST(RestartHandler, AFailedStopStartsNothing) {
  RecordingSystem system;
  system.stop_error = "kill YUB process, pid: 0, ERROR: no such process";
  // The service's stop error is passed on unchanged.
  EXPECT_EQ(RestartAPI(system).error(), system.stop_error);
  EXPECT_EQ(system.starts, 0);
  system.stop_error.clear();
  auto ok = RestartAPI(system);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message(), "Ok");
  // One start in total: the first restart added none.
  EXPECT_EQ(system.starts, 1);
}

TEST(MiddlewareCommand, QuotesEveryWordAndAddsTheBaseline) {
  // The options are split at spaces, and the double space adds no empty word. Inside single quotes
  // the shell leaves $(id) as plain text; each quote in a word becomes '\'', which closes the
  // quoting, adds an escaped quote and opens it again. The empty baseline and the empty parameter
  // are dropped, while the space in "--x=a b" stays within one word.
  EXPECT_EQ(service::MiddlewareCommand("-Xmx1g  -Da=$(id);'q'", "/opt/halvek/zomi", "", {"", "--x=a b"}),
            "exec java -Dlog4j2.formatMsgNoLookups=true '-Xmx1g' '-Da=$(id);'\\''q'\\''' -jar "
            "'/opt/halvek/zomi/zomi.jar' --wendle.profiles.active=prod '--x=a b'");
  // With no options nothing stands between the fixed Java setting and -jar. The baseline is quoted
  // too and comes before the caller's own parameters.
  EXPECT_EQ(service::MiddlewareCommand("", "/p", service::BaselineFor("4"), {"--y"}),
            "exec java -Dlog4j2.formatMsgNoLookups=true -jar '/p/zomi.jar' --wendle.profiles.active=prod "
            "'--wendle.flyway.baselineVersion=1.0.1' '--y'");
  // Versions 1 and 3 get baseline 1.0 and version 4 gets 1.0.1. Versions 5 and 8 and an empty
  // version get "", which adds no word to the command.
  struct Case {
    const char* version;
    const char* baseline;
  } cases[] = {{"1", "--wendle.flyway.baselineVersion=1.0"}, {"3", "--wendle.flyway.baselineVersion=1.0"},
               {"4", "--wendle.flyway.baselineVersion=1.0.1"}, {"5", ""}, {"8", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(service::BaselineFor(c.version), c.baseline) << c.version;
}

}  // namespace
}  // namespace yub::keeper::server
