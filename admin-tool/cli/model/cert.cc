/*
 * Runs the keystore operations and turns the keeper's JSON summary into a printed block. The
 * options fill a Cert through NewCert; Import, Generate or Show then makes one call with it.
 * Import and Generate go through CertAnswered, which wants code 200, while Show formats its reply
 * directly; all three end in FormatCert. FormatCert fails on a field of the wrong type, whereas
 * CertValidityWarnings, run by Import after a good answer, skips what it cannot read.
 */
#include "admin-tool/cli/model/cert.h"

#include <google/protobuf/empty.pb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <nlohmann/json.hpp>

#include "admin-tool/cli/model/json_text.h"
#include "admin-tool/cli/model/server.h"
#include "common/boundedjson/bounded_json.h"
#include "common/encoding/base64.h"
#include "common/encoding/quote.h"
#include "common/sysfile/sysfile.h"

namespace yub::admin::model {
namespace {

std::expected<std::string, Error> CertReadAll(int fd, const std::string& path) {
  auto data = common::sysfile::ReadAll(fd);
  if (!data) return std::unexpected(Error{Kind::kReadFile, common::sysfile::OpError("read", path, data.error())});
  return std::move(*data);
}

// A text field of the document: missing or null is empty; another type is a decode error.
std::expected<std::string, Error> CertText(const nlohmann::json& obj, const char* key) {
  std::string text;
  if (auto r = ReadJsonText(obj, key, &text); !r) return std::unexpected(Error{Kind::kDecode, r.error()});
  return text;
}

// False when the n characters would pass the end, so callers may probe a short text without a
// length check of their own.
bool CertDigits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// An RFC 3339 stamp printed as "2029-03-01 10:00:00 +0000 UTC"; missing or null is the zero time.
std::expected<std::string, Error> CertStamp(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string("0001-01-01 00:00:00 +0000 UTC");
  auto bad = [&](const std::string& why) {
    return std::unexpected(Error{Kind::kDecode, std::string("parsing time of \"") + key + "\" as RFC 3339: " + why});
  };
  if (!it->is_string()) return bad("not a text");
  const std::string s = it->get<std::string>();
  // The length must exceed 19 so that s[19], the character after the seconds, can be read below.
  // The && chain tests it before the fixed positions are indexed.
  if (!(CertDigits(s, 0, 4) && s.size() > 19 && s[4] == '-' && CertDigits(s, 5, 2) && s[7] == '-' && CertDigits(s, 8, 2) &&
        s[10] == 'T' && CertDigits(s, 11, 2) && s[13] == ':' && CertDigits(s, 14, 2) && s[16] == ':' && CertDigits(s, 17, 2))) {
    return bad("cannot parse \"" + s + "\"");
  }
  int month = std::stoi(s.substr(5, 2)), day = std::stoi(s.substr(8, 2));
  int hour = std::stoi(s.substr(11, 2)), minute = std::stoi(s.substr(14, 2)), second = std::stoi(s.substr(17, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad("value out of range in \"" + s + "\"");
  }
  size_t at = 19;
  std::string frac;
  // For "2024-03-01T10:00:00.500Z" end stops at 23, frac is "500" and then "5", and at moves on to
  // the Z. ".000" leaves frac empty, so no fraction is printed. A dot with no digit after it is
  // refused.
  if (s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    if (end == at + 1) return bad("cannot parse \"" + s + "\"");
    frac = s.substr(at + 1, end - at - 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    at = end;
  }
  std::string zone;
  // The zone must use up the rest of the text, so anything after it is an error.
  if (s.substr(at) == "Z") {
    zone = "+0000 UTC";
  } else if (s.size() == at + 6 && (s[at] == '+' || s[at] == '-') && CertDigits(s, at + 1, 2) && s[at + 3] == ':' &&
             CertDigits(s, at + 4, 2)) {
    // "+02:00" loses its colon and is printed twice, as "+0200 +0200"; the second stands where
    // "UTC" does for a Z.
    std::string off = s.substr(at, 3) + s.substr(at + 4, 2);
    zone = off + " " + off;
  } else {
    return bad("cannot parse \"" + s + "\"");
  }
  return s.substr(0, 10) + " " + s.substr(11, 8) + (frac.empty() ? "" : "." + frac) + " " + zone;
}

// A failed call keeps its own error; a code other than 200 turns the reply's message into a server
// error instead of parsing it as a summary.
std::expected<std::string, Error> CertAnswered(std::expected<messages::OperateReply, Error> rep, bool with_password) {
  if (!rep) return std::unexpected(rep.error());
  if (rep->code() != 200) return std::unexpected(Error{Kind::kServer, rep->message()});
  return FormatCert(rep->message(), with_password);
}

}  // namespace

Cert NewCert(const std::vector<CertOption>& options) {
  Cert c;
  for (const auto& o : options) o(c);
  return c;
}

// The lambda holds copies of the arguments, so the option may outlive them. The descriptor is
// copied as a plain number and is not closed in this code.
CertOption WithImportMode(int file, std::string path, std::string alias, std::string password) {
  return [=](Cert& c) {
    c.rw = file;
    c.rw_path = path;
    c.alias = alias;
    c.password = password;
  };
}

CertOption WithGenMode(std::string common_name, std::string password) {
  return [=](Cert& c) {
    c.commonName = common_name;
    c.password = password;
  };
}

CertOption WithShowMode(bool with_password) {
  return [=](Cert& c) { c.withPassword = with_password; };
}

std::expected<std::string, Error> FormatCert(const std::string& summary, bool with_password) {
  auto parsed = common::boundedjson::Parse(summary);
  if (!parsed) return std::unexpected(Error{Kind::kDecode, parsed.error().message});
  nlohmann::json doc = std::move(*parsed);
  if (!doc.is_object()) return std::unexpected(Error{Kind::kDecode, "the summary is not a JSON object"});
  std::string out = "[Summary]\n";
  if (auto list = doc.find("cert_list"); list != doc.end() && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(Error{Kind::kDecode, "\"cert_list\" is not a list"});
    int n = 0;
    for (const auto& d : *list) {
      if (!d.is_object() && !d.is_null()) {
        return std::unexpected(Error{Kind::kDecode, "an entry of \"cert_list\" is not an object"});
      }
      // A null entry is read as an empty object: it still takes a number and prints empty texts
      // and zero times.
      const nlohmann::json entry = d.is_null() ? nlohmann::json::object() : d;
      // The order of this array is tied to the indexes f[0] to f[8] below. The fields are decoded
      // before the first is printed, and the first bad one in this order gives the error.
      std::expected<std::string, Error> f[] = {
          CertText(entry, "common"),   CertText(entry, "org_name"), CertText(entry, "org_unit"),
          CertText(entry, "locality"), CertText(entry, "province"), CertText(entry, "conutry"),
          CertStamp(entry, "not_before"), CertStamp(entry, "not_after"), CertText(entry, "friendlyname")};
      for (const auto& v : f)
        if (!v) return std::unexpected(v.error());
      out += "\tCertificate[" + std::to_string(n++) + "]\n";
      out += "\t\tCommonName\t\t: " + *f[0] + "\n";
      out += "\t\tOrganization\t\t: " + *f[1] + "\n";
      out += "\t\tOrganizationalUnit\t: " + *f[2] + "\n";
      out += "\t\tLocality\t\t: " + *f[3] + "\n";
      out += "\t\tProvince\t\t: " + *f[4] + "\n";
      out += "\t\tCountry\t\t\t: " + *f[5] + "\n";
      out += "\t\tNot Before\t\t: " + *f[6] + "\n";
      out += "\t\tNot After\t\t: " + *f[7] + "\n";
      out += "\t\tFriendlyName\t\t: " + *f[8] + "\n";
    }
  }
  // Decoded even when it is not printed, so a password of the wrong type fails the summary in
  // either mode. It is printed once, after the last certificate, not per entry.
  auto password = CertText(doc, "password");
  auto path = CertText(doc, "path");
  if (!password) return std::unexpected(password.error());
  if (!path) return std::unexpected(path.error());
  if (with_password) out += "\t\tPassword\t\t: " + *password + "\n";
  out += "[Path]\n\t" + *path + "\n";
  return out;
}

std::string CertValidityWarnings(const std::string& summary, long long now) {
  // A summary that does not parse ends here too, since a discarded value is not an object; the
  // result is no warnings and no error.
  auto doc = common::boundedjson::ParseOrDiscarded(summary);
  if (!doc.is_object()) return "";
  auto list = doc.find("cert_list");
  if (list == doc.end() || !list->is_array()) return "";
  auto seconds = [](const nlohmann::json& entry, const char* key) -> std::optional<long long> {
    std::string text;
    if (!entry.is_object() || !ReadJsonText(entry, key, &text)) return std::nullopt;
    // strptime leaves fields it does not parse alone, so tm starts from zero.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // *end must be the terminator, or text left after the stamp would pass unnoticed.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, as the Z says; mktime would shift them by the local zone.
    return static_cast<long long>(::timegm(&tm));
  };
  std::string out;
  for (const auto& entry : *list) {
    std::string common;
    if (!entry.is_object() || !ReadJsonText(entry, "common", &common)) continue;
    const std::string name = common::encoding::GoQuote(common);
    // Both limits count as valid: with not_after at 1609459200, that second gives no warning and
    // 1609459201 does. An expired certificate gets no second line about its start. A value from
    // seconds means the field was there as a text, so the lookup and get in the message cannot
    // fail.
    if (auto after = seconds(entry, "not_after"); after && now > *after)
      out += "Warning: the certificate " + name + " expired on " + entry["not_after"].get<std::string>() + "\n";
    else if (auto before = seconds(entry, "not_before"); before && now < *before)
      out += "Warning: the certificate " + name + " is not valid before " + entry["not_before"].get<std::string>() +
             "\n";
  }
  return out;
}

std::expected<std::string, Error> Import(const Cert& c, Server& s) {
  auto body = CertReadAll(c.rw, c.rw_path);
  if (!body) return std::unexpected(body.error());
  messages::CertificateUpload req;
  req.set_body(std::move(*body));
  // Import sends the password in Base64, whereas Generate sends it as given.
  req.set_password(common::encoding::Base64Encode(c.password));
  req.set_alias(c.alias);
  req.set_type(messages::CertificateUpload::YUB);
  auto rep = Call(s, &messages::Keeper::Stub::ImportCert, req);
  // rep is passed as a copy, so its message is still there for the warnings. When text holds a
  // value, rep does too.
  auto text = CertAnswered(rep, false);
  // The keeper takes a keystore out of its dates too; the user hears of it at once.
  if (text) *text += CertValidityWarnings(rep->message(), static_cast<long long>(std::time(nullptr)));
  return text;
}

std::expected<std::string, Error> Generate(const Cert& c, Server& s) {
  messages::CertficateInfo req;
  req.set_host(c.commonName);
  req.set_password(c.password);
  return CertAnswered(Call(s, &messages::Keeper::Stub::GenerateCert, req), false);
}

std::expected<std::string, Error> Show(const Cert& c, Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::DisplayCert, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return FormatCert(rep->message(), c.withPassword);  // the code is not looked at
}

}  // namespace yub::admin::model
