// Records of outside certificates: per endpoint kind, the signature and the SHA-256 fingerprint
// of the certificate the endpoint presents, kept in two configuration keys beside the
// endpoint's own. The fetch reads the peer's leaf over an unverified TLS connection only to show
// and record it; what is trusted afterwards is decided by the recorded fingerprint.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr std::string_view kBypassSignature = "bypass-signature";
inline constexpr std::string_view kBypassFingerprint = "bypass-fingerprint";
inline constexpr std::string_view UnknowErr = "this is unknow type";

// A certificate kind: the two configuration keys of its record.
struct EKind {
  std::string SignatureName;
  std::string FingerprintName;
  auto operator<=>(const EKind&) const = default;
};

// The subject fields the summary shows.
struct CertSubjectInfo {
  std::string common_name;
  std::vector<std::string> organizational_units, organizations, countries, localities;
};

// One outside certificate.
struct TPC {
  std::string Certificate;  // readable summary; empty until fetched
  std::string Signature{kBypassSignature};
  std::string Fingerprint{kBypassFingerprint};
  EKind Kind;

  // Writes the six-line summary; its last line carries Fingerprint.
  void SetCertificate(const CertSubjectInfo& subject);
  // The store holds FingerprintName and its value equals Fingerprint byte for byte.
  bool IsSameWithPrevious(ConfigService& config) const;
  // Writes both keys (no save).
  void Record(ConfigService& config) const;
};

// What a fetch gives: a record, an error, or a record together with an error (the placeholders
// after a failed connection). A record is usable whatever the error says.
struct FetchedTPC {
  std::optional<TPC> record;
  std::optional<std::string> error;
};

// Kind of an endpoint type (2 to 9); UnknowErr for the others.
Result<EKind> KindOfType(int type);
// Certificate kinds with the key of the URL they are fetched from (the Pellory and Cloudian
// kinds; the ECS kinds have none).
const std::map<EKind, std::string>& ThirdPartyURLNames();
// All eight fingerprint keys, with the URL key of the endpoint they belong to.
struct FingerprintOwner {
  std::string fingerprint_key;
  std::string url_key;
};
const std::vector<FingerprintOwner>& FingerprintOwners();

struct ParsedURL {
  std::string scheme;   // lower case
  std::string host;     // without brackets
  std::string address;  // host:port for a TCP connection, port 443 when none is named
  int port = 443;
};
// "the URL %v is not valid" when the text does not parse.
Result<ParsedURL> ParseURL(std::string_view url);

// Time limit of connect plus handshake.
inline constexpr std::chrono::seconds kCertFetchLimit{10};

FetchedTPC NewTPC(const std::string& signature_key, const std::string& fingerprint_key,
                  const std::string& url);
// "get endpoint kind, ERROR: this is unknow type" without a record for types without a kind.
FetchedTPC NewThirdPartyCert(int type, const std::string& url);

// Records what a fetch gave: a fetched certificate always; the placeholders of an endpoint that
// could not be reached only when nothing is recorded yet, so that an outage never replaces an
// accepted fingerprint. True when something was written (no save).
bool RecordFetched(ConfigService& config, const FetchedTPC& fetched);

// The certificates that IsSameCert showed, per endpoint URL (one trailing "/" ignored), for a
// while: storing an endpoint records only a certificate that was shown or is recorded already,
// so a certificate swapped between the question and the answer is never trusted unseen.
// Safe to use from any thread.
class ShownCertificates {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kKeep{10};

  explicit ShownCertificates(Clock now = std::chrono::steady_clock::now);

  void Remember(std::string_view url, const std::string& fingerprint);
  // Shown for this URL within kKeep.
  bool WasShown(std::string_view url, const std::string& fingerprint) const;
  void Forget(std::string_view url);

 private:
  struct Shown {
    std::string url, fingerprint;
    std::chrono::steady_clock::time_point at;
  };
  Clock now_;
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
};

// "the certificate of <url> changed after it was shown; run the command again" unless the
// fetched leaf is the recorded one or one shown for this URL. A fetch without a leaf (not
// HTTPS, unreachable) has nothing to confirm and passes.
Status ConfirmShown(ConfigService& config, const ShownCertificates& shown,
                    const FetchedTPC& fetched, std::string_view url);

// Records of every stored Pellory and Cloudian endpoint (errors ignored).
std::vector<TPC> NewAllTPCs(ConfigService& config);
// Records them all as RecordFetched does (no save; the caller saves).
void AddTPCs(ConfigService& config);

}  // namespace yub::keeper::service
