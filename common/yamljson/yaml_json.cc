#include "common/yamljson/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace yub::common::yamljson {
namespace {

using nlohmann::json;

json Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // A quoted or explicitly tagged string keeps its text.
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return s;
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTrue("true|True|TRUE");
  static const std::regex kFalse("false|False|FALSE");
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kNull)) return nullptr;
  if (std::regex_match(s, kTrue)) return true;
  if (std::regex_match(s, kFalse)) return false;
  try {
    if (std::regex_match(s, kInt)) {
      if (s[0] == '-') return std::stoll(s);
      return std::stoull(s[0] == '+' ? s.substr(1) : s);
    }
    if (std::regex_match(s, kHex)) return std::stoull(s.substr(2), nullptr, 16);
    if (std::regex_match(s, kFloat)) return std::stod(s);
  } catch (const std::out_of_range&) {
    return s;
  }
  return s;
}

json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(ToJson(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = ToJson(kv.second);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<std::vector<json>, std::string> DecodeDocuments(std::string_view text) {
  std::vector<json> out;
  try {
    for (const auto& doc : YAML::LoadAll(std::string(text))) {
      json value = ToJson(doc);
      if (value.is_null()) continue;
      out.push_back(std::move(value));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

std::expected<json, std::string> DecodeOne(std::string_view text) {
  auto docs = DecodeDocuments(text);
  if (!docs) return std::unexpected(docs.error());
  if (docs->size() != 1)
    return std::unexpected("expected one YAML document, found " + std::to_string(docs->size()));
  return std::move(docs->front());
}

}  // namespace yub::common::yamljson
