// Keeper handlers of the storage platforms: the ruvo endpoints, the Amazon master account and
// the platform switches. Plain functions over the configuration store, so tests need no gRPC;
// they run on the RPC server's threads and touch the configuration only through the store.
#pragma once

#include <vector>

#include "common/aws/amazon_client.h"
#include "keeper/service/platform_http.h"
#include "keeper/service/platforms.h"
#include "keeper/service/registry.h"
#include "keeper/service/ruvo.h"
#include "messages/messages.pb.h"

namespace yub::keeper::service {
class ConfigService;
}

namespace yub::keeper::server {

// Stores the endpoint, then tests it: code 200, or 401 with the test's error in Message.
service::Result<messages::RuvoEndpoint> SetRuvoEndpoint(service::ConfigService& store, const messages::RuvoEndpoint& req,
                                                        const service::HttpClientFactory& client = nullptr);
// Tests the account against Amazon first and stores it only when every service answers.
service::Result<messages::Amazon> SetAmazon(service::ConfigService& store, const messages::Amazon& req,
                                            aws::AmazonClientOptions options = {});
messages::Amazon GetAmazon(service::ConfigService& store);
service::Result<messages::PlatformsResponse> EnablePlatforms(service::ConfigService& store,
                                                             const messages::PlatformsRequest& req);
messages::PlatformsResponse ShowPlatforms(service::ConfigService& store);

// The message forms, also for the configuration summary.
messages::RuvoEndpoint RuvoMessage(const service::Ruvo& ruvo, int code);
std::vector<messages::Platform> PlatformMessages(const std::vector<service::PlatformState>& states);

}  // namespace yub::keeper::server
