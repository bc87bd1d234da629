// The handlers built from fake services: no registry, no process-wide state.
#include "keeper/server/keeper_handlers.h"

#include <gtest/gtest.h>

#include "keeper/server/rpc_server.h"
#include "keeper/service/endpoint_service.h"

namespace yub::keeper::server {
namespace {

// Answers from its own arguments, so a test can read in the reply what the handler passed on. Set
// also keeps them, in set_type and set.
class FakeEndpoints : public service::EndpointService {
 public:
  service::Status Init() override { return {}; }
  service::Result<service::EndpointAnswer> Set(int type, const service::EndpointConfig& e) override {
    // Recorded before the refusal check, so a refused call overwrites set_type and set too.
    set_type = type;
    set = e;
    if (refuse) return service::Fail("refused");
    // A 401 here is still a successful result: the handler copies it to the reply and the RPC ends
    // OK.
    return service::EndpointAnswer{401, "{\"url\":\"" + e.url + "\"}"};
  }
  service::Result<service::EndpointAnswer> Get(int type) override {
    return service::EndpointAnswer{200, "type " + std::to_string(type)};
  }
  service::Result<service::EndpointAnswer> SetSystem(const std::string& e, const std::string& r) override {
    return service::EndpointAnswer{200, e + "|" + r};
  }
  service::Result<service::EndpointAnswer> IsSameCert(int type, const std::string& url) override {
    return service::EndpointAnswer{409, std::to_string(type) + " " + url};
  }
  int set_type = -1;
  service::EndpointConfig set;
  bool refuse = false;
};

TEST(KeeperHandlers, EndpointCallsAreTranslatedForTheEndpointService) {
  FakeEndpoints endpoints;
  MessageQueue queue;
  // The endpoint service alone is enough for the calls made below. The handlers keep a bare
  // pointer to the queue, so the queue is declared first and outlives them.
  KeeperHandlers handlers({.endpoint = &endpoints}, &queue);

  messages::EndpointConfig req;
  req.set_type(messages::EndpointConfig::CLOUDIANS3);
  req.set_url("https://s3/");
  req.set_username("u");
  req.set_password("p");
  req.set_region("r");
  req.set_token("t");
  messages::OperateReply rep;
  ASSERT_TRUE(handlers.SetEndpointConfig(nullptr, &req, &rep).ok());
  EXPECT_EQ(endpoints.set_type, 4);
  EXPECT_EQ(endpoints.set.url, "https://s3/");
  // Each field has its own letter, so joining them in this order gives "uprt" only when none is
  // swapped or lost.
  EXPECT_EQ(endpoints.set.username + endpoints.set.password + endpoints.set.region + endpoints.set.token, "uprt");
  EXPECT_EQ(rep.code(), 401);
  EXPECT_EQ(rep.message(), R"({"url":"https://s3/"})");
  ASSERT_EQ(queue.Size(), 1u);  // the kind's item from the kind table
  EXPECT_EQ(queue.Take()->Item, "Cloudian S3 Service");

  // A refusal is the RPC error's text, and nothing is posted.
  endpoints.refuse = true;
  auto refused = handlers.SetEndpointConfig(nullptr, &req, &rep);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "refused");
  // Take above emptied the queue, so a size of 0 means the refused call added no item.
  EXPECT_EQ(queue.Size(), 0u);

  // refuse is still true here, but only Set looks at it.
  ASSERT_TRUE(handlers.IsSameCert(nullptr, &req, &rep).ok());
  EXPECT_EQ(rep.code(), 409);
  EXPECT_EQ(rep.message(), "4 https://s3/");
  ASSERT_TRUE(handlers.GetEndpointConfig(nullptr, &req, &rep).ok());
  EXPECT_EQ(rep.message(), "type 4");
  messages::SystemEndpointRequest sys;
  sys.set_endpoint("https://yub:443");
  sys.set_region("eu");
  ASSERT_TRUE(handlers.SetSystemEndpoint(nullptr, &sys, &rep).ok());
  EXPECT_EQ(rep.message(), "https://yub:443|eu");
}

TEST(KeeperHandlers, TheRpcServerNamesWhatItBindsAndFailsWithoutIt) {
  service::WYXServicesMap reg;
  MessageQueue queue;
  RPCServiceServerObject rpc({&reg, &queue}, "127.0.0.1", 0);
  // Asked before Init and over an empty registry; the comparison covers the order of the names
  // too.
  EXPECT_EQ(rpc.Dependencies(),
            (std::vector<std::string>{"CERT", "DB", "CONFIG", "PLR", "SYSTEM", "VALIDATE", "ENDPOINT"}));
  auto r = rpc.Init();  // nothing registered: an error, not an exit
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "RPC Error");
}

}  // namespace
}  // namespace yub::keeper::server
