/*
 * Turns certificate requests into calls on the certificate service and wraps the returned text in
 * a reply. A service error is logged and passed on unchanged, with no reply built and nothing
 * posted. Where an item is posted, that happens before the reply is built, so a full queue delays
 * the answer until the consumer makes room.
 */
#include "keeper/server/rpc_certificate.h"

#include "keeper/service/cert.h"
#include "keeper/service/log.h"

namespace yub::keeper::server {
namespace {

void PostCertMsg(MessageQueue* queue) {
  // The result of Post is ignored: on a closed queue the item is dropped and the request still
  // succeeds.
  if (queue != nullptr) queue->Post({"Certificate", true});
}

messages::OperateReply CertReply(std::string message) {
  messages::OperateReply rep;
  rep.set_code(200);
  rep.set_message(std::move(message));
  return rep;
}

}  // namespace

service::Result<messages::OperateReply> GenerateCert(service::CertificateService& cert,
                                                     MessageQueue* queue,
                                                     const messages::CertficateInfo& req) {
  KLOG("{} function has been called by CLI to {}", "GenerateCert",
       "generate a self-signed certificate");
  auto json = cert.CreateSelfSignedCert(req.host(), req.password());
  if (!json) {
    KLOG("[GeberateCert] Failed to gengerate a self-signed certificate, ERROR: {}", json.error());
    return service::Fail(json.error());
  }
  PostCertMsg(queue);
  return CertReply(std::move(*json));
}

service::Result<messages::OperateReply> ImportCert(service::CertificateService& cert,
                                                   MessageQueue* queue,
                                                   const messages::CertificateUpload& req) {
  KLOG("{} function has been called by CLI to {}", "ImportCert",
       "import certificate provided by customer");
  switch (req.type()) {
    case messages::CertificateUpload::YUB: {
      auto json = cert.ImportCert(req.body(), req.password(), req.alias());
      if (!json) {
        KLOG("[ImportCert] Failed to import an external certificate, ERROR: {}", json.error());
        return service::Fail(json.error());
      }
      PostCertMsg(queue);
      return CertReply(std::move(*json));
    }
    // Leaves the keystore alone, so no item is posted; the reply carries the stored path. Password
    // and alias are not used.
    case messages::CertificateUpload::DB: {
      auto path = cert.ImportDBCert(req.body());
      if (!path) {
        KLOG("[ImportDBCert] Failed to import database certificate, ERROR: {}", path.error());
        return service::Fail(path.error());
      }
      return CertReply(std::move(*path));
    }
    // Reached for any other type number, before the service is called.
    default:
      return service::Fail(kUnsupportedUploadType);
  }
}

service::Result<messages::OperateReply> DisplayCert(service::CertificateService& cert,
                                                    MessageQueue* queue) {
  KLOG("{} function has been called by CLI to {}", "DisplayCert", "get certificate detail");
  auto json = cert.GetBriefCertInfo();
  if (!json) {
    KLOG("[DisplayCert] Failed to get certificate detail, ERROR: {}", json.error());
    return service::Fail(json.error());
  }
  // Reading the details posts the item too, although nothing was changed.
  PostCertMsg(queue);
  return CertReply(std::move(*json));
}

}  // namespace yub::keeper::server
