/*
 * Forwards a REST call to the module "yub-https.so", which is loaded on first use from the
 * program's own folder. ModuleRest lends the call's strings as C pointers, copies the answer out
 * and then lets the module free its memory.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "admin-tool/https/module_abi.h"
#include "admin-tool/https/rest.h"

namespace yub::admin::https {
namespace {

struct Module {
  YubHttpsDoFn call = nullptr;
  YubHttpsReleaseFn release = nullptr;
  std::string problem;
};

std::string ProgramFolder() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

const Module& Load() {
  static Module m;
  static std::once_flag once;
  // Runs once per process, so a failed load is remembered and each later call reports the same
  // problem.
  std::call_once(once, [] {
    const std::string path = ProgramFolder() + "/yub-https.so";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      m.problem = "load " + path + ": " + (why ? why : "unknown error");
      return;
    }
    m.call = reinterpret_cast<YubHttpsDoFn>(::dlsym(h, "yub_https_do"));
    m.release = reinterpret_cast<YubHttpsReleaseFn>(::dlsym(h, "yub_https_release"));
    if (m.call == nullptr || m.release == nullptr) m.problem = "load " + path + ": not the HTTPS module";
  });
  return m;
}

}  // namespace

std::expected<RestAnswer, RestFailure> ModuleRest(const RestCall& call) {
  const Module& m = Load();
  if (!m.problem.empty()) return std::unexpected(RestFailure{false, m.problem});
  YubHttpsCall c{call.method.c_str(),
                 call.url.c_str(),
                 call.header_name.c_str(),
                 call.header_value.c_str(),
                 static_cast<long>(call.timeout.count()),
                 call.keystore_path.c_str(),
                 call.keystore_password.c_str()};
  YubHttpsAnswer a{};
  int rc = m.call(&c, &a);
  std::expected<RestAnswer, RestFailure> out;
  // Return code 2 becomes bad_request, the other failures don't.
  if (rc != 0)
    out = std::unexpected(RestFailure{rc == 2, a.error ? a.error : "the HTTPS module failed"});
  else
    out = RestAnswer{a.status, std::string(a.body ? a.body : "", a.body_len)};
  // Comes after the copies above, since body and error belong to the module.
  m.release(&a);
  return out;
}

}  // namespace yub::admin::https
