/*
 * Turns protobuf requests about storage platforms into calls on the configuration service and
 * packs the outcome into protobuf replies. The two setters differ in order: a ruvo endpoint is
 * saved before its connection test, an Amazon account only after passing one. A hard failure goes
 * back as a failed Result with the service's text, while a failed ruvo test is a normal reply with
 * its own code. Both platform calls answer by reading the store back, so the reply shows what is
 * stored rather than what was asked.
 */
#include "keeper/server/platform_handlers.h"

#include "keeper/service/amazon.h"
#include "keeper/service/config.h"
#include "keeper/service/log.h"
#include "keeper/service/ssl_client.h"

namespace yub::keeper::server {
namespace {

// phrase finishes the sentence: ShowPlatforms logs "ShowPlatforms function has been called by CLI
// to show platforms".
#define CALLED(method, phrase) KLOG("{} function has been called by CLI to {}", method, phrase)

messages::PlatformsResponse Answered(service::ConfigService& store) {
  messages::PlatformsResponse rep;
  rep.set_code(200);
  for (auto& p : PlatformMessages(service::Platforms::Show(store))) *rep.add_platforms() = std::move(p);
  return rep;
}

}  // namespace

messages::RuvoEndpoint RuvoMessage(const service::Ruvo& ruvo, int code) {
  messages::RuvoEndpoint m;
  m.set_code(code);
  m.set_name(ruvo.name);
  m.set_kind(ruvo.kind);
  m.set_url(ruvo.url);
  m.set_username(ruvo.username);
  m.set_secret(ruvo.secret);
  return m;
}

std::vector<messages::Platform> PlatformMessages(const std::vector<service::PlatformState>& states) {
  std::vector<messages::Platform> out;
  for (const auto& s : states) {
    messages::Platform p;
    p.set_code(s.code);
    p.set_name(s.name);
    p.set_ruvo(s.ruvo);
    out.push_back(std::move(p));
  }
  return out;
}

service::Result<messages::RuvoEndpoint> SetRuvoEndpoint(service::ConfigService& store, const messages::RuvoEndpoint& req,
                                                        const service::HttpClientFactory& client) {
  CALLED("SetRuvoEndpoint", "set ruvo endpoint");
  auto ruvo = service::NewRuvo(req.name(), req.kind(), req.url(), req.username(), req.secret());
  if (!ruvo) {
    KLOG("[SetRuvoEndpoint] Failed to create ruvo instance, ERROR: {}", ruvo.error());
    return service::Fail(ruvo.error());
  }
  if (auto r = ruvo->Set(store); !r) {
    KLOG("[SetRuvoEndpoint] Failed to save the ruvo configuration into file system, ERROR: {}", r.error());
    return service::Fail(r.error());
  }
  KLOG("[SetRuvoEndpoint] RUVO Endpoint has been set successfully");
  // Built from ruvo rather than req, so the reply shows the values as kept: a url sent with a
  // trailing slash comes back without it.
  auto rep = RuvoMessage(*ruvo, 200);
  // Used when client is empty. It captures store by reference, so it must not outlive store.
  auto keepers_client = [&store] { return service::GetSSLClient(&store); };
  if (auto t = ruvo->Test(client ? client : service::HttpClientFactory(keepers_client)); !t) {
    KLOG("[SetRuvoEndpoint] Failed to pass the ruvo connection test and the ruvo configuration has been set, "
         "ERROR: {}",
         t.error());
    // Replaces the 200 given to RuvoMessage; what Set saved is not rolled back.
    rep.set_code(401);
    rep.set_message(t.error());
  }
  return rep;
}

service::Result<messages::Amazon> SetAmazon(service::ConfigService& store, const messages::Amazon& req,
                                            aws::AmazonClientOptions options) {
  CALLED("SetAmazon", "set amazon configurations into file system via keeper");
  auto amazon = service::NewAmazon(req.region(), req.accesskey(), req.secretkey());
  if (!amazon) {
    KLOG("[SetAmazon] Failed to new amazon instance, ERROR: {}", amazon.error());
    return service::Fail(amazon.error());
  }
  // Must stay ahead of Set: an account that fails here returns early and leaves the stored one as
  // it was.
  if (auto t = amazon->TestALL(std::move(options)); !t) {
    KLOG("[SetAmazon] Failed to pass the amazon connections test, ERROR: {}", t.error());
    return service::Fail(t.error());
  }
  if (auto r = amazon->Set(store); !r) {
    KLOG("[SetAmazon] Failed to save the amazon configurations into file system, ERROR: {}", r.error());
    return service::Fail(r.error());
  }
  return req;
}

messages::Amazon GetAmazon(service::ConfigService& store) {
  CALLED("GetAmazon", "get amazon configurations from keeper");
  auto a = service::GetAmazon(store);
  messages::Amazon rep;
  rep.set_region(a.Region);
  rep.set_accesskey(a.AccessKey);
  rep.set_secretkey(a.SecretKey);
  return rep;
}

service::Result<messages::PlatformsResponse> EnablePlatforms(service::ConfigService& store,
                                                             const messages::PlatformsRequest& req) {
  CALLED("EnablePlatforms", "enable platforms for YUB");
  std::string names;
  // The parentheses keep each ?: apart from the +, which binds tighter. ecs followed by a ruvo
  // platform ceph gives "ecs, ceph (ruvo)".
  for (const auto& p : req.platforms()) names += (names.empty() ? "" : ", ") + p.name() + (p.ruvo() ? " (ruvo)" : "");
  KLOG("[EnablePlatforms] Requested platforms: [{}]", names);
  // Names gather in this local set first, so one bad name refuses the whole request before Enable
  // writes anything.
  service::Platforms set;
  for (const auto& p : req.platforms())
    if (auto r = set.Register(p.name(), p.ruvo()); !r) return service::Fail(r.error());
  if (auto r = set.Enable(store); !r) {
    KLOG("[EnablePlatforms] Failed to enable platforms, ERROR: {}", r.error());
    return service::Fail(fmt::format("enable platforms, ERROR: {}", r.error()));
  }
  KLOG("[EnablePlatforms] Enable Platforms successfully");
  return Answered(store);
}

messages::PlatformsResponse ShowPlatforms(service::ConfigService& store) {
  CALLED("ShowPlatforms", "show platforms");
  auto rep = Answered(store);
  KLOG("[ShowPlatforms] Show platforms successfully");
  return rep;
}

}  // namespace yub::keeper::server
