// PKCS #12 keystores made at test time with the real `openssl` program, in a folder the test
// owns. Every keystore holds the key of "leaf.test"; passwords are the fields' comments.
#pragma once

#include <string>

namespace yub::testsupport {

struct Keystores {
  explicit Keystores(const std::string& dir);  // throws std::runtime_error when openssl fails

  std::string modern;          // "M0dern!pw", current default schemes, friendly name "leaf"
  std::string legacy;          // "Leg4cy!pw", -legacy (RC2 and 3DES), friendly name "leaf"
  std::string chain;           // "Ch4in!pw", leaf "leaf" then CAs "ca one", "ca two" unnamed
  std::string no_ca_chain;     // "Ch4in!pw", leaf "leaf" then a second non-CA certificate
  std::string nameless;        // "N0name!pw", no friendly name
  std::string empty_password;  // "", friendly name "leaf"
};

}  // namespace yub::testsupport
