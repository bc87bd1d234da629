// An instance's properties: a map from keys to JSON values inside the instance record, seen
// through bags. A bag may put a prefix in front of every key it is given (an element's view),
// and with a cipher it stores secure values as "secure@" and the cipher text of their JSON, so
// that they cannot be read in Pellory. Keys beginning with "__plrext_" are hidden from GetAll;
// "__plrext_encrypted__" holds a fixed check text in the secure form, which proves the key.
//
// Every view derived from a bag works on the same map, which the caller owns and must outlive the
// bags. Bags belong to one operation's thread; two views of one map must not be used from two
// threads at once. Misuse (enciphering without a cipher, a value that cannot be written as JSON,
// a cipher failure) raises an errors::Fault.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::instance {

using PropertyMap = utils::JsonMap;
using CipherPtr = std::shared_ptr<const crypto::Cipher>;

inline constexpr char kSecurePrefix[] = "secure@";
inline constexpr char kHiddenPrefix[] = "__plrext_";
inline constexpr char kEncryptionMarker[] = "__plrext_encrypted__";

class PropertyBag;
using PropertyBagPtr = std::shared_ptr<PropertyBag>;

class PropertyBag {
 public:
  virtual ~PropertyBag() = default;

  // Deletes every key but exactly kEncryptionMarker, whatever the prefix.
  virtual void Clear() = 0;
  // The value under prefix + key in plain form: deciphered when secure (null when it does not
  // decipher); none when the key is absent, null when it is present with null.
  virtual std::optional<nlohmann::json> Get(std::string_view key) const = 0;
  // The visible (not hidden, not null) properties in plain form; keys that carry the prefix lose
  // it, others are kept as they are.
  virtual PropertyMap GetAll() const = 0;
  // The stored properties: full keys, hidden ones included, secure values as stored.
  virtual PropertyMap GetInnerMap() const = 0;
  // Stores the value under prefix + key; null deletes the key.
  virtual void Set(std::string_view key, const nlohmann::json& value) = 0;
  // The same in the secure form; raises the fault "Encryption is not supported for property bag"
  // without a cipher.
  virtual void SetSecure(std::string_view key, const nlohmann::json& value) = 0;
  virtual bool SupportEncryption() const = 0;
  // A cipher is set and the marker deciphers to the check text.
  virtual bool ValidateEncryption() const = 0;
  // A new view with that cipher.
  virtual PropertyBagPtr WithEncryption(CipherPtr cipher) const = 0;
  // The same, and the marker written through it (under its prefix).
  virtual PropertyBagPtr WithNewEncryption(CipherPtr cipher) const = 0;
  // A new view with that prefix in place of any earlier one.
  virtual PropertyBagPtr WithPrefix(std::string prefix) const = 0;
  virtual PropertyBagPtr WithoutPrefix() const = 0;
};

// A bag over the map, without cipher or prefix.
PropertyBagPtr NewPropertyBag(PropertyMap& properties);
// The bags in priority order (at least one): reads take the first that has a key, writes and the
// key check go to the first, GetAll and GetInnerMap merge with earlier bags winning.
PropertyBagPtr NewMultiPropertyBag(std::vector<PropertyBagPtr> bags);

// Whether a key check that failed shows damage: the check value is missing, not in the secure
// form or not a cipher text at all, or deciphers to another text, or another secure value
// deciphers with the key (so the key is right). False when the key deciphers nothing: a wrong
// key, unless every value was damaged alike.
bool KeyCheckShowsDamage(const PropertyMap& properties, const CipherPtr& cipher);

}  // namespace yub::addon::instance
