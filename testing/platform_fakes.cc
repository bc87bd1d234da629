/*
 * Serves canned answers for the storage platforms. The base class registers the open "/" route,
 * and the derived constructors add theirs through AdminRoute, which puts the forced status and the
 * password check before the handler.
 */
#include "testing/platform_fakes.h"

#include <openssl/evp.h>

namespace yub::testsupport {
namespace {

std::string Base64(const std::string& in) {
  // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL: 5
  // bytes need 8 + 1. The returned length leaves the NUL out, hence the resize.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

}  // namespace

AdminApiFake::AdminApiFake(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // Registered directly, so neither credentials nor a forced status change this answer.
  https_.Route("GET", "/", [](const FakeRequest&) {
    return FakeReply{.status = 403, .content_type = "application/xml",
                     .body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"};
  });
}

void AdminApiFake::AdminRoute(const std::string& path, FakeHandler handler) {
  https_.Route("GET", path, [this, handler](const FakeRequest& req) {
    // Read at request time, so a test can switch the status while the server runs; it wins over
    // wrong credentials too.
    if (int s = forced_.load(); s != 0) return FakeReply{.status = s, .content_type = "text/plain", .body = "forced"};
    if (req.Header("authorization") != "Basic " + Base64(user_ + ":" + password_))
      return FakeReply{.status = 401, .content_type = "text/plain", .body = "unauthorized"};
    return handler(req);
  });
}

CloudianFake::CloudianFake(std::string user, std::string password, std::vector<std::string> regions)
    : AdminApiFake(std::move(user), std::move(password)) {
  AdminRoute("/system/version", [](const FakeRequest&) {
    return FakeReply{.status = 200, .content_type = "text/plain", .body = "8.1.0 Compiled: 2024-01-01"};
  });
  // Captures the regions by copy, since the parameter is gone once the constructor returns.
  AdminRoute("/system/regions", [regions](const FakeRequest&) {
    std::string body = "[";
    // A comma precedes all but the first name: a and b give ["a","b"]. Names go in unescaped, so
    // they must hold no quotes or backslashes.
    for (size_t i = 0; i < regions.size(); ++i) body += (i ? ",\"" : "\"") + regions[i] + "\"";
    return FakeReply{.status = 200, .body = body + "]"};
  });
}

EcsFake::EcsFake(std::string user, std::string password) : AdminApiFake(std::move(user), std::move(password)) {
  AdminRoute("/login", [](const FakeRequest&) {
    return FakeReply{.status = 200, .content_type = "application/xml",
                     .body = "<loggedIn><user>root</user></loggedIn>",
                     .headers = {{"X-SDS-AUTH-TOKEN", "fake-token"}}};
  });
}

RuvoFake::RuvoFake(std::string user, std::string password) : AdminApiFake(std::move(user), std::move(password)) {
  AdminRoute("/api/v1/s3capabilities", [](const FakeRequest&) {
    return FakeReply{.status = 200, .body = R"({"capabilities":["bucket","object"]})"};
  });
}

}  // namespace yub::testsupport
