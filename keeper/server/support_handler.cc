// The Support method: the support bundle of the keeper's own configuration and logs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>

#include "keeper/server/keeper_handlers.h"
#include "keeper/server/server.h"
#include "keeper/service/config.h"
#include "keeper/service/log.h"
#include "keeper/service/support.h"

namespace yub::keeper::server {

service::Result<messages::SupportMsg> Support(service::ConfigService& store, service::DBService* db,
                                              const std::string& path, const messages::SupportMsg& req,
                                              const service::QueryLimit& limit) {
  KLOG("{} function has been called by CLI to {}", "Support", "collect some informations to help diagnose");
  // The bundle always goes below the keeper's own folder: the folder in the request is not used.
  service::Support job{req.start(), req.end(), service::SupportOutDir(path), ""};
  if (auto r = job.Collect(store, db, service::SupportSourcesOf(path), limit); !r)
    return service::Fail("support collect information, ERROR: " + r.error());
  messages::SupportMsg rep = req;
  rep.set_out(job.bundle_dir + ".zip");
  return rep;
}

namespace {

// The database read ends in time for the bundle to be packed and answered before the caller's
// deadline, and at the latest after kSupportQueryLimit; it also ends once the caller is gone,
// so that a locked table never keeps a place of the slow calls for a caller that left.
constexpr auto kSupportQueryLimit = std::chrono::seconds(30);
constexpr auto kSupportPackMargin = std::chrono::seconds(3);

service::QueryLimit LimitOf(grpc::ServerContext* ctx) {
  const auto now = std::chrono::steady_clock::now();
  service::QueryLimit limit;
  limit.deadline = now + kSupportQueryLimit;
  const auto left = ctx->deadline() - std::chrono::system_clock::now();
  if (left < kSupportQueryLimit + kSupportPackMargin)
    limit.deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::max(left - kSupportPackMargin, std::chrono::system_clock::duration::zero()));
  limit.cancelled = [ctx] { return ctx->IsCancelled(); };
  return limit;
}

}  // namespace

grpc::Status KeeperHandlers::Support(Ctx* ctx, const messages::SupportMsg* req, messages::SupportMsg* rep) {
  // Collecting reads the database and every log: it takes a place of the slow calls.
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    service::ConfigService& store = *services_.config;
    // The store keeps "<Path>/conf"; the keeper's working directory is its parent.
    std::string path = std::filesystem::path(store.GetConfigPath()).parent_path().string();
    auto r = server::Support(store, services_.db, path, *req, LimitOf(ctx));
    if (!r) return grpc::Status(grpc::StatusCode::UNKNOWN, r.error());
    *rep = std::move(*r);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("Support");
  }
}

}  // namespace yub::keeper::server
