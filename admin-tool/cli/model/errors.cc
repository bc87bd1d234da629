/*
 * Turns a failure into the text shown for it, putting a fixed prefix for its kind before the
 * cause.
 */
#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {

std::string Error::Text() const {
  switch (kind) {
    case Kind::kPlain:
    case Kind::kStart: return cause;
    case Kind::kReadFile: return "Read file: " + cause;
    case Kind::kWriteFile: return "Write file: " + cause;
    case Kind::kContent: return "Content not right: " + cause;
    case Kind::kServer: return "Access keeper: " + cause;
    case Kind::kNetConnect: return "Network connection: " + cause;
    case Kind::kInput: return "Input is invalid: " + cause;
    case Kind::kDecode: return "Decode error: " + cause;
    case Kind::kHttp: return "Http connection:  " + cause;
    case Kind::kWarningEndpoint: return "WARNING: " + cause;
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return cause;
}

}  // namespace yub::admin::model
