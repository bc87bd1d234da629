// Client is the add-on tool's one connection to Pellory's REST API. A command fills a
// ClientConfig and calls NewClient, which probes the endpoint, sets up trust, records the
// endpoint's thumbprint, builds the request pipeline, negotiates the API version, logs in and
// reads the product version. Every request of the tool then goes through Get, Post, Put or Delete.
//
// A client is shared (std::shared_ptr) by the command's thread and the tasks it starts. The
// fields that change while it lives (access token, token ownership, session, usage-data id) are
// read and written only under its state lock, which is never held while a request is in flight;
// everything else is fixed before the client is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/crypto/host_certificates.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/plr/session.h"
#include "addon-tool/retry/retry.h"
#include "addon-tool/utils/json_mapping.h"
#include "addon-tool/utils/semver.h"

namespace yub::addon::plr {

struct ClientConfig {
  std::string Host;             // without scheme or port
  int Port = 0;                 // 0 means 443
  std::string Organization;     // empty means "system", the provider
  std::string ApiVersion;       // empty: negotiated with Pellory
  std::string Username;         // without organization
  std::string Password;
  std::string AuthToken;        // a JSON Web Token is an access token, anything else a refresh token
  std::string Certificate;      // PEM text of certificates to trust
  std::string CertificateFile;  // a file of PEM certificates to trust
  std::string OperationId;      // sent as the client request id of every request
  int RetryCount = 0;           // retries of the pipeline; 0 or less: none
  bool Insecure = false;        // no verification of the endpoint's certificate
  // Of every request, for its answer to start and for a stall; 0: 30 s. Uploads keep a stall
  // limit of their own.
  std::chrono::milliseconds RequestTimeLimit{0};

  // Seams: the file reads and the clock of the retry waits (nullptr: the process's own).
  platform::Env* Env = nullptr;
  retry::Clock* Clock = nullptr;

  // The certificates of Certificate, then those of CertificateFile.
  errors::Result<std::vector<crypto::Certificate>> LoadCertificates() const;
};

namespace detail {
class RoundTripper;
struct HttpRequest;
class AuthLayer;
class DorvikLayer;
}  // namespace detail

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& ApiVersion() const { return api_version_; }
  const utils::SemVersion& ProductVersion() const { return product_version_; }
  // PEM text of the configured trusted certificates; empty when none were configured.
  const std::string& Certificates() const { return certificates_; }
  // SHA-256 thumbprint of the endpoint's own certificate.
  const std::string& Thumbprint() const { return thumbprint_; }
  std::string DorvikId() const;
  std::string AccessToken() const;
  bool HasAccessTokenOwnership() const;
  std::optional<Session> CurrentSession() const;
  // Fails with "not authenticated with pellory" when there is no session.
  errors::Result<Session> CurrentSessionOrFail() const;
  // Raises an errors::Fault "not authenticated with pellory" when there is no session.
  Session CurrentSessionOrPanic() const;
  // The time source of the pipeline's retry waits, for every wait made on this client's behalf.
  retry::Clock& RetryClock() const { return clock_ ? *clock_ : retry::Clock::Default(); }
  // The file seam of the client's callers: the configured Env, else the process's own.
  platform::Env& FileEnv() const { return env_ ? *env_ : platform::Env::Default(); }
  // Product version 10.4.1.0 or later.
  bool SupportsSolutionsOrganization() const;

  // The absolute address of a platform path; an address that begins with "http" stays as it is.
  std::string Url(std::string_view path) const;
  // The session's credentials go only to the origin the client was opened on ("https", its
  // host and port): an absolute address elsewhere (another host or port, plain "http") fails
  // with an error naming it, before anything is sent. Every request and upload checks it.
  errors::Status CheckOrigin(std::string_view address) const;

  std::string HeaderJSONAccept() const { return "application/json;version=" + api_version_; }
  std::string HeaderJSONPlusAccept() const { return "application/*+json;version=" + api_version_; }
  std::string HeaderTextAccept() const { return "text/plain;version=" + api_version_; }
  static std::string HeaderJSONContentType() { return "application/json"; }
  static std::string HeaderJSONPlusContentType() { return "application/*+json"; }

  // This client when its trace logging already matches, else a copy with it switched.
  std::shared_ptr<Client> WithLogging(bool on);
  // A copy logged in as that user (organization "system" when empty), or the login's error.
  errors::Result<std::shared_ptr<Client>> WithCredentials(const std::string& username,
                                                           const std::string& password,
                                                           const std::string& organization);
  // A copy logged in with that API refresh token, or the login's error.
  errors::Result<std::shared_ptr<Client>> WithRefreshToken(const std::string& refresh_token,
                                                            const std::string& organization);

  // One request each; an unexpected status gives the answer and an error whose text is the
  // body, or "<METHOD> request to '<address>' returned unexpected status: <status>".
  ResponseResult Get(const GetRequestParams& params);
  ResponseResult Post(const PostRequestParams& params);
  ResponseResult Put(const PutRequestParams& params);
  ResponseResult Delete(const DeleteRequestParams& params);

  // As above, then the answer's JSON body decoded into target.
  template <class T>
  errors::Status GetEntity(const GetRequestParams& params, T* target) {
    return DecodeInto(Get(params), utils::TypeOf<T>(), target, true);
  }
  template <class T>
  errors::Status PostEntity(const PostRequestParams& params, T* target) {
    return DecodeInto(Post(params), utils::TypeOf<T>(), target, false);
  }
  template <class T>
  errors::Status PutEntity(const PutRequestParams& params, T* target) {
    return DecodeInto(Put(params), utils::TypeOf<T>(), target, false);
  }
  template <class T>
  errors::Status DeleteEntity(const DeleteRequestParams& params, T* target) {
    return DecodeInto(Delete(params), utils::TypeOf<T>(), target, false);
  }

  // Writes size bytes of source to a transfer address (used unchanged) as PUTs of at most
  // kTransferChunkSize bytes (transfer.h), each with its "Content-Range"; the source is read
  // once, front to back, one chunk at a time. A chunk answered outside 200-299 ends the upload
  // with "write to transfer endpoint returned response with status code <n>"; chunks written
  // before stay written. Size 0 sends nothing.
  errors::Status TransferReader(const std::string& url, const std::string& org_id,
                                std::istream& source, int64_t size);
  // The local file through the client's Env, sized and sent with TransferReader.
  errors::Status TransferWithProgress(const std::string& url, const std::string& org_id,
                                      const std::string& path);

  // A refresh token is set, or user name and password both are.
  bool CanRenewAccessToken() const;
  // Logs out when an access token is held.
  errors::Status CloseSession();
  // Logs out only a session this client opened itself.
  errors::Status CloseMySession();
  // A new token after a change of rights: (false, no error) when the client cannot renew.
  std::pair<bool, errors::Error> InvalidateAccessToken();
  // Reads the session again; "session has expired or was closed" wrapping the cause.
  errors::Status ValidateSession();

 private:
  friend errors::Result<std::shared_ptr<Client>> NewClient(ClientConfig config);
  friend class detail::AuthLayer;
  friend class detail::DorvikLayer;
  Client();
  // A copy of every field, with a fresh lock and no pipeline yet.
  std::shared_ptr<Client> Copy() const;

  void configureTransport();
  errors::Status loadApiVersion();
  errors::Status login();
  errors::Status loginPassword();
  errors::Status loginRefreshToken();
  errors::Status ensureAuthenticated();
  errors::Status loadCurrentSession();
  errors::Status loadProductVersion();
  errors::Status logout();
  bool HasSession() const;
  void SetSession(std::optional<Session> session);
  void ClearTokenAndSession();
  // Only while the token is still this one.
  void ClearTokenAndSession(const std::string& token);
  void SetDorvikId(std::string id);

  // Sends the request and checks the status.
  ResponseResult Do(detail::HttpRequest request, const std::vector<int>& expected);
  errors::Status DecodeInto(ResponseResult result, const utils::TypeInfo& type, void* target,
                            bool add_stack);

  // Fixed after construction.
  std::string host_;
  int port_ = 443;
  std::string organization_;
  std::string api_version_;
  std::string username_, password_;
  std::string refresh_token_;
  std::string operation_id_;
  utils::SemVersion product_version_;
  std::string certificates_;
  std::string thumbprint_;
  bool skip_logging_ = false;
  std::shared_ptr<const crypto::TlsSettings> tls_;
  int retry_count_ = 0;
  std::chrono::milliseconds request_time_limit_{0};
  retry::Clock* clock_ = nullptr;
  platform::Env* env_ = nullptr;
  std::shared_ptr<detail::RoundTripper> client_;
  // The HTTPS transport under client_, with its kept connections; shared by the copies, which
  // have the same TLS settings.
  std::shared_ptr<detail::RoundTripper> transport_;

  // Guarded by state_mu_.
  mutable std::mutex state_mu_;
  std::string access_token_;
  std::string dorvik_id_;
  bool has_access_token_ownership_ = false;
  std::optional<Session> session_;
};

using ClientPtr = std::shared_ptr<Client>;

// The answer's JSON body decoded into target, a decoding failure wrapped with a call stack; a
// failed request gives its error.
errors::Status DecodeResponse(const ResponseResult& result, const utils::TypeInfo& type, void* target);
template <class T>
errors::Status DecodeResponse(const ResponseResult& result, T* target) {
  return DecodeResponse(result, utils::TypeOf<T>(), target);
}

// See Client. The first failing step's error is returned.
errors::Result<ClientPtr> NewClient(ClientConfig config);

}  // namespace yub::addon::plr
