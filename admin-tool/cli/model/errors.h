// Failure kinds of yub: each wraps one cause and renders it by a fixed text.
#pragma once

#include <string>

namespace yub::admin::model {

enum class Kind {
  kPlain,            // the cause alone
  kReadFile,         // "Read file: %v"
  kWriteFile,        // "Write file: %v"
  kContent,          // "Content not right: %v"
  kServer,           // "Access keeper: %v"
  kStart,            // "%v"
  kNetConnect,       // "Network connection: %v"
  kInput,            // "Input is invalid: %v"
  kDecode,           // "Decode error: %v"
  kHttp,             // "Http connection:  %s"
  kWarningEndpoint,  // "WARNING: %s"
};

struct Error {
  Kind kind = Kind::kPlain;
  std::string cause;
  std::string output;  // kWarningEndpoint: what the command prints all the same
  int exit_status = 0;  // when set, the status a failed keeper call ends with instead of 4

  std::string Text() const;
};

inline Error Plain(std::string cause) { return {Kind::kPlain, std::move(cause)}; }

}  // namespace yub::admin::model
