// The operator's Pellory REST client. `New` makes a `Client` (HTTP client, negotiated API
// version); `Login`, `LoginOAuth` and `Current` open a `Session`, which sends every request with
// the session's API version, token and tenant context, renews an expired or refused token and
// renegotiates a refused version, and offers the resource operations.
//
// Thread rules: a Client is immutable and shared by its sessions; one Session serves many tasks
// at once (its version and its token each have a lock of their own, never held together).
// SetLogger is called once at start-up, before the first request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpclient/http_client.h"
#include "operator/base/context.h"
#include "operator/base/errors.h"
#include "operator/base/log.h"
#include "operator/plrclient/types.h"

namespace yub::op::plrclient {

using base::Context;
using base::Result;
using base::Status;

struct Config {
  std::string url;             // only its scheme and host (with port) are used
  bool insecure = false;       // do not verify Pellory's certificate
  Duration timeout{0};         // each HTTP exchange; zero: no limit
  Duration tokenExpiration{0}; // lifetime of every token; zero: expired at once
  std::string apiVersion;      // pins the version; empty: negotiated

  // Test seam, not a setting: the clock token lifetimes are measured on (steady when empty).
  ExpString::ClockFn clock;
};

// The settings from the keys of a JSON object (other keys are ignored): durations as text such
// as "30s", "5m" or "1h30m"; an absent key keeps its default.
Result<Config> ParseConfig(const JsonValue& object);

// The package logger; until set it discards everything. The operator passes "plrclient".
void SetLogger(base::Logger logger);

class Session;

class Client {
 public:
  static Result<Client> New(const Config& config);

  Result<std::shared_ptr<Session>> Login(const Context& ctx, const std::string& name,
                                         const std::string& pass, const std::string& org) const;
  Result<std::shared_ptr<Session>> LoginOAuth(const Context& ctx, const std::string& refreshToken,
                                              const std::string& org) const;
  Result<std::shared_ptr<Session>> Current(const Context& ctx, const std::string& token) const;

  const std::string& apiVersion() const;
  bool fixedAPIVersion() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  friend class Session;
  friend struct Internal;
  std::shared_ptr<const State> s_;
};

// A media type that replaces the one of the Accept header.
struct HeaderOption {
  std::string accept;
};
inline HeaderOption withAccept(std::string media) { return {std::move(media)}; }

// name -> values, form-encoded with names in sorted order.
using Query = std::map<std::string, std::vector<std::string>>;

// A request body: its JSON text and the entity tag it carries (If-Match of a PUT).
struct Body {
  std::string json;
  std::string etag;
};

class Session {
 public:
  Session(Client c, Reference user, Reference org, ExpString auth,
          std::function<Result<ExpString>(const Context&, const std::string&)> refresher);

  Reference User() const { return user_; }
  Reference Org() const { return org_; }
  // An organisation id or URN; set before the session is shared.
  void UseTenantContext(std::string orgID) { tenantCtx_ = std::move(orgID); }
  const std::string& TenantContext() const { return tenantCtx_; }

  // Defined entities.
  Result<std::string> CreateDefinedEntity(const Context& ctx, const std::string& typ,
                                          const DefinedEntity& de);
  Result<std::string> CreateDefinedEntityEx(const Context& ctx, const std::string& typ,
                                            const DefinedEntity& de, bool resolveEntity,
                                            bool invokeHooks);
  Result<DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id);
  Result<std::vector<DefinedEntity>> ListDefinedEntities(const Context& ctx,
                                                         const std::string& typOrIf,
                                                         const Filters& filters);
  Result<DefinedEntity> UpdateDefinedEntity(const Context& ctx, const DefinedEntity& de);
  Result<DefinedEntity> ResolveDefinedEntity(const Context& ctx, const std::string& id);
  Status DeleteDefinedEntity(const Context& ctx, const std::string& id);

  // Entity interfaces and types.
  Status CreateDefinedEntityInterface(const Context& ctx, const DefinedEntityInterface& obj);
  Result<DefinedEntityInterface> GetDefinedEntityInterfaces(const Context& ctx,
                                                            const std::string& id);
  Result<std::vector<DefinedEntityInterface>> ListDefinedEntityInterfaces(const Context& ctx,
                                                                          const Filters& filters);
  Result<DefinedEntityInterface> UpdateDefinedEntityInterface(const Context& ctx,
                                                              const std::string& id,
                                                              const DefinedEntityInterface& body);
  Status DeleteDefinedEntityInterface(const Context& ctx, const std::string& id);
  Status CreateDefinedEntityType(const Context& ctx, const DefinedEntityType& obj);
  Result<DefinedEntityType> GetDefinedEntityType(const Context& ctx, const std::string& id);
  Result<std::vector<DefinedEntityType>> ListDefinedEntityTypes(const Context& ctx,
                                                                const Filters& filters);
  Result<DefinedEntityType> UpdateDefinedEntityType(const Context& ctx, const std::string& id,
                                                    const DefinedEntityType& body);
  Status DeleteDefinedEntityType(const Context& ctx, const std::string& id);

  // Behaviors and access control. The JsonValue results are the answers as objects.
  Result<JsonValue> SetInterfaceBehavior(const Context& ctx, const std::string& id,
                                         const std::vector<Behavior>& behaviors);
  Result<JsonValue> SetEntityTypeBehaviorACL(const Context& ctx, const std::string& id,
                                             const std::vector<BehaviorAccessGrant>& behaviorACL);
  // The task's result; none when the task has none.
  Result<std::optional<TaskResult>> InvokeDefinedEntityBehavior(const Context& ctx,
                                                                const std::string& entityId,
                                                                const std::string& behaviorId,
                                                                Duration interval,
                                                                Duration timeout);
  Result<AccessControl> CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                       const std::string& gt,
                                                       const std::string& accessId,
                                                       const std::string& memId);
  Status DeleteEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                        const std::string& aclId);
  Result<std::vector<AccessControl>> GetEntityAccessControlGrants(const Context& ctx,
                                                                  const std::string& id);

  // Tasks, organisations, usage-data id.
  Result<Task> GetTask(const Context& ctx, const std::string& id);
  Result<std::vector<plrclient::Org>> ListOrgs(const Context& ctx, const Filters& filters);
  Result<std::string> GetDorvikID(const Context& ctx);

  // Apps.
  Result<App> GetApp(const Context& ctx, const std::string& id);
  Result<std::vector<App>> ListApps(const Context& ctx, const Filters& filters);
  Result<App> UpdateApp(const Context& ctx, const App& app);
  Status DeleteApp(const Context& ctx, const std::string& id, bool force);
  Status UpdateAppKubernetesResources(const Context& ctx, const std::string& id,
                                      const std::vector<KubernetesResourceStatus>& res);
  Result<std::string> GetAppCustomValues(const Context& ctx, const std::string& id);

  // Global roles and rights bundles.
  Result<GlobalRole> CreateGlobalRole(const Context& ctx, const GlobalRole& obj);
  Result<GlobalRole> GetGlobalRole(const Context& ctx, const std::string& id);
  Result<std::vector<GlobalRole>> ListGlobalRoles(const Context& ctx, const Filters& filters);
  Result<GlobalRole> UpdateGlobalRole(const Context& ctx, const std::string& id,
                                      const GlobalRole& gr);
  Status DeleteGlobalRole(const Context& ctx, const std::string& id);
  Result<std::vector<Reference>> ListGlobalRoleRights(const Context& ctx, const std::string& id,
                                                      const Filters& filters);
  Status UpdateGlobalRoleRights(const Context& ctx, const std::string& id,
                                const std::vector<Reference>& rights);
  Status PublishGlobalRoleToAllTenants(const Context& ctx, const std::string& id);
  Result<std::vector<Reference>> ListGlobalRoleTenants(const Context& ctx, const std::string& id,
                                                       const Filters& filters);
  Status UnPublishAllGlobalRoleTenants(const Context& ctx, const std::string& id);
  Result<RightsBundle> CreateRightsBundle(const Context& ctx, const RightsBundle& obj);
  Result<RightsBundle> GetRightsBundle(const Context& ctx, const std::string& id);
  Result<std::vector<RightsBundle>> ListRightsBundles(const Context& ctx, const Filters& filters);
  Result<RightsBundle> UpdateRightsBundle(const Context& ctx, const std::string& id,
                                          const RightsBundle& rb);
  Status DeleteRightsBundle(const Context& ctx, const std::string& id);
  Result<std::vector<Reference>> ListRightsBundleRights(const Context& ctx,
                                                        const std::string& id,
                                                        const Filters& filters);
  Status UpdateRightsBundleRights(const Context& ctx, const std::string& id,
                                  const std::vector<Reference>& rights);

  // Rights, roles, users, relying parties.
  Result<std::vector<Right>> ListRights(const Context& ctx, const Filters& filters);
  Result<std::vector<Role>> ListRoles(const Context& ctx, const Filters& filters);
  Result<plrclient::User> CreateUser(const Context& ctx, const plrclient::User& obj);
  Status DeleteUser(const Context& ctx, const std::string& id);
  Result<std::vector<OIDCRelyingParty>> ListOIDCRelyingParty(const Context& ctx,
                                                             const Filters& filters);
  Result<OIDCRelyingParty> CreateOIDCRelyingParty(const Context& ctx,
                                                  const OIDCRelyingParty& client);
  Status DeleteOIDCRelyingParty(const Context& ctx, const std::string& id);
  Result<JsonValue> GetOpenIDConfiguration(const Context& ctx);

  // UI plug-ins.
  Result<UIPlugin> GetUIPlugin(const Context& ctx, const std::string& id);
  Result<std::vector<UIPlugin>> ListUIPlugins(const Context& ctx, const Filters& filters);
  Status UpdateUIPlugin(const Context& ctx, const std::string& id,
                        const UIPluginMetadata& uiMeta);
  Status DeleteUIPlugin(const Context& ctx, const std::string& id);
  Status PublishUIPluginToAllTenants(const Context& ctx, const std::string& id);
  Status UnpublishUIPluginFromAllTenants(const Context& ctx, const std::string& id);

  // Media and the older interface's query.
  Result<Media> GetMedia(const Context& ctx, const std::string& id);
  Result<Task> EnableMediaDownload(const Context& ctx, const std::string& id);
  Result<std::string> DownloadMediaFile(const Context& ctx, const std::string& id);
  // One page of "/api/query"; params replace the defaults pageSize=128, page=1. `result` gets
  // the page's records as JSON values.
  Status Query(const Context& ctx, const std::map<std::string, std::string>& params,
               std::vector<JsonValue>* result);

 private:
  friend struct Internal;
  friend class Client;

  Result<httpclient::HttpResponse> doRequest(const Context& ctx, std::string_view method,
                                             std::string_view path, const Body* body,
                                             const plrclient::Query* query,
                                             const std::vector<HeaderOption>& options = {});
  void refreshToken(const Context& ctx);
  void refreshAPIVersion(const Context& ctx);
  void handleResponseError(long status, const base::Error& err);
  std::string version();
  Status waitForTaskSuccess(const Context& ctx, const std::string& id, Duration interval,
                            Duration timeout);

  Client c_;
  Reference user_, org_;
  std::mutex authLock_;
  ExpString auth_;
  std::function<Result<ExpString>(const Context&, const std::string&)> tokenRefresher_;
  std::mutex versionLock_;
  std::string version_;
  std::string tenantCtx_;
};

}  // namespace yub::op::plrclient
