/*
 * Each accepted write asks the factory for a source by the object's own kind and runs one method
 * on it; a factory error becomes the call's result before a source is touched. The main client and
 * its status writer share one factory. The client owns the status writer and the mapper that it
 * gives out by reference, so those references hold only while the client lives. Reads, patches and
 * bulk deletes end in one common error without a factory lookup.
 */
#include "operator/internal/crclient/client.h"

namespace yub::op::internal::crclient {

base::Error NotSupported() {
  // Built once, on first use, which the language makes thread-safe; each call returns a copy of
  // it.
  static const base::Error e = base::Error::New("not supported");
  return e;
}

namespace {

base::Status Refuse() { return base::Fail(NotSupported()); }

// A mapper that knows no kind: the client routes by the object's own kind.
class NoMapper : public kube::RESTMapper {
 public:
  base::Result<kube::RESTMapping> RESTMappingFor(const kube::GroupKind& gk,
                                                 const std::vector<std::string>& versions) override {
    return base::Fail(kube::NewNoKindMatch(gk.group, gk.kind, versions));
  }
  base::Result<kube::GroupVersionKind> KindFor(const kube::GroupVersionResource& r) override {
    return base::Fail(kube::NewNoResourceMatch(r));
  }
};

class StatusWriter : public kube::StatusWriter {
 public:
  explicit StatusWriter(std::shared_ptr<ClientFactory> cf) : cf_(std::move(cf)) {}
  base::Status Update(const base::Context& ctx, kube::Object& obj, const kube::UpdateOptions&) override {
    auto c = cf_->For(obj.GetObjectKind());
    if (!c) return base::Fail(c.error());
    return (*c)->UpdateStatus(ctx, obj);
  }
  base::Status Patch(const base::Context&, kube::Object&, const kube::Patch&, const kube::PatchOptions&) override {
    return Refuse();
  }

 private:
  std::shared_ptr<ClientFactory> cf_;
};

class ClientFor : public kube::Client {
 public:
  // cf is copied into the first member and moved into the second. Members are initialised in the
  // order of their declaration, so cf_ must stay declared before status_, or it would be copied
  // from an already emptied pointer.
  explicit ClientFor(std::shared_ptr<ClientFactory> cf) : cf_(cf), status_(std::move(cf)) {}

  base::Status Get(const base::Context&, const kube::ObjectKey&, kube::Object&) override { return Refuse(); }
  base::Status List(const base::Context&, kube::ObjectList&, const kube::ListOptions&) override { return Refuse(); }
  base::Status Create(const base::Context& ctx, kube::Object& obj, const kube::CreateOptions&) override {
    return Call(obj, [&](crclient::Client& c) { return c.Create(ctx, obj); });
  }
  base::Status Update(const base::Context& ctx, kube::Object& obj, const kube::UpdateOptions&) override {
    return Call(obj, [&](crclient::Client& c) { return c.Update(ctx, obj); });
  }
  base::Status Delete(const base::Context& ctx, kube::Object& obj, const kube::DeleteOptions&) override {
    return Call(obj, [&](crclient::Client& c) { return c.Delete(ctx, obj); });
  }
  base::Status Patch(const base::Context&, kube::Object&, const kube::Patch&, const kube::PatchOptions&) override {
    return Refuse();
  }
  base::Status DeleteAllOf(const base::Context&, kube::Object&, const kube::DeleteAllOfOptions&) override {
    return Refuse();
  }
  kube::StatusWriter& Status() override { return status_; }
  const kube::Scheme& GetScheme() const override {
    // Static, so that the returned reference stays valid after the call; all clients share it.
    static const kube::Scheme empty;
    return empty;
  }
  kube::RESTMapper& GetRESTMapper() override { return mapper_; }

 private:
  // The local result keeps its shared pointer until fn returns, so the source stays alive for the
  // whole call even if the factory lets go of it meanwhile.
  template <class Fn>
  base::Status Call(const kube::Object& obj, Fn&& fn) {
    auto c = cf_->For(obj.GetObjectKind());
    if (!c) return base::Fail(c.error());
    return fn(**c);
  }

  std::shared_ptr<ClientFactory> cf_;
  StatusWriter status_;
  NoMapper mapper_;
};

}  // namespace

std::unique_ptr<kube::Client> NewClient(std::shared_ptr<ClientFactory> cf) {
  return std::make_unique<ClientFor>(std::move(cf));
}

}  // namespace yub::op::internal::crclient
