/*
 * Gives access to a caller's map of JSON values through small views that share it, so a write
 * through one view is seen by the others. A write puts the view's prefix before the key and, for a
 * secure value, turns the JSON text into cipher text before it is stored; a read goes the same way
 * back. Several views can be stacked, with reads falling through to later ones and writes going to
 * the first. A key check tests a marker stored in the map, and when it fails a separate function
 * examines the raw map to tell damage from a wrong key.
 */
#include "addon-tool/instance/property_bag.h"

#include <utility>

#include "addon-tool/crypto/openssl_util.h"
#include "addon-tool/errors/errors.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::instance {
namespace {

// Enciphered as the key-check marker of every instance; the same text in every build, so that
// instances written by one build are read by the others.
constexpr std::string_view kCheckText = "plr-ext-key-check-1";
// Stops the build when the length of the text changes: markers already stored hold the old text
// and would no longer match.
static_assert(kCheckText.size() == 19);

bool IsHidden(std::string_view key) {
  return key.size() >= std::string_view(kHiddenPrefix).size() && key.starts_with(kHiddenPrefix);
}

// Holds no values, just a pointer to the map, a shared cipher and a prefix. The With methods are
// const because they leave this view as it is, yet the view they return can write to the same map.
class MapBag final : public PropertyBag {
 public:
  MapBag(PropertyMap* properties, CipherPtr cipher, std::string prefix)
      : properties_(properties), cipher_(std::move(cipher)), prefix_(std::move(prefix)) {}

  void Clear() override {
    // Compares full stored keys, so a view with prefix "db." also deletes entries outside "db.".
    // The marker stays so that the key check still works on the emptied map.
    std::erase_if(*properties_, [](const auto& entry) { return entry.first != kEncryptionMarker; });
  }

  std::optional<nlohmann::json> Get(std::string_view key) const override {
    auto it = properties_->find(FullKey(key));
    if (it == properties_->end()) return std::nullopt;
    return Plain(it->second);
  }

  PropertyMap GetAll() const override {
    PropertyMap out;
    for (const auto& [key, value] : *properties_) {
      // The null test is on the stored value; a secure value that does not decipher passes it and
      // appears in the result as null.
      if (value.is_null() || IsHidden(key)) continue;
      if (!prefix_.empty() && key.starts_with(prefix_)) {
        // An unprefixed key of the same name keeps its own value.
        out.emplace(key.substr(prefix_.size()), Plain(value));
      } else {
        // Assignment overwrites where the emplace above does not, so the order of the loop does
        // not matter: with prefix "db.", stored "db.other" and "other" both map to "other", and
        // the value of the plain "other" wins.
        out[key] = Plain(value);
      }
    }
    return out;
  }

  PropertyMap GetInnerMap() const override { return *properties_; }

  void Set(std::string_view key, const nlohmann::json& value) override {
    if (value.is_null()) {
      properties_->erase(FullKey(key));
      return;
    }
    (*properties_)[FullKey(key)] = value;
  }

  void SetSecure(std::string_view key, const nlohmann::json& value) override {
    // Tested before enciphering, so a key can be deleted without a cipher. For other values
    // Encipher runs before the map is indexed, as C++17 evaluates the right side of an assignment
    // first, so a fault leaves no empty entry behind.
    if (value.is_null()) {
      properties_->erase(FullKey(key));
      return;
    }
    (*properties_)[FullKey(key)] = Encipher(value);
  }

  bool SupportEncryption() const override { return cipher_ != nullptr; }

  bool ValidateEncryption() const override {
    if (!cipher_) return false;
    auto marker = Get(kEncryptionMarker);
    // With a wrong key Get yields null, not an absent value, so the type is tested before get_ref,
    // which throws on anything but a string.
    return marker && marker->is_string() && marker->get_ref<const std::string&>() == kCheckText;
  }

  PropertyBagPtr WithEncryption(CipherPtr cipher) const override {
    return std::make_shared<MapBag>(properties_, std::move(cipher), prefix_);
  }

  // The marker goes into the shared map at once, replacing an earlier one. Secure values already
  // stored are not enciphered again and still need their old key.
  PropertyBagPtr WithNewEncryption(CipherPtr cipher) const override {
    auto bag = WithEncryption(std::move(cipher));
    bag->SetSecure(kEncryptionMarker, std::string(kCheckText));
    return bag;
  }

  PropertyBagPtr WithPrefix(std::string prefix) const override {
    return std::make_shared<MapBag>(properties_, cipher_, std::move(prefix));
  }

  PropertyBagPtr WithoutPrefix() const override { return WithPrefix(""); }

 private:
  std::string FullKey(std::string_view key) const { return prefix_ + std::string(key); }

  std::string Encipher(const nlohmann::json& value) const {
    if (!cipher_) throw errors::Fault("Encryption is not supported for property bag");
    std::string text;
    try {
      // The JSON text is enciphered, not the bare value, so the type survives: 42 becomes the text
      // 42 and is read back as a number. dump throws when a string is not valid UTF-8.
      text = value.dump();
    } catch (const nlohmann::json::exception&) {
      throw errors::Fault("Unable to serialize value");
    }
    auto sealed = cipher_->EncryptString(text);
    if (!sealed) throw errors::Fault(sealed.error().Plain());
    return kSecurePrefix + *sealed;
  }

  // A secure value deciphered (null when it does not decipher or decode); others as stored.
  nlohmann::json Plain(const nlohmann::json& stored) const {
    constexpr std::string_view secure = kSecurePrefix;
    if (!cipher_ || !stored.is_string()) return stored;
    const auto& text = stored.get_ref<const std::string&>();
    if (text.size() < secure.size() || !text.starts_with(secure)) return stored;
    auto plain = cipher_->DecryptString(std::string_view(text).substr(secure.size()));
    // A failure to decipher is a null and not a fault, so GetAll can go on to the other entries.
    if (!plain) return nullptr;
    auto value = common::boundedjson::ParseOrDiscarded(*plain);
    if (value.is_discarded()) return nullptr;
    return value;
  }

  PropertyMap* properties_;
  CipherPtr cipher_;
  std::string prefix_;
};

class MultiBag final : public PropertyBag {
 public:
  // The other methods call front() without a test, which is undefined on an empty vector; this
  // check is what allows it.
  explicit MultiBag(std::vector<PropertyBagPtr> bags) : bags_(std::move(bags)) {
    if (bags_.empty()) throw errors::Fault("a multi property bag needs at least one bag");
  }

  void Clear() override { bags_.front()->Clear(); }

  std::optional<nlohmann::json> Get(std::string_view key) const override {
    for (const auto& b : bags_) {
      // A null present in an earlier bag counts as found and hides later bags. GetAll differs,
      // since it drops nulls before merging: with name null in the first bag and "old" in the
      // second, Get gives null and GetAll gives "old".
      if (auto v = b->Get(key)) return v;
    }
    return std::nullopt;
  }

  PropertyMap GetAll() const override {
    return Merged([](const PropertyBag& b) { return b.GetAll(); });
  }
  PropertyMap GetInnerMap() const override {
    return Merged([](const PropertyBag& b) { return b.GetInnerMap(); });
  }

  // Deleting a key with null removes it from the first bag alone, so a later bag's value for it
  // shows again.
  void Set(std::string_view key, const nlohmann::json& value) override { bags_.front()->Set(key, value); }
  void SetSecure(std::string_view key, const nlohmann::json& value) override {
    bags_.front()->SetSecure(key, value);
  }
  bool SupportEncryption() const override { return bags_.front()->SupportEncryption(); }
  bool ValidateEncryption() const override { return bags_.front()->ValidateEncryption(); }

  PropertyBagPtr WithEncryption(CipherPtr cipher) const override {
    // Copies the pointers, not the bags: the first is replaced by a new view in the copy, the rest
    // are shared, and this object keeps its own list. The cipher thus reaches the first bag alone,
    // while a prefix is given to all of them.
    auto bags = bags_;
    bags.front() = bags.front()->WithEncryption(std::move(cipher));
    return std::make_shared<MultiBag>(std::move(bags));
  }
  PropertyBagPtr WithNewEncryption(CipherPtr cipher) const override {
    auto bags = bags_;
    bags.front() = bags.front()->WithNewEncryption(std::move(cipher));
    return std::make_shared<MultiBag>(std::move(bags));
  }
  PropertyBagPtr WithPrefix(std::string prefix) const override {
    std::vector<PropertyBagPtr> bags;
    for (const auto& b : bags_) bags.push_back(b->WithPrefix(prefix));
    return std::make_shared<MultiBag>(std::move(bags));
  }
  PropertyBagPtr WithoutPrefix() const override {
    std::vector<PropertyBagPtr> bags;
    for (const auto& b : bags_) bags.push_back(b->WithoutPrefix());
    return std::make_shared<MultiBag>(std::move(bags));
  }

 private:
  template <class Read>
  PropertyMap Merged(Read read) const {
    PropertyMap out;
    // read returns a fresh map, so moving entries out of it takes nothing from the bag.
    for (const auto& b : bags_) out.merge(read(*b));  // keys already taken stay
    return out;
  }

  std::vector<PropertyBagPtr> bags_;
};

}  // namespace

PropertyBagPtr NewPropertyBag(PropertyMap& properties) {
  return std::make_shared<MapBag>(&properties, nullptr, "");
}

PropertyBagPtr NewMultiPropertyBag(std::vector<PropertyBagPtr> bags) {
  return std::make_shared<MultiBag>(std::move(bags));
}

// The cipher must not be null. Works on the stored texts under full keys, because a bag would turn
// each failure to decipher into the same null. A sound marker with the right key also gives false.
bool KeyCheckShowsDamage(const PropertyMap& properties, const CipherPtr& cipher) {
  constexpr std::string_view secure = kSecurePrefix;
  auto sealed = [&](const nlohmann::json& value) -> std::optional<std::string_view> {
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    if (!text.starts_with(secure)) return std::nullopt;
    return text.substr(secure.size());
  };
  auto marker = properties.find(kEncryptionMarker);
  if (marker == properties.end()) return true;
  auto check = sealed(marker->second);
  if (!check) return true;
  // A text that is no cipher text of this tool is damaged whatever the key.
  auto raw = crypto::Base64Decode(*check);
  if (!raw) return true;
  // A text shorter than salt, nonce and tag together cannot be a cipher text, even of an empty
  // string.
  if (raw->size() < crypto::kSaltSize + crypto::kNonceSize + crypto::kTagSize) return true;
  // The deciphered text is JSON, quotes included, so it is compared with the dumped check text and
  // not with the bare one.
  if (auto plain = cipher->DecryptString(*check); plain) return *plain != nlohmann::json(std::string(kCheckText)).dump();
  // Here the marker did not decipher, which a wrong key and an altered marker both explain. One
  // other value that deciphers proves the key right and so the marker damaged.
  for (const auto& [key, value] : properties) {
    if (key == kEncryptionMarker) continue;
    auto other = sealed(value);
    if (other && cipher->DecryptString(*other)) return true;
  }
  return false;
}

}  // namespace yub::addon::instance
