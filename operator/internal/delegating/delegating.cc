/*
 * Sends object and list calls to one of two underlying caches or clients, chosen by the API group
 * of the kind at hand. The group is worked out from the value itself or through the scheme and
 * looked up in a fixed set; the chosen side then gets the arguments and its answer is returned as
 * it is. Starting and waiting for sync are different: they go to both caches at once and join the
 * results. Status writes pass through a small router that makes the same choice for each object.
 */
#include "operator/internal/delegating/delegating.h"

#include "operator/informer/pkg/sync/group.h"

namespace yub::op::internal::delegating {

namespace {

// The kind's group, or "" when the scheme cannot tell.
std::string GroupOf(const kube::Scheme& scheme, const kube::Object* obj) {
  if (!obj) return "";
  auto gvk = scheme.KindFor(*obj);
  return gvk ? gvk->group : "";
}

std::string GroupOf(const kube::Scheme& scheme, const kube::ObjectList& list) {
  // A kind written on the list itself wins, so an untyped list is routed without asking the
  // scheme. A list that carries no kind is judged by the kind of its items.
  if (!list.GetObjectKind().Empty()) return list.GetObjectKind().group;
  auto gvk = scheme.ItemKindFor(list);
  return gvk ? gvk->group : "";
}

// The one place where groups are matched, shared by the cache and the client. Nothing in it
// changes after construction, so lookups take no lock.
class Router {
 public:
  // The vector becomes a set, so a group named twice counts once and an empty vector intercepts
  // nothing.
  Router(std::shared_ptr<const kube::Scheme> scheme, const std::vector<std::string>& groups)
      : scheme_(std::move(scheme)), groups_(groups.begin(), groups.end()) {}
  bool Intercept(const std::string& group) const { return groups_.count(group) > 0; }
  bool Intercept(const kube::Object& obj) const { return Intercept(GroupOf(*scheme_, &obj)); }
  bool Intercept(const kube::ObjectList& list) const { return Intercept(GroupOf(*scheme_, list)); }
  const std::shared_ptr<const kube::Scheme>& scheme() const { return scheme_; }

 private:
  std::shared_ptr<const kube::Scheme> scheme_;
  std::set<std::string> groups_;
};

class CacheImpl : public kube::Cache {
 public:
  CacheImpl(std::shared_ptr<const kube::Scheme> scheme, std::unique_ptr<kube::Cache> default_cache,
            std::unique_ptr<kube::Cache> intercept_cache, const std::vector<std::string>& groups)
      : default_(std::move(default_cache)), intercept_(std::move(intercept_cache)), route_(std::move(scheme), groups) {}

  base::Status Get(const base::Context& ctx, const kube::ObjectKey& key, kube::Object& obj) override {
    return Side(obj).Get(ctx, key, obj);
  }
  base::Status List(const base::Context& ctx, kube::ObjectList& list, const kube::ListOptions& opts) override {
    return (route_.Intercept(list) ? *intercept_ : *default_).List(ctx, list, opts);
  }
  base::Result<kube::Informer*> GetInformer(const base::Context& ctx, const kube::Object& obj) override {
    return Side(obj).GetInformer(ctx, obj);
  }
  base::Result<kube::Informer*> GetInformerForKind(const base::Context& ctx, const kube::GroupVersionKind& gvk) override {
    // The group comes straight from gvk, so a kind that the scheme does not know is still routed.
    return (route_.Intercept(gvk.group) ? *intercept_ : *default_).GetInformerForKind(ctx, gvk);
  }
  base::Status IndexField(const base::Context& ctx, const kube::Object& obj, const std::string& field,
                          kube::IndexerFunc extract) override {
    return Side(obj).IndexField(ctx, obj, field, std::move(extract));
  }

  // Both sides run on a context derived from ctx, which a failing side ends for the other. A
  // side may return while ctx runs (an informer cache without informers yet): its informers
  // made later keep that context, so it lives until ctx ends.
  base::Status Start(const base::Context& ctx) override {
    auto [run, cancel_run] = base::WithCancel(ctx);
    base::Error err;
    {
      informer::sync::TaskGroup group(ctx);
      for (kube::Cache* side : {default_.get(), intercept_.get()}) {
        // The init captures copy run and cancel_run into each task; C++17 does not let a lambda
        // capture structured bindings by plain name.
        group.Go([side, run = run, cancel_run = cancel_run] {
          auto s = side->Start(run);
          if (s) return base::Error();
          // Without this the other side, blocked until its context ends, would keep group.Wait
          // from returning. For example, when the default side fails with "default cache broke",
          // run ends, the intercept side returns, and Start reports that text.
          cancel_run();
          return s.error();
        });
      }
      err = group.Wait();
    }
    if (err) {
      cancel_run();
      return base::Fail(err);
    }
    // Reached when both sides returned without error, perhaps at once. Blocking here until ctx
    // ends keeps run alive for informers made later; going straight on to cancel_run would stop
    // them.
    run.Wait();
    cancel_run();
    return {};
  }

  // True needs both sides. A side that answers false is turned into an error, since that is what
  // makes the group end gctx for the other wait. The error's text goes no further, as the caller
  // gets a bool.
  bool WaitForCacheSync(const base::Context& ctx) override {
    informer::sync::TaskGroup group(ctx);
    const base::Context& gctx = group.Ctx();
    group.Go([this, gctx] {
      return default_->WaitForCacheSync(gctx) ? base::Error() : base::Error::New("waiting for default cache");
    });
    group.Go([this, gctx] {
      return intercept_->WaitForCacheSync(gctx) ? base::Error() : base::Error::New("waiting for intercept cache");
    });
    base::Error err = group.Wait();
    group.Cancel();
    return !err;
  }

 private:
  kube::Cache& Side(const kube::Object& obj) { return route_.Intercept(obj) ? *intercept_ : *default_; }

  // Owned here, so both sides are destroyed with the cache. They are dereferenced without a check
  // and must not be null.
  std::unique_ptr<kube::Cache> default_, intercept_;
  Router route_;
};

// Routes reads and writes as CacheImpl does. Its status_ member refers back to this object, so a
// ClientImpl has to stay at one address; NewClient builds it in place on the heap.
class ClientImpl : public kube::Client {
 public:
  ClientImpl(std::shared_ptr<const kube::Scheme> scheme, std::shared_ptr<kube::RESTMapper> mapper,
             std::unique_ptr<kube::Client> default_client, std::unique_ptr<kube::Client> intercept_client,
             const std::vector<std::string>& groups)
      : default_(std::move(default_client)),
        intercept_(std::move(intercept_client)),
        route_(std::move(scheme), groups),
        mapper_(std::move(mapper)),
        status_(*this) {}

  base::Status Get(const base::Context& ctx, const kube::ObjectKey& key, kube::Object& obj) override {
    return Side(obj).Get(ctx, key, obj);
  }
  base::Status List(const base::Context& ctx, kube::ObjectList& list, const kube::ListOptions& opts) override {
    return (route_.Intercept(list) ? *intercept_ : *default_).List(ctx, list, opts);
  }
  base::Status Create(const base::Context& ctx, kube::Object& obj, const kube::CreateOptions& opts) override {
    return Side(obj).Create(ctx, obj, opts);
  }
  base::Status Update(const base::Context& ctx, kube::Object& obj, const kube::UpdateOptions& opts) override {
    return Side(obj).Update(ctx, obj, opts);
  }
  base::Status Patch(const base::Context& ctx, kube::Object& obj, const kube::Patch& patch,
                     const kube::PatchOptions& opts) override {
    return Side(obj).Patch(ctx, obj, patch, opts);
  }
  base::Status Delete(const base::Context& ctx, kube::Object& obj, const kube::DeleteOptions& opts) override {
    return Side(obj).Delete(ctx, obj, opts);
  }
  base::Status DeleteAllOf(const base::Context& ctx, kube::Object& obj, const kube::DeleteAllOfOptions& opts) override {
    return Side(obj).DeleteAllOf(ctx, obj, opts);
  }
  kube::StatusWriter& Status() override { return status_; }
  const kube::Scheme& GetScheme() const override { return *route_.scheme(); }
  // This is the mapper given to NewClient, not one of a side's. A client built with a null mapper
  // works as long as this is not called.
  kube::RESTMapper& GetRESTMapper() override { return *mapper_; }

  kube::Client& Side(const kube::Object& obj) { return route_.Intercept(obj) ? *intercept_ : *default_; }

 private:
  // Status() takes no object, so no side can be chosen there. This writer puts the choice off
  // until Update or Patch brings the object, then calls the status writer of that object's side.
  class StatusRouter : public kube::StatusWriter {
   public:
    explicit StatusRouter(ClientImpl& c) : c_(c) {}
    base::Status Update(const base::Context& ctx, kube::Object& obj, const kube::UpdateOptions& opts) override {
      return c_.Side(obj).Status().Update(ctx, obj, opts);
    }
    base::Status Patch(const base::Context& ctx, kube::Object& obj, const kube::Patch& patch,
                       const kube::PatchOptions& opts) override {
      return c_.Side(obj).Status().Patch(ctx, obj, patch, opts);
    }

   private:
    ClientImpl& c_;
  };

  std::unique_ptr<kube::Client> default_, intercept_;
  Router route_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  StatusRouter status_;
};

}  // namespace

std::unique_ptr<kube::Cache> NewCache(std::shared_ptr<const kube::Scheme> scheme, std::unique_ptr<kube::Cache> default_cache,
                                      std::unique_ptr<kube::Cache> intercept_cache,
                                      const std::vector<std::string>& intercept_groups) {
  return std::make_unique<CacheImpl>(std::move(scheme), std::move(default_cache), std::move(intercept_cache),
                                     intercept_groups);
}

std::unique_ptr<kube::Client> NewClient(std::shared_ptr<const kube::Scheme> scheme, std::shared_ptr<kube::RESTMapper> mapper,
                                        std::unique_ptr<kube::Client> default_client,
                                        std::unique_ptr<kube::Client> intercept_client,
                                        const std::vector<std::string>& intercept_groups) {
  return std::make_unique<ClientImpl>(std::move(scheme), std::move(mapper), std::move(default_client),
                                      std::move(intercept_client), intercept_groups);
}

}  // namespace yub::op::internal::delegating
