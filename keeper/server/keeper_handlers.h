// The Keeper service as the RPC server serves it: all 34 methods. A handler that fails
// answers status Unknown with the keeper's message and no reply. Handlers run on the gRPC
// server's threads at the same time; they use only the services they are built with.
#pragma once

#include <atomic>

#include <grpcpp/grpcpp.h>

#include "keeper/server/handler_services.h"
#include "keeper/server/queue.h"
#include "keeper/service/db.h"
#include "keeper/service/registry.h"
#include "messages/messages.grpc.pb.h"

namespace yub::keeper::server {

// Configuration format version -> release number ("" when the version has none).
std::string ReleaseOf(const std::string& version);

// Handlers that need no gRPC, for tests.
messages::OperateReply TestRPC();
messages::OperateReply GetYUBInfo(service::ConfigService& store);
messages::YUBURL ShowYUBURL(service::ConfigService& store);
service::Result<messages::OperateReply> SetJvmargs(service::ConfigService& store,
                                                   const messages::OperateReply& req);
service::Result<messages::OperateReply> DeleteJvmargs(service::ConfigService& store);
messages::OperateReply ShowJvmargs(service::ConfigService& store);
// Packs a support bundle below "<path>/support"; the reply is the request with `out` set to it.
// The database read ends at `limit`.
service::Result<messages::SupportMsg> Support(service::ConfigService& store, service::DBService* db,
                                              const std::string& path, const messages::SupportMsg& req,
                                              const service::QueryLimit& limit = {});

class MessageQueue;

// Calls that wait on outside systems (endpoint checks, Pellory, the middleware's start) share
// kMaxSlowCalls places; a call finding none is answered at once, so that such calls never take
// every thread of the server and the quick local calls ('yub show') still answer.
inline constexpr int kMaxSlowCalls = 24;

class SlowCallGate {
 public:
  explicit SlowCallGate(int places) : free_(places) {}
  bool TryEnter() {
    int n = free_.load();
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  void Leave() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

// Holds a place of the gate for one call, if there was one.
class SlowCallTicket {
 public:
  explicit SlowCallTicket(SlowCallGate& gate) : gate_(gate), held_(gate.TryEnter()) {}
  ~SlowCallTicket() {
    if (held_) gate_.Leave();
  }
  SlowCallTicket(const SlowCallTicket&) = delete;
  SlowCallTicket& operator=(const SlowCallTicket&) = delete;
  explicit operator bool() const { return held_; }

 private:
  SlowCallGate& gate_;
  bool held_;
};

// The answer to a call that finds no place at the gate.
grpc::Status Busy();
// The answer to a call that ran out of memory: it fails alone and the keeper goes on.
grpc::Status OutOfMemory(const char* method);

class KeeperHandlers final : public messages::Keeper::Service {
 public:
  using Ctx = grpc::ServerContext;
  using Empty = google::protobuf::Empty;

  // queue receives the items that handlers post for the auto-start loop (may be null).
  explicit KeeperHandlers(HandlerServices services, MessageQueue* queue = nullptr)
      : services_(services), queue_(queue) {}

  grpc::Status TestRPC(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status GetYUBInfo(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status RestartAPI(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status StartAPI(Ctx*, const messages::DebugArgumentList*, messages::OperateReply*) override;
  grpc::Status StopAPI(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status StatusAPI(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status StartAPIProgress(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status GenerateCert(Ctx*, const messages::CertficateInfo*, messages::OperateReply*) override;
  grpc::Status ImportCert(Ctx*, const messages::CertificateUpload*, messages::OperateReply*) override;
  grpc::Status DisplayCert(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status InstallPLRPlugin(Ctx*, const messages::HostName*, messages::OperateReply*) override;
  grpc::Status RemovePLRPlugin(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status ListWYXPlugin(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status GetInstalledWYXPluginInfo(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status SetEndpointConfig(Ctx*, const messages::EndpointConfig*, messages::OperateReply*) override;
  grpc::Status GetEndpointConfig(Ctx*, const messages::EndpointConfig*, messages::OperateReply*) override;
  grpc::Status Validate(Ctx*, const Empty*, messages::ValidateResponse*) override;
  grpc::Status SetSystemEndpoint(Ctx*, const messages::SystemEndpointRequest*, messages::OperateReply*) override;
  grpc::Status DebugSetting(Ctx*, const messages::DebugBody*, messages::DebugBody*) override;
  grpc::Status DebugList(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status Export(Ctx*, const messages::ExportRequest*, messages::ExportResponse*) override;
  grpc::Status Import(Ctx*, const messages::UploadRequest*, messages::OperateReply*) override;
  grpc::Status Show(Ctx*, const Empty*, messages::ConfigurationResponse*) override;
  grpc::Status EnablePlatforms(Ctx*, const messages::PlatformsRequest*, messages::PlatformsResponse*) override;
  grpc::Status ShowPlatforms(Ctx*, const Empty*, messages::PlatformsResponse*) override;
  grpc::Status ShowYUBURL(Ctx*, const Empty*, messages::YUBURL*) override;
  grpc::Status IsSameCert(Ctx*, const messages::EndpointConfig*, messages::OperateReply*) override;
  grpc::Status SetRuvoEndpoint(Ctx*, const messages::RuvoEndpoint*, messages::RuvoEndpoint*) override;
  grpc::Status SetAmazon(Ctx*, const messages::Amazon*, messages::Amazon*) override;
  grpc::Status GetAmazon(Ctx*, const Empty*, messages::Amazon*) override;
  grpc::Status Support(Ctx*, const messages::SupportMsg*, messages::SupportMsg*) override;
  grpc::Status SetJvmargs(Ctx*, const messages::OperateReply*, messages::OperateReply*) override;
  grpc::Status DeleteJvmargs(Ctx*, const Empty*, messages::OperateReply*) override;
  grpc::Status ShowJvmargs(Ctx*, const Empty*, messages::OperateReply*) override;

 private:
  HandlerServices services_;
  MessageQueue* queue_;
  SlowCallGate slow_calls_{kMaxSlowCalls};
};

}  // namespace yub::keeper::server
