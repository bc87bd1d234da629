/*
 * Builds the text parts of a request: headers, JSON body, path segments, filters, forms and
 * addresses. Each part is escaped for its own place, once. A filter condition therefore leaves
 * Filter unescaped and is percent-encoded when AddQueries writes it into the address as a query
 * value. Functions that can refuse their input return the error as a value.
 */
#include "addon-tool/plr/request.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "addon-tool/utils/text.h"
#include "common/encoding/quote.h"

namespace yub::addon::plr {
namespace {

// Folds ASCII letters alone, whatever the locale; other bytes must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string LastChars(std::string_view text, std::size_t n) {
  // The size check comes first because the unsigned subtraction would wrap for a shorter text.
  return std::string(text.size() <= n ? text : text.substr(text.size() - n));
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (SameName(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  // The header moves to the end of the list and takes the new spelling. name must not view a key
  // held in this list, since Del may destroy it before it is copied.
  Del(name);
  list_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  list_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const auto& kv) { return SameName(kv.first, name); });
}

errors::Result<std::string> JsonBody::Encode() const {
  if (!value_) return std::string("null");
  // type_ and value_ are set together by one constructor, so type_ is not null once value_ is
  // known to be set.
  auto tree = utils::EncodeJsonValue(*type_, value_.get());
  if (!tree) return std::unexpected(errors::Wrap(tree.error()));
  // A text that came from outside (an error message of Pellory kept in a record) may hold bytes
  // that are not UTF-8: they are sent as U+FFFD rather than failing the request.
  return tree->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ExtractUUIDFromFqn(std::string_view text) { return LastChars(text, 36); }
std::string ExtractUUIDFromHref(std::string_view text) { return LastChars(text, 36); }

std::string PathSegment(std::string_view id) {
  static const char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps both indexes within 0 to 15: 0xC3 gives "%C3".
  auto encode = [](std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  std::string out;
  // Dots matter only when they are the whole segment; in "a/../b" the encoded slashes already
  // prevent a step upward. Encode an id just once, as "%" is itself encoded: "%2F" would become
  // "%252F".
  if (id == "." || id == "..") {
    for (unsigned char c : id) encode(out, c);
    return out;
  }
  for (unsigned char c : id) {
    if (c == '/' || c == '?' || c == '#' || c == '%' || c == ' ' || c < 0x20 || c >= 0x7f) {
      encode(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

errors::Result<std::string> Filter(std::string_view key, std::string_view value) {
  if (value.find_first_of(",;*") != std::string_view::npos) {
    return std::unexpected(
        errors::Newf("filter value {} contains a reserved character", common::encoding::GoQuote(value)));
  }
  return fmt::format("{}=={}", key, value);
}

errors::Result<std::string> FilterPrefix(std::string_view key, std::string_view prefix) {
  auto condition = Filter(key, prefix);
  if (!condition) return condition;
  // The wildcard is added after the check, which would refuse it.
  return *condition + "*";
}

errors::Result<std::string> FilterAll(const std::vector<std::pair<std::string_view, std::string_view>>& conditions) {
  std::string out;
  for (const auto& [key, value] : conditions) {
    auto condition = Filter(key, value);
    // One refused value fails the whole filter, so no condition is silently dropped and the result
    // widened.
    if (!condition) return condition;
    if (!out.empty()) out += ";";
    out += *condition;
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  utils::QueryValues values;
  for (const auto& [key, list] : form) {
    for (const auto& v : list) values.emplace_back(key, v);
  }
  return utils::EncodeQuery(std::move(values));
}

errors::Result<std::string> AddQueries(const std::string& address,
                                       const std::vector<Query>& queries) {
  auto url = utils::ParseUrl(address);
  // Parsing comes before the shortcut below, so a malformed address fails even without queries.
  if (!url) return std::unexpected(errors::Wrap(url.error()));
  if (queries.empty()) return address;
  utils::QueryValues values = utils::ParseQuery(url->query);
  for (const auto& q : queries) values.emplace_back(q.Key, q.Value);
  // Only the query is written again; the rest of the address stays as the caller wrote it.
  std::size_t hash = address.find('#');
  std::string fragment = hash == std::string::npos ? "" : address.substr(hash);
  // The path ends at the first "?" or "#", whichever comes earlier; a "?" after "#" belongs to the
  // fragment. npos is the largest value, so a missing mark never wins the min.
  std::string head = address.substr(0, std::min(hash, address.find('?')));
  return head + "?" + utils::EncodeQuery(std::move(values)) + fragment;
}

std::string PlatformUrl(std::string_view host, int port, std::string_view path) {
  if (path.size() >= 4 && path.starts_with("http")) return std::string(path);
  std::string out = fmt::format("https://{}:{}", host, port);
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

}  // namespace yub::addon::plr
