// The solution manifest: the add-on's description read from the solution folder's
// "manifest.yaml", and its JSON form inside the add-on record. Every reading (YAML or JSON) gives
// each input without a type the type "String". A read Manifest is shared read-only.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Inputs' defaults and elements' definitions are generic values held by value.
#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::solution {

using errors::Error;
using errors::Result;
using errors::Status;

using InputType = std::string;
using ViewType = std::string;
using TriggerEvent = std::string;

// The kind-specific settings of an element: the generic value read from the file.
using ElementSpec = nlohmann::json;

struct ManifestRuntime {
  std::string SdkVersion;
  static void Describe(utils::RecordBuilder<ManifestRuntime>& r);
  bool operator==(const ManifestRuntime&) const = default;
};

struct ManifestPolicies {
  bool SupportsMultipleInstances = false;
  std::string UpgradesFrom;  // comma-separated version patterns
  bool TenantScoped = false;
  static void Describe(utils::RecordBuilder<ManifestPolicies>& r);
  bool operator==(const ManifestPolicies&) const = default;
};

struct Input {
  std::string Name;
  InputType Type;  // "String" after a reading when the document gives none
  ViewType View;
  std::string Title;
  std::string Description;
  bool IsArray = false;
  bool Required = false;
  bool Shared = false;
  bool Secure = false;
  bool Delete = false;
  nlohmann::json Default;  // null when absent
  std::string Validation;
  std::map<std::string, std::string> Values;
  std::optional<double> MinValue, MaxValue;
  std::optional<std::int64_t> MinLength, MaxLength;

  static void Describe(utils::RecordBuilder<Input>& r);
  bool operator==(const Input&) const = default;
  void AfterDecode();
};

class InputList : public std::vector<Input> {
 public:
  using std::vector<Input>::vector;
  const Input* Find(std::string_view name) const;
  // "input %s does not exist".
  Result<const Input*> Get(std::string_view name) const;
  InputList FilterForDeleted() const;
  InputList FilterForNotDeleted() const;
};

struct Trigger {
  TriggerEvent Event;
  std::string Action;
  std::int64_t Timeout = 0;  // minutes; 0 leaves the runner's default
  static void Describe(utils::RecordBuilder<Trigger>& r);
  bool operator==(const Trigger&) const = default;
};

class TriggerList : public std::vector<Trigger> {
 public:
  using std::vector<Trigger>::vector;
  std::vector<const Trigger*> GetByEvent(std::string_view event) const;
  bool ContainsEvent(std::string_view event) const;
};

struct Operation {
  std::string Name;
  std::string Description;
  std::string FriendlyName;
  InputList Inputs;
  std::string Action;
  std::int64_t Timeout = 0;
  static void Describe(utils::RecordBuilder<Operation>& r);
  bool operator==(const Operation&) const = default;
};

class OperationList : public std::vector<Operation> {
 public:
  using std::vector<Operation>::vector;
  const Operation* Find(std::string_view name) const;
  // "operation %s does not exist".
  Result<const Operation*> Get(std::string_view name) const;
  // The names joined with ",".
  std::string String() const;
};

struct Element {
  std::string Name;
  std::string Type;  // the element kind's name
  std::string Description;
  ElementSpec Spec;  // null when absent
  TriggerList Triggers;
  static void Describe(utils::RecordBuilder<Element>& r);
  bool operator==(const Element&) const = default;
  bool IsAnyTypeOf(const std::vector<std::string>& kinds) const;
};

class ElementList : public std::vector<Element> {
 public:
  using std::vector<Element>::vector;
  const Element* Find(std::string_view name) const;
  // "element %s does not exist".
  Result<const Element*> Get(std::string_view name) const;
  // Raises a fault that carries the Get error when the element is missing.
  const Element& GetOrPanic(std::string_view name) const;
  bool HasAnyElementOfTypes(const std::vector<std::string>& kinds) const;
  // True for an empty list.
  bool HasAllElementsOfTypes(const std::vector<std::string>& kinds) const;
};

struct Manifest {
  std::string Name;
  std::string Version;
  std::string Vendor;
  std::string PlrVersion;
  std::string FriendlyName;
  std::string Description;
  ManifestRuntime Runtime;
  ManifestPolicies Policies;
  // Absent maps and lists read as empty ones; all of them are left out when empty, except that
  // JSON always writes the description and elements (the add-on record's schema requires them).
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Tags;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Resources;
  InputList Inputs;
  TriggerList Triggers;
  OperationList Operations;
  ElementList Elements;

  static void Describe(utils::RecordBuilder<Manifest>& r);
  bool operator==(const Manifest&) const = default;

  // vendor "." name "-" version: also the add-on record's name.
  std::string Identifier() const;
  std::string GetIdentifierWithSpecificVersion(std::string_view version) const;
  // Name "solutions-agent" of vendor "halvek", exactly.
  bool IsAgentAddon() const;

  // Writes the YAML form, creating or truncating the file with permission bits 0644.
  Status SaveToFile(const std::string& path, platform::Env& env = platform::Env::Default()) const;
  // Into "manifest.yaml" of the working folder.
  Status Save(platform::Env& env = platform::Env::Default()) const;

  Result<nlohmann::json> ToJson() const;
  static Result<Manifest> FromJson(const nlohmann::json& value);
};

// "%s.%s-%s" of vendor, name and version.
std::string GetEntityName(std::string_view vendor, std::string_view name, std::string_view version);
// The display name of a trigger event, or the event itself when it has none.
std::string GetFriendlyTriggerEventName(std::string_view event);

// One YAML document; a failure wraps the reader's error.
Result<Manifest> LoadManifest(std::istream& in);
Result<Manifest> LoadManifestFromFile(const std::string& path,
                                      platform::Env& env = platform::Env::Default());

}  // namespace yub::addon::solution
