/*
 * Pins the JSON text of an endpoint record, both empty and with characters that need escaping, and
 * the kind table's size, a sample key and its bounds.
 */
#include "keeper/service/endpoint.h"

#include <gtest/gtest.h>

namespace yub::keeper::service {
namespace {

TEST(EndpointTest, DocumentHasEveryKeyInOrderWithGoEscaping) {
  EXPECT_EQ(EncodeEndpointJson({}),
            R"({"url":"","username":"","password":"","region":"","token":""})");
  EXPECT_EQ(EncodeEndpointJson({.url = "jdbc:postgresql://h:5432/d?sslmode=require&x=<y>",
                                .password = "a\"b\\c\n\x01"}),
            R"({"url":"jdbc:postgresql://h:5432/d?sslmode=require\u0026x=\u003cy\u003e",)"
            R"("username":"","password":"a\"b\\c\n\u0001","region":"","token":""})");
}

TEST(EndpointTest, KindTableHoldsTenTypes) {
  EXPECT_EQ(AllEndpointMap().size(), 10u);
  EXPECT_EQ(KeysOf(kCloudianS3)->size(), 1u);
  EXPECT_EQ(KeysOf(kCloudianConsole)->at(2), "wyx.client.cloudian.console.secretKey");
  EXPECT_EQ(KeysOf(10), nullptr);
  EXPECT_EQ(KeysOf(-1), nullptr);
}

}  // namespace
}  // namespace yub::keeper::service
