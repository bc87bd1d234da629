#include "addon-tool/plr/session.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json.h"
#include "common/encoding/base64.h"

namespace yub::addon::plr {
namespace {

std::string Base64Url(const std::string& data) {
  std::string s = common::encoding::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

TEST(SessionTest, TokenKinds) {
  const std::string header = Base64Url(R"({"alg":"RS256"})");
  struct Case {
    std::string token;
    bool jwt;
  };
  std::vector<Case> cases = {
      {"plain-refresh-token", false},
      {header + "." + Base64Url(R"({"sub":"admin","x":"??>>"})") + ".sig", true},
      {header + "." + Base64Url(R"({"sub":"a"})"), true},
      {header + ".not*base64.sig", false},
      {header + "." + Base64Url("not json") + ".sig", false},
      {header + "." + common::encoding::Base64Encode(R"({"s":1})") + ".sig", false},  // padded
      {"a..b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJwtToken(c.token), c.jwt) << c.token;
}

TEST(SessionTest, DecodedFromTheCurrentSessionAnswer) {
  std::istringstream in(R"({"id":"s-1","user":{"name":"Service-Account-Solutions-System-User","id":"u"},
      "org":{"name":"SYSTEM","id":"o"},"location":"x","roles":["r"],
      "roleRefs":[{"name":"System Administrator","id":"r1"},{"name":"two"}],
      "sessionIdleTimeoutMinutes":30})");
  Session s;
  ASSERT_TRUE(utils::ParseJson(in, &s));
  EXPECT_EQ(s.Id(), "s-1");
  EXPECT_TRUE(s.IsSolutionsServiceAccount());
  EXPECT_EQ(s.Role().Name, "System Administrator");
  EXPECT_EQ(s.SessionIdleTimeoutMinutes(), 30);
  EXPECT_EQ(s.UserNameWithOrg(), "Service-Account-Solutions-System-User@SYSTEM");
  s.RoleRefs_.clear();
  s.Org_.Name = "acme";
  EXPECT_EQ(s.Role(), EntityReference{});
  EXPECT_FALSE(s.IsSolutionsServiceAccount());
}

TEST(ReferenceTest, ConversionsAndJson) {
  EntityReference full{.Id = "1", .Name = "n", .Href = "h", .Type = "t"};
  EXPECT_EQ(full.ToReference(), (EntityReference{.Id = "1", .Name = "n"}));
  ReferenceType old{.Id = "1", .Href = "h", .Name = "n", .Type = "t"};
  EXPECT_EQ(old.ToReference(), full);
  LinkType link{.Ref = old, .Rel = "up"};
  EXPECT_EQ(link.ToReference(), full);

  auto enc = [](const auto& v) {
    return utils::EncodeJsonValue(utils::TypeOf<std::decay_t<decltype(v)>>(), &v)->dump();
  };
  EXPECT_EQ(enc(EntityReference{.Name = "n"}), R"({"name":"n"})");
  EXPECT_EQ(enc(ReferenceType{}), R"({"href":"","id":"","name":"","type":""})");
  EXPECT_EQ(enc(link), R"({"href":"h","id":"1","name":"n","rel":"up","type":"t"})");
  std::istringstream in(R"({"values":[{"id":"a"},{"name":"b"}]})");
  EntityReferenceList list;
  ASSERT_TRUE(utils::ParseJson(in, &list));
  ASSERT_EQ(list.Values.size(), 2u);
  EXPECT_EQ(list.Values[1].Name, "b");
}

}  // namespace
}  // namespace yub::addon::plr
