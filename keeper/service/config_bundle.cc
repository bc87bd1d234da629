/*
 * Turns a configuration map and a keystore into one digest-protected JSON document and back. On
 * export, GenAESService sets the key, EncryptConfig fills the bundle from PlainConfig, AddCert
 * loads the keystore, the Gen*Digest methods seal both parts and Marshal writes the text. On
 * import, Unmarshal reads the text, CheckDigest compares the stored digests with fresh ones, and
 * DecodeCert and DecryptConfig unpack the contents. The order matters because the certificate
 * digest covers the base64 text, which DecodeCert overwrites in place.
 */
#include "keeper/service/config_bundle.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"
#include "common/encoding/quote.h"
#include "common/gojson/go_json.h"
#include "keeper/service/base64.h"
#include "keeper/service/cert.h"
#include "keeper/service/log.h"

namespace yub::keeper::service {
namespace {

// Folds only the letters A to Z, so "CIPHERCONFIG" matches "CipherConfig" while bytes outside
// ASCII must be identical.
bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The parser's complaint in the words other appliances use for a broken document.
std::string ParseErrorText(const common::boundedjson::Error& e, size_t size) {
  if (e.too_deep) return e.message;
  // The parser counts bytes from 1, so a position at or past the size means the text ran out.
  // Otherwise one is subtracted: a complaint at the eighth byte is reported as input byte 7.
  if (e.byte >= size) return "unexpected end of JSON input";
  return fmt::format("invalid JSON at input byte {}", e.byte > 0 ? e.byte - 1 : 0);
}

// A null reads as an empty string, not as an error. Inside "CipherConfig" that creates an entry
// with an empty value; for the four text keys, Unmarshal tests for null itself and leaves the
// field alone.
Result<std::string> TextField(const nlohmann::ordered_json& v, std::string_view field) {
  if (v.is_null()) return std::string();
  if (!v.is_string())
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field ConfigAndCert.{} of type string",
                            v.type_name(), field));
  return v.get<std::string>();
}

}  // namespace

std::string MD5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  // The raw 16 digest bytes are encoded, not their hex form, which gives 24 characters ending in
  // "==".
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Result<std::string> ConfigAndCert::GetRealConfigDigest() const {
  if (!CipherConfig) return Fail("configuration is nil");
  // Hashes the same serialized text that Marshal embeds, so a change in member order or escaping
  // there invalidates the stored digests. An unset map is an error, whereas an empty one still has
  // a digest.
  return MD5Base64(gojson::Object(*CipherConfig));
}

Status ConfigAndCert::GenConfigDigest() {
  auto d = GetRealConfigDigest();
  if (!d) {
    KLOG("[GenConfigDigest] Failed to generate configuration digest, ERROR: {}", d.error());
    return Fail("generate configuration digest, ERROR: " + d.error());
  }
  ConfigDigest = *d;
  return {};
}

Result<std::string> ConfigAndCert::GetRealCertDigest() const {
  if (Certificate.empty()) return Fail("certificate is empty");
  // Covers the base64 text as it stands in the document, so it matches CertDigest only before
  // DecodeCert has run.
  return MD5Base64(Certificate);
}

Status ConfigAndCert::GenCertDigest() {
  auto d = GetRealCertDigest();
  if (!d) {
    KLOG("[GenCertDigest] Failed to generate certificate digest, ERROR: {}", d.error());
    return Fail("generate certificate digest, ERROR: " + d.error());
  }
  CertDigest = *d;
  return {};
}

Status ConfigAndCert::AddCert(CertificateService& cert) {
  KLOG("configAndCert AddCert");
  auto raw = cert.GetRawCert();
  if (!raw) {
    KLOG("[AddCert] Failed to get certificate content, ERROR: {}", raw.error());
    return Fail("get certificate content, ERROR: " + raw.error());
  }
  Certificate = Base64Encode(*raw);
  return {};
}

Status ConfigAndCert::DecodeCert() {
  auto bytes = Base64Decode(Certificate);
  if (!bytes) {
    KLOG("[DecodeCert] Failed to decode certificate, ERROR: {}", bytes.error());
    return Fail("decode certificate, ERROR: " + bytes.error());
  }
  // Replaces the text with the raw bytes, so call this once and after CheckDigest. A failed decode
  // returns earlier and leaves Certificate as it was.
  Certificate = std::move(*bytes);
  return {};
}

Status ConfigAndCert::CheckDigest() const {
  // A document lacking either digest is refused before anything is computed. PasswordDigest takes
  // no part here; CCProcesser::CheckPassword compares that one.
  if (ConfigDigest.empty() || CertDigest.empty())
    return Fail("configuration digest or certificate digest is empty string");
  auto config = GetRealConfigDigest();
  if (!config) {
    KLOG("[CheckDigest] Failed to generate configuration digest, ERROR: {}", config.error());
    return Fail("generate configuration digest, ERROR: " + config.error());
  }
  if (*config != ConfigDigest) {
    KLOG("[CheckDigest] Configuration has been changed");
    return Fail("the configuration has been changed");
  }
  auto cert = GetRealCertDigest();
  if (!cert) {
    KLOG("[CheckDigest] Failed to generate certificate digest, ERROR: {}", cert.error());
    return Fail("generate certificate digest, ERROR: " + cert.error());
  }
  if (*cert != CertDigest) {
    KLOG("[CheckDigest] Certificate has been changed");
    return Fail("the certificate has been changed");
  }
  return {};
}

std::string ConfigAndCert::Marshal() const {
  // Assembled by hand to hold the field order. An unset map is written as null, which Unmarshal
  // reads back as unset.
  std::string out = "{\"CipherConfig\":";
  out += CipherConfig ? gojson::Object(*CipherConfig) : "null";
  out += ",\"ConfigDigest\":" + common::encoding::JsonQuote(ConfigDigest);
  out += ",\"Certificate\":" + common::encoding::JsonQuote(Certificate);
  out += ",\"CertDigest\":" + common::encoding::JsonQuote(CertDigest);
  out += ",\"PasswordDigest\":" + common::encoding::JsonQuote(PasswordDigest);
  out += "}";
  return out;
}

Result<ConfigAndCert> ConfigAndCert::Unmarshal(std::string_view json) {
  auto parsed = common::boundedjson::Parse<nlohmann::ordered_json>(json);
  if (!parsed) return Fail(ParseErrorText(parsed.error(), json.size()));
  nlohmann::ordered_json doc = std::move(*parsed);
  if (!doc.is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type ConfigAndCert",
                            doc.type_name()));
  // Keys that the document lacks keep these defaults, so a missing digest is not a parse error and
  // surfaces only in CheckDigest.
  ConfigAndCert b;
  struct TextKey {
    const char* name;
    std::string* field;
  } texts[] = {{"ConfigDigest", &b.ConfigDigest},
               {"Certificate", &b.Certificate},
               {"CertDigest", &b.CertDigest},
               {"PasswordDigest", &b.PasswordDigest}};
  // Members in document order: a later spelling of a key replaces an earlier one.
  for (const auto& [key, value] : doc.items()) {
    if (SameFold(key, "CipherConfig")) {
      if (value.is_null()) {
        b.CipherConfig.reset();
        continue;
      }
      if (!value.is_object())
        return Fail(fmt::format("json: cannot unmarshal {} into Go struct field "
                                "ConfigAndCert.CipherConfig of type map[string]string",
                                value.type_name()));
      // Two spellings of the key merge their members: {"a":"1"} followed by {"b":"2"} yields both,
      // and a repeated member takes the later value. A null between them drops what was collected
      // so far.
      ConfigProperties m = b.CipherConfig ? *b.CipherConfig : ConfigProperties{};
      for (const auto& [k, v] : value.items()) {
        auto text = TextField(v, "CipherConfig");
        if (!text) return Fail(text.error());
        m[k] = *text;
      }
      b.CipherConfig = std::move(m);
      continue;
    }
    for (auto& t : texts) {
      if (!SameFold(key, t.name)) continue;
      auto text = TextField(value, t.name);
      if (!text) return Fail(text.error());
      // A null keeps whatever an earlier spelling of the key stored, instead of clearing it.
      if (!value.is_null()) *t.field = std::move(*text);
    }
  }
  return b;
}

void CCProcesser::GenAESService(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest, &n, EVP_md5(), nullptr);
  // The raw 16 digest bytes are the AES key. This must run before EncryptConfig or DecryptConfig,
  // and both sides need the same password to get the same key.
  Cipher.SetMasterKey(std::string(reinterpret_cast<const char*>(digest), n));
}

Status CCProcesser::EncryptConfig() {
  if (!PlainConfig) return Fail("plain configuration map is nil");
  // Collected in a local map, so a failure on one value leaves Bundle.CipherConfig unchanged. Only
  // values are enciphered; key names stay readable.
  ConfigProperties out;
  for (const auto& [key, value] : *PlainConfig) {
    auto raw = Cipher.Encrypt(value);
    if (!raw) {
      KLOG("[EncryptConfig] Failed to encrypt value: {}, ERROR: {}", key, raw.error());
      return Fail(fmt::format("encrypt value: {}, ERROR: {}", key, raw.error()));
    }
    out[key] = Base64Encode(*raw);
  }
  Bundle.CipherConfig = std::move(out);
  return {};
}

Status CCProcesser::DecryptConfig() {
  if (!Bundle.CipherConfig) return Fail("cipher configuration map is nil");
  ConfigProperties out;
  for (const auto& [key, text] : *Bundle.CipherConfig) {
    // Undoes EncryptConfig in reverse order, base64 first and then the cipher. PlainConfig is
    // replaced only after every value has been read.
    auto raw = Base64Decode(text);
    if (!raw) {
      KLOG("[DecryptConfig] Failed to decode cipher value: {}, ERROR: {}", key, raw.error());
      return Fail(fmt::format("decode cipher value: {}, ERROR: {}", key, raw.error()));
    }
    auto plain = Cipher.Decrypt(*raw);
    if (!plain) {
      KLOG("[DecryptConfig] Failed to decrypt cipher value: {}, ERROR: {}", key, plain.error());
      return Fail(fmt::format("decrypt cipher value: {}, ERROR: {}", key, plain.error()));
    }
    out[key] = std::move(*plain);
  }
  PlainConfig = std::move(out);
  return {};
}

}  // namespace yub::keeper::service
