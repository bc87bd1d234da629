/*
 * Sends each args or jvmargs request to the keeper as one RPC through Call and shapes the reply
 * into text. A failed call hands its error up unchanged and no text is built. The list alone needs
 * decoding: ListArgs passes the reply's message to FormatArgsList, which reads it as JSON.
 * CheckArgsKey stands apart from this path, so a key is checked where the caller runs it before
 * ArgsOpt.
 */
#include "admin-tool/cli/model/args.h"

#include <google/protobuf/empty.pb.h>

#include <map>
#include <nlohmann/json.hpp>

#include "admin-tool/cli/model/server.h"
#include "common/boundedjson/bounded_json.h"
#include "common/encoding/utf8.h"

namespace yub::admin::model {

std::expected<void, Error> CheckArgsKey(const std::string& key) {
  if (common::encoding::HasControlOrEdgeSpace(key))
    return std::unexpected(
        Error{Kind::kInput, "the key must not begin or end with white space or contain control characters"});
  return {};
}

std::expected<std::string, Error> ArgsOpt(Server& s, const Args& a) {
  messages::DebugBody req;
  req.set_key(a.key);
  if (a.opt_type == "Set") {
    req.set_value(a.value);
    req.set_type(messages::DebugBody::Set);
  } else if (a.opt_type == "Delete") {
    req.set_type(messages::DebugBody::Del);
  } else {
    // An opt_type other than the two above is sent as Get, yet the answer still prints the
    // opt_type as given.
    req.set_type(messages::DebugBody::Get);
  }
  auto rep = Call(s, &messages::Keeper::Stub::DebugSetting, req);
  if (!rep) return std::unexpected(rep.error());
  // Key and value come from the reply, so the user sees what the keeper answered and not an echo
  // of the input.
  return a.opt_type + " Successfully: \n" + rep->key() + " = " + rep->value() + "\n";
}

// The list is printed whole or not at all: one value that is not a text fails it.
// {"b":"2","B":"x"} prints B first, as byte 0x42 sorts before 0x62.
std::expected<std::string, Error> FormatArgsList(const std::string& json) {
  std::map<std::string, std::string> items;  // byte order
  try {
    auto parsed = common::boundedjson::Parse(json);
    if (!parsed) return std::unexpected(Error{Kind::kDecode, parsed.error().message});
    const auto& doc = *parsed;
    if (!doc.is_object()) return std::unexpected(Error{Kind::kDecode, "the list is not a JSON object"});
    for (const auto& [k, v] : doc.items()) {
      if (!v.is_string()) {
        return std::unexpected(Error{Kind::kDecode, "the value of " + k + " is not a text"});
      }
      items[k] = v.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{Kind::kDecode, e.what()});
  }
  std::string out = "[Args]\n";
  for (const auto& [k, v] : items) out += "\t" + k + " = " + v + "\n";
  return out;
}

std::expected<std::string, Error> ListArgs(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::DebugList, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return FormatArgsList(rep->message());
}

std::expected<std::string, Error> SetJvmargs(Server& s, const std::string& options) {
  // The request reuses the reply message type; its message field carries the options.
  messages::OperateReply req;
  req.set_message(options);
  auto rep = Call(s, &messages::Keeper::Stub::SetJvmargs, req);
  if (!rep) return std::unexpected(rep.error());
  return "Changed the jvm arguments successfully!\n[Java Options]\n\t" + rep->message() + "\n";
}

std::expected<std::string, Error> DeleteJvmargs(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::DeleteJvmargs, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return std::string("Deleted the jvm arguments successfully!\n");
}

std::expected<std::string, Error> ShowJvmargs(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::ShowJvmargs, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  // An empty message means none are set and gets its own sentence, not a heading over a blank
  // line.
  if (rep->message().empty()) return std::string("The jvm arguments has not been set!\n");
  return "[Java Options]\n\t" + rep->message() + "\n";
}

}  // namespace yub::admin::model
