// The module yub loads for its middleware calls.
#include <cstdlib>
#include <cstring>

#include "admin-tool/https/module_abi.h"
#include "admin-tool/https/rest.h"

namespace {

// Uses malloc because yub_https_release frees with free. The added NUL lets an error be read as a
// C string.
char* Copy(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) {
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
  }
  return out;
}

}  // namespace

// Runs the call through DirectRest and flattens its result: 0 with status and body, 2 for a bad
// request, 1 for other failures.
extern "C" __attribute__((visibility("default"))) int yub_https_do(const YubHttpsCall* call,
                                                                  YubHttpsAnswer* answer) {
  *answer = {};
  yub::admin::https::RestCall c;
  c.method = call->method;
  c.url = call->url;
  c.header_name = call->header_name ? call->header_name : "";
  c.header_value = call->header_value ? call->header_value : "";
  c.timeout = std::chrono::milliseconds(call->timeout_ms);
  c.keystore_path = call->keystore_path ? call->keystore_path : "";
  c.keystore_password = call->keystore_password ? call->keystore_password : "";
  auto rep = yub::admin::https::DirectRest(c);
  if (!rep) {
    answer->error = Copy(rep.error().text);
    return rep.error().bad_request ? 2 : 1;
  }
  answer->status = rep->status;
  answer->body = Copy(rep->body);
  // The length is passed separately, as a body may contain NUL bytes.
  answer->body_len = rep->body.size();
  return 0;
}

extern "C" __attribute__((visibility("default"))) void yub_https_release(YubHttpsAnswer* answer) {
  // free ignores null, so one release serves answers with a body and those with an error.
  std::free(answer->body);
  std::free(answer->error);
  *answer = {};
}
