// Owners of operand objects, kept in the annotation "plr-yub-meta/owner-references" (a JSON array
// of owner references) and never in the metadata's owner references, which the cluster would
// act on: with a Pellory session an app is no cluster object. Each function changes only the
// object in memory; the caller writes it. Stateless; safe from any thread on objects it owns.
#pragma once

#include <optional>
#include <vector>

#include "operator/base/errors.h"
#include "operator/kube/object.h"
#include "operator/kube/scheme.h"

namespace yub::op::internal::controller::nebrix::util {

inline constexpr char OwnerReferencesAnnotation[] = "plr-yub-meta/owner-references";

// Records the owner as the object's controlling owner ({controller: true, blockOwnerDeletion:
// false}), replacing a reference to the same owner. Errors: "cluster-scoped resource must not
// have a namespace-scoped owner, owner's namespace %s", "cross-namespace owner references are
// disallowed, owner's namespace %s, obj's namespace %s", the scheme's, and "Object %s/%s is
// already owned by another %s controller %s" (the annotation then unchanged).
base::Status SetControllerReference(const kube::Object& owner, kube::Object& object,
                                    const kube::Scheme& scheme);
// The object's controlling reference carries the owner's UID.
bool IsControlledBy(const kube::Object& object, const kube::Object& owner);

// The decoded annotation; none when absent or not valid JSON.
std::vector<kube::OwnerReference> getOwnerReferences(const kube::Object& object);
// Writes the annotation, compact, keys in owner-reference order; other annotations kept.
void setOwnerReferences(kube::Object& object, const std::vector<kube::OwnerReference>& refs);
// Replaces the first reference to the same object in place, else appends.
void upsertOwnerRef(const kube::OwnerReference& ref, kube::Object& object);
base::Status validateOwner(const kube::Object& owner, const kube::Object& object);
// Same group (from apiVersions that parse), kind and name; versions and UIDs not compared.
bool referSameObject(const kube::OwnerReference& a, const kube::OwnerReference& b);
// The first reference with controller true.
std::optional<kube::OwnerReference> getControllerOfNoCopy(const kube::Object& object);

// The group of an apiVersion: "" for "v1" (and for "" or "/"); an error when it holds more than
// one "/".
base::Result<std::string> GroupOf(const std::string& apiVersion);

}  // namespace yub::op::internal::controller::nebrix::util
