// Field sets of server-side apply, in the "FieldsV1" form the API server writes into
// metadata.managedFields: a tree whose keys are "f:<field>", "k:<key object>" for items of
// lists keyed by name (containers, env, ports, volumes, ...) and "." for an item itself; a
// leaf is an empty object. Other lists are atomic: one leaf owns the whole list.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yub::testsupport::kube {

using Json = nlohmann::json;
using FieldPath = std::vector<std::string>;

enum class FieldScope { kMain, kStatus };

// The fields an object sets; kMain leaves out status (a subresource's own), kStatus keeps
// only it. Identity and server-kept metadata (name, uid, resourceVersion, ...) never count.
Json FieldSetOf(const Json& object, FieldScope scope);
std::vector<FieldPath> Leaves(const Json& set);
bool SetContains(const Json& set, const FieldPath& path);
void SetRemove(Json& set, const FieldPath& path);
void SetAdd(Json& set, const FieldPath& path);

// The value a path names in an object; null when absent.
const Json* ValueAt(const Json& object, const FieldPath& path);
void RemoveAt(Json& object, const FieldPath& path);
// ".spec.template.spec.containers[name=\"app\"].image", as conflict messages print it.
std::string PathText(const FieldPath& path);

// Merges an applied configuration into a live object: maps field by field, keyed lists item
// by item, everything else replaced.
void MergeApplied(Json& live, const Json& applied);
// Strategic merge patch as kubectl sends it: a merge patch whose keyed lists merge by key.
void StrategicMerge(Json& live, const Json& patch);

}  // namespace yub::testsupport::kube
