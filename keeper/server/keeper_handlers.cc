/*
 * Answers the keeper's gRPC calls. The free functions build their replies from the config store
 * alone; the KeeperHandlers methods are thin adapters that pass on the services a call needs, copy
 * out a plain reply or let Answer turn a Result into a grpc::Status, and report std::bad_alloc
 * through OutOfMemory. Calls that may wait on outside systems first take a SlowCallTicket from
 * slow_calls_ and answer Busy when they get none. The code field inside a reply is separate from
 * the gRPC status, which is what carries a handler's failure.
 */
#include "keeper/server/keeper_handlers.h"

#include <map>
#include <new>

#include "common/gojson/go_json.h"
#include "keeper/server/config_handlers.h"
#include "keeper/server/debug_settings.h"
#include "keeper/server/rpc_certificate.h"
#include "keeper/server/rpc_plugin.h"
#include "keeper/server/endpoint_handlers.h"
#include "keeper/server/platform_handlers.h"
#include "keeper/server/system_handlers.h"
#include "keeper/service/config.h"
#include "keeper/service/jvmargs.h"
#include "keeper/service/log.h"

namespace yub::keeper::server {
namespace {

#define CALLED(method, phrase) KLOG("{} function has been called by CLI to {}", method, phrase)

// A handler's failure: status Unknown with its text; the reply is not delivered.
grpc::Status Failed(const std::string& text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

// Turns a handler's Result into the gRPC answer: on success the value is moved into *out, on
// failure *out stays untouched and the error text becomes the status message.
template <class Rep>
grpc::Status Answer(service::Result<Rep> r, Rep* out) {
  if (!r) return Failed(r.error());
  *out = std::move(*r);
  return grpc::Status::OK;
}

std::string PortOrDefault(service::ConfigService& store) {
  // Only an absent key gives 443; a port stored as empty text is used as it is.
  auto port = store.GetConfigValueWithCheck("server.port");
  return port ? *port : "443";
}

}  // namespace

// Shares its status code with OutOfMemory, so a client can tell the two apart only by the text.
grpc::Status Busy() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "the keeper is busy with other calls that wait on outside systems, try again later");
}

grpc::Status OutOfMemory(const char* method) {
  KLOG("[{}] Failed to finish the call, ERROR: out of memory", method);
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the keeper ran out of memory for this call");
}

// Exact match on the version text: "4" gives 1.0.1 and "1" to "3" share 1.0.0, while "8", "04" or
// an empty version give an empty string, so callers must expect to get no release.
std::string ReleaseOf(const std::string& version) {
  static const std::map<std::string, std::string> kReleases{
      {"1", "1.0.0"}, {"2", "1.0.0"}, {"3", "1.0.0"}, {"4", "1.0.1"}, {"5", "1.5.0"}, {"6", "2.1.0"}};
  auto it = kReleases.find(version);
  return it == kReleases.end() ? "" : it->second;
}

messages::OperateReply TestRPC() {
  CALLED("TestRPC", "test whether the connection is normal or not");
  messages::OperateReply rep;
  rep.set_code(200);
  rep.set_message("ok");
  return rep;
}

messages::OperateReply GetYUBInfo(service::ConfigService& store) {
  CALLED("GetYUBInfo", "get YUB's URL related information");
  // Both parts are strings, so swapping the names would still compile and would exchange from and
  // to in the reply.
  auto [from, to] = store.GetVersions();
  messages::OperateReply rep;
  rep.set_code(200);
  rep.set_message(gojson::Object({
      {"from", ReleaseOf(from)},
      {"to", ReleaseOf(to)},
      {"yub_url", "https://%s:%s"},
      {"yub_username", store.GetConfigValue("wyx.plr-endpoint.username")},
      {"yub_password", store.GetConfigValue("wyx.plr-endpoint.password")},
      {"yub_port", PortOrDefault(store)},
  }));
  return rep;
}

messages::YUBURL ShowYUBURL(service::ConfigService& store) {
  CALLED("ShowYUBURL", "get yub host and port");
  messages::YUBURL rep;
  auto host = store.GetConfigValueWithCheck("yub.host");
  // Asks whether the key exists, not whether it holds text: an empty host still gives a URL with
  // code 200, while a missing one leaves url empty with code 404, and the gRPC status is OK in
  // both cases.
  if (!host) {
    rep.set_code(404);
    return rep;
  }
  rep.set_url("https://" + *host + ":" + PortOrDefault(store));
  KLOG("[ShowYUBURL] Get YUB URL successfully");
  rep.set_code(200);
  return rep;
}

service::Result<messages::OperateReply> SetJvmargs(service::ConfigService& store, const messages::OperateReply& req) {
  CALLED("SetJvmargs", "Set the java options argument");
  // The reply is built only after Set has succeeded; a failure such as a save error goes back as
  // text and through Answer becomes an UNKNOWN status.
  if (auto r = service::Jvmargs::Set(store, req.message()); !r) {
    KLOG("[SetJvmargs] Failed to set java options, ERROR:  {}", r.error());
    return service::Fail(r.error());
  }
  KLOG("[SetJvmargs] YUB java options has been set");
  messages::OperateReply rep;
  rep.set_code(200);
  rep.set_message(req.message());
  return rep;
}

// Succeeds also when no options were set; either way the reply's message stays empty.
service::Result<messages::OperateReply> DeleteJvmargs(service::ConfigService& store) {
  CALLED("DeleteJvmargs", "Delete the java options argument");
  if (auto r = service::Jvmargs::Delete(store); !r) {
    KLOG("[DeleteJvmargs] Failed to delete java options, ERROR:  {}", r.error());
    return service::Fail(r.error());
  }
  KLOG("[DeleteJvmargs] YUB java options has been deleted");
  messages::OperateReply rep;
  rep.set_code(200);
  return rep;
}

messages::OperateReply ShowJvmargs(service::ConfigService& store) {
  CALLED("ShowJvmargs", "Show the java options argument");
  messages::OperateReply rep;
  rep.set_code(200);
  // With no options stored the message is empty and the code is still 200, so this reply does not
  // tell unset from empty.
  rep.set_message(store.GetConfigValue(service::kJavaOptionsKey));
  return rep;
}

using Ctx = KeeperHandlers::Ctx;
using Empty = KeeperHandlers::Empty;

// Inside the class the bare name TestRPC means this method, so server:: is needed to reach the
// free function, here and in the methods below. The try covers building the reply as well as
// storing it, so an allocation that fails in either step ends the call with a status.
grpc::Status KeeperHandlers::TestRPC(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    *rep = server::TestRPC();
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("TestRPC");
  }
}
grpc::Status KeeperHandlers::GetYUBInfo(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    *rep = server::GetYUBInfo(*services_.config);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("GetYUBInfo");
  }
}
grpc::Status KeeperHandlers::ShowYUBURL(Ctx*, const Empty*, messages::YUBURL* rep) {
  try {
    *rep = server::ShowYUBURL(*services_.config);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("ShowYUBURL");
  }
}
grpc::Status KeeperHandlers::DebugSetting(Ctx*, const messages::DebugBody* req, messages::DebugBody* rep) {
  try {
    return Answer(server::DebugSetting(*services_.config, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("DebugSetting");
  }
}
grpc::Status KeeperHandlers::DebugList(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    return Answer(server::DebugList(*services_.config), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("DebugList");
  }
}
grpc::Status KeeperHandlers::SetJvmargs(Ctx*, const messages::OperateReply* req, messages::OperateReply* rep) {
  try {
    return Answer(server::SetJvmargs(*services_.config, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("SetJvmargs");
  }
}
grpc::Status KeeperHandlers::DeleteJvmargs(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    return Answer(server::DeleteJvmargs(*services_.config), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("DeleteJvmargs");
  }
}
grpc::Status KeeperHandlers::ShowJvmargs(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    *rep = server::ShowJvmargs(*services_.config);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("ShowJvmargs");
  }
}

grpc::Status KeeperHandlers::RestartAPI(Ctx*, const Empty*, messages::OperateReply* rep) {
  // Taken before the try and before any work, so a keeper that is already full answers without
  // starting the restart. The ticket is a local and therefore lives until the call returns, by
  // whichever path.
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::RestartAPI(*services_.system), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("RestartAPI");
  }
}
grpc::Status KeeperHandlers::StartAPI(Ctx*, const messages::DebugArgumentList* req, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    // validate goes over as a pointer while system is dereferenced, so a null validate service
    // reaches StartAPI and has to be dealt with there.
    return Answer(server::StartAPI(*services_.system, services_.validate, queue_, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("StartAPI");
  }
}
grpc::Status KeeperHandlers::StopAPI(Ctx*, const Empty*, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::StopAPI(*services_.system, queue_), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("StopAPI");
  }
}
// Takes no ticket, so the status can be asked for while slow calls hold all of them.
grpc::Status KeeperHandlers::StatusAPI(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    *rep = server::StatusAPI(*services_.system);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("StatusAPI");
  }
}
// Also without a ticket: progress stays readable while a StartAPI call still holds one.
grpc::Status KeeperHandlers::StartAPIProgress(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    return Answer(server::StartAPIProgress(*services_.system), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("StartAPIProgress");
  }
}
grpc::Status KeeperHandlers::GenerateCert(Ctx*, const messages::CertficateInfo* req, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    // cert is dereferenced without a check, so the certificate service must be bound before calls
    // arrive; the same goes for the other services used with a star.
    return Answer(server::GenerateCert(*services_.cert, queue_, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("GenerateCert");
  }
}
grpc::Status KeeperHandlers::ImportCert(Ctx*, const messages::CertificateUpload* req, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::ImportCert(*services_.cert, queue_, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("ImportCert");
  }
}
// Uses the same queue_ as GenerateCert and ImportCert but takes no ticket, so it is not turned
// away when those are.
grpc::Status KeeperHandlers::DisplayCert(Ctx*, const Empty*, messages::OperateReply* rep) {
  try {
    return Answer(server::DisplayCert(*services_.cert, queue_), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("DisplayCert");
  }
}
// The host name in the request is not used: the parameter has no name, and what the handler works
// with comes from the config and plr services.
grpc::Status KeeperHandlers::InstallPLRPlugin(Ctx*, const messages::HostName*, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::InstallPLRPlugin(*services_.config, *services_.plr), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("InstallPLRPlugin");
  }
}
grpc::Status KeeperHandlers::RemovePLRPlugin(Ctx*, const Empty*, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::RemovePLRPlugin(*services_.config, *services_.plr), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("RemovePLRPlugin");
  }
}
grpc::Status KeeperHandlers::ListWYXPlugin(Ctx*, const Empty*, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::ListWYXPlugin(*services_.config, *services_.plr), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("ListWYXPlugin");
  }
}
grpc::Status KeeperHandlers::GetInstalledWYXPluginInfo(Ctx*, const Empty*, messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::GetInstalledWYXPluginInfo(*services_.plr), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("GetInstalledWYXPluginInfo");
  }
}
grpc::Status KeeperHandlers::SetEndpointConfig(Ctx*, const messages::EndpointConfig* req,
                                               messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::SetEndpointConfig(*services_.endpoint, *req, queue_), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("SetEndpointConfig");
  }
}
// Reading takes no ticket, unlike SetEndpointConfig, so it is not answered with Busy when the slow
// calls are at their limit.
grpc::Status KeeperHandlers::GetEndpointConfig(Ctx*, const messages::EndpointConfig* req,
                                               messages::OperateReply* rep) {
  try {
    return Answer(server::GetEndpointConfig(*services_.endpoint, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("GetEndpointConfig");
  }
}
grpc::Status KeeperHandlers::Validate(Ctx*, const Empty*, messages::ValidateResponse* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    auto* validate = services_.validate;
    // The one service tested for null here. The test stands after the ticket, so a full keeper
    // answers Busy even when no validate service is bound.
    if (!validate) return Failed("Get ValidateService Error");
    *rep = server::Validate(*validate);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("Validate");
  }
}
grpc::Status KeeperHandlers::SetSystemEndpoint(Ctx*, const messages::SystemEndpointRequest* req,
                                               messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::SetSystemEndpoint(*services_.endpoint, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("SetSystemEndpoint");
  }
}
grpc::Status KeeperHandlers::Export(Ctx*, const messages::ExportRequest* req, messages::ExportResponse* rep) {
  try {
    return Answer(server::Export(*services_.config, *services_.cert, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("Export");
  }
}
grpc::Status KeeperHandlers::Import(Ctx*, const messages::UploadRequest* req, messages::OperateReply* rep) {
  try {
    return Answer(server::Import(*services_.config, *services_.cert, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("Import");
  }
}
grpc::Status KeeperHandlers::Show(Ctx*, const Empty*, messages::ConfigurationResponse* rep) {
  try {
    *rep = server::Show(*services_.config);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("Show");
  }
}
// Needs a ticket, while ShowPlatforms below does not, so the platforms can still be listed when
// enabling them is turned away.
grpc::Status KeeperHandlers::EnablePlatforms(Ctx*, const messages::PlatformsRequest* req,
                                             messages::PlatformsResponse* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::EnablePlatforms(*services_.config, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("EnablePlatforms");
  }
}
grpc::Status KeeperHandlers::ShowPlatforms(Ctx*, const Empty*, messages::PlatformsResponse* rep) {
  try {
    *rep = server::ShowPlatforms(*services_.config);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("ShowPlatforms");
  }
}
// Takes a ticket like the Set calls, so it can be answered with Busy, and a caller must not read
// that as a no.
grpc::Status KeeperHandlers::IsSameCert(Ctx*, const messages::EndpointConfig* req,
                                        messages::OperateReply* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::IsSameCert(*services_.endpoint, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("IsSameCert");
  }
}
// Request and reply have the same message type, but rep is filled only from the handler's result,
// so a failure leaves it as it came in.
grpc::Status KeeperHandlers::SetRuvoEndpoint(Ctx*, const messages::RuvoEndpoint* req, messages::RuvoEndpoint* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::SetRuvoEndpoint(*services_.config, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("SetRuvoEndpoint");
  }
}
grpc::Status KeeperHandlers::SetAmazon(Ctx*, const messages::Amazon* req, messages::Amazon* rep) {
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    return Answer(server::SetAmazon(*services_.config, *req), rep);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("SetAmazon");
  }
}
// The handler returns a plain reply rather than a Result, so apart from running out of memory the
// status is OK.
grpc::Status KeeperHandlers::GetAmazon(Ctx*, const Empty*, messages::Amazon* rep) {
  try {
    *rep = server::GetAmazon(*services_.config);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("GetAmazon");
  }
}

}  // namespace yub::keeper::server
