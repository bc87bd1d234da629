/*
 * Converts a map of inputs between its plain form and the form kept in a request record. Both
 * directions share one walk over the map, which looks each name up in the declared list and hands
 * only secure values to a conversion built around the cipher. The first failure ends the walk, and
 * no partial map is returned.
 */
#include "addon-tool/cmd/instance/request_inputs.h"

#include <string>

#include "addon-tool/crypto/cipher.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::cmd::instance {
namespace {

template <class Convert>
errors::Result<nlohmann::json> Map(const nlohmann::json& inputs, const solution::InputList& list,
                                   Convert convert) {
  nlohmann::json out = nlohmann::json::object();
  // Inputs that are no object, null for one, give an empty object and no error.
  if (!inputs.is_object()) return out;
  for (const auto& [name, value] : inputs.items()) {
    auto input = list.Get(name);
    if (!input) return std::unexpected(input.error());
    if (!(*input)->Secure) {
      out[name] = value;
      continue;
    }
    auto converted = convert(value);
    if (!converted) return std::unexpected(converted.error());
    out[name] = std::move(*converted);
  }
  return out;
}

}  // namespace

errors::Result<nlohmann::json> EncryptInputs(const nlohmann::json& inputs,
                                             const solution::InputList& list,
                                             std::string_view key) {
  auto cipher = crypto::NewCipher(std::string(key));
  return Map(inputs, list, [&](const nlohmann::json& value) -> errors::Result<nlohmann::json> {
    // The JSON text is enciphered, not the bare value, so the type survives: 1234 comes back as a
    // number, "1234" as a string.
    auto text = cipher->EncryptString(value.dump());
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(std::move(*text));
  });
}

errors::Result<nlohmann::json> DecryptInputs(const nlohmann::json& inputs,
                                             const solution::InputList& list,
                                             std::string_view key) {
  auto cipher = crypto::NewCipher(std::string(key));
  return Map(inputs, list, [&](const nlohmann::json& value) -> errors::Result<nlohmann::json> {
    if (!value.is_string()) return value;
    auto plain = cipher->DecryptString(value.get<std::string>());
    if (!plain) return std::unexpected(plain.error());
    // Text that is not JSON comes back as a discarded value and not as an exception, so it is
    // checked for below.
    auto decoded = common::boundedjson::ParseOrDiscarded(*plain);
    if (decoded.is_discarded())
      return std::unexpected(errors::New("secure input is not a JSON text"));
    return decoded;
  });
}

}  // namespace yub::addon::cmd::instance
