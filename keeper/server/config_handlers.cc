/*
 * Turns what the services return into RPC messages, and moves the configuration and the keystore
 * out and in as one bundle tied to a password. Export fills a CCProcesser step by step: encrypt,
 * digest, add the certificate, digest that, marshal. Import goes the other way, checking before it
 * decrypts, then merges the result over the current settings and lets the certificate service
 * drive the change through two callbacks. Failures in both are logged and returned with a prefix
 * naming the step. Nothing is kept here between calls; the lasting state is in the services passed
 * in.
 */
#include "keeper/server/config_handlers.h"

#include <fmt/core.h>

#include "keeper/service/amazon.h"
#include "keeper/service/cert.h"
#include "keeper/service/config.h"
#include "keeper/service/config_bundle.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/file_store.h"
#include "keeper/service/keystore.h"
#include "keeper/service/log.h"
#include "keeper/service/platforms.h"
#include "keeper/service/ruvo.h"
#include "messages/messages.pb.h"

namespace yub::keeper::server {

using service::Fail;
using service::Result;
using service::Status;

#define CALLED(method, phrase) KLOG("{} function has been called by CLI to {}", method, phrase)

// Connectivity is tested first, so a warning item that passes still gets 200. The required flag
// has no influence: a failed "ECS S3 Service" gives 207 and a failed "ECS Admin Service" 503,
// required or not.
int ItemCode(const service::Item& item) {
  if (item.connectivity) return 200;
  return item.IsWarningKeys() ? 207 : 503;
}

// Keeps the order of the items, and an empty list gives a response without items. The pointer from
// add_items belongs to the response.
messages::ValidateResponse ToValidateResponse(const std::vector<service::Item>& items) {
  messages::ValidateResponse rep;
  for (const auto& item : items) {
    auto* out = rep.add_items();
    out->set_code(ItemCode(item));
    out->set_name(item.name);
    out->set_required(item.required);
    out->set_detail(item.detail);
  }
  return rep;
}

messages::ValidateResponse Validate(service::ValidateService& validate) {
  KLOG("Validate");
  CALLED("Validate", "verify whether the configuration is right");
  return ToValidateResponse(validate.Validate());
}

// The order of the steps matters, as each one works on what the one before left in the bundle. An
// empty password is accepted. The first failing step ends the export, so a partly filled bundle is
// never returned.
Result<messages::ExportResponse> Export(service::ConfigService& config,
                                        service::CertificateService& cert,
                                        const messages::ExportRequest& request) {
  CALLED("Export", "export all configurations to external file");
  service::CCProcesser p;
  p.PlainConfig = config.GetAllConfig();
  // The digest travels in the bundle, which lets Import refuse a wrong password before it tries to
  // decrypt anything.
  p.GenPasswordDigest(request.password());
  p.GenAESService(request.password());
  // Needs the AES service set up from the password just above, and must come before
  // GenConfigDigest, because the digest covers the encrypted values and not the plain ones.
  if (auto r = p.EncryptConfig(); !r) {
    KLOG("[Export] Failed to encrypt configuration map, ERROR: {}", r.error());
    return Fail("encrypt configuration map, ERROR: " + r.error());
  }
  KLOG("[Export] Encrypt successfully and prepare to marshal.");
  if (auto r = p.Bundle.GenConfigDigest(); !r) {
    KLOG("[Export] Failed to generate configuration map digest, ERROR: {}", r.error());
    return Fail("generate configuration map digest, ERROR: " + r.error());
  }
  if (auto r = p.Bundle.AddCert(cert); !r) {
    KLOG("[Export] Failed to load certificate, ERROR: {}", r.error());
    return Fail("load certificate, ERROR: " + r.error());
  }
  // Can only follow AddCert, whose result it digests. An empty keystore file gets through AddCert
  // and is refused here.
  if (auto r = p.Bundle.GenCertDigest(); !r) {
    KLOG("[Export] Failed to generate certificate digest, ERROR: {}", r.error());
    return Fail("generate certificate digest, ERROR: " + r.error());
  }
  messages::ExportResponse rep;
  rep.set_code(200);
  rep.set_body(p.Bundle.Marshal());
  KLOG("[Export] Export configurations successfully");
  return rep;
}

// Everything up to the StoreCertificate call works on local copies, so an early return leaves the
// appliance as it was. Only the commit callback and the certificate service change anything.
Result<messages::OperateReply> Import(service::ConfigService& config,
                                      service::CertificateService& cert,
                                      const messages::UploadRequest& request) {
  CALLED("Import", "import configurations from external file");
  service::CCProcesser p;
  auto bundle = service::ConfigAndCert::Unmarshal(request.body());
  if (!bundle) {
    KLOG("[Import] Failed to unmarshal content of external file, ERROR: {}", bundle.error());
    return Fail("unmarshal content of external file, ERROR: " + bundle.error());
  }
  p.Bundle = std::move(*bundle);
  // Checked ahead of the digests and the decryption, so that a wrong password is reported as such
  // and not as damaged data.
  if (!p.CheckPassword(request.password())) {
    const std::string why = "the secret does not match the one the file was exported with";
    KLOG("[Import] Secret of external configurations file is not right, ERROR: {}", why);
    return Fail("check secret of external configurations file, ERROR: " + why);
  }
  p.GenAESService(request.password());
  // Has to run while the bundle is still in its exported form: the digests were made over the
  // encrypted values and the encoded certificate, which the next two steps turn into plain ones.
  if (auto r = p.Bundle.CheckDigest(); !r) {
    KLOG("[Import] Digest of certificate or configurations is not right, ERROR: {}", r.error());
    return Fail("check digest of certificate of configurations, ERROR: " + r.error());
  }
  if (auto r = p.DecryptConfig(); !r) {
    KLOG("[Import] Failed to decrypt configuration, ERROR: {}", r.error());
    return Fail("decrypt configuration, ERROR: " + r.error());
  }
  // Replaces the encoded certificate with the keystore's own bytes, which both the trial opening
  // and StoreCertificate below work with.
  if (auto r = p.Bundle.DecodeCert(); !r) {
    KLOG("[Import] Failed to decode certificate, ERROR: {}", r.error());
    return Fail("decode certificate, ERROR: " + r.error());
  }

  // The new configuration is built aside; the keystore service writes its bytes aside, then
  // the configuration is made live and saved, then the keystore is renamed into place.
  service::ConfigProperties merged = config.GetAllConfig();
  // Imported values win and keys known only here survive. If the bundle has wyx.shared = "from a"
  // and this appliance has "from b" plus wyx.only-b, the result is "from a" with wyx.only-b kept.
  for (auto& [key, value] : *p.PlainConfig) merged[key] = value;
  // Every key must read back as itself after the save, or the next start could not load.
  // Refused with the text the save itself would give, before anything is written.
  if (auto r = service::FileSystemStore::CheckEntries(*p.PlainConfig); !r) {
    // Wrapped in the same two prefixes as a failed save further down, so the caller gets one form
    // of text for both.
    const std::string inner = "store configuration into file system, ERROR: " + r.error();
    KLOG("[StoreConfigAndCert] Failed to store configuration into file system, ERROR: {}", r.error());
    KLOG("[Import] Failed to store configuration or certificate into file system, ERROR: {}", inner);
    return Fail("store configuration and certificate into file system, ERROR: " + inner);
  }
  // The keystore must open with the password the imported configuration gives it, or the
  // middleware and 'yub cert show' could not read it: nothing is changed then.
  {
    // Looked up in the merged settings, so a bundle without this key is tried with the password
    // already stored here. If neither side has one, the empty password is used.
    auto password = merged.find("server.ssl.key-store-password");
    auto opened = service::LoadCompexCert(p.Bundle.Certificate,
                                          password == merged.end() ? std::string() : password->second, "");
    if (!opened) {
      KLOG("[Import] Failed to open the keystore of external configurations file, ERROR: {}", opened.error());
      return Fail("open keystore of external configurations file, ERROR: " + opened.error());
    }
  }
  // Filled by commit and read by rollback, so rollback only makes sense after a commit that
  // succeeded.
  service::ConfigProperties previous;
  // StoreCertificate returns a single error for both halves of the change. This flag records that
  // it came from saving the configuration, which decides the wording below.
  bool at_config = false;
  auto commit = [&]() -> Status {
    // On success this hands back the configuration it replaced, which is what rollback needs to
    // undo the change.
    auto before = config.ReplaceAndSave(merged);
    if (!before) {
      at_config = true;
      return Fail(before.error());
    }
    previous = std::move(*before);
    return {};
  };
  auto rollback = [&] {
    // A failure here is only logged, because the caller is to get the error that made the rollback
    // necessary.
    if (auto r = config.ReplaceAndSave(previous); !r)
      KLOG("[StoreConfigAndCert] Failed to restore the configuration, ERROR: {}", r.error());
  };
  // Runs commit between writing the new keystore aside and renaming it into place. If the commit
  // fails, the live keystore has not been touched; if a later step fails, rollback brings the old
  // settings back.
  if (auto r = cert.StoreCertificate(p.Bundle.Certificate, commit, rollback); !r) {
    std::string inner;
    if (at_config) {
      KLOG("[StoreConfigAndCert] Failed to store configuration into file system, ERROR: {}",
           r.error());
      inner = "store configuration into file system, ERROR: " + r.error();
    } else {
      KLOG("[StoreConfigAndCert] Failed to store certificate, ERROR: {}", r.error());
      inner = "store certificate, ERROR: " + r.error();
    }
    KLOG("[Import] Failed to store configuration or certificate into file system, ERROR: {}",
         inner);
    return Fail("store configuration and certificate into file system, ERROR: " + inner);
  }
  KLOG("[Import] Import certificate and configurations from external system successfully");
  messages::OperateReply rep;
  rep.set_code(200);
  rep.set_message("Import Successfully");
  return rep;
}

std::vector<messages::EndpointConfig> GetAllEndpoints(service::ConfigService& config) {
  std::vector<messages::EndpointConfig> out;
  for (const auto& [type, keys] : service::AllEndpointMap()) {
    service::EndpointConfig e = service::GetEndpointConfig(config, keys);
    messages::EndpointConfig m;
    m.set_url(e.url);
    m.set_username(e.username);
    m.set_password(e.password);
    // A plain cast, so the service's type numbers and the message enum must keep the same values.
    // A type added on one side needs its counterpart on the other.
    m.set_type(static_cast<messages::EndpointConfig::EndpointType>(type));
    if (type == service::kYubEndpoint)
      m.set_region(config.GetConfigValue(std::string(service::kSystemRegionKey)));
    if (type == service::kPlrEndpoint)
      m.set_token(config.GetConfigValue(std::string(service::kPlrApiTokenKey)));
    out.push_back(std::move(m));
  }
  return out;
}

messages::ConfigurationResponse Show(service::ConfigService& config) {
  CALLED("Show", "get all configurations");
  messages::ConfigurationResponse rep;
  // The loop keeps the returned vector alive until it ends, so its records can be moved out
  // instead of copied.
  for (auto& e : GetAllEndpoints(config)) *rep.add_endpoints() = std::move(e);
  for (const auto& p : service::Platforms::Show(config)) {
    auto* out = rep.add_platforms();
    // Platforms bring their own code, for example 201 for a built-in one that is off, whereas the
    // ruvo records below get a fixed 200.
    out->set_code(p.code);
    out->set_name(p.name);
    out->set_ruvo(p.ruvo);
  }
  service::Amazon amazon = service::GetAmazon(config);
  // mutable_amazon creates the sub-message, so it is present in the reply even when all three
  // values are empty.
  rep.mutable_amazon()->set_region(amazon.Region);
  rep.mutable_amazon()->set_accesskey(amazon.AccessKey);
  rep.mutable_amazon()->set_secretkey(amazon.SecretKey);
  for (const auto& r : service::ShowRuvo(config)) {
    auto* out = rep.add_ruvo();
    out->set_code(200);
    out->set_name(r.name);
    out->set_kind(r.kind);
    out->set_url(r.url);
    out->set_username(r.username);
    out->set_secret(r.secret);
  }
  KLOG("[Show] Show configuration successfully");
  return rep;
}

}  // namespace yub::keeper::server
