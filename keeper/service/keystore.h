// The middleware keystore file: making a self-signed keystore (key and certificate here, the
// PKCS #12 packing by the external `openssl`), reading a PKCS #12 keystore into its summary and
// picking the middleware's certificate out of it. No state: every function works on the files
// it is given; the keystore service (cert.h) decides where they lie and serialises changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

// One certificate of a keystore. Field names are the summary document's keys.
struct CertDetial {
  std::string conutry;
  std::string org_unit;
  std::string org_name;
  std::string locality;
  std::string province;
  std::string common;
  std::string not_before;  // RFC 3339, UTC, "Z"
  std::string not_after;
  std::string friendlyname;
};

// The keystore summary that GenerateCert, ImportCert and DisplayCert answer.
struct CertInfo {
  std::string alias;
  std::vector<CertDetial> cert_list;
  std::string password;
  std::string path;
};

// The summary as its JSON document: keys "alias", "cert_list", "password", "path" in this order.
std::string CertInfoJSON(const CertInfo& info);

inline constexpr int kRsaBits = 2048;
inline constexpr long long kValidFor = 157680000;  // seconds, 1825 days

// The fixed subject of a generated certificate; CN is the requested host.
inline constexpr char kSubjectCountry[] = "US";
inline constexpr char kSubjectOrganization[] = "Halvek, Inc.";
inline constexpr char kSubjectOrgUnit[] = "TestUnit";
inline constexpr char kSubjectLocality[] = "Palo Alto";
inline constexpr char kSubjectProvince[] = "California";

// The most key-derivation iterations a keystore may ask for (its integrity check, an encrypted
// part, a shrouded key). OpenSSL and Java write 2,048 and 10,000; a million, above the strongest
// PBKDF2 guidance, costs well under a second, while a file asking for 2^31-1 would keep a core
// busy for many minutes before its password could even be checked.
inline constexpr long long kMaxKeystoreIterations = 1'000'000;

// The largest keystore taken in: with the largest configuration it still fits one message of a
// configuration export (real keystores take a few kilobytes).
inline constexpr size_t kMaxKeystoreBytes = 512 * 1024;

inline constexpr char kKeystoreFile[] = "zomi-keystore.p12";
inline constexpr char kDBCertFile[] = "zomi-access-database-cert";

// CRC-64 with the ISO polynomial (reflected 0xD800000000000000, init and final XOR all ones).
uint64_t Crc64ISO(std::string_view data);

// The 8-byte subject key identifier of a generated certificate for host: the CRC-64 of the
// subject record's JSON text, least significant byte first.
std::string SubjectKeyIdFor(const std::string& host);

// Writes "<dir>/cert.pem" and "<dir>/key.pem", then has `openssl` pack them into
// "<dir>/zomi-keystore.p12" with the host as friendly name. The password reaches openssl on its
// standard input only. key_kind "" is RSA of kRsaBits. Removes the two PEM files on success.
Status Generate(const std::string& dir, const std::string& key_kind, const std::string& host,
                const std::string& password);

// Reads the keystore file at path with password (error "read file, ERROR: %v" or the decoding's).
Result<CertInfo> LoadCert(const std::string& path, const std::string& password);
// Decodes keystore bytes with password ("decode PEM, ERROR: %v"); path only fills the summary.
Result<CertInfo> LoadCompexCert(std::string_view keystore, const std::string& password,
                                const std::string& path);

// One text per certificate of the summary that is not valid at `now` (seconds since 1970):
// 'the certificate "<common name>" expired on <not after>' or '... is not valid before <not
// before>', in the summary's order.
std::vector<std::string> ValidityProblems(const CertInfo& info, long long now);

// DER of the middleware's certificate in the keystore at path: the one certificate when the
// keystore holds exactly one certificate and one key, else the first RSA CA certificate, else
// empty bytes without an error.
Result<std::string> GetCertificateFromP12(const std::string& path, const std::string& password);
Result<std::string> GetCertificateFromCompexPem(std::string_view keystore,
                                                const std::string& password);

// Runs argv (found through PATH) with `input` written to its standard input, then closed; its
// output goes to the null device. Answers the exit status, or the reason it could not run.
Result<int> RunWithInput(const std::vector<std::string>& argv, std::string_view input);

}  // namespace yub::keeper::service
