/*
 * Carries the endpoint, Amazon and platform commands to the keeper and lays out its answers as
 * text. Each call copies the object's fields into a message, sends it through Call, and passes the
 * reply to a Format function; a failed call returns its error unchanged. What is printed is
 * therefore what the keeper sent back, not what was typed.
 */
#include "admin-tool/cli/model/platforms.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>

#include "admin-tool/cli/model/colour.h"
#include "admin-tool/cli/model/endpoint.h"
#include "admin-tool/cli/model/server.h"
#include "messages/messages.pb.h"

namespace yub::admin::model {

const std::set<std::string>& kinds() {
  static const std::set<std::string> k{"Admin", "S3"};
  return k;
}

// Only the separator with its spaces is refused: "a=b" passes, "a = b" does not. The name in what
// opens the message, so the user sees which value was meant.
std::expected<void, Error> CheckStorable(const std::string& what, const std::string& text) {
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos ||
      text.find(" = ") != std::string::npos)
    return std::unexpected(Error{Kind::kInput, what + " must not contain a line break or \" = \""});
  return {};
}

RuvoEndpoint NewRuvoEndpoint(const std::vector<RuvoOption>& options) {
  RuvoEndpoint r;
  // Options run in the order given, so when two set the same field the later one wins.
  for (const auto& o : options) o(r);
  return r;
}
// Each option keeps its own copy of the value, so it can be applied after the argument is gone,
// and more than once.
RuvoOption WithRuvoName(std::string v) { return [v](RuvoEndpoint& r) { r.Name = v; }; }
RuvoOption WithRuvoKind(std::string v) { return [v](RuvoEndpoint& r) { r.Kind = v; }; }
RuvoOption WithRuvoURL(std::string v) { return [v](RuvoEndpoint& r) { r.URL = v; }; }
RuvoOption WithRuvoUsername(std::string v) { return [v](RuvoEndpoint& r) { r.Username = v; }; }
RuvoOption WithRuvoSecret(std::string v) { return [v](RuvoEndpoint& r) { r.Secret = v; }; }

std::expected<std::string, Error> RuvoEndpoint::Set(Server& server) const {
  messages::RuvoEndpoint req;
  req.set_name(Name);
  req.set_kind(Kind);
  req.set_url(URL);
  req.set_username(Username);
  req.set_secret(Secret);
  auto rep = Call(server, &messages::Keeper::Stub::SetRuvoEndpoint, req);
  if (!rep) return std::unexpected(rep.error());
  std::string text = "Changed the config " + rep->kind() + " successfully\n" + FormatRuvo(*rep, false);
  // A 401 in the reply is a warning, not a failed call: the keeper's message becomes the cause,
  // and the finished text travels along so that it can still be printed.
  if (rep->code() == 401) return std::unexpected(Error{Kind::kWarningEndpoint, rep->message(), text});
  return text;
}

Amazon NewAmazon(const std::vector<AmazonOption>& options) {
  Amazon a;
  for (const auto& o : options) o(a);
  return a;
}
AmazonOption WithAWSRegion(std::string v) { return [v](Amazon& a) { a.Region = v; }; }
AmazonOption WithAccessKey(std::string v) { return [v](Amazon& a) { a.AccessKey = v; }; }
AmazonOption WithSecretKey(std::string v) { return [v](Amazon& a) { a.SecretKey = v; }; }
AmazonOption WithShowSecret(bool v) { return [v](Amazon& a) { a.ShowSecret = v; }; }

std::expected<std::string, Error> Amazon::Set(Server& server) const {
  messages::Amazon req;
  req.set_region(Region);
  req.set_accesskey(AccessKey);
  req.set_secretkey(SecretKey);
  auto rep = Call(server, &messages::Keeper::Stub::SetAmazon, req);
  if (!rep) return std::unexpected(rep.error());
  // After a change the secret key is left out of the text whatever ShowSecret says; only Get
  // follows that setting.
  return "Updated the Amazon configuration successfully\n" + FormatAmazon(*rep, false);
}

std::expected<std::string, Error> Amazon::Get(Server& server) const {
  auto rep = Call(server, &messages::Keeper::Stub::GetAmazon, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return FormatAmazon(*rep, ShowSecret);
}

Platforms NewPlatforms(std::vector<std::string> names, bool ruvo) { return {std::move(names), ruvo}; }

std::expected<std::string, Error> Platforms::Enable(Server& server) const {
  messages::PlatformsRequest req;
  for (const auto& n : Names) {
    auto* p = req.add_platforms();
    // The one Ruvo flag applies to every name in the request.
    p->set_name(n);
    p->set_ruvo(Ruvo);
  }
  auto rep = Call(server, &messages::Keeper::Stub::EnablePlatforms, req);
  if (!rep) return std::unexpected(rep.error());
  std::vector<messages::Platform> list(rep->platforms().begin(), rep->platforms().end());
  return FormatPlatforms(list) + "Please restart YUB service to take effect.\n";
}

std::expected<std::string, Error> ShowPlatforms(Server& server) {
  auto rep = Call(server, &messages::Keeper::Stub::ShowPlatforms, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  std::vector<messages::Platform> list(rep->platforms().begin(), rep->platforms().end());
  return FormatPlatforms(list);
}

std::string FormatRuvo(const messages::RuvoEndpoint& e, bool show_secret) {
  std::string text = "[ " + e.name() + " " + e.kind() + " ]\n";
  // An empty URL stands for an endpoint that is not set up, so the other fields are not looked at.
  if (e.url().empty()) return text + kEmptyBlockLine;
  text += ValueLine(tURL, e.url());
  // Without a username the password line is left out as well, even when secrets are to be shown.
  if (!e.username().empty()) {
    text += ValueLine(tUsername, e.username());
    if (show_secret) text += ValueLine(tPassword, e.secret());
  }
  return text;
}

std::string FormatAmazon(const messages::Amazon& a, bool show_secret) {
  std::string text = std::string("[ ") + awsName + " ]\n";
  // The region decides whether the block counts as empty, even if keys are present.
  if (a.region().empty()) return text + kEmptyBlockLine;
  text += ValueLine(tRegion, a.region());
  text += ValueLine(tAccessKey, a.accesskey());
  if (show_secret) text += ValueLine(tSecretKey, a.secretkey());
  return text;
}

std::string FormatPlatforms(const std::vector<messages::Platform>& platforms) {
  std::vector<messages::Platform> sorted = platforms;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  // Being stable, this second sort keeps the name order within equal codes: b/200, a/201, a/200
  // ends as a/200, b/200, a/201.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.code() < b.code(); });
  std::string text = "[ Platforms ]\n";
  size_t width = 20;
  // Measures every platform, including those skipped below, and counts the marker without its
  // terminating zero.
  for (const auto& p : sorted) width = std::max(width, p.name().size() + (p.ruvo() ? sizeof(kRuvoMarker) - 1 : 0));
  for (const auto& p : sorted) {
    // Only 200, shown as Y, and 201, shown as N, get a line; platforms with other codes are left
    // out.
    if (p.code() != 200 && p.code() != 201) continue;
    std::string name = Title(p.name() + (p.ruvo() ? kRuvoMarker : ""));
    // Pads to the common width plus 20, so names of up to 20 characters put the colon after column
    // 40. The test keeps the unsigned subtraction from wrapping round.
    if (name.size() < width + 20) name.append(width + 20 - name.size(), ' ');
    text += "\t" + name + ": [ " + (p.code() == 200 ? "Y" : "N") + " ]\n";
  }
  return text;
}

}  // namespace yub::admin::model
