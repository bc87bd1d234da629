// One REST call of yub to the middleware, and the two ways to make it. yub itself does not
// link the HTTPS client (libcurl and its dependencies would cost every yub command start-up
// time); the commands that call the middleware load it from the module beside the program.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace yub::admin::https {

struct RestCall {
  std::string method;
  std::string url;
  std::string header_name;  // one header, sent when the name is not empty
  std::string header_value;
  std::chrono::milliseconds timeout{30000};
  // A PKCS#12 keystore whose certificates are accepted as the server's even when its chain
  // does not verify; none when the path is empty or the file cannot be opened.
  std::string keystore_path;
  std::string keystore_password;
};

struct RestAnswer {
  long status = 0;
  std::string body;
};

struct RestFailure {
  bool bad_request = false;  // the request could not be built (its URL); nothing was sent
  std::string text;
};

// Any status is an answer; a failure is a request not sent, a transport failure, or a module
// that cannot load.
using RestTransport = std::function<std::expected<RestAnswer, RestFailure>(const RestCall&)>;

// Through the module "yub-https.so" in the folder of the running program, loaded at first use.
std::expected<RestAnswer, RestFailure> ModuleRest(const RestCall& call);
// In this process (what the module runs).
std::expected<RestAnswer, RestFailure> DirectRest(const RestCall& call);

// The DER certificates of a PKCS#12 file; empty when it cannot be read or opened with password.
std::vector<std::string> KeystoreCertificates(const std::string& path, const std::string& password);

}  // namespace yub::admin::https
