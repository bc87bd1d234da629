// The C interface of the module "yub-https.so": plain C types only, so that the program and
// the module need not share a C++ runtime (the static yub links its own).
#pragma once

#include <stddef.h>

extern "C" {

struct YubHttpsCall {
  const char* method;
  const char* url;
  const char* header_name;
  const char* header_value;
  long timeout_ms;
  const char* keystore_path;
  const char* keystore_password;
};

struct YubHttpsAnswer {
  long status;
  char* body;  // body_len bytes, owned by the module
  size_t body_len;
  char* error;  // NUL-terminated, owned by the module; set when the call failed
};

// 0 with an answer; 1 a transport failure, 2 a request that could not be built, both with
// answer->error. yub_https_release frees what the answer holds.
int yub_https_do(const struct YubHttpsCall* call, struct YubHttpsAnswer* answer);
void yub_https_release(struct YubHttpsAnswer* answer);

typedef int (*YubHttpsDoFn)(const struct YubHttpsCall*, struct YubHttpsAnswer*);
typedef void (*YubHttpsReleaseFn)(struct YubHttpsAnswer*);
}
