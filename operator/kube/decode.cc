/*
 * Turns YAML or JSON text into unstructured objects: yamljson parses it, and FromDocument checks
 * each document before it builds the object, so both entry points apply the same checks.
 */
#include "operator/kube/decode.h"

#include <nlohmann/json.hpp>

#include "common/yamljson/yaml_json.h"

namespace yub::op::kube {

namespace {

base::Result<Unstructured> FromDocument(const nlohmann::json& doc) {
  // Comes first because value() on a JSON array or scalar throws instead of returning its default.
  if (!doc.is_object()) return base::Fail(base::Error::New("the document is not an object"));
  if (doc.value("kind", "").empty()) return base::Fail(base::Error::New("Object 'Kind' is missing in document"));
  if (doc.value("apiVersion", "").empty())
    return base::Fail(base::Error::New("Object 'apiVersion' is missing in document"));
  Unstructured u;
  if (auto s = u.FromJson(doc); !s) return base::Fail(s.error());
  return u;
}

}  // namespace

base::Result<Unstructured> DecodeUnstructured(std::string_view text) {
  auto doc = common::yamljson::DecodeOne(text);
  if (!doc) return base::Fail(base::Error::New(doc.error()));
  return FromDocument(*doc);
}

base::Result<std::vector<Unstructured>> DecodeManifests(std::string_view text) {
  auto docs = common::yamljson::DecodeDocuments(text);
  if (!docs) return base::Fail(base::Error::New(docs.error()));
  std::vector<Unstructured> out;
  for (const auto& d : *docs) {
    auto u = FromDocument(d);
    // One bad document fails the whole stream, and the objects decoded before it are dropped.
    if (!u) return base::Fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

}  // namespace yub::op::kube
