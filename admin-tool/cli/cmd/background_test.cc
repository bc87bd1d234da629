#include "admin-tool/cli/cmd/background.h"

#include <gtest/gtest.h>

namespace yub::admin::cmd {
namespace {

TEST(HumanRPC, RemovesOnlyTheUnknownPrefix) {
  EXPECT_EQ(HumanRPC("Access keeper: rpc error: code = Unknown desc = Key does not exist!"),
            "Access keeper: Key does not exist!");
  EXPECT_EQ(HumanRPC("rpc error: code = Unknown desc = a rpc error: code = Unknown desc = b"), "a b");
  EXPECT_EQ(HumanRPC("rpc error: code = Unavailable desc = down"), "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(HumanRPC("100% %s %v"), "100% %s %v");
}

TEST(GetEndpoint, AcceptsOnlyRealPorts) {
  g_host = "keeper.local";
  for (long long port : {1LL, 65535LL}) {
    g_port = port;
    EXPECT_EQ(*GetEndpoint(), "keeper.local:" + std::to_string(port));
  }
  for (long long port : {0LL, 65536LL, -1LL}) {
    g_port = port;
    EXPECT_EQ(GetEndpoint().error().Text(), "port " + std::to_string(port) + " is invalid");
  }
  g_host = "127.0.0.1";
  g_port = 5198;
}

}  // namespace
}  // namespace yub::admin::cmd
