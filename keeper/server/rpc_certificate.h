// The keystore's Keeper methods: GenerateCert, ImportCert, DisplayCert. Each answers the
// keystore summary (or, for a database CA upload, its stored path) and, on a keystore
// success, posts the "Certificate" item to the queue. No gRPC here, so tests call them.
#pragma once

#include "keeper/server/queue.h"
#include "keeper/service/registry.h"
#include "messages/messages.pb.h"

namespace yub::keeper::service {
class CertificateService;
}

namespace yub::keeper::server {

inline constexpr char kUnsupportedUploadType[] = "unsupported certificate upload type";

// queue may be null (no item is posted then).
service::Result<messages::OperateReply> GenerateCert(service::CertificateService& cert,
                                                     MessageQueue* queue,
                                                     const messages::CertficateInfo& req);
service::Result<messages::OperateReply> ImportCert(service::CertificateService& cert,
                                                   MessageQueue* queue,
                                                   const messages::CertificateUpload& req);
service::Result<messages::OperateReply> DisplayCert(service::CertificateService& cert,
                                                    MessageQueue* queue);

}  // namespace yub::keeper::server
