// libcurl, libpq and libarchive for yub-keeper, loaded at their first call instead of at every
// start. The keeper talks HTTPS and PostgreSQL only once an endpoint or a database is configured
// and used, and writes or reads zip files only for a day's log, a support bundle or a
// configuration bundle; loading the three at start-up, with what they pull in (GnuTLS, p11-kit,
// Kerberos, LDAP, SSH, libxml2 and ICU), cost an idle keeper some 5 MB of resident memory.
//
// The program is linked with these definitions in place of the libraries (--as-needed then
// leaves them out); each one finds the library's own function once and calls it. When a
// library cannot be loaded, its calls fail as the library reports a failure (no handle, an
// error code), so the keeper's usual error paths take over.
//
// Two calls of libcurl are answered here without it, since an unconfigured keeper makes them on
// every heartbeat: curl_global_init is run when libcurl is first loaded, and a URL handle
// becomes libcurl's own at its first use, except that a URL that does not begin with a scheme
// and ":" is refused as libcurl refuses it (CURLUE_BAD_SCHEME) when no scheme is to be guessed.
#define CURL_DISABLE_TYPECHECK
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <libpq-fe.h>

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <mutex>

namespace {

class Library {
 public:
  // first: runs once, right after the library has been loaded.
  explicit Library(const char* soname, void (*first)(void*) = nullptr) : soname_(soname), first_(first) {}
  void* Find(const char* name) {
    std::call_once(once_, [this] {
      handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (handle_ && first_) first_(handle_);
    });
    return handle_ ? ::dlsym(handle_, name) : nullptr;
  }

 private:
  const char* soname_;
  void (*first_)(void*);
  std::once_flag once_;
  void* handle_ = nullptr;
};

long global_flags = CURL_GLOBAL_DEFAULT;  // of the last curl_global_init before the load

void InitCurl(void* handle) {
  using Init = CURLcode (*)(long);
  if (auto init = reinterpret_cast<Init>(::dlsym(handle, "curl_global_init"))) init(global_flags);
}

Library curl("libcurl.so.4", InitCurl);
Library pq("libpq.so.5");
Library zip("libarchive.so.13");

constexpr char kNoCurl[] = "libcurl.so.4 cannot be loaded";
char kNoPq[] = "libpq.so.5 cannot be loaded\n";
constexpr char kNoArchive[] = "libarchive.so.13 cannot be loaded";

}  // namespace

#define DEFER(LIB, RET, NAME, FAIL, PARAMS, ARGS)                                  \
  RET NAME PARAMS {                                                                \
    static const auto fn = reinterpret_cast<decltype(&NAME)>(LIB.Find(#NAME));     \
    if (fn == nullptr) return FAIL;                                                \
    return fn ARGS;                                                                \
  }
#define DEFER_VOID(LIB, NAME, PARAMS, ARGS)                                        \
  void NAME PARAMS {                                                               \
    static const auto fn = reinterpret_cast<decltype(&NAME)>(LIB.Find(#NAME));     \
    if (fn != nullptr) fn ARGS;                                                    \
  }

CURLcode curl_global_init(long flags) {
  global_flags = flags;
  return CURLE_OK;
}

DEFER(curl, CURL*, curl_easy_init, nullptr, (void), ())
DEFER_VOID(curl, curl_easy_cleanup, (CURL * c), (c))
DEFER(curl, const char*, curl_easy_strerror, kNoCurl, (CURLcode code), (code))
DEFER_VOID(curl, curl_free, (void* p), (p))
DEFER(curl, CURLM*, curl_multi_init, nullptr, (void), ())
DEFER(curl, CURLMcode, curl_multi_cleanup, CURLM_BAD_HANDLE, (CURLM * m), (m))
DEFER(curl, CURLMcode, curl_multi_add_handle, CURLM_BAD_HANDLE, (CURLM * m, CURL* c), (m, c))
DEFER(curl, CURLMcode, curl_multi_remove_handle, CURLM_BAD_HANDLE, (CURLM * m, CURL* c), (m, c))
DEFER(curl, CURLMsg*, curl_multi_info_read, nullptr, (CURLM * m, int* left), (m, left))
DEFER(curl, CURLMcode, curl_multi_perform, CURLM_BAD_HANDLE, (CURLM * m, int* running), (m, running))
DEFER(curl, CURLMcode, curl_multi_poll, CURLM_BAD_HANDLE,
      (CURLM * m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret),
      (m, extra, n, timeout_ms, ret))
DEFER(curl, CURLMcode, curl_multi_wakeup, CURLM_BAD_HANDLE, (CURLM * m), (m))
DEFER(curl, const char*, curl_multi_strerror, kNoCurl, (CURLMcode code), (code))
DEFER(curl, struct curl_slist*, curl_slist_append, nullptr, (struct curl_slist * l, const char* s), (l, s))
DEFER_VOID(curl, curl_slist_free_all, (struct curl_slist * l), (l))
// The URL handles the keeper holds: libcurl's own once the first call needs it.
namespace {

struct DeferredUrl {
  CURLU* real = nullptr;
};

DeferredUrl* Deferred(CURLU* u) { return reinterpret_cast<DeferredUrl*>(u); }

CURLU* Real(DeferredUrl* d) {
  static const auto make = reinterpret_cast<decltype(&curl_url)>(curl.Find("curl_url"));
  if (d->real == nullptr && make != nullptr) d->real = make();
  return d->real;
}

// A scheme's characters followed by ":", as libcurl looks for one.
bool BeginsWithScheme(const char* s) {
  size_t n = 0;
  while (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '+' || s[n] == '-' || s[n] == '.') ++n;
  return n > 0 && s[n] == ':';
}

}  // namespace

CURLU* curl_url(void) { return reinterpret_cast<CURLU*>(new DeferredUrl); }

void curl_url_cleanup(CURLU* u) {
  DeferredUrl* d = Deferred(u);
  if (d == nullptr) return;
  if (d->real != nullptr) {
    static const auto fn = reinterpret_cast<decltype(&curl_url_cleanup)>(curl.Find("curl_url_cleanup"));
    if (fn != nullptr) fn(d->real);
  }
  delete d;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  DeferredUrl* d = Deferred(u);
  if (d == nullptr) return CURLUE_BAD_HANDLE;
  if (d->real == nullptr && what == CURLUPART_URL && part != nullptr &&
      !(flags & (CURLU_DEFAULT_SCHEME | CURLU_GUESS_SCHEME)) && !BeginsWithScheme(part))
    return CURLUE_BAD_SCHEME;
  static const auto fn = reinterpret_cast<decltype(&curl_url_set)>(curl.Find("curl_url_set"));
  CURLU* real = Real(d);
  if (fn == nullptr || real == nullptr) return CURLUE_OUT_OF_MEMORY;
  return fn(real, what, part, flags);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  DeferredUrl* d = Deferred(u);
  if (d == nullptr) return CURLUE_BAD_HANDLE;
  static const auto fn = reinterpret_cast<decltype(&curl_url_get)>(curl.Find("curl_url_get"));
  CURLU* real = Real(d);
  if (fn == nullptr || real == nullptr) return CURLUE_OUT_OF_MEMORY;
  return fn(real, what, part, flags);
}

// The keeper passes every option and information value as one long, pointer or curl_off_t:
// each travels in one 64-bit argument register, so one pointer-sized argument carries it on.
#define DEFER_ONE_MORE(LIB, RET, NAME, FAIL, HANDLE, KEY)                          \
  RET NAME(HANDLE h, KEY key, ...) {                                              \
    static const auto fn = reinterpret_cast<decltype(&NAME)>(LIB.Find(#NAME));    \
    if (fn == nullptr) return FAIL;                                               \
    va_list ap;                                                                   \
    va_start(ap, key);                                                            \
    void* value = va_arg(ap, void*);                                              \
    va_end(ap);                                                                   \
    return fn(h, key, value);                                                     \
  }

DEFER_ONE_MORE(curl, CURLcode, curl_easy_setopt, CURLE_FAILED_INIT, CURL*, CURLoption)
DEFER_ONE_MORE(curl, CURLcode, curl_easy_getinfo, CURLE_FAILED_INIT, CURL*, CURLINFO)
DEFER_ONE_MORE(curl, CURLSHcode, curl_share_setopt, CURLSHE_NOT_BUILT_IN, CURLSH*, CURLSHoption)
DEFER_ONE_MORE(curl, CURLMcode, curl_multi_setopt, CURLM_BAD_HANDLE, CURLM*, CURLMoption)

DEFER(curl, CURLSH*, curl_share_init, nullptr, (void), ())
DEFER(curl, CURLSHcode, curl_share_cleanup, CURLSHE_INVALID, (CURLSH * sh), (sh))

DEFER(pq, PGconn*, PQconnectStart, nullptr, (const char* conninfo), (conninfo))
DEFER(pq, PostgresPollingStatusType, PQconnectPoll, PGRES_POLLING_FAILED, (PGconn * c), (c))
DEFER_VOID(pq, PQfinish, (PGconn * c), (c))
DEFER(pq, PQconninfoOption*, PQconninfoParse, nullptr, (const char* conninfo, char** errmsg), (conninfo, errmsg))
DEFER_VOID(pq, PQconninfoFree, (PQconninfoOption * o), (o))
DEFER(pq, ConnStatusType, PQstatus, CONNECTION_BAD, (const PGconn* c), (c))
DEFER(pq, char*, PQerrorMessage, kNoPq, (const PGconn* c), (c))
DEFER(pq, int, PQsocket, -1, (const PGconn* c), (c))
DEFER(pq, PGresult*, PQexec, nullptr, (PGconn * c, const char* q), (c, q))
DEFER(pq, PGresult*, PQexecParams, nullptr,
      (PGconn * c, const char* command, int n, const Oid* types, const char* const* values,
       const int* lengths, const int* formats, int result_format),
      (c, command, n, types, values, lengths, formats, result_format))
DEFER(pq, PGresult*, PQprepare, nullptr,
      (PGconn * c, const char* name, const char* query, int n, const Oid* types), (c, name, query, n, types))
DEFER(pq, PGresult*, PQexecPrepared, nullptr,
      (PGconn * c, const char* name, int n, const char* const* values, const int* lengths,
       const int* formats, int result_format),
      (c, name, n, values, lengths, formats, result_format))
DEFER(pq, int, PQsendQuery, 0, (PGconn * c, const char* q), (c, q))
DEFER(pq, int, PQsendQueryParams, 0,
      (PGconn * c, const char* command, int n, const Oid* types, const char* const* values,
       const int* lengths, const int* formats, int result_format),
      (c, command, n, types, values, lengths, formats, result_format))
DEFER(pq, PGcancel*, PQgetCancel, nullptr, (PGconn * c), (c))
DEFER(pq, int, PQcancel, 0, (PGcancel * k, char* err, int size), (k, err, size))
DEFER_VOID(pq, PQfreeCancel, (PGcancel * k), (k))
DEFER(pq, PGresult*, PQgetResult, nullptr, (PGconn * c), (c))
DEFER(pq, int, PQisBusy, 0, (PGconn * c), (c))
DEFER(pq, int, PQconsumeInput, 0, (PGconn * c), (c))
DEFER(pq, ExecStatusType, PQresultStatus, PGRES_FATAL_ERROR, (const PGresult* r), (r))
DEFER(pq, char*, PQresultErrorMessage, kNoPq, (const PGresult* r), (r))
DEFER(pq, char*, PQresultErrorField, nullptr, (const PGresult* r, int code), (r, code))
DEFER(pq, int, PQntuples, 0, (const PGresult* r), (r))
DEFER(pq, int, PQnfields, 0, (const PGresult* r), (r))
DEFER(pq, char*, PQfname, nullptr, (const PGresult* r, int field), (r, field))
DEFER(pq, char*, PQgetvalue, nullptr, (const PGresult* r, int row, int field), (r, row, field))
DEFER(pq, int, PQgetisnull, 1, (const PGresult* r, int row, int field), (r, row, field))
DEFER_VOID(pq, PQclear, (PGresult * r), (r))
DEFER_VOID(pq, PQfreemem, (void* p), (p))
DEFER(pq, char*, PQescapeIdentifier, nullptr, (PGconn * c, const char* s, size_t len), (c, s, len))

DEFER(zip, struct archive*, archive_read_new, nullptr, (void), ())
DEFER(zip, int, archive_read_support_format_zip, ARCHIVE_FATAL, (struct archive * a), (a))
DEFER(zip, int, archive_read_open_filename, ARCHIVE_FATAL, (struct archive * a, const char* name, size_t block),
      (a, name, block))
DEFER(zip, int, archive_read_next_header, ARCHIVE_FATAL, (struct archive * a, struct archive_entry** e), (a, e))
DEFER(zip, la_ssize_t, archive_read_data, ARCHIVE_FATAL, (struct archive * a, void* buf, size_t n), (a, buf, n))
DEFER(zip, int, archive_read_free, ARCHIVE_FATAL, (struct archive * a), (a))
DEFER(zip, int, archive_read_set_options, ARCHIVE_FATAL, (struct archive * a, const char* opts), (a, opts))
DEFER(zip, struct archive*, archive_write_new, nullptr, (void), ())
DEFER(zip, int, archive_write_set_format_zip, ARCHIVE_FATAL, (struct archive * a), (a))
DEFER(zip, int, archive_write_set_options, ARCHIVE_FATAL, (struct archive * a, const char* opts), (a, opts))
DEFER(zip, int, archive_write_open_fd, ARCHIVE_FATAL, (struct archive * a, int fd), (a, fd))
DEFER(zip, int, archive_write_open_filename, ARCHIVE_FATAL, (struct archive * a, const char* name), (a, name))
DEFER(zip, int, archive_write_header, ARCHIVE_FATAL, (struct archive * a, struct archive_entry* e), (a, e))
DEFER(zip, la_ssize_t, archive_write_data, -1, (struct archive * a, const void* buf, size_t n), (a, buf, n))
DEFER(zip, int, archive_write_finish_entry, ARCHIVE_FATAL, (struct archive * a), (a))
DEFER(zip, int, archive_write_close, ARCHIVE_FATAL, (struct archive * a), (a))
DEFER(zip, int, archive_write_free, ARCHIVE_FATAL, (struct archive * a), (a))
DEFER(zip, const char*, archive_error_string, kNoArchive, (struct archive * a), (a))
DEFER(zip, struct archive_entry*, archive_entry_new, nullptr, (void), ())
DEFER_VOID(zip, archive_entry_free, (struct archive_entry * e), (e))
DEFER(zip, const char*, archive_entry_pathname, nullptr, (struct archive_entry * e), (e))
DEFER(zip, const char*, archive_entry_pathname_utf8, nullptr, (struct archive_entry * e), (e))
DEFER(zip, __LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry * e), (e))
DEFER_VOID(zip, archive_entry_set_filetype, (struct archive_entry * e, unsigned int type), (e, type))
DEFER_VOID(zip, archive_entry_set_mtime, (struct archive_entry * e, time_t t, long ns), (e, t, ns))
DEFER_VOID(zip, archive_entry_set_pathname, (struct archive_entry * e, const char* name), (e, name))
DEFER_VOID(zip, archive_entry_set_pathname_utf8, (struct archive_entry * e, const char* name), (e, name))
DEFER_VOID(zip, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T mode), (e, mode))
DEFER_VOID(zip, archive_entry_set_size, (struct archive_entry * e, la_int64_t size), (e, size))
