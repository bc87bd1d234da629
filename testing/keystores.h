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
  std::string expired;         // "Exp1red!pw", "expired.test", valid 2020-01-01 to 2021-01-01, name "old"
};

// A copy of the keystore at `from` (password `password`, made with the current default schemes)
// whose integrity check, encrypted parts or shrouded keys ask for the given iteration counts
// (0 leaves that one as it was). The counts are only written, never derived, so that a file
// asking for 2^31-1 is made at once; a changed part no longer decrypts, and a changed integrity
// check no longer verifies (unchanged, it is made again over the new contents). Answers the
// path of the copy, `to`; throws std::runtime_error on failure.
struct KeystoreIterations {
  long long mac = 0;
  long long encrypted = 0;
  long long key = 0;
};
std::string WithIterations(const std::string& from, const std::string& password, const std::string& to,
                           KeystoreIterations counts);

}  // namespace yub::testsupport
