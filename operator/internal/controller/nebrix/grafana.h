// Where the app's dashboards open: Grafana found behind the first Contour HTTPProxy with a
// virtual host in the dashboards namespace, one link per built-in dashboard whose ConfigMap is
// there, and the CA bundle that trusts Grafana's HTTPS endpoint. Any failure gives the empty
// record; the next reconcile tries again. Stateless; runs on the reconcile worker.
#pragma once

#include <optional>
#include <string>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/internal/common/entity.h"
#include "operator/kube/client.h"
#include "operator/kube/types.h"

namespace yub::op::internal::controller::nebrix {

namespace v1alpha1 = api::nebrix::v1alpha1;

common::Grafana discoverGrafana(const base::Context& ctx, const base::Logger& log, kube::Reader& client,
                                const v1alpha1::YUBApp& app, const std::string& ns);

// What follows the first PEM block of tls.crt then ca.crt, when that block is a certificate:
// the server certificate's issuing chain and the CA. None otherwise.
std::optional<std::string> buildCABundleFromSecret(const kube::Secret& secret);

}  // namespace yub::op::internal::controller::nebrix
