/*
 * Makes PKCS #12 keystores and reads them back with OpenSSL. Reading goes through KsDecodeBags,
 * which checks iteration counts, verifies the password and flattens the safes into KsBag entries
 * in file order; LoadCompexCert turns those into a summary, and the GetCertificate functions pick
 * one certificate out of them as DER. Generate builds a self-signed certificate, writes it and its
 * key as PEM and has the openssl program pack them through RunWithInput. Shared state is limited
 * to the two OpenSSL providers, loaded once, and the thread's error queue, cleared so that an old
 * error is not reported as a new one's cause.
 */
#include "keeper/service/keystore.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/encoding/quote.h"
#include "common/sysfile/sysfile.h"
#include "keeper/service/log.h"

extern char** environ;

namespace yub::keeper::service {
namespace {

// The system's message in the lower-case form of the keeper's texts.
using common::sysfile::ErrnoText;

// The last OpenSSL error as text (and the queue cleared), or fallback when there is none.
std::string KsOpenSSLError(const char* fallback) {
  // ERR_get_error takes the oldest queued entry, the one nearest the cause. The entries behind it
  // are dropped by the clear below, so a second call for the same failure answers only its
  // fallback.
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    // A code without a registered reason falls back to the full formatted line in buf.
    text = reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

// Older keystores (RC2, 40-bit schemes) need the legacy provider; loading it explicitly means
// loading the default provider as well.
// The providers stay loaded for the life of the process.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;

// Concurrent first decodes wait in call_once until both loads are done. A failed load is only
// logged: decoding goes on, and a keystore that needs a missing algorithm fails later at its own
// step.
void KsLoadProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    if ((g_default_provider = OSSL_PROVIDER_load(nullptr, "default")) == nullptr)
      KLOG("[loadCompexCert] Failed to load the default provider of OpenSSL");
    if ((g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy")) == nullptr)
      KLOG("[loadCompexCert] Failed to load the legacy provider of OpenSSL, old keystores can't be read");
    // A failed load leaves entries in the queue that the next KsOpenSSLError would report as the
    // cause of something else.
    ERR_clear_error();
    // Unloaded before OpenSSL's own clean-up (registered earlier, so run later): the legacy
    // module's inner context is freed only through its own teardown.
    std::atexit([] {
      if (g_legacy_provider != nullptr) OSSL_PROVIDER_unload(g_legacy_provider);
      if (g_default_provider != nullptr) OSSL_PROVIDER_unload(g_default_provider);
    });
  });
}

// One deleter overloaded on the pointer type, so that KsPtr<T> finds the matching OpenSSL free
// function at compile time. A new OpenSSL type needs an overload here before KsPtr can hold it.
struct KsFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
template <class T>
using KsPtr = std::unique_ptr<T, KsFree>;

// The null test comes first because ASN1_TIME_to_tm answers the current time for a null argument.
// The converted time is UTC, hence the literal Z. An unreadable time becomes year 1, which
// ValidityProblems parses as long past, so an unreadable end date counts as expired.
std::string KsTimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "0001-01-01T00:00:00Z";
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// OpenSSL allocates the UTF-8 buffer, which has to go back through OPENSSL_free. The returned
// length is used instead of a search for the terminator, so embedded zero bytes survive. A value
// that can't be converted becomes empty.
std::string KsUtf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return "";
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

// Groups the subject's entries by attribute first, since an attribute may occur more than once.
// Repeated values are joined with commas, but the common name takes the last one: OU=A, OU=B gives
// "A,B", while CN=a, CN=b gives "b".
CertDetial KsDetailOf(X509* cert) {
  std::map<int, std::vector<std::string>> values;
  const X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    values[nid].push_back(KsUtf8(X509_NAME_ENTRY_get_data(e)));
  }
  auto joined = [&](int nid) {
    std::string out;
    for (const auto& v : values[nid]) out += (out.empty() ? "" : ",") + v;
    return out;
  };
  CertDetial d;
  d.conutry = joined(NID_countryName);
  d.org_unit = joined(NID_organizationalUnitName);
  d.org_name = joined(NID_organizationName);
  d.locality = joined(NID_localityName);
  d.province = joined(NID_stateOrProvinceName);
  const auto& cn = values[NID_commonName];
  d.common = cn.empty() ? "" : cn.back();
  d.not_before = KsTimeText(X509_get0_notBefore(cert));
  d.not_after = KsTimeText(X509_get0_notAfter(cert));
  return d;
}

// One bag of a keystore, in the file's order.
struct KsBag {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", or the bag's object name
  std::map<std::string, std::string> headers;
  KsPtr<X509> cert;  // for certificate bags that parse as X.509
  // Set for plain and shrouded key bags alike; the key itself is neither decrypted nor kept.
  bool key = false;
};

// Two digits for each byte, high half first: the bytes 0x0a 0xff give "0aff".
std::string KsHex(const unsigned char* p, int n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// Nested safe-contents bags are replaced by what they hold, in place, so the order of the file is
// kept. The entries own their strings and certificate references, which lets the caller free the
// stack right afterwards.
void KsCollectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, std::vector<KsBag>& out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_safeContentsBag) {
      KsCollectBags(PKCS12_SAFEBAG_get0_safes(bag), out);
      continue;
    }
    KsBag b;
    if (char* fn = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
      b.headers["friendlyName"] = fn;
      OPENSSL_free(fn);
    }
    // The type is tested before the union is read: octet_string is the valid member only for an
    // OCTET STRING value.
    if (const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        id != nullptr && id->type == V_ASN1_OCTET_STRING) {
      b.headers["localKeyId"] =
          KsHex(ASN1_STRING_get0_data(id->value.octet_string), ASN1_STRING_length(id->value.octet_string));
    }
    if (nid == NID_certBag) {
      b.type = "CERTIFICATE";
      // A certificate of another kind, or one that does not parse, stays in the list with a null
      // cert. It is skipped when certificates are read but still counts in the list's size, which
      // GetCertificateFromP12 tests. The parse errors are cleared because they do not fail the
      // decode.
      if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
        b.cert.reset(PKCS12_SAFEBAG_get1_cert(bag));
      ERR_clear_error();
    } else if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) {
      b.type = "PRIVATE KEY";
      b.key = true;
    } else {
      b.type = OBJ_nid2ln(nid) != nullptr ? OBJ_nid2ln(nid) : "UNKNOWN";
    }
    out.push_back(std::move(b));
  }
}

// The iteration count of a password-based scheme: the PKCS #5 v1 and PKCS #12 ones, or PBES2
// with PBKDF2. -1 when the count is unreadable or does not fit; 0 for a scheme without one.
long long KsPbeIterations(const X509_ALGOR* alg) {
  if (alg == nullptr) return 0;
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  // Both forms read below are packed in a SEQUENCE; with other parameters there is no count to
  // find.
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return 0;
  const auto* params = static_cast<const ASN1_STRING*>(pval);
  auto count = [](const ASN1_INTEGER* n) -> long long {
    if (n == nullptr) return 1;  // DEFAULT 1
    int64_t v = 0;
    // A count beyond 63 bits makes the conversion fail and a negative one makes no sense; both
    // become -1, which KsCheckIterations refuses, so a huge count can't wrap round into a small
    // one.
    if (ASN1_INTEGER_get_int64(&v, n) != 1 || v < 0) return -1;
    return v;
  };
  // PBES2 names its key derivation as an algorithm of its own, so the count lies two unpacks deep:
  // PBE2PARAM first, then PBKDF2PARAM out of keyfunc's parameter. Both structures belong to this
  // function and are freed before it returns.
  if (OBJ_obj2nid(obj) == NID_pbes2) {
    PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_item_unpack(params, ASN1_ITEM_rptr(PBE2PARAM)));
    if (pbe2 == nullptr) return 0;
    long long n = 0;
    if (pbe2->keyfunc != nullptr && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2 &&
        pbe2->keyfunc->parameter != nullptr && pbe2->keyfunc->parameter->type == V_ASN1_SEQUENCE) {
      PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
          ASN1_item_unpack(pbe2->keyfunc->parameter->value.sequence, ASN1_ITEM_rptr(PBKDF2PARAM)));
      n = kdf != nullptr ? count(kdf->iter) : 0;
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
    return n;
  }
  // The older schemes keep salt and count directly in one PBEPARAM.
  PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_item_unpack(params, ASN1_ITEM_rptr(PBEPARAM)));
  if (pbe == nullptr) return 0;
  long long n = count(pbe->iter);
  PBEPARAM_free(pbe);
  return n;
}

// The limit is inclusive: 1,000,000 passes and 1,000,001 is refused. Zero passes too, as it stands
// for a scheme without a count, while -1 is reported as "more than 2^63". The queue is cleared
// because a failed integer conversion may have left an entry.
Status KsCheckIterations(long long n, const char* what) {
  if (n >= 0 && n <= kMaxKeystoreIterations) return {};
  ERR_clear_error();
  std::string count = n < 0 ? "more than 2^63" : std::to_string(n);
  return Fail(fmt::format("pkcs12: the keystore's {} asks for {} iterations, more than the limit of {}", what,
                          count, kMaxKeystoreIterations));
}

// The shrouded keys of bags (and of the bags they nest), before anyone derives their keys.
Status KsCheckBagIterations(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  // Descends into nested bags just as KsCollectBags does, so a key can't escape the limit by lying
  // deeper. The first refusal ends the walk.
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_safeContentsBag) {
      if (auto r = KsCheckBagIterations(PKCS12_SAFEBAG_get0_safes(bag)); !r) return r;
    } else if (nid == NID_pkcs8ShroudedKeyBag) {
      const X509_ALGOR* alg = nullptr;
      const ASN1_OCTET_STRING* digest = nullptr;
      // alg stays null when the bag yields no PKCS #8 structure; KsPbeIterations answers 0 for
      // that and the bag passes.
      if (const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag)) X509_SIG_get0(sig, &alg, &digest);
      if (auto r = KsCheckIterations(KsPbeIterations(alg), "private key"); !r) return r;
    }
  }
  return {};
}

// Verifies the integrity and decrypts every safe of the keystore with password. Every iteration
// count is checked before the key derivation it drives.
Result<std::vector<KsBag>> KsDecodeBags(std::string_view keystore, const std::string& password) {
  KsLoadProviders();
  ERR_clear_error();
  // The BIO reads the caller's bytes in place, without a copy, so keystore must stay alive while
  // it is parsed.
  KsPtr<BIO> in(BIO_new_mem_buf(keystore.data(), static_cast<int>(keystore.size())));
  KsPtr<PKCS12> p12(in ? d2i_PKCS12_bio(in.get(), nullptr) : nullptr);
  if (!p12) return Fail("pkcs12: " + KsOpenSSLError("not a PKCS #12 keystore"));
  // An empty password may stand for no password at all: take whichever the file was made with.
  const char* pass = password.c_str();
  int passlen = static_cast<int>(password.size());
  if (PKCS12_mac_present(p12.get())) {
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
    // An absent count means 1, the default of the format, so n starts there and is overwritten
    // only by a count that is present.
    int64_t n = 1;
    if (iter != nullptr && (ASN1_INTEGER_get_int64(&n, iter) != 1 || n < 0)) n = -1;
    if (auto r = KsCheckIterations(n, "integrity check"); !r) return Fail(r.error());
    // PKCS #12 derives different keys from no password and from an empty one. The null form is
    // tried first, and pass remembers which form matched because the decryption below must use the
    // same one. Without an integrity check there is nothing to test against, and the empty string
    // is used.
    if (password.empty()) {
      if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
        pass = nullptr;
      } else if (PKCS12_verify_mac(p12.get(), "", 0) != 1) {
        ERR_clear_error();
        return Fail("pkcs12: decryption password incorrect");
      }
    } else if (PKCS12_verify_mac(p12.get(), pass, passlen) != 1) {
      ERR_clear_error();
      return Fail("pkcs12: decryption password incorrect");
    }
  }
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (safes == nullptr) return Fail("pkcs12: " + KsOpenSSLError("cannot read the keystore's contents"));
  std::vector<KsBag> out;
  // Errors inside the loop are gathered here instead of being returned at once, so that the stack
  // of safes is freed on every path.
  std::string failure;
  for (int i = 0; i < sk_PKCS7_num(safes) && failure.empty(); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    // Plain safes need no password at this level; a key in them may still be shrouded on its own.
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted) {
      // The algorithm is read from the still encrypted safe, because PKCS12_unpack_p7encdata below
      // runs the key derivation at once.
      const X509_ALGOR* alg = p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr
                                  ? p7->d.encrypted->enc_data->algorithm
                                  : nullptr;
      if (auto r = KsCheckIterations(KsPbeIterations(alg), "encrypted contents"); !r) {
        failure = r.error();
        break;
      }
      bags = PKCS12_unpack_p7encdata(p7, pass, pass == nullptr ? 0 : passlen);
    } else {
      // Safes of another content type are passed over without an error, and their bags do not
      // appear in the result.
      continue;
    }
    if (bags == nullptr) {
      failure = "pkcs12: " + KsOpenSSLError("cannot decrypt the keystore's contents");
      break;
    }
    // A refusal does not skip the two lines below: collecting derives no keys, and the bags have
    // to be freed either way. The collected entries are then discarded, since failure is set.
    if (auto r = KsCheckBagIterations(bags); !r) failure = r.error();
    KsCollectBags(bags, out);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (!failure.empty()) return Fail(failure);
  return out;
}

Result<std::string> KsReadWhole(const std::string& path) {
  auto data = common::sysfile::ReadWholeFile(path);
  if (!data) return Fail(common::sysfile::OpError(data.error().op, path, data.error().err));
  return std::move(*data);
}

// Gives "map[k:v k:v]" with the keys in sorted order, for instance map[friendlyName:web
// localKeyId:01], and "map[]" when there are none.
std::string KsHeadersText(const std::map<std::string, std::string>& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : headers) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

// Given a null pointer, i2d_X509 allocates the buffer itself, which is copied and released here.
// An encoding failure gives empty bytes.
std::string KsDer(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Writes a PEM file through the BIO writer; opening and writing fail separately.
struct KsPemFile {
  // Descriptor owned by this object, -1 while nothing is open. The destructor closes it at the end
  // of Generate's block, early returns included, so each PEM file is closed before openssl opens
  // it.
  int fd = -1;
  ~KsPemFile() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take only part of the data: if 1,000 of 1,700 bytes go out, the loop continues with
// the remaining 700. An interrupted call is simply repeated.
Status KsWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Runs an OpenSSL PEM writer, which answers 1 on success, against a memory BIO. The text is copied
// out because p points into the BIO's own buffer, which is gone once mem is destroyed.
template <class Writer>
Result<std::string> KsPem(Writer write) {
  KsPtr<BIO> mem(BIO_new(BIO_s_mem()));
  if (!mem || write(mem.get()) != 1) return Fail(KsOpenSSLError("PEM encoding failed"));
  char* p = nullptr;
  long n = BIO_get_mem_data(mem.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

std::string CertInfoJSON(const CertInfo& info) {
  const auto& Quote = common::encoding::JsonQuote;
  std::string list;
  for (const auto& d : info.cert_list) {
    // An empty list marks the first element, which gets no comma. The std::string wrap is needed
    // because the conditional yields a plain character pointer, and two of those can't be added.
    list += (list.empty() ? "{" : ",{") + std::string("\"conutry\":") + Quote(d.conutry) +
            ",\"org_unit\":" + Quote(d.org_unit) + ",\"org_name\":" + Quote(d.org_name) +
            ",\"locality\":" + Quote(d.locality) + ",\"province\":" + Quote(d.province) +
            ",\"common\":" + Quote(d.common) + ",\"not_before\":" + Quote(d.not_before) +
            ",\"not_after\":" + Quote(d.not_after) + ",\"friendlyname\":" + Quote(d.friendlyname) +
            "}";
  }
  return "{\"alias\":" + Quote(info.alias) + ",\"cert_list\":[" + list +
         "],\"password\":" + Quote(info.password) + ",\"path\":" + Quote(info.path) + "}";
}

std::vector<std::string> ValidityProblems(const CertInfo& info, long long now) {
  // The whole text must match the form that KsTimeText writes. Anything else, trailing characters
  // included, gives no value, and the test on that bound is then skipped.
  auto seconds = [](const std::string& text) -> std::optional<long long> {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<long long>(::timegm(&tm));
  };
  std::vector<std::string> out;
  for (const auto& d : info.cert_list) {
    const std::string name = common::encoding::GoQuote(d.common);
    // Both bounds are inclusive: with an end of 1970-01-02T00:00:00Z, which is 86400, a now of
    // 86400 is still valid and 86401 is expired. The else keeps it to one text for a certificate,
    // with expiry taking precedence.
    if (auto after = seconds(d.not_after); after && now > *after)
      out.push_back(fmt::format("the certificate {} expired on {}", name, d.not_after));
    else if (auto before = seconds(d.not_before); before && now < *before)
      out.push_back(fmt::format("the certificate {} is not valid before {}", name, d.not_before));
  }
  return out;
}

// Works bit by bit, lowest bit first: each step shifts right and applies the polynomial if a 1
// fell out, so 3 becomes 1 ^ kPoly, 0xD800000000000001. For empty input the register stays all
// ones and the final inversion gives 0.
uint64_t Crc64ISO(std::string_view data) {
  constexpr uint64_t kPoly = 0xD800000000000000ULL;
  uint64_t crc = ~0ULL;
  for (unsigned char c : data) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ kPoly : crc >> 1;
  }
  return ~crc;
}

// The identifier depends on every byte of this text, including key order, the null members and the
// absence of spaces. Reordering or reformatting the record would change the identifier for the
// same host; as it stands, equal hosts get equal identifiers.
std::string SubjectKeyIdFor(const std::string& host) {
  auto one = [](const char* v) { return "[" + common::encoding::JsonQuote(v) + "]"; };
  std::string record = "{\"Country\":" + one(kSubjectCountry) +
                       ",\"Organization\":" + one(kSubjectOrganization) +
                       ",\"OrganizationalUnit\":" + one(kSubjectOrgUnit) +
                       ",\"Locality\":" + one(kSubjectLocality) +
                       ",\"Province\":" + one(kSubjectProvince) +
                       ",\"StreetAddress\":null,\"PostalCode\":null,\"SerialNumber\":\"\"" +
                       ",\"CommonName\":" + common::encoding::JsonQuote(host) + ",\"Names\":null,\"ExtraNames\":null}";
  uint64_t crc = Crc64ISO(record);
  std::string id(8, '\0');
  // A CRC of 0x0102030405060708 is stored as the bytes 08 07 06 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return id;
}

// argv must hold at least the program name, as its first element is used unconditionally. The call
// blocks until the child has ended.
Result<int> RunWithInput(const std::vector<std::string>& argv, std::string_view input) {
  int pipefd[2];
  // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end, it
  // would hold its own input open and never see the end of it; the copy made on descriptor 0 does
  // survive the exec.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, so argv must stay unchanged until the spawn below.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The calling thread may block or ignore signals (the keeper's server threads do): the child
  // starts with an empty mask and default handling.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set stored in attr would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[0]);
  // posix_spawnp returns the error number itself instead of setting errno, so rc is what gets
  // translated.
  if (rc != 0) {
    ::close(pipefd[1]);
    return Fail("exec: \"" + argv[0] + "\": " + ErrnoText(rc));
  }
  // A child that ends before reading must not take the keeper down with SIGPIPE.
  sigset_t pipe_set, old_set;
  // Only this thread's mask changes. While the signal is blocked, writing to a finished child
  // returns EPIPE instead of ending the process.
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  // The parent's read end is already closed, so a write after the child has gone fails at once
  // instead of blocking on a full pipe.
  while (!input.empty()) {
    ssize_t n = ::write(pipefd[1], input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the child closed its input; its status tells the rest
    }
    input.remove_prefix(static_cast<size_t>(n));
  }
  ::close(pipefd[1]);
  // A failed write leaves SIGPIPE pending on this thread. It has to be consumed before the old
  // mask returns, or it would be delivered at that moment; the zero timeout ends the loop as soon
  // as none is left.
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  int status = 0;
  // The write end was closed before this wait. A child that reads to the end of its input would
  // otherwise never exit, and the two processes would wait for each other.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal is reported the way a shell does it: signal 9 gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Status Generate(const std::string& dir, const std::string& key_kind, const std::string& host,
                const std::string& password) {
  (void)key_kind;  // always "": RSA of kRsaBits
  ERR_clear_error();
  KsPtr<EVP_PKEY> key(EVP_RSA_gen(kRsaBits));
  if (!key) {
    std::string cause = KsOpenSSLError("RSA key generation failed");
    KLOG("[Generate] Failed to generate private key, ERROR: {}", cause);
    return Fail("generate private key, ERROR: " + cause);
  }

  // Returns its failures instead of logging them, so that one place below adds the log line and
  // the error prefix for all its steps.
  auto make_cert = [&]() -> Result<KsPtr<X509>> {
    KsPtr<X509> x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1)
      return Fail(KsOpenSSLError("X509_new failed"));
    std::time_t now = std::time(nullptr);
    // The serial number is the creation time in seconds, the same moment at which the validity
    // starts.
    if (ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), static_cast<int64_t>(now)) != 1 ||
        ASN1_TIME_set(X509_getm_notBefore(x.get()), now) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(x.get()), now + static_cast<std::time_t>(kValidFor)) ==
            nullptr)
      return Fail(KsOpenSSLError("cannot set serial number or validity"));
    X509_NAME* name = X509_get_subject_name(x.get());
    // An empty value counts as success and adds no entry, so an empty host gives a subject without
    // a common name. Entries are appended, so the order of the calls below is their order in the
    // subject.
    auto add = [&](const char* field, const std::string& value) {
      return value.empty() ||
             X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), -1, 0) == 1;
    };
    if (!add("C", kSubjectCountry) || !add("ST", kSubjectProvince) || !add("L", kSubjectLocality) ||
        !add("O", kSubjectOrganization) || !add("OU", kSubjectOrgUnit) || !add("CN", host))
      return Fail(KsOpenSSLError("cannot build the subject"));
    // Issuer equal to subject, and the public half of the signing key, make the certificate
    // self-signed. The name is copied here, so the subject must be complete before this line.
    if (X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1)
      return Fail(KsOpenSSLError("cannot set issuer or public key"));
    KsPtr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
    if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0 ||
        X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1)
      return Fail(KsOpenSSLError("cannot add the extended key usage"));
    std::string ski = SubjectKeyIdFor(host);
    KsPtr<ASN1_OCTET_STRING> id(ASN1_OCTET_STRING_new());
    if (!id ||
        ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(ski.data()),
                              static_cast<int>(ski.size())) != 1 ||
        X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT) != 1)
      return Fail(KsOpenSSLError("cannot add the subject key identifier"));
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign answers the signature's length, hence the test against zero instead of 1.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
      return Fail(KsOpenSSLError("signing failed"));
    return x;
  };
  auto cert = make_cert();
  if (!cert) {
    KLOG("[Generate] Failed to create certificate, ERROR: {}", cert.error());
    return Fail("create certificate, ERROR: " + cert.error());
  }

  const std::string cert_path = dir + "/cert.pem";
  const std::string key_path = dir + "/key.pem";
  const std::string out_path = dir + "/" + kKeystoreFile;
  {
    KsPemFile f;
    // Truncation matters when a file of this name is already there: a shorter new text would
    // otherwise keep the old one's tail.
    f.fd = ::open(cert_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f.fd < 0) {
      std::string cause = "open " + cert_path + ": " + ErrnoText(errno);
      KLOG("[Generate] Failed to create file for certificate, ERROR: {}", cause);
      return Fail("create file for certificate, ERROR: " + cause);
    }
    auto pem = KsPem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
    // Encoding and writing share one report; nothing is written unless the encoding succeeded.
    Status w = pem ? KsWriteAll(f.fd, *pem) : Status(Fail(pem.error()));
    if (!w) {
      KLOG("[Generate] Failed to encode certificate to PRM, ERROR: {}", w.error());
      return Fail("encode certificate to PRM, ERROR: " + w.error());
    }
    KLOG("[Generate] Create certificate successfully");
  }
  {
    KsPemFile f;
    f.fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f.fd < 0) {
      std::string cause = "open " + key_path + ": " + ErrnoText(errno);
      KLOG("[Generate] Failed to open file for private key, ERROR: {}", cause);
      return Fail("open file for private key, ERROR: " + cause);
    }
    // The traditional form of an RSA key is PKCS #1 under "RSA PRIVATE KEY".
    auto pem = KsPem([&](BIO* b) {
      return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                  nullptr);
    });
    Status w = pem ? KsWriteAll(f.fd, *pem) : Status(Fail(pem.error()));
    if (!w) {
      KLOG("[Generate] Failed to encode private key to PEM, ERROR: {}", w.error());
      return Fail("encode private key to PEM, ERROR: " + w.error());
    }
    KLOG("[Generate] Create key for certificate successfully");
  }

  // openssl takes the password from the first line of its standard input, which the added newline
  // ends; as an argument it would show up in process listings. Naming 3DES for certificates as
  // well as the key lets the result be opened with the default provider alone.
  auto run = RunWithInput({"openssl", "pkcs12", "-certpbe", "PBE-SHA1-3DES", "-keypbe",
                           "PBE-SHA1-3DES", "-export", "-macalg", "sha1", "-in", cert_path,
                           "-inkey", key_path, "-out", out_path, "-name", host, "-passout",
                           "stdin"},
                          password + "\n");
  if (!run || *run != 0) {
    // The child's output is discarded, so a started openssl is described only by its status, while
    // run.error() covers a failure to start or wait for it.
    std::string cause = run ? "exit status " + std::to_string(*run) : run.error();
    KLOG("[Generate] Failed to generate pkcs12 file, ERROR: {}", cause);
    return Fail("generate pkcs12 file, ERROR: " + cause);
  }
  ::unlink(cert_path.c_str());
  ::unlink(key_path.c_str());
  KLOG("[Generate] Generate pkcs12 certificate successfully");
  return {};
}

Result<CertInfo> LoadCompexCert(std::string_view keystore, const std::string& password,
                                const std::string& path) {
  auto bags = KsDecodeBags(keystore, password);
  if (!bags) return Fail("decode PEM, ERROR: " + bags.error());
  CertInfo info;
  info.password = password;
  info.path = path;
  // Carried over between certificates: one without a friendly name takes the last name seen on an
  // earlier certificate. A chain named "web", none, none is listed as "web" three times. Key bags
  // are skipped before this, so their names play no part.
  std::string last_name;
  for (const auto& b : *bags) {
    KLOG("[loadCompexCert] PEM block's header: {} and type: {}", KsHeadersText(b.headers), b.type);
    if (!b.cert) continue;
    CertDetial d = KsDetailOf(b.cert.get());
    if (auto it = b.headers.find("friendlyName"); it != b.headers.end()) {
      last_name = it->second;
      KLOG("[loadCompexCert] Certificate's friendlyName is {}", last_name);
    }
    d.friendlyname = last_name;
    info.cert_list.push_back(std::move(d));
  }
  // The alias is the first certificate's name. A keystore without certificates is no error and
  // gives an empty list and alias.
  if (!info.cert_list.empty()) info.alias = info.cert_list.front().friendlyname;
  return info;
}

Result<CertInfo> LoadCert(const std::string& path, const std::string& password) {
  auto data = KsReadWhole(path);
  if (!data) return Fail("read file, ERROR: " + data.error());
  return LoadCompexCert(*data, password, path);
}

Result<std::string> GetCertificateFromCompexPem(std::string_view keystore,
                                                const std::string& password) {
  auto bags = KsDecodeBags(keystore, password);
  if (!bags) return Fail("decode certificate from PEM, ERROR: " + bags.error());
  for (const auto& b : *bags) {
    if (!b.cert) continue;
    // Borrowed from the certificate, so it must not be freed.
    EVP_PKEY* pub = X509_get0_pubkey(b.cert.get());
    bool rsa = pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
    // Set from the basic constraints extension. Generate adds no such extension, so its
    // certificates are not found by this search but by the one-pair test in GetCertificateFromP12.
    bool ca = (X509_get_extension_flags(b.cert.get()) & EXFLAG_CA) != 0;
    if (rsa && ca) {
      KLOG("[getCertificateFromCompexPem] PublicKey : RSA {} bits\n", EVP_PKEY_get_bits(pub));
      return KsDer(b.cert.get());
    }
  }
  KLOG("[getCertificateFromCompexPem] The root certificate is not found!");
  // Callers have to test for empty bytes, as a missing certificate is not reported as an error.
  return std::string();
}

Result<std::string> GetCertificateFromP12(const std::string& path, const std::string& password) {
  auto data = KsReadWhole(path);
  if (!data) {
    KLOG("[getCerticateFromP12] Failed to read certificate from file, ERROR: {}", data.error());
    return Fail("read certificate from file, ERROR: " + data.error());
  }
  // A decoding failure is not reported here: control falls through to GetCertificateFromCompexPem,
  // which decodes again and returns the error with its own prefix.
  if (auto bags = KsDecodeBags(*data, password); bags) {
    int certs = 0, keys = 0;
    // Borrowed from bags and valid only inside this block.
    X509* only = nullptr;
    for (const auto& b : *bags) {
      if (b.cert) {
        ++certs;
        only = b.cert.get();
      }
      if (b.key) ++keys;
    }
    // The size test excludes keystores with further bags, including certificates that did not
    // parse. A keystore from Generate has one certificate and one key and ends here; one with a
    // server certificate, its CA and a key has three bags and goes on to the CA search.
    if (certs == 1 && keys == 1 && bags->size() == 2) return KsDer(only);
  }
  return GetCertificateFromCompexPem(*data, password);
}

}  // namespace yub::keeper::service
