/*
 * Logs in to the provider and builds the two factories from which the manager makes its cache and
 * client. The login takes the first credential present, in the order environment token, Secret
 * token, basic auth, and a failure with that one is returned instead of trying the next. The
 * session then goes into one app client that both factories reach through a shared kind lookup.
 * Whether the session is null decides the list of intercepted API groups, so the same code serves
 * both modes. The cache must be made first, because the client factory takes it as an argument.
 */
#include "operator/plr_wiring.h"

#include <cstdlib>

#include "common/encoding/base64.h"
#include "operator/informer/pkg/cache/informer_cache.h"
#include "operator/internal/crclient/client.h"
#include "operator/internal/crclient/yubapp/client.h"
#include "operator/internal/delegating/delegating.h"
#include "operator/kube/types.h"
#include "operator/runtime/client/cached_client.h"

namespace yub::op {

namespace v1alpha1 = api::nebrix::v1alpha1;

// An unset variable makes getenv return null, from which a std::string must not be built, so it
// becomes the empty string. Callers thus treat unset and set-to-empty alike.
std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

// Takes copies because the lowering is done in place; "System" and "system" compare equal.
bool EqualFold(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast to unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  lower(a);
  lower(b);
  return a == b;
}

}  // namespace

// Doubled braces are fmt's escape for literal ones. The text holds the key names within the
// Secret, not the values stored under them, so it can go into error messages.
std::string Describe(const v1alpha1::APITokenRef& ref) {
  return fmt::format("{{Name:{} Namespace:{} TokenKey:{} UserKey:{}}}", ref.name, ref.namespace_, ref.tokenKey,
                     ref.userKey);
}

// Requires in.plr.apiToken to be set, since it is dereferenced unchecked; createPLRSession tests
// it before calling. A client is built just for this one read.
base::Result<std::pair<std::string, std::string>> getAPITokenFromSecret(const SessionInputs& in) {
  const auto& ref = *in.plr.apiToken;
  auto mapper = (in.options.mapper_provider ? in.options.mapper_provider
                                            : runtime::manager::MapperProvider(runtime::manager::DefaultMapperProvider))(in.cluster);
  if (!mapper) return base::Fail(mapper.error());
  auto client = kube::NewClient(in.cluster, {in.options.scheme, *mapper, in.log});
  if (!client) return base::Fail(client.error());
  kube::Secret secret;
  if (auto s = (*client)->Get(base::Context::Background(), {ref.namespace_, ref.name}, secret); !s) {
    return base::Fail(s.error());
  }
  auto token = secret.data.find(ref.tokenKey);
  // A missing key and an empty value count as the same failure, for the token here and for the
  // user below.
  if (token == secret.data.end() || token->second.empty()) {
    return base::Fail(base::Errorf("empty token from Secret {}", Describe(ref)));
  }
  auto user = secret.data.find(ref.userKey);
  if (user == secret.data.end() || user->second.empty()) {
    return base::Fail(base::Errorf("empty user from Secret {}", Describe(ref)));
  }
  return std::pair{token->second, user->second};
}

base::Result<std::shared_ptr<plrclient::Session>> createPLRSession(const SessionInputs& in) {
  auto client = plrclient::Client::New(in.plr.config);
  if (!client) return base::Fail(client.error());
  const base::Context bg = base::Context::Background();

  std::optional<std::pair<std::string, std::string>> token;  // (token, user value)
  // A token in the environment wins and the Secret is not read at all. It carries no user value,
  // so the empty string stored here leads to the cluster org below.
  if (std::string env = in.getenv("PLR_API_TOKEN"); !env.empty()) {
    token.emplace(env, "");
  } else if (in.plr.apiToken) {
    auto t = getAPITokenFromSecret(in);
    // A Secret that is configured but cannot be used ends the login; basic auth is not tried in
    // its place.
    if (!t) return base::Fail(t.error());
    token = *t;
  }

  if (token) {
    const std::string& user = token->second;
    auto slash = user.find('/');
    // The org is the part of the user value before the first slash: "system/ops" gives "system".
    // Both "ops" and "/ops" give an empty org and so fall back to the configured one.
    std::string org = slash == std::string::npos ? "" : user.substr(0, slash);
    if (org.empty()) {
      org = in.plr.org;
      in.log.Info("User org is empty in Secret, fallback to use cluster org for plr session", {{"org", org}});
    }
    auto session = client->LoginOAuth(bg, token->first, org);
    if (!session) return base::Fail(session.error());
    // Only a system login for a different org needs the switch. With user "system/ops" and cluster
    // org "acme", the session logs in to "system", looks up "acme" by name and then works under
    // that org's id. If the cluster org is itself "System", the session is returned as it is.
    if (EqualFold(org, "system") && !EqualFold(in.plr.org, "system")) {
      in.log.Info("System user pose-as in tenant.");
      auto orgs = (*session)->ListOrgs(bg, {{"name", in.plr.org}});
      if (!orgs) return base::Fail(orgs.error());
      // Must come before front(), which is undefined on an empty list.
      if (orgs->empty()) return base::Fail(base::Errorf("could not find org with name {}", in.plr.org));
      (*session)->UseTenantContext(orgs->front().id);
      in.log.Info("System user is using the tenant org context for plr session", {{"org", in.plr.org}});
    }
    return *session;
  }

  const std::string basic = in.getenv("PLR_BASIC_AUTH");
  if (basic.empty()) return base::Fail(base::Error::New("env PLR_API_TOKEN or PLR_BASIC_AUTH is required"));
  auto decoded = common::encoding::Base64Decode(basic);
  if (!decoded) return base::Fail(base::Errorf("illegal base64 data at input byte {}", decoded.error()));
  // Splits at the first colon, so a password may contain colons but a user name may not.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return base::Fail(base::Error::New("invalid basic auth string"));
  std::string user = decoded->substr(0, colon);
  const std::string password = decoded->substr(colon + 1);
  std::string org = in.plr.org;
  // An org in the user name overrides the configured one. "admin@System:pw" splits into user
  // "admin", org "System" and password "pw"; plain "admin:pw" keeps in.plr.org. The org is cut out
  // before user is overwritten, as both come from the same string.
  if (auto at = user.find('@'); at != std::string::npos) {
    org = user.substr(at + 1);
    user = user.substr(0, at);
  }
  auto session = client->Login(bg, user, password, org);
  if (!session) return base::Fail(session.error());
  return *session;
}

namespace {

// The informer library's view of the operator's per-kind sources.
class InformerSources : public informer::cache::ClientFactory {
 public:
  explicit InformerSources(std::shared_ptr<internal::crclient::ClientFactory> f) : f_(std::move(f)) {}
  // Passes on the factory's error, or hands out the same client under its ListerWatcher base,
  // sharing ownership.
  base::Result<std::shared_ptr<informer::cache::ListerWatcher>> For(const kube::GroupVersionKind& gvk) override {
    auto c = f_->For(gvk);
    if (!c) return base::Fail(c.error());
    return std::shared_ptr<informer::cache::ListerWatcher>(*c);
  }

 private:
  std::shared_ptr<internal::crclient::ClientFactory> f_;
};

}  // namespace

// The session may be null. All that the returned lambdas need is captured by value or shared
// pointer, so they can run after this function and its config argument are gone.
Factories newCacheAndClientFunc(const v1alpha1::OperatorConfig& config, std::shared_ptr<plrclient::Session> session,
                                base::Logger root) {
  // Stays zero when the config has no entry for this kind.
  std::chrono::nanoseconds interval{0};
  if (auto it = config.plr.watchIntervals.find("YUBApp"); it != config.plr.watchIntervals.end()) interval = it->second;
  auto app_cli = std::make_shared<internal::crclient::yubapp::Client>(internal::crclient::yubapp::Settings{
      config.clusterID, session, interval, config.yubNamespace, config.rdeInstanceName, root});
  // Each lookup returns the same app_cli, so the cache and the client work with one app source.
  // Any other kind gets a no-match error.
  auto factory = std::make_shared<internal::crclient::ClientFactoryFunc>(
      [app_cli](const kube::GroupVersionKind& gvk) -> base::Result<std::shared_ptr<internal::crclient::Client>> {
        if (gvk == v1alpha1::YUBAppGVK()) return std::shared_ptr<internal::crclient::Client>(app_cli);
        return base::Fail(kube::NewNoKindMatch(gvk.group, gvk.kind, {gvk.version}));
      });
  std::vector<std::string> groups;
  // Without a session the list stays empty and no group is intercepted, although the app client is
  // still constructed.
  if (session) groups.push_back(v1alpha1::kGroup);
  const auto sync_period = config.manager.syncPeriod.value_or(std::chrono::nanoseconds::zero());

  Factories f;
  f.cache = [factory, groups, sync_period, root](const kube::RestConfig& cluster,
                                                 const runtime::manager::CacheOptions& opts)
      -> base::Result<std::unique_ptr<kube::Cache>> {
    auto def = runtime::manager::DefaultNewCache()(cluster, opts);
    if (!def) return base::Fail(base::Error::Wrapping("failed to create default cache " + def.error().Text(), def.error()));
    std::vector<informer::cache::CacheOption> cache_opts{
        informer::cache::WithCacheLogger(root.WithName("informer")),
        informer::cache::WithInformerOptions(
            {informer::cache::WithKeyFunc(kube::MetaNamespaceKeyFunc), informer::cache::WithResyncPeriod(sync_period)})};
    if (opts.sync_timeout) cache_opts.push_back(informer::cache::WithCacheSyncTimeout(*opts.sync_timeout));
    auto intercept = informer::cache::NewInformerCache(std::make_shared<InformerSources>(factory), cache_opts);
    // Takes over both caches; groups tells it which API groups belong to the intercepting one.
    return internal::delegating::NewCache(opts.scheme, std::move(*def), std::move(intercept), groups);
  };
  // Layers the client from the inside out: the direct and the intercepting client are joined by
  // group, and the cached client is put around the result. The kinds in uncached are read past the
  // cache.
  f.client = [factory, groups](kube::Cache& cache, const kube::RestConfig& cluster, const kube::ClientOptions& opts,
                               const std::vector<kube::GroupVersionKind>& uncached)
      -> base::Result<std::unique_ptr<kube::Client>> {
    auto direct = kube::NewClient(cluster, opts);
    if (!direct) return base::Fail(direct.error());
    auto intercept = internal::crclient::NewClient(factory);
    auto routed = internal::delegating::NewClient(opts.scheme, opts.mapper, std::move(*direct), std::move(intercept), groups);
    return std::make_unique<runtime::client::CachedClient>(cache, std::move(routed), uncached);
  };
  return f;
}

}  // namespace yub::op
