/*
 * Pins down the wire format and the schema of the generated Keeper messages. Messages are
 * serialised and parsed in memory, and the schema is read through protobuf descriptors, so no
 * server is needed. A renumbered field, or a message or method that is added or removed, shows up
 * here as a failed expectation.
 */
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "messages/enum_name.h"
#include "messages/messages.grpc.pb.h"
#include "messages/messages.pb.h"

namespace {

// Zero values are not written: a record of zero values is zero bytes, and zero bytes
// decode back to zero values.
TEST(Messages, ZeroValuesAreAbsentOnTheWire) {
  messages::EndpointConfig ep;
  ep.set_type(messages::EndpointConfig::YUBENDPOINT);
  EXPECT_EQ(ep.SerializeAsString(), "");
  messages::EndpointConfig back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.type(), messages::EndpointConfig::YUBENDPOINT);

  messages::DebugBody body;
  body.set_key("k");
  // Set is the enum's zero value, so setting it leaves no trace: both messages serialise to the
  // bytes of the key alone.
  body.set_type(messages::DebugBody::Set);
  messages::DebugBody keyOnly;
  keyOnly.set_key("k");
  EXPECT_EQ(body.SerializeAsString(), keyOnly.SerializeAsString());

  EXPECT_EQ(messages::HostName().SerializeAsString(), "");
  messages::SupportMsg reply;
  reply.set_out("/tmp/x.zip");
  // 0x22 is field number 4 with wire type 2 (4 * 8 + 2 = 34), and 0x0a is the length of the ten
  // characters that follow.
  EXPECT_EQ(reply.SerializeAsString(), "\x22\x0a/tmp/x.zip");  // field 4 only
}

TEST(Messages, OpenEnumsKeepUnknownNumbersAndNameThemByDigits) {
  messages::EndpointConfig ep;
  // The cast is needed because the enum declares no value 10. Parsing must keep the number, not
  // replace it with zero.
  ep.set_type(static_cast<messages::EndpointConfig::EndpointType>(10));
  messages::EndpointConfig back;
  ASSERT_TRUE(back.ParseFromString(ep.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.type()), 10);

  struct Case {
    const google::protobuf::EnumDescriptor* desc;
    int number;
    const char* name;
  };
  // Covers both ways through EnumValueName: declared numbers give their names, while 10 and -1 are
  // not declared and come back as digits.
  for (const Case& c : std::vector<Case>{
           {messages::EndpointConfig::EndpointType_descriptor(), 0, "YUBENDPOINT"},
           {messages::EndpointConfig::EndpointType_descriptor(), 9, "ECSCONSOLE"},
           {messages::EndpointConfig::EndpointType_descriptor(), 10, "10"},
           {messages::DebugBody::BodyType_descriptor(), 3, "Ret"},
           {messages::DebugBody::BodyType_descriptor(), -1, "-1"},
           {messages::CertificateUpload::UploadType_descriptor(), 1, "DB"},
       }) {
    EXPECT_EQ(messages::EnumValueName(c.desc, c.number), c.name) << c.number;
  }
}

// In the bytes, 0x08 is field 1 as a varint and c8 01 is 72 + 1 * 128 = 200. 0x48 is field 9 as a
// varint (9 * 8 = 72).
TEST(Messages, UnknownFieldsDecodeAndAreRetained) {
  // OperateReply{code: 200} followed by field 9 (varint 7), which OperateReply does not declare.
  std::string wire = std::string("\x08\xc8\x01", 3) + std::string("\x48\x07", 2);
  messages::OperateReply r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.message(), "");
  // Unknown fields are written after the known ones, which is why the output equals the input byte
  // for byte.
  EXPECT_EQ(r.SerializeAsString(), wire);
}

// The schema is what the peer speaks: names, numbers, json names and method list.
TEST(Messages, SchemaMatchesTheContract) {
  const auto* file = messages::OperateReply::descriptor()->file();
  EXPECT_EQ(file->name(), "messages.proto");
  EXPECT_EQ(file->package(), "messages");
  // An ASSERT, since the loop below uses 21 as its bound for both the array and the descriptor's
  // index.
  ASSERT_EQ(file->message_type_count(), 21);
  const char* order[] = {"EndpointConfig", "HostName", "OperateReply", "UploadRequest",
                         "ExportResponse", "SystemEndpointRequest", "ExportRequest",
                         "DebugBody", "DebugArgumentList", "CertficateInfo", "CertificateUpload",
                         "PlatformsRequest", "PlatformsResponse", "Platform", "YUBURL",
                         "ConfigurationResponse", "Item", "ValidateResponse", "RuvoEndpoint",
                         "Amazon", "SupportMsg"};
  for (int i = 0; i < 21; ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    for (int f = 0; f < m->field_count(); ++f) {
      // Fields must be numbered 1, 2, 3 and so on in declaration order, without gaps.
      EXPECT_EQ(m->field(f)->number(), f + 1) << m->name();
      // By default protobuf drops underscores from a JSON name and capitalises the next letter, so
      // a field with an underscore would need an explicit json_name to pass.
      EXPECT_EQ(m->field(f)->json_name(), m->field(f)->name()) << m->name();
    }
  }
  EXPECT_EQ(messages::PlatformsRequest::descriptor()->field(0)->name(), "Platforms");
  EXPECT_EQ(messages::YUBURL::descriptor()->field(1)->name(), "URL");

  const auto* svc = file->FindServiceByName("Keeper");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "messages.Keeper");
  ASSERT_EQ(svc->method_count(), 34);
  int empties = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    // Comparing pointers is enough, as a message type in the generated pool has a single
    // descriptor.
    if (m->input_type() == google::protobuf::Empty::descriptor()) ++empties;
    EXPECT_NE(m->output_type(), google::protobuf::Empty::descriptor()) << m->name();
  }
  EXPECT_EQ(empties, 18);
  // Samples the method order at the first, a middle and the last position; 33 is the last index of
  // 34 methods.
  EXPECT_EQ(svc->method(0)->name(), "TestRPC");
  EXPECT_EQ(svc->method(18)->name(), "DebugSetting");
  EXPECT_EQ(svc->method(33)->name(), "ShowJvmargs");
}

}  // namespace
