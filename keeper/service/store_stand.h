// For tests of the services that work on the configuration store: a registry with the value
// cipher, the database service, the middleware service and a loaded store on a temporary
// "<Path>/conf". Header-only; never included by the keeper itself.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include "keeper/service/aes.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/system.h"
#include "testing/temp_dir.h"

namespace yub::keeper::service {

struct StoreForTest {
  StoreForTest() {
    ::mkdir((dir / "conf").c_str(), 0755);
    ::mkdir((dir / "log").c_str(), 0755);
    auto aes_obj = std::make_unique<AESServiceObject>(&services, 0, false);
    (void)aes_obj->Init();
    services["AES"] = std::move(aes_obj);
    services["DB"] = std::make_unique<DBServiceObject>(&services);
    (void)services["DB"]->Init();
    services["SYSTEM"] = std::make_unique<SystemServiceObject>(&services, dir.path(), 443);
    auto c = std::make_unique<ConfigServiceObject>(&services, dir / "conf", dir / "log", "");
    config = c.get();
    services["CONFIG"] = std::move(c);
    if (!config->Init()) throw std::runtime_error("configuration store did not load");
  }

  testsupport::TempDir dir;
  WYXServicesMap services;
  ConfigServiceObject* config = nullptr;
};

}  // namespace yub::keeper::service
