/*
 * Plays the agent inside a virtual machine, which takes encrypted arguments from the machine's
 * extra configuration and reports its result there. Configure sets the outcome and switches the
 * agent on. Written then starts a run when it finds arguments waiting, and Polled counts reads
 * until the run ends and its log, message and exit code are stored in the same items. The caller
 * owns the items and passes them in, while the runs and the state of each machine are kept here
 * under mu_.
 */
#include "testing/pellory_agent.h"

#include <map>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "common/encoding/base64.h"

namespace yub::testsupport {

namespace {

using json = nlohmann::json;

constexpr char kArguments[] = "guestinfo.solution.operation.arguments";
constexpr char kExitCode[] = "guestinfo.solution.operation.exitcode";
constexpr char kExitMessage[] = "guestinfo.solution.operation.exitmsg";
// A prefix, not a whole key: the pieces of the log go under this text followed by 1, 2, 3 and so
// on.
constexpr char kOutput[] = "guestinfo.solution.operation.output";
// Pieces this long, so that a log of a few lines spans several keys.
constexpr std::size_t kPieceLength = 96;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a Key whose generation failed can be
// destroyed as well.
struct PelloryAgent::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// The first item with the right type and key decides. A missing key, a value that is not text and
// an empty text all give "".
std::string ExtraConfigValue(const json& items, const std::string& key) {
  if (!items.is_array()) return "";
  for (const auto& item : items) {
    if (item.is_object() && item.value("_type", "") == "ExtraConfigType" && item.value("key", "") == key) {
      const json& v = item.value("value", json());
      return v.is_string() ? v.get<std::string>() : "";
    }
  }
  return "";
}

// Changes only the value of an existing item, so its other fields survive. Items that are not an
// array are replaced by a new one.
void SetExtraConfigValue(json& items, const std::string& key, const std::string& value) {
  if (!items.is_array()) items = json::array();
  for (auto& item : items) {
    if (item.is_object() && item.value("_type", "") == "ExtraConfigType" && item.value("key", "") == key) {
      item["value"] = value;
      return;
    }
  }
  items.push_back({{"_type", "ExtraConfigType"}, {"key", key}, {"value", value}, {"required", false}});
}

PelloryAgent::PelloryAgent() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(2048);
  if (key_->pkey == nullptr) throw std::runtime_error("pellory-fake: cannot make the agent key");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, key_->pkey);
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(out, &data);
  public_pem_.assign(data, static_cast<std::size_t>(n));
  BIO_free(out);
}

// Defined here because the unique_ptr needs the complete Key type to delete it.
PelloryAgent::~PelloryAgent() = default;

std::string PelloryAgent::Configure(const json& value) {
  if (!value.is_object()) return "agent must be an object";
  // The values are collected in a fresh Settings and stored only after every check has passed. A
  // refused value therefore leaves the previous settings untouched, and a key left out falls back
  // to its default, not to its earlier value.
  Settings s;
  if (value.contains("exitcode")) {
    if (!value["exitcode"].is_string()) return "agent.exitcode must be a text";
    s.exit_code = value["exitcode"];
  }
  if (value.contains("exitmsg")) {
    if (!value["exitmsg"].is_string()) return "agent.exitmsg must be a text";
    s.exit_message = value["exitmsg"];
  }
  if (value.contains("log")) {
    if (!value["log"].is_array() && !value["log"].is_string()) return "agent.log must be a list or a text";
    s.log = value["log"];
  }
  if (value.contains("runningPolls")) {
    if (!value["runningPolls"].is_number_integer()) return "agent.runningPolls must be a number";
    s.running_polls = value["runningPolls"];
  }
  if (value.contains("powerOff")) {
    if (!value["powerOff"].is_boolean()) return "agent.powerOff must be true or false";
    s.power_off = value["powerOff"];
  }
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
  active_ = true;
  return "";
}

bool PelloryAgent::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void PelloryAgent::MediaInserted(const std::string& vm_uuid, const json& media) {
  std::lock_guard lock(mu_);
  // Kept for the next run: Written copies the media into its record, so a later insertion does not
  // change runs already recorded.
  machines_[vm_uuid].media = media;
}

// Turns hexadecimal text into bytes and decrypts them block by block. Failure is told through why,
// which is not touched on success, so the caller must pass it in empty. It takes no lock; the key
// does not change after construction.
std::string PelloryAgent::Decipher(const std::string& hex, std::string& why) const {
  // A 2048-bit key has blocks of 256 bytes, or 512 hexadecimal digits. With PKCS #1 padding a
  // block carries at most 245 bytes of text, so 600 bytes arrive as three blocks.
  const std::size_t block = static_cast<std::size_t>(EVP_PKEY_get_size(key_->pkey));
  if (hex.size() % 2 != 0) {
    why = "the arguments are not hexadecimal";
    return "";
  }
  std::string raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      why = "the arguments are not hexadecimal";
      return "";
    }
    raw.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (raw.empty() || raw.size() % block != 0) {
    why = "the arguments are not whole blocks";
    return "";
  }
  std::string plain;
  for (std::size_t at = 0; at < raw.size(); at += block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
    std::string out(block, '\0');
    // Holds the buffer size going in and the length of the plain text coming out, which is shorter
    // than the block; only that many bytes are appended.
    std::size_t n = out.size();
    bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(raw.data() + at), block) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
      why = "a block does not decipher";
      return "";
    }
    plain.append(out.data(), n);
  }
  return plain;
}

void PelloryAgent::Written(const std::string& vm_uuid, json& items) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  // A run starts only from exit code "-1" with arguments present. The code becomes "-2" below, so
  // writing the same items again does not start a second run.
  if (ExtraConfigValue(items, kExitCode) != "-1") return;
  const std::string cipher = ExtraConfigValue(items, kArguments);
  if (cipher.empty()) return;
  Machine& m = machines_[vm_uuid];
  json run = {{"vm", vm_uuid}, {"arguments", json()}, {"media", m.media}, {"error", ""}};
  std::string why;
  std::string text = Decipher(cipher, why);
  if (why.empty()) {
    auto decoded = common::encoding::Base64Decode(text);
    if (!decoded) {
      why = "the arguments are not base64";
    } else {
      json doc = json::parse(*decoded, nullptr, false);
      if (doc.is_discarded()) {
        why = "the arguments are not JSON";
      } else {
        run["arguments"] = doc;
      }
    }
  }
  // Arguments that cannot be read still make a run, recorded with the reason and null arguments.
  // The machine counts as running, and Polled later reports the configured result all the same.
  run["error"] = why;
  runs_.push_back(run);
  m.running = true;
  m.reads = 0;
  SetExtraConfigValue(items, kExitCode, "-2");
}

// True only when a run ends with the machine powering off; the items then stay as they are,
// without log or exit code.
bool PelloryAgent::Polled(const std::string& vm_uuid, json& items) {
  std::lock_guard lock(mu_);
  auto it = machines_.find(vm_uuid);
  if (it == machines_.end() || !it->second.running) return false;
  Machine& m = it->second;
  // With running_polls at 2 the first two reads see the run going on and the third ends it; with 0
  // the first read does.
  if (m.reads++ < settings_.running_polls) return false;
  m.running = false;
  if (settings_.power_off) return true;
  std::string log;
  if (settings_.log.is_string()) {
    log = settings_.log.get<std::string>();
  } else {
    std::string lines;
    // Each entry of a list becomes one line of JSON, and the lines are encoded together. A log
    // given as text is used as it is, with no encoding added.
    for (const auto& line : settings_.log) lines += line.dump() + "\n";
    log = common::encoding::Base64Encode(lines);
  }
  // The pieces by key in one pass: a log of thousands of pieces is set in linear time.
  if (!items.is_array()) items = json::array();
  // The map points into items, so the array must not grow while it is in use. New pieces wait in
  // added and are appended after the loop. Of several items with one key the first is kept, the
  // one ExtraConfigValue reads.
  std::map<std::string, json*> present;
  for (auto& item : items) {
    if (item.is_object() && item.value("_type", "") == "ExtraConfigType" && item.contains("key") &&
        item["key"].is_string()) {
      present.emplace(item["key"].get<std::string>(), &item);
    }
  }
  json added = json::array();
  // Pieces count from 1: a log of 240 characters gives pieces of 96, 96 and 48 under the numbers 1
  // to 3. An empty log writes none.
  for (std::size_t at = 0, n = 1; at < log.size(); at += kPieceLength, ++n) {
    const std::string key = kOutput + std::to_string(n);
    std::string piece = log.substr(at, kPieceLength);
    if (auto found = present.find(key); found != present.end()) {
      (*found->second)["value"] = std::move(piece);
    } else {
      added.push_back({{"_type", "ExtraConfigType"}, {"key", key}, {"value", std::move(piece)}, {"required", false}});
    }
  }
  for (auto& item : added) items.push_back(std::move(item));
  SetExtraConfigValue(items, kExitMessage, settings_.exit_message);
  SetExtraConfigValue(items, kExitCode, settings_.exit_code);
  return false;
}

json PelloryAgent::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

}  // namespace yub::testsupport
