/*
 * Turns an agent operation's arguments into one enciphered text and reads back what the machine
 * reports about it. Going in, the argument object is dumped as JSON, encoded as base64, encrypted,
 * and stored as the value of a configuration item. Coming back, the exit code is classified, the
 * log pieces are joined, decoded and parsed into entries, and replaying those yields the last
 * error, which becomes the cause in the operation's result. The functions hold no state between
 * calls: item lists are passed in and new ones handed back.
 */
#include "addon-tool/cmd/instance/agent/protocol.h"

#include <map>

#include <fmt/format.h>

#include "addon-tool/crypto/openssl_util.h"
#include "addon-tool/crypto/verifier.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::cmd::instance::agent {

namespace {

using json = nlohmann::json;

// Counts the read of the items the caller already has, so reread runs at most three times.
constexpr int kLogReads = 4;

// The object test has to come first, because value() throws on any other JSON type.
bool IsExtraConfigItem(const json& item, std::string_view key) {
  return item.is_object() && item.value("_type", "") == "ExtraConfigType" && item.contains("key") &&
         item["key"].is_string() && item["key"].get<std::string>() == key;
}

// The order of the tests matters: is_number_integer() is also true for unsigned numbers, so those
// are taken first. A parsed 2 becomes a uint64 and -2 an int64. Arrays and objects end up as their
// JSON text.
logging::Value FieldValue(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_null()) return nullptr;
  return v.dump();
}

std::string TrimLineFeeds(std::string text) {
  std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

}  // namespace

json AgentArguments::ToJson() const {
  json out = {{"host", Host},
              {"port", Port},
              {"auth-token", AuthToken},
              {"api-version", ApiVersion},
              {"no-progress", true},
              {"log-format", "json"},
              {"encryption-key", EncryptionKey},
              {"name", Name},
              {"operation", Operation},
              {"scope", Scope},
              {"scope-all", ScopeAll},
              {"context", Context.is_object() ? Context : json::object()}};
  if (Level == logging::LogLevel::kTrace) {
    out["trace"] = true;
  } else if (Level == logging::LogLevel::kDebug) {
    out["debug"] = true;
  }
  if (!Certificate.empty()) out["certificate"] = Certificate;
  // The prefix keeps inputs apart from the fixed keys: an input called "host" becomes "input-host"
  // and leaves the connection's host alone.
  if (Inputs.is_object()) {
    for (const auto& [name, value] : Inputs.items()) out["input-" + name] = value;
  }
  return out;
}

errors::Result<std::string> EncodeArguments(const AgentArguments& args) {
  // dump() throws on strings that are not valid UTF-8; callers get that as an error result instead
  // of an exception.
  try {
    const std::string text = args.ToJson().dump();
    return crypto::Base64Encode(crypto::AsBytes(text));
  } catch (...) {
    return std::unexpected(errors::Wrap(std::current_exception(), "cannot write the agent arguments"));
  }
}

// What is encrypted is the base64 text itself, not the JSON under it, so the receiver has to
// decipher first and decode second. A key that cannot be loaded ends here with the cipher's error.
errors::Result<std::string> EncipherArguments(const std::string& base64, const std::string& public_key_pem) {
  auto cipher = crypto::NewAsymmetricCipher(crypto::AsBytes(public_key_pem));
  if (!cipher) return std::unexpected(cipher.error());
  return (*cipher)->Encrypt(crypto::AsBytes(base64));
}

std::string GetVmExtraConfigProperty(const json& items, std::string_view key) {
  if (!items.is_array()) return "";
  for (const auto& item : items) {
    if (!IsExtraConfigItem(item, key)) continue;
    // One branch is a temporary, so the conditional yields a copy in both cases, and the reference
    // keeps that copy alive until the return.
    const json& v = item.contains("value") ? item["value"] : json();
    return v.is_string() ? v.get<std::string>() : "";
  }
  return "";
}

// Works on its own copy of the list, so a caller sees the change only in the returned value.
// Anything that is not an array is replaced by a new list.
json SetVmExtraConfigProperty(json items, std::string_view key, std::string_view value) {
  if (!items.is_array()) items = json::array();
  for (auto& item : items) {
    if (IsExtraConfigItem(item, key)) {
      item["value"] = std::string(value);
      return items;
    }
  }
  items.push_back(
      {{"_type", "ExtraConfigType"}, {"key", std::string(key)}, {"value", std::string(value)}, {"required", false}});
  return items;
}

errors::Result<json> ExtractExtraConfigFromSection(const utils::JsonMap& section) {
  auto it = section.find("any");
  if (it == section.end()) return std::unexpected(errors::New("virtual machine does not have extra config properties"));
  json items = json::array();
  // An "any" that is not an array gives an empty list, not an error; only a missing "any" fails.
  if (it->second.is_array()) {
    for (const auto& item : it->second) {
      if (item.is_object()) items.push_back(item);
    }
  }
  return items;
}

ExitState ReadExitState(std::string_view exit_code) {
  if (exit_code.empty()) return ExitState::kNotStarted;
  if (exit_code == kExitScheduled) return ExitState::kScheduled;
  if (exit_code == kExitRunning) return ExitState::kRunning;
  // Codes without a meaning of their own, such as "-3" or "x", also count as ended, so a caller
  // waiting for the end does not wait on them forever.
  return ExitState::kEnded;
}

std::string JoinOutputPieces(const json& items, std::size_t limit, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (!items.is_array()) return "";
  // One pass over the items: the value of each piece by its number, the first item of a key
  // winning as for any other key.
  const std::string_view prefix = kKeyOutput;
  // Ordered by number and not by key text, where "output10" would come before "output2".
  std::map<std::uint64_t, const json*> pieces;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("_type");
    auto key = item.find("key");
    if (type == item.end() || key == item.end() || !type->is_string() || !key->is_string()) continue;
    if (type->get_ref<const std::string&>() != "ExtraConfigType") continue;
    const std::string& name = key->get_ref<const std::string&>();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    // A decimal number from 1, without leading zeros, that a piece count can reach.
    if (digits.front() == '0' || digits.size() > 9) continue;
    // At most nine digits get here, so the sum stays below 10^9 and cannot overflow.
    std::uint64_t n = 0;
    bool number = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!number) continue;
    auto value = item.find("value");
    // emplace leaves an existing number alone, which is how the first item wins. A missing value
    // is stored as null so that it still takes the number and ends the join there.
    pieces.emplace(n, value != item.end() ? &*value : nullptr);
  }
  std::string joined;
  std::uint64_t expected = 1;
  for (const auto& [n, value] : pieces) {
    if (n != expected || value == nullptr || !value->is_string()) break;
    const std::string& piece = value->get_ref<const std::string&>();
    if (piece.empty()) break;
    // joined never exceeds limit, so the subtraction below cannot wrap. With limit 50 and pieces
    // of 7, seven pieces give 49 and the eighth adds one character. A text of exactly limit bytes
    // is not cut.
    if (joined.size() + piece.size() > limit) {
      if (cut != nullptr) *cut = true;
      joined.append(piece, 0, limit - joined.size());
      break;
    }
    joined += piece;
    ++expected;
  }
  return joined;
}

std::optional<std::vector<CommandLogEntry>> ParseCommandOutputLog(const json& items, std::string* text,
                                                                  std::size_t limit) {
  bool cut = false;
  std::string joined = JoinOutputPieces(items, limit, &cut);
  if (cut) {
    // Base64 is read in groups of four; the line the cut went through is dropped.
    if (auto decoded = crypto::Base64Decode(joined.substr(0, joined.size() - joined.size() % 4))) {
      joined = crypto::AsText(*decoded);
    }
    // A cut text without a line feed has no whole line and becomes empty, which then reads as an
    // empty log.
    const std::size_t end = joined.rfind('\n');
    joined.resize(end == std::string::npos ? 0 : end + 1);
    logging::WithFields({{"limit", static_cast<std::int64_t>(limit)}})
        .Warn("The agent machine's log is longer than the limit: the rest of it is dropped");
  } else if (auto decoded = crypto::Base64Decode(joined)) {
    joined = crypto::AsText(*decoded);
  }
  if (text != nullptr) *text = joined;
  // Lines become a JSON array by turning line feeds into commas: "{a}\n{b}\n" becomes "[{a},{b}]".
  // Outer line feeds are trimmed because a trailing comma is not JSON; an empty log gives "[]".
  // JSON strings cannot hold a raw line feed, so a replaced one is never part of a value.
  std::string body = TrimLineFeeds(joined);
  std::string list = "[";
  for (char c : body) list += c == '\n' ? ',' : c;
  list += "]";
  json parsed = common::boundedjson::ParseOrDiscarded(list);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<CommandLogEntry> out;
  // One element that is not an object rejects the whole log, before any entry is built.
  for (const auto& object : parsed) {
    if (!object.is_object()) return std::nullopt;
  }
  for (const auto& object : parsed) {
    CommandLogEntry entry;
    for (const auto& [key, value] : object.items()) {
      if (key == "msg") {
        entry.Msg = value.is_string() ? value.get<std::string>() : value.dump();
      } else if (key == "level") {
        if (value.is_string()) entry.Level = logging::ParseLevel(value.get<std::string>());
      } else {
        entry.Fields[key] = FieldValue(value);
      }
    }
    // Entries without a message are dropped, even when they carry fields.
    if (!entry.Msg.empty()) out.push_back(std::move(entry));
  }
  return out;
}

errors::Result<std::vector<CommandLogEntry>> GetCommandOutputLog(
    const json& items, const std::function<errors::Result<json>()>& reread) {
  json current = items;
  std::string text;
  for (int read = 1;; ++read) {
    // Each failed parse overwrites text, so after the loop it holds the log of the last read.
    if (auto entries = ParseCommandOutputLog(current, &text)) return std::move(*entries);
    if (read == kLogReads) break;
    auto again = reread();
    if (!again) return std::unexpected(again.error());
    current = std::move(*again);
  }
  return std::vector<CommandLogEntry>{{.Msg = text, .Level = logging::LogLevel::kError, .Fields = {}}};
}

errors::Error ReplayLog(const std::vector<CommandLogEntry>& entries, const logging::Logger& logger) {
  // Points into entries, which outlives the call, so no message is copied until the end.
  const CommandLogEntry* last_error = nullptr;
  for (const auto& entry : entries) {
    logger.WithFields(entry.Fields).Write(entry.Msg, entry.Level);
    if (entry.Level == logging::LogLevel::kError || entry.Level == logging::LogLevel::kPanic) last_error = &entry;
  }
  // The text is the machine's: taken literally, never as a format.
  if (last_error == nullptr) return errors::Error();
  return errors::New(last_error->Msg);
}

errors::Status OperationResult(std::string_view exit_code, std::string_view exit_message, const errors::Error& cause) {
  // Success is tested first, so a mount failure message left beside code "0" is ignored.
  if (exit_code == kExitSuccess) {
    logging::Debug("Operation completed successfully");
    return {};
  }
  if (exit_message == kExitMountFailed) return std::unexpected(errors::New("unable to mount Solution ISO in agent VM"));
  errors::Error err = errors::Newf("operation completed with error {}", exit_code);
  if (cause) err.CausedBy(cause);
  return std::unexpected(err);
}

}  // namespace yub::addon::cmd::instance::agent
