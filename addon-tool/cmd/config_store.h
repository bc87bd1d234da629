// The process's configuration store: where a flag finds its default when it is declared. A value
// comes from the input-parameters document bound at start (Bind), else from the environment
// variable of its key ("PLR_EXT_" and the key upper-cased, "-" as "_"), else there is none and the
// reader's own default applies. Keys are compared without case, also inside nested objects.
//
// A run's store (cmd/factory.h) is filled once on the main thread before the command tree is built
// and only read afterwards; tests make stores of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "addon-tool/platform/env.h"

namespace yub::addon::cmd {

class ConfigStore {
 public:
  explicit ConfigStore(platform::Env* env = nullptr);
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Sets a key to a value of a document (nested object keys are lower-cased).
  void Set(std::string_view key, const nlohmann::json& value);
  // Forgets every document value.
  void Reset();

  // "PLR_EXT_AUTH_TOKEN" for "auth-token".
  static std::string EnvName(std::string_view key);

  // The document's value, else the environment's text as a JSON text, into out; false when
  // neither has the key.
  bool Get(std::string_view key, nlohmann::json& out) const;
  bool IsSet(std::string_view key) const;

  // Converting readers; an absent key or a value of another kind gives the zero value.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;

 private:
  struct Values;
  platform::Env& env_;
  std::unique_ptr<Values> values_;
};

// The conversions of the readers, for texts from anywhere: 1, t, T, TRUE, true, True are true;
// anything else is false.
bool ParseBoolText(std::string_view text);
// A whole number with the base prefixes 0x, 0o, 0b or a leading 0 (octal), after dropping a
// trailing "." followed only by zeros; 0 when it is no number.
std::int64_t ParseIntText(std::string_view text);

}  // namespace yub::addon::cmd
