/*
 * Turns an enum number into its declared name, or into decimal digits when there is no name.
 */
#include "messages/enum_name.h"

#include <google/protobuf/descriptor.h>

namespace messages {

std::string EnumValueName(const google::protobuf::EnumDescriptor* desc, int number) {
  if (desc != nullptr) {
    if (const auto* v = desc->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

}  // namespace messages
