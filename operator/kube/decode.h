// Manifests to objects: YAML or JSON text, one document or a "---"-separated stream, decoded
// into unstructured objects. Every document must carry apiVersion and kind.
#pragma once

#include <string_view>
#include <vector>

#include "operator/kube/object.h"

namespace yub::op::kube {

base::Result<Unstructured> DecodeUnstructured(std::string_view text);
base::Result<std::vector<Unstructured>> DecodeManifests(std::string_view text);

}  // namespace yub::op::kube
