/*
 * Checks that secure inputs survive enciphering and deciphering with their JSON types intact, and
 * that undeclared names and a wrong key are refused.
 */
#include "addon-tool/cmd/instance/request_inputs.h"

#include <gtest/gtest.h>

namespace yub::addon::cmd::instance {
namespace {

using nlohmann::json;

// One plain input and three secure ones, which the test fills with a number, an array and a
// string.
solution::InputList Inputs() {
  solution::InputList list(4);
  list[0].Name = "DbPort";
  list[1].Name = "Pin";
  list[1].Secure = true;
  list[2].Name = "Hosts";
  list[2].Secure = true;
  list[3].Name = "Password";
  list[3].Secure = true;
  return list;
}

TEST(RequestInputsTest, SecureValuesRoundTripEnciphered) {
  json in = {{"DbPort", 5432}, {"Pin", 1234}, {"Hosts", json::array({"a", "b"})},
             {"Password", "s3cret"}};
  auto enc = EncryptInputs(in, Inputs(), "K");
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ((*enc)["DbPort"], 5432);
  for (const char* name : {"Pin", "Hosts", "Password"}) {
    ASSERT_TRUE((*enc)[name].is_string()) << name;
    // Only Password ever held this text, so for the other two names the check that counts is the
    // one above.
    EXPECT_EQ((*enc)[name].get<std::string>().find("s3cret"), std::string::npos);
  }
  auto dec = DecryptInputs(*enc, Inputs(), "K");
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, in);
  EXPECT_FALSE(DecryptInputs(*enc, Inputs(), "wrong").has_value());
  // A secure value stored as no text is taken as it is.
  auto kept = DecryptInputs(json{{"Pin", 7}}, Inputs(), "K");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (json{{"Pin", 7}}));
}

TEST(RequestInputsTest, UndeclaredInputFails) {
  // Both directions share the lookup, so both must fail with the same message, even though DbPort
  // before it is declared.
  for (auto* convert : {&EncryptInputs, &DecryptInputs}) {
    auto r = convert(json{{"DbPort", 1}, {"Other", 2}}, Inputs(), "K");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Plain(), "input Other does not exist");
  }
}

}  // namespace
}  // namespace yub::addon::cmd::instance
