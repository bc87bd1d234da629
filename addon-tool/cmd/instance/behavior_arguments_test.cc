// The argument map of an invocation: keys by log level, inputs under their manifest names.
#include "addon-tool/cmd/instance/behavior_arguments.h"

#include <gtest/gtest.h>

namespace yub::addon::cmd::instance {
namespace {

using nlohmann::json;
using logging::LogLevel;

TEST(BehaviorArgumentsTest, LogLevelAddsTraceOrDebugOnly) {
  // Both flags are checked at each level, so a level that set the two together would fail. Info
  // and error stand for the levels that add neither key.
  struct Case {
    LogLevel level;
    bool trace, debug;
  };
  for (const Case& c : {Case{LogLevel::kTrace, true, false}, Case{LogLevel::kDebug, false, true},
                        Case{LogLevel::kInfo, false, false}, Case{LogLevel::kError, false, false}}) {
    // The level is passed explicitly, so the result does not depend on the process's own log
    // level.
    utils::JsonMap m = BehaviorArguments("create instance", "a1", {}, json::object(), c.level);
    EXPECT_EQ(m.contains("trace"), c.trace) << static_cast<int>(c.level);
    EXPECT_EQ(m.contains("debug"), c.debug) << static_cast<int>(c.level);
    if (c.trace) {
      EXPECT_EQ(m["trace"], true);
    }
    if (c.debug) {
      EXPECT_EQ(m["debug"], true);
    }
  }
}

TEST(BehaviorArgumentsTest, OperationNameExtrasAndTypedInputsUnderManifestNames) {
  // A number, a text and a list, to show that values are carried over as JSON and not turned into
  // text.
  json inputs = {{"DbPort", 5432}, {"DbPassword", "s3cret"}, {"Tags", {"a", "b"}}};
  utils::JsonMap m = BehaviorArguments("create instance", "a1", {{"scope", "t1,t2"}, {"scope-all", false}},
                                       inputs, LogLevel::kInfo);
  utils::JsonMap want = {{"operation", "create instance"}, {"name", "a1"},
                         {"scope", "t1,t2"},               {"scope-all", false},
                         {"input-DbPort", 5432},           {"input-DbPassword", "s3cret"},
                         {"input-Tags", {"a", "b"}}};
  EXPECT_EQ(m, want);
  // The comparison above is not enough for the type: JSON equality also holds between 5432 and
  // 5432.0.
  EXPECT_TRUE(m["input-DbPort"].is_number_integer());
}

}  // namespace
}  // namespace yub::addon::cmd::instance
