/*
 * Checks the store's lookup order and its conversions against an environment held in a map. Each
 * test that needs a store builds it over its own EnvVars, declared first because the store keeps a
 * reference to it. The integer and boolean text rules are tested directly on the parsing
 * functions, without a store.
 */
#include "addon-tool/cmd/config_store.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/platform/forwarding_env.h"

namespace yub::addon::cmd {
namespace {

using json = nlohmann::json;

// Answers only from vars, so a PLR_EXT_ variable set on the machine running the tests cannot
// change a result.
class EnvVars final : public platform::ForwardingEnv {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> LookupEnv(const std::string& name) override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

TEST(ConfigStoreTest, DocumentBeatsEnvironmentAndKeysIgnoreCase) {
  EnvVars env;
  env.vars = {{"PLR_EXT_HOST", "env.example"}, {"PLR_EXT_PORT", "8443"}, {"PLR_EXT_EMPTY", ""}};
  ConfigStore store(&env);
  EXPECT_EQ(store.GetString("host"), "env.example");
  store.Set("Host", "doc.example");
  store.Set("context", json{{"Owner", "ann"}, {"Nested", {{"TaskId", "t"}}}});
  EXPECT_EQ(store.GetString("host"), "doc.example");
  EXPECT_EQ(store.GetString("HOST"), "doc.example");
  EXPECT_EQ(store.GetInt("port"), 8443);
  json context;
  ASSERT_TRUE(store.Get("context", context));
  // Keys are lowered at both levels while the values stay as given. The outer parentheses keep the
  // macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(context, (json{{"owner", "ann"}, {"nested", {{"taskid", "t"}}}}));
  // An empty variable is no value.
  EXPECT_FALSE(store.IsSet("empty"));
  EXPECT_FALSE(store.IsSet("missing"));
  // With the document value gone, the environment variable it was hiding shows again.
  store.Reset();
  EXPECT_EQ(store.GetString("host"), "env.example");
}

TEST(ConfigStoreTest, EnvironmentNames) {
  EXPECT_EQ(ConfigStore::EnvName("auth-token"), "PLR_EXT_AUTH_TOKEN");
  EXPECT_EQ(ConfigStore::EnvName("input-db-name-file"), "PLR_EXT_INPUT_DB_NAME_FILE");
}

TEST(ConfigStoreTest, IntegerTexts) {
  // "0443" is octal, hence 291; "08" gives 0 because 8 is no octal digit, and the last text gives
  // 0 because it exceeds 64 bits.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"443", 443},  {"0443", 291}, {"0x1bb", 443}, {"0X1BB", 443}, {"0o17", 15},
      {"0b101", 5},  {"443.000", 443}, {"443.", 443}, {"-12", -12},   {"+7", 7},
      {"0", 0},      {"", 0},       {"08", 0},      {"abc", 0},     {"12.5", 0},
      {"0x", 0},     {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseIntText(text), want) << text;
}

TEST(ConfigStoreTest, BooleanTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolText(t)) << t;
  for (const char* t : {"0", "f", "false", "yes", "on", "tRUE", ""}) EXPECT_FALSE(ParseBoolText(t)) << t;
}

TEST(ConfigStoreTest, DocumentValuesConvert) {
  EnvVars env;
  ConfigStore store(&env);
  store.Set("n", 8443);
  store.Set("f", 2.5);
  store.Set("b", true);
  store.Set("list", json::array({"a", 1, true}));
  store.Set("words", "x  y z");
  store.Set("obj", json::object());
  EXPECT_EQ(store.GetString("n"), "8443");
  EXPECT_EQ(store.GetInt("n"), 8443);
  EXPECT_EQ(store.GetString("f"), "2.5");
  EXPECT_EQ(store.GetInt("f"), 2);
  EXPECT_EQ(store.GetString("b"), "true");
  EXPECT_TRUE(store.GetBool("b"));
  EXPECT_EQ(store.GetInt("b"), 1);
  EXPECT_EQ(store.GetStringSlice("list"), (std::vector<std::string>{"a", "1", "true"}));
  EXPECT_EQ(store.GetStringSlice("words"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(store.GetString("obj"), "");
  EXPECT_FALSE(store.GetBool("obj"));
  // The variable is set after the store was built and is still seen, since each read asks the
  // environment anew. "yes" is present but not among the true texts.
  env.vars["PLR_EXT_FLAG"] = "yes";
  EXPECT_FALSE(store.GetBool("flag"));
  env.vars["PLR_EXT_FLAG"] = "True";
  EXPECT_TRUE(store.GetBool("flag"));
}

}  // namespace
}  // namespace yub::addon::cmd
