// Names of enum values of the Keeper contract (declared beside the generated code). Enums are open: a number that the
// enum does not declare is carried as is and named by its decimal digits.
#pragma once

#include <string>

namespace google::protobuf {
class EnumDescriptor;
}

namespace messages {

// EnumValueName(messages::EndpointConfig::EndpointType_descriptor(), 10) == "10".
std::string EnumValueName(const google::protobuf::EnumDescriptor* desc, int number);

}  // namespace messages
