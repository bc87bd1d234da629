/*
 * Stores, reads back and tests endpoint settings, driven by the kind table instead of code for
 * each type. Init binds the configuration store and the services that the tests run on; later
 * calls use those pointers. A certificate passes through two calls: IsSameCert fetches it and
 * remembers the fingerprint when it differs from the recorded one, and a later Set for the same
 * URL confirms against that memory before it writes. Set checks the values before it sets them in
 * the configuration, and one Save at the end puts them into the file.
 */
#include "keeper/service/endpoint_service.h"

#include "common/encoding/quote.h"
#include "keeper/service/base64.h"
#include "keeper/service/cloudian.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/ecs.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"

namespace yub::keeper::service {

EndpointServiceObject::EndpointServiceObject(WYXServicesMap* services, ShownCertificates::Clock now)
    : services_(services), shown_(std::move(now)) {}

std::vector<std::string> EndpointServiceObject::Dependencies() const {
  return {"CONFIG", "DB", "PLR", "CLOUDIAN", "ECS"};
}

// Stops at the first service that can't be bound; pointers bound before it stay set. The names are
// those Dependencies lists, so a new service belongs in both.
Status EndpointServiceObject::Init() {
  const auto& reg = *services_;
  if (auto r = Bind(reg, "CONFIG", &config_, "Get ConfigService Error"); !r) return r;
  if (auto r = Bind(reg, "DB", &testers_.db, "Get DatabaseService Error"); !r) return r;
  if (auto r = Bind(reg, "PLR", &testers_.plr, "Get PLRService Error"); !r) return r;
  if (auto r = Bind(reg, "CLOUDIAN", &testers_.cloudian, "Get CloudianService Error"); !r) return r;
  return Bind(reg, "ECS", &testers_.ecs, "Get ECSService Error");
}

namespace {
// The entries an endpoint setting writes: its keys' values, and the Pellory token.
ConfigProperties EndpointEntries(const KeyList& keys, const EndpointConfig& record, bool with_token) {
  const std::string* values[] = {&record.url, &record.username, &record.password};
  ConfigProperties entries;
  // Keys and values pair by position and the shorter side ends the loop. A one-key kind yields
  // just its URL entry: a user name or password in the request isn't stored, though Push still
  // returns it in the document.
  for (size_t i = 0; i < keys.size() && i < 3; ++i) entries[keys[i]] = *values[i];
  if (with_token) entries[std::string(kPlrApiTokenKey)] = record.token;
  return entries;
}
}  // namespace

// Leaves the call of Save to the caller, so that Push can add the token to the same save.
Status EndpointServiceObject::SaveKeys(const KeyList& keys, const EndpointConfig& record) {
  // All checked before any is set, so a refused value changes nothing.
  auto entries = EndpointEntries(keys, record, false);
  if (auto r = FileSystemStore::CheckEntries(entries); !r) return r;
  for (const auto& [key, value] : entries)
    if (auto r = config_->SetConfigValue(key, value); !r) return r;
  return {};
}

Result<EndpointAnswer> EndpointServiceObject::Set(int type, const EndpointConfig& request) {
  const EndpointKind* kind = EndpointKindOf(type);
  // Kind 0 is in the table but has no test, so it is refused like an unknown type; its URL is set
  // through SetSystem.
  if (kind == nullptr || kind->test == nullptr) return Fail(kUnknownEndpointType);
  return Push(*kind, request);
}

Result<EndpointAnswer> EndpointServiceObject::Push(const EndpointKind& kind,
                                                   const EndpointConfig& request) {
  KLOG("[PushEndpointConfig] Set endpoint with URL {}\n", request.url);
  EndpointConfig record = request;
  if (!record.url.empty() && record.url.back() == '/') record.url.pop_back();
  if (!config_) return Fail("Get ConfigService Error");

  // The database is tested before it is stored, so a failing one leaves the configuration as it
  // was and gives an error. The other kinds are stored first and tested last, and a failed test
  // there gives 401 with the values kept.
  if (kind.type == kDbEndpoint) {
    if (auto r = kind.test(testers_, record); !r) {
      KLOG("[PushEndpointConfig] Endpoint's configuration is not right, ERROR: {}", r.error());
      return Fail(fmt::format("{} can't pass validate", "DB"));
    }
    auto saved = SaveKeys(*kind.keys, record);
    if (saved) saved = config_->Save();
    if (!saved) {
      KLOG("[PushEndpointConfig] Failed to save configuration into file system, ERROR: {}",
           saved.error());
      return Fail(fmt::format("save the configuration, ERROR: {}", saved.error()));
    }
    return EndpointAnswer{200, EncodeEndpointJson(record)};
  }

  // Checked before anything is set or fetched, so a refused value changes nothing.
  if (auto ok = FileSystemStore::CheckEntries(EndpointEntries(*kind.keys, record, kind.type == kPlrEndpoint));
      !ok) {
    KLOG("[PushEndpointConfig] Failed to save endpoint configuration, ERROR: {}", ok.error());
    return Fail(fmt::format("save endpoint configuration into file system, ERROR: {}", ok.error()));
  }
  // The certificate recorded is the one shown to the administrator (or the one recorded before):
  // a leaf swapped since the question is refused before anything is written.
  auto fetched = NewThirdPartyCert(kind.type, request.url);
  if (auto confirmed = ConfirmShown(*config_, shown_, fetched, request.url); !confirmed) {
    KLOG("[PushEndpointConfig] Failed to confirm the endpoint's certificate, ERROR: {}",
         confirmed.error());
    return Fail(confirmed.error());
  }
  RecordFetched(*config_, fetched);
  Status saved = SaveKeys(*kind.keys, record);
  // The token's key is outside the kind's key list, so SaveKeys doesn't write it.
  if (saved && kind.type == kPlrEndpoint)
    saved = config_->SetConfigValue(std::string(kPlrApiTokenKey), record.token);
  if (saved) saved = config_->Save();
  if (!saved) {
    KLOG("[PushEndpointConfig] Failed to save endpoint configuration, ERROR: {}", saved.error());
    return Fail(fmt::format("save endpoint configuration into file system, ERROR: {}",
                            saved.error()));
  }
  // Reached only after a successful save; a failed one leaves the remembered fingerprint for
  // another try.
  shown_.Forget(request.url);
  std::string document = EncodeEndpointJson(record);
  // The test's own text stays out of the answer: 401 says the stored endpoint did not pass.
  if (auto r = kind.test(testers_, record); !r) return EndpointAnswer{401, document};
  KLOG("[PushEndpointConfig] Set endpoint configurations successfully");
  return EndpointAnswer{200, document};
}

Result<EndpointAnswer> EndpointServiceObject::Get(int type) {
  const EndpointKind* kind = EndpointKindOf(type);
  if (kind == nullptr) {
    KLOG("[GetEndpointConfig] Endpoint type {} is not defined", type);
    return Fail(kUnknownEndpointType);
  }
  if (!config_) return Fail("Get ConfigService Error");
  EndpointConfig record = GetEndpointConfig(*config_, *kind->keys);
  // GetEndpointConfig leaves token and region empty, so the two kinds that have one read it here
  // from its separate key.
  if (type == kPlrEndpoint) record.token = config_->GetConfigValue(std::string(kPlrApiTokenKey));
  if (type == kYubEndpoint) record.region = config_->GetConfigValue(std::string(kSystemRegionKey));
  return EndpointAnswer{200, EncodeEndpointJson(record)};
}

Result<EndpointAnswer> EndpointServiceObject::SetSystem(const std::string& endpoint,
                                                        const std::string& region) {
  if (!config_) return Fail("Get ConfigService Error");
  // Both values are checked before either is set, so a refused region can't leave a new URL
  // behind.
  Status saved = FileSystemStore::CheckEntries(
      {{YUBEndpointKeys[0], endpoint}, {std::string(kSystemRegionKey), region}});
  if (saved) saved = config_->SetConfigValue(YUBEndpointKeys[0], endpoint);
  if (saved) saved = config_->SetConfigValue(std::string(kSystemRegionKey), region);
  if (saved) saved = config_->Save();
  if (!saved) {
    KLOG("Failed to save after running set endpoint and region command, ERROR: {}", saved.error());
    return Fail(saved.error());
  }
  return EndpointAnswer{200, "{\"URL\":" + common::encoding::JsonQuote(endpoint) +
                                 ",\"Region\":" + common::encoding::JsonQuote(region) + "}"};
}

Result<EndpointAnswer> EndpointServiceObject::IsSameCert(int type, const std::string& url) {
  auto fetched = NewThirdPartyCert(type, url);
  // A fetch may give a record and an error together, and only a missing record ends the call. With
  // both, the comparison still runs, but a differing certificate is answered with 409 and not
  // remembered.
  if (!fetched.record) {
    std::string why = fetched.error.value_or("");
    KLOG("[IsSameCert] Failed to get third party certificate, ERROR: {}", why);
    return Fail(fmt::format("get third party certificate, ERROR: {}", why));
  }
  if (!config_) return Fail("Get ConfigService Error");
  if (fetched.record->IsSameWithPrevious(*config_)) return EndpointAnswer{200, ""};
  if (!fetched.error) shown_.Remember(url, fetched.record->Fingerprint);
  return EndpointAnswer{409, Base64Encode(fetched.record->Certificate)};
}

}  // namespace yub::keeper::service
