// An app's operand objects found by their entity label in the operand namespace: ConfigMaps and
// Secrets (also as OperandResource, which clean-up treats alike), Deployments and Ingresses; and
// the endpoint TLS Secret that the middleware's Ingress names. Reads go through the client
// handed in; nothing is kept. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "operator/base/context.h"
#include "operator/kube/client.h"
#include "operator/kube/types.h"

namespace yub::op::internal::common {

// Objects of kind T in the operand namespace whose entity label equals the uuid, in the client's order;
// every object of the kind there for a blank uuid. A failed list returns its error.
template <class T>
base::Result<std::vector<T>> ListOperands(kube::Reader& client, const base::Context& ctx,
                                          std::string_view entityUuid);

class OperandResource {
 public:
  virtual ~OperandResource() = default;
  virtual std::string Kind() const = 0;
  virtual base::Result<std::vector<std::unique_ptr<kube::Object>>> List(
      kube::Reader& client, const base::Context& ctx, std::string_view entityUuid) const = 0;
};

struct ConfigMaps : OperandResource {
  std::string Kind() const override { return "ConfigMap"; }
  base::Result<std::vector<std::unique_ptr<kube::Object>>> List(
      kube::Reader& client, const base::Context& ctx, std::string_view entityUuid) const override;
};

struct Secrets : OperandResource {
  std::string Kind() const override { return "Secret"; }
  base::Result<std::vector<std::unique_ptr<kube::Object>>> List(
      kube::Reader& client, const base::Context& ctx, std::string_view entityUuid) const override;
};

struct Deployments {
  base::Result<std::vector<kube::Deployment>> List(kube::Reader& client, const base::Context& ctx,
                                                   std::string_view entityUuid) const {
    return ListOperands<kube::Deployment>(client, ctx, entityUuid);
  }
};

struct Ingresses {
  base::Result<std::vector<kube::Ingress>> List(kube::Reader& client, const base::Context& ctx,
                                                std::string_view entityUuid) const {
    return ListOperands<kube::Ingress>(client, ctx, entityUuid);
  }
};

// The Secret the Ingress's single TLS entry names. Errors: "YUB ingress is not ready and failed
// to get its TLS secret" (no Ingress), " no TLS or more than one TLS in YUB ingress, which is
// not supported", "no secret found with namne %s".
base::Result<kube::Secret> GetYubEndpointTlsSecret(const std::vector<kube::Secret>& secrets,
                                                   const kube::Ingress* ingress);

}  // namespace yub::op::internal::common
