// Free settings for tuning and troubleshooting: list, set, read and delete configuration keys
// that no other command manages. Built-in keys (those other commands own, the store keeps, or
// the file holds enciphered) are neither listed, set, read nor deleted here.
#pragma once

#include <string_view>

#include "keeper/service/registry.h"
#include "messages/messages.pb.h"

namespace yub::keeper::service {
class ConfigService;
}

namespace yub::keeper::server {

inline constexpr char kKeyEmpty[] = "The Key is empty!";
inline constexpr char kKeyForbidden[] = "The Key can not be changed by this way!";
inline constexpr char kNotSupportOperation[] = "Not support operation!";
inline constexpr char kKeyMalformed[] =
    "The Key must not begin or end with white space or contain control characters!";

// One of the fixed built-in keys or patterns.
bool IsBuiltInKey(std::string_view key);
// Built-in, or a key whose value the properties file enciphers.
bool IsGuardedKey(std::string_view key);

// DebugList: every unguarded key and its value as one compact JSON object.
service::Result<messages::OperateReply> DebugList(service::ConfigService& store);
// DebugSetting: Set (then save), Get or Del (then save) of one unguarded key.
service::Result<messages::DebugBody> DebugSetting(service::ConfigService& store,
                                                  const messages::DebugBody& req);

}  // namespace yub::keeper::server
