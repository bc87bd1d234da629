// The writes of kinds that no API server holds: a per-kind source (Client) serves the creates,
// updates, status updates and deletes of its kind and lists and watches it for the informers;
// a ClientFactory picks the source of a kind; NewClient makes a cluster-style client that hands
// each write to the source of the object's kind and refuses every other call with
// "not supported". The write options are not handed on.
//
// Sources and factories are called from any task; the client is immutable once made.
#pragma once

#include <functional>
#include <memory>

#include "operator/base/context.h"
#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/kube/client.h"

namespace yub::op::internal::crclient {

// "not supported".
base::Error NotSupported();

class Client : public informer::cache::ListerWatcher {
 public:
  virtual base::Status Create(const base::Context& ctx, kube::Object& obj) = 0;
  virtual base::Status Delete(const base::Context& ctx, kube::Object& obj) = 0;
  virtual base::Status Update(const base::Context& ctx, kube::Object& obj) = 0;
  virtual base::Status UpdateStatus(const base::Context& ctx, kube::Object& obj) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual base::Result<std::shared_ptr<Client>> For(const kube::GroupVersionKind& gvk) = 0;
};

// A plain function serving as a ClientFactory.
class ClientFactoryFunc : public ClientFactory {
 public:
  using Func = std::function<base::Result<std::shared_ptr<Client>>(const kube::GroupVersionKind&)>;
  explicit ClientFactoryFunc(Func fn) : fn_(std::move(fn)) {}
  base::Result<std::shared_ptr<Client>> For(const kube::GroupVersionKind& gvk) override { return fn_(gvk); }

 private:
  Func fn_;
};

// The client over the factory's sources. It has no scheme and no REST mapper of its own: both
// answer empty ones.
std::unique_ptr<kube::Client> NewClient(std::shared_ptr<ClientFactory> cf);

}  // namespace yub::op::internal::crclient
