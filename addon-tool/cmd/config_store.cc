/*
 * Resolves a configuration key to a value and converts it to the type the caller asks for. Set
 * writes lower-cased keys into a map, and the readers go through Lookup, which tries that map
 * first and the environment second. What comes back is JSON of some kind, so the typed readers
 * test the kind and convert, with texts going through ParseBoolText and ParseIntText. An
 * unsuitable kind gives a zero value and no error, so a caller who must tell absent from zero asks
 * IsSet or Get.
 */
#include "addon-tool/cmd/config_store.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "addon-tool/utils/json.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::cmd {
namespace {

using json = nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only keys change; text values keep their case. Keys that differ only in case fall together and
// the one visited last stays: the object iterates in byte order, so "owner" wins over "Owner".
json LowerKeys(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[Lower(k)] = LowerKeys(v);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(LowerKeys(v));
    return out;
  }
  return value;
}

std::string ScalarText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return utils::NumberText(v.get<double>());
  return "";
}

}  // namespace

struct ConfigStore::Values {
  std::map<std::string, json> map;
};

ConfigStore::ConfigStore(platform::Env* env)
    : env_(env ? *env : platform::Env::Default()), values_(std::make_unique<Values>()) {}
// Defined here, where Values is complete, since unique_ptr cannot delete an incomplete type.
ConfigStore::~ConfigStore() = default;

void ConfigStore::Set(std::string_view key, const json& value) {
  values_->map[Lower(key)] = LowerKeys(value);
}

void ConfigStore::Reset() { values_->map.clear(); }

std::string ConfigStore::EnvName(std::string_view key) {
  std::string name = "PLR_EXT_";
  for (char c : key) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

namespace {

// A key stored with a JSON null still counts as found, so it hides the environment variable and
// the converting readers give their zero value.
std::optional<json> Lookup(const std::map<std::string, json>& map, platform::Env& env,
                           std::string_view key) {
  if (auto it = map.find(Lower(key)); it != map.end()) return it->second;
  // An empty variable counts as unset.
  if (auto text = env.LookupEnv(ConfigStore::EnvName(key)); text && !text->empty()) {
    // The text is wrapped as a JSON string and not parsed, so 8443 arrives as text and GetInt
    // converts it.
    return json(*text);
  }
  return std::nullopt;
}

}  // namespace

bool ConfigStore::Get(std::string_view key, json& out) const {
  auto v = Lookup(values_->map, env_, key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool ConfigStore::IsSet(std::string_view key) const {
  return Lookup(values_->map, env_, key).has_value();
}

std::string ConfigStore::GetString(std::string_view key) const {
  auto v = Lookup(values_->map, env_, key);
  return v ? ScalarText(*v) : "";
}

bool ConfigStore::GetBool(std::string_view key) const {
  auto v = Lookup(values_->map, env_, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return ParseBoolText(v->get<std::string>());
  return false;
}

std::int64_t ConfigStore::GetInt(std::string_view key) const {
  auto v = Lookup(values_->map, env_, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_float()) return utils::AsInt(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return ParseIntText(v->get<std::string>());
  return 0;
}

std::vector<std::string> ConfigStore::GetStringSlice(std::string_view key) const {
  std::vector<std::string> out;
  auto v = Lookup(values_->map, env_, key);
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(ScalarText(item));
    return out;
  }
  if (v->is_string()) {
    // A text gives its blank-separated words.
    std::string word;
    for (char c : v->get<std::string>()) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!word.empty()) out.push_back(std::move(word));
        // A moved-from string has unspecified content, so it is cleared before the next word.
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

bool ParseBoolText(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

std::int64_t ParseIntText(std::string_view text) {
  std::string s(text);
  // "443.000" and "443." are both cut to "443"; "12.5" keeps its dot, which the digit loop
  // rejects, giving 0.
  if (auto dot = s.rfind('.'); dot != std::string::npos &&
                               s.find_first_not_of('0', dot + 1) == std::string::npos) {
    s.resize(dot);
  }
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  // A lone "0" has no second character and stays decimal; "0443" is read in base 8 as 256 + 32 + 3
  // = 291.
  if (s.size() - i > 1 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return 0;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else return 0;
    if (d >= base) return 0;
    // Tested before the multiplication, since unsigned arithmetic would wrap silently and let a
    // wrong number through.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return 0;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (value > limit) return 0;
  // Subtracting in unsigned arithmetic avoids the signed overflow that negating the lowest value
  // would cause.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace yub::addon::cmd
