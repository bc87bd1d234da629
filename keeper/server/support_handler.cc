// The Support method: the support bundle of the keeper's own configuration and logs.
#include <filesystem>
#include <new>

#include "keeper/server/keeper_handlers.h"
#include "keeper/server/server.h"
#include "keeper/service/config.h"
#include "keeper/service/log.h"
#include "keeper/service/support.h"

namespace yub::keeper::server {

service::Result<messages::SupportMsg> Support(service::ConfigService& store, service::DBService* db,
                                              const std::string& path, const messages::SupportMsg& req) {
  KLOG("{} function has been called by CLI to {}", "Support", "collect some informations to help diagnose");
  // The bundle always goes below the keeper's own folder: the folder in the request is not used.
  service::Support job{req.start(), req.end(), service::SupportOutDir(path), ""};
  if (auto r = job.Collect(store, db, service::SupportSourcesOf(path)); !r)
    return service::Fail("support collect information, ERROR: " + r.error());
  messages::SupportMsg rep = req;
  rep.set_out(job.bundle_dir + ".zip");
  return rep;
}

grpc::Status KeeperHandlers::Support(Ctx*, const messages::SupportMsg* req, messages::SupportMsg* rep) {
  // Collecting reads the database and every log: it takes a place of the slow calls.
  SlowCallTicket ticket(slow_calls_);
  if (!ticket) return Busy();
  try {
    service::ConfigService& store = *services_.config;
    // The store keeps "<Path>/conf"; the keeper's working directory is its parent.
    std::string path = std::filesystem::path(store.GetConfigPath()).parent_path().string();
    auto r = server::Support(store, services_.db, path, *req);
    if (!r) return grpc::Status(grpc::StatusCode::UNKNOWN, r.error());
    *rep = std::move(*r);
    return grpc::Status::OK;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("Support");
  }
}

}  // namespace yub::keeper::server
