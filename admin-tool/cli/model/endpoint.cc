/*
 * Converts endpoint records between command options, keeper messages and printed blocks. A command
 * builds a record with NewEndpoint, and Set, Get or IsSameCert maps its kind text to a type number
 * before calling the keeper. Set and Get then read the JSON reply back into the same record, so
 * what they print comes from the keeper's answer where it gives values. Failures travel as Error
 * values, and the kind table and line helpers are shared by the printing paths.
 */
#include "admin-tool/cli/model/endpoint.h"


#include <array>
#include <cctype>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "admin-tool/cli/model/server.h"
#include "common/boundedjson/bounded_json.h"
#include "common/encoding/base64.h"
#include "messages/messages.pb.h"

namespace yub::admin::model {
namespace {

// Both lookups scan this one table, so a kind added here works in both directions. The numbers are
// cast straight to the protobuf endpoint type and must stay equal to its values.
const std::array<std::pair<const char*, int>, 10>& KindTable() {
  static const std::array<std::pair<const char*, int>, 10> table = {{
      {kKindYub, 0},
      {kKindDatabase, 1},
      {kKindPellory, 2},
      {kKindCloudianAdmin, 3},
      {kKindCloudianS3, 4},
      {kKindCloudianConsole, 5},
      {kKindCloudianIAM, 6},
      {kKindECSAdmin, 7},
      {kKindECSS3, 8},
      {kKindECSConsole, 9},
  }};
  return table;
}

// The URL line(s) of a kind.
void UrlLines(std::string& text, const Endpoint& e) {
  if (e.Kind == kKindDatabase)
    PrintDBUrl(text, e.URL);
  else
    text += ValueLine(tURL, e.URL);
}

}  // namespace

// The order is the order of display, not of type numbers: 3, 5, 4, 6.
const std::vector<std::string>& CloudianKindList() {
  static const std::vector<std::string> kinds = {kKindCloudianAdmin, kKindCloudianConsole,
                                                 kKindCloudianS3, kKindCloudianIAM};
  return kinds;
}

// Here too the console (9) comes before S3 (8).
const std::vector<std::string>& ECSKindList() {
  static const std::vector<std::string> kinds = {kKindECSAdmin, kKindECSConsole, kKindECSS3};
  return kinds;
}

std::expected<int, std::string> GetEndpointType(const std::string& kind) {
  for (const auto& [text, type] : KindTable())
    if (kind == text) return type;
  return std::unexpected(std::string(kErrUnknownType));
}

std::expected<std::string, std::string> GetEndpointEkind(int type) {
  for (const auto& [text, t] : KindTable())
    if (t == type) return std::string(text);
  return std::unexpected(std::string(kErrUnknownType));
}

std::string ValueLine(const std::string& label, const std::string& value) {
  std::string padded = label;
  // Pads to 30 bytes so the colons line up: "URL" gets 27 blanks. A longer label is kept whole and
  // pushes its colon to the right.
  if (padded.size() < 30) padded.append(30 - padded.size(), ' ');
  return "\t" + padded + ": " + value + "\n";
}

std::string GetMaskString(size_t n) {
  static constexpr char kAlphabet[] = "YUB*MASK";
  std::random_device rd;
  // Both bounds are inclusive, so 0 to 7 reaches the eight characters but not the array's closing
  // NUL, which would otherwise end up in the output.
  std::uniform_int_distribution<int> pick(0, 7);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kAlphabet[pick(rd)];
  return out;
}

// Splits at the first "?" and prints the part before it, then the SSL settings in the order the
// query has them. Other parameters are left out of the output.
void PrintDBUrl(std::string& text, const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) {
    text += ValueLine(tURL, url);
    return;
  }
  text += ValueLine(tURL, url.substr(0, q));
  std::string rest = url.substr(q + 1);
  // Without "sslmode" in the query no SSL line is printed, not even for an sslrootcert that is
  // present.
  if (rest.find("sslmode") == std::string::npos) return;
  size_t start = 0;
  while (true) {
    size_t amp = rest.find('&', start);
    // The last part has no "&" after it, so it takes the rest of the string; the loop ends only
    // after that part has been handled.
    std::string part = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    // A part without "=" or with nothing before it is skipped. The split is at the first "=", so a
    // value may itself contain "=".
    if (eq != std::string::npos && eq > 0) {
      std::string key = part.substr(0, eq);
      if (key == "sslmode") text += ValueLine(tSslModel, part.substr(eq + 1));
      if (key == "sslrootcert") text += ValueLine(tSslCert, part.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
}

std::string FormatURL(const std::string& text) {
  // Only the plain form scheme://host[:port][/path] is rewritten; anything else goes as given.
  size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return text;
  std::string scheme = text.substr(0, sep);
  // The cast to unsigned char is needed because isalnum and tolower are undefined for negative
  // char values, which bytes above 127 can be.
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return text;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = text.substr(sep + 3);
  if (rest.find_first_of("?#@ \t") != std::string::npos) return text;
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.empty()) return text;
  std::string host = authority, port;
  size_t colon = authority.rfind(':');
  bool bracketed = !authority.empty() && authority.front() == '[';
  // In a bracketed IPv6 host only a colon after the "]" starts a port. "[::1]:9000" gives port
  // 9000, while the colons of "[::1]" belong to the host and the scheme's default port is used.
  if (colon != std::string::npos && (!bracketed || colon > authority.find(']'))) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return text;
  } else if (scheme == "https") {
    port = "443";
  } else if (scheme == "http") {
    port = "80";
  } else {
    return text;
  }
  if (host.empty()) return text;
  std::string out = scheme + "://" + host + ":" + port + path;
  if (out.back() == '/') out.pop_back();
  return out;
}

// Standard base64 with padding; nullopt on any other text.
std::optional<std::string> DecodeBase64(const std::string& in) {
  auto decoded = common::encoding::Base64Decode(in);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Parses the text a second time to get the message, since a discarded document carries none. It is
// called only after a parse has failed.
std::string JsonErrorText(const std::string& text) {
  auto doc = common::boundedjson::Parse(text);
  return doc ? "" : doc.error().message;
}

// A JSON null counts as an empty document and changes nothing. Fields are stored one by one, so
// {"url":"u","region":5} has already set URL when it fails on region; after an error the record
// may be a mix of old and new values.
std::expected<void, std::string> Endpoint::ReadDocument(const std::string& json) {
  auto doc = common::boundedjson::ParseOrDiscarded(json);
  if (doc.is_discarded()) return std::unexpected(JsonErrorText(json));
  if (doc.is_null()) return {};
  if (!doc.is_object()) return std::unexpected(std::string("the document is not an object"));
  std::pair<const char*, std::string*> fields[] = {
      {"url", &URL}, {"username", &Username}, {"password", &Password},
      {"region", &Region}, {"token", &Token}};
  for (auto& [key, var] : fields) {
    auto it = doc.find(key);
    // An absent or null field keeps the value the record had. After Set, that is the value that
    // was sent.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string(key) + " is not a text");
    *var = it->get<std::string>();
  }
  return {};
}

// The password line hangs on the username: without a user no password is printed, even with
// show_secret. A masked token is one character longer than the real one, so a token of 10 gives a
// mask of 11.
std::string EndpointLines(const Endpoint& e, bool show_secret) {
  std::string text;
  UrlLines(text, e);
  if (!e.Username.empty()) {
    text += ValueLine(tUsername, e.Username);
    if (show_secret) text += ValueLine(tPassword, e.Password);
  }
  if (!e.Region.empty()) text += ValueLine(tRegion, e.Region);
  if (!e.Token.empty())
    text += ValueLine(tToken, show_secret ? e.Token : GetMaskString(e.Token.size() + 1));
  return text;
}

std::expected<std::string, Error> Endpoint::Set(Server& server) {
  auto type = GetEndpointType(Kind);
  if (!type) return std::unexpected(Error{model::Kind::kInput, type.error()});
  // The request is filled before ReadDocument overwrites these members with the reply.
  messages::EndpointConfig req;
  req.set_url(URL);
  req.set_username(Username);
  req.set_password(Password);
  req.set_type(static_cast<messages::EndpointConfig::EndpointType>(*type));
  req.set_region(Region);
  req.set_token(Token);
  auto reply = Call(server, &messages::Keeper::Stub::SetEndpointConfig, req);
  if (!reply) return std::unexpected(reply.error());
  // The confirmation is started before the reply is decoded, so a decode error still tells the
  // user that the update went through.
  std::string text = "Updated the config " + Kind + " successfully\n";
  if (auto ok = ReadDocument(reply->message()); !ok)
    return std::unexpected(Error{model::Kind::kDecode, text + "decode json error: " + ok.error()});
  text += "[" + Kind + "]\n";
  if (URL.empty()) return text + kEmptyBlockLine;
  if (Kind == kKindDatabase)
    PrintDBUrl(text, URL);
  else
    text += ValueLine(tURL, URL);
  // The block leaves out the password and masks the token whatever ShowPassword says, unlike the
  // block of Get.
  if (!Username.empty()) text += ValueLine(tUsername, Username);
  if (!Region.empty()) text += ValueLine(tRegion, Region);
  if (!Token.empty()) text += ValueLine(tToken, GetMaskString(Token.size() + 1));
  // Tested after the block is complete because the warning carries it as output.
  if (reply->code() == 401)
    return std::unexpected(Error{model::Kind::kWarningEndpoint,
                                 "Warning: the endpoint can't be accessed by yub daemon properly.\n",
                                 text});
  return text;
}

std::expected<std::string, Error> Endpoint::Get(Server& server) {
  auto type = GetEndpointType(Kind);
  if (!type) return std::unexpected(Error{model::Kind::kInput, type.error()});
  messages::EndpointConfig req;
  req.set_type(static_cast<messages::EndpointConfig::EndpointType>(*type));
  auto reply = Call(server, &messages::Keeper::Stub::GetEndpointConfig, req);
  if (!reply) return std::unexpected(reply.error());
  // The message field is an error text or the JSON document depending on the code, so the code has
  // to be checked before the message is parsed.
  if (reply->code() != 200) return std::unexpected(Error{model::Kind::kServer, reply->message()});
  if (auto ok = ReadDocument(reply->message()); !ok)
    return std::unexpected(Error{model::Kind::kDecode, ok.error()});
  std::string text = "[" + Kind + "]\n";
  if (URL.empty()) return text + kEmptyBlockLine;
  return text + EndpointLines(*this, ShowPassword);
}

// Sends neither region nor token and leaves the record unchanged. An empty result means the
// certificate matches, which is why an empty summary from the keeper must become an error and not
// be passed on.
std::expected<std::string, Error> Endpoint::IsSameCert(Server& server) {
  auto type = GetEndpointType(Kind);
  if (!type) return std::unexpected(Error{model::Kind::kInput, type.error()});
  messages::EndpointConfig req;
  req.set_url(URL);
  req.set_username(Username);
  req.set_password(Password);
  req.set_type(static_cast<messages::EndpointConfig::EndpointType>(*type));
  auto reply = Call(server, &messages::Keeper::Stub::IsSameCert, req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code() == 200) return std::string();
  // Without a summary the keeper could not fetch the certificate: nothing was confirmed.
  if (reply->message().empty())
    return std::unexpected(model::Plain("the keeper could not fetch the certificate of " + URL));
  auto decoded = DecodeBase64(reply->message());
  if (!decoded)
    return std::unexpected(Error{model::Kind::kDecode, "illegal base64 data in the certificate summary"});
  return *decoded;
}

std::expected<std::string, Error> ImportDBCert(Server& server, const std::string& body) {
  messages::CertificateUpload req;
  req.set_body(body);
  req.set_type(messages::CertificateUpload::DB);
  auto reply = Call(server, &messages::Keeper::Stub::ImportCert, req);
  if (!reply) return std::unexpected(reply.error());
  // The error text is the bare number, such as "500"; the keeper's message is dropped.
  if (reply->code() != 200) return std::unexpected(Plain(std::to_string(reply->code())));
  return reply->message();
}

std::expected<std::string, Error> SetSystemEndpoint(Server& server, const std::string& url,
                                                    const std::string& region) {
  messages::SystemEndpointRequest req;
  req.set_endpoint(url);
  req.set_region(region);
  auto reply = Call(server, &messages::Keeper::Stub::SetSystemEndpoint, req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code() != 200) return std::unexpected(Plain(std::to_string(reply->code())));
  std::string text = "Updated the YUB endpoint and region successfully\n";
  auto doc = common::boundedjson::ParseOrDiscarded(reply->message());
  // A null document is accepted and leads to a block with empty values.
  if (doc.is_discarded() || (!doc.is_object() && !doc.is_null())) {
    std::string why = doc.is_discarded() ? JsonErrorText(reply->message()) : "the document is not an object";
    return std::unexpected(Error{Kind::kDecode, text + "decode json error: " + why});
  }
  // Keys are matched without regard to case.
  std::string got_url, got_region;
  if (doc.is_object())
    for (const auto& [k, v] : doc.items()) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A value that is not a text is skipped and its line stays empty, where ReadDocument would
      // fail. If two spellings of a key occur, the one visited last wins.
      if (!v.is_string()) continue;
      if (lower == "url") got_url = v.get<std::string>();
      if (lower == "region") got_region = v.get<std::string>();
    }
  return text + "[YUB Endpoint]\n" + "\tURL\t\t: " + got_url + "\n" + "\tRegion\t\t: " + got_region +
         "\n" + "\n";
}

// Options run in the given order after Kind is set, so a later one overrides an earlier one for
// the same field.
Endpoint NewEndpoint(std::string kind, const std::vector<EndpointOption>& options) {
  Endpoint e;
  e.Kind = std::move(kind);
  for (const auto& opt : options) opt(e);
  return e;
}

// The closure keeps its own copy of the value, so an option may outlive its argument and be
// applied more than once.
EndpointOption WithURL(std::string v) {
  return [v](Endpoint& e) { e.URL = v; };
}
EndpointOption WithUsername(std::string v) {
  return [v](Endpoint& e) { e.Username = v; };
}
EndpointOption WithPassword(std::string v) {
  return [v](Endpoint& e) { e.Password = v; };
}
EndpointOption WithToken(std::string v) {
  return [v](Endpoint& e) { e.Token = v; };
}
EndpointOption WithShowPassword(bool v) {
  return [v](Endpoint& e) { e.ShowPassword = v; };
}

// Copies the message into a temporary record so that the block gets the same lines as Get, under a
// title with blanks inside the brackets.
std::expected<std::string, Error> FormatEndpoint(const messages::EndpointConfig& ep,
                                                 bool show_secret) {
  auto kind = GetEndpointEkind(static_cast<int>(ep.type()));
  if (!kind)
    return std::unexpected(Error{model::Kind::kPlain, "fail to get endpoint type, err:\n" + kind.error()});
  Endpoint e = NewEndpoint(*kind, {WithURL(ep.url()), WithUsername(ep.username()),
                                   WithPassword(ep.password()), WithToken(ep.token())});
  // Set directly, as there is no option for the region.
  e.Region = ep.region();
  std::string text = "[ " + *kind + " ]\n";
  // Without a URL the other values are not shown, even if they are filled.
  if (e.URL.empty()) return text + kEmptyBlockLine;
  return text + EndpointLines(e, show_secret);
}

}  // namespace yub::admin::model
