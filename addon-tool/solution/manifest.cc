/*
 * Maps the add-on manifest between YAML, JSON and in-memory records, and answers look-ups on what
 * was read. The Describe functions give each field one json and one yaml tag, and the encoders and
 * decoders in utils work from them, so both forms follow a single description.
 * LoadManifestFromFile reads a size-limited text and passes it to LoadManifest, which parses it
 * and then checks the names before a caller gets the Manifest. FromJson runs only the decoder.
 * Find, Get and GetByEvent hand out pointers into the lists, so a list must outlive them and stay
 * unchanged meanwhile.
 */
#include "addon-tool/solution/manifest.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "addon-tool/solution/boundary.h"
#include "addon-tool/utils/yaml.h"

namespace yub::addon::solution {

void ManifestRuntime::Describe(utils::RecordBuilder<ManifestRuntime>& r) {
  r.Field("SdkVersion", &ManifestRuntime::SdkVersion, R"(json:"sdkVersion,omitempty" yaml:"sdkVersion,omitempty")");
}

void ManifestPolicies::Describe(utils::RecordBuilder<ManifestPolicies>& r) {
  // Without omitempty, a false is written whenever the policies record itself is. In YAML a record
  // with all fields at their defaults is dropped whole, so this line then vanishes with it.
  r.Field("SupportsMultipleInstances", &ManifestPolicies::SupportsMultipleInstances,
          R"(json:"supportsMultipleInstances" yaml:"supportsMultipleInstances")");
  r.Field("UpgradesFrom", &ManifestPolicies::UpgradesFrom, R"(json:"upgradesFrom,omitempty" yaml:"upgradesFrom,omitempty")");
  r.Field("TenantScoped", &ManifestPolicies::TenantScoped, R"(json:"tenantScoped,omitempty" yaml:"tenantScoped,omitempty")");
}

void Input::Describe(utils::RecordBuilder<Input>& r) {
  r.Field("Name", &Input::Name, R"(json:"name" yaml:"name")");
  r.Field("Type", &Input::Type, R"(json:"type,omitempty" yaml:"type,omitempty")");
  r.Field("View", &Input::View, R"(json:"view,omitempty" yaml:"view,omitempty")");
  r.Field("Title", &Input::Title, R"(json:"title,omitempty" yaml:"title,omitempty")");
  r.Field("Description", &Input::Description, R"(json:"description,omitempty" yaml:"description,omitempty")");
  r.Field("IsArray", &Input::IsArray, R"(json:"isArray,omitempty" yaml:"isArray,omitempty")");
  r.Field("Required", &Input::Required, R"(json:"required,omitempty" yaml:"required,omitempty")");
  r.Field("Shared", &Input::Shared, R"(json:"shared,omitempty" yaml:"shared,omitempty")");
  r.Field("Secure", &Input::Secure, R"(json:"secure,omitempty" yaml:"secure,omitempty")");
  r.Field("Delete", &Input::Delete, R"(json:"delete,omitempty" yaml:"delete,omitempty")");
  r.Field("Default", &Input::Default, R"(json:"default,omitempty" yaml:"default,omitempty")");
  r.Field("Validation", &Input::Validation, R"(json:"validation,omitempty" yaml:"validation,omitempty")");
  r.Field("Values", &Input::Values, R"(json:"values,omitempty" yaml:"values,omitempty")");
  // The four bounds are optionals, so omitempty drops an absent bound but keeps a present 0: an
  // input read with minLength 0 is written with that key and reads back equal.
  r.Field("MinValue", &Input::MinValue, R"(json:"minValue,omitempty" yaml:"minValue,omitempty")");
  r.Field("MaxValue", &Input::MaxValue, R"(json:"maxValue,omitempty" yaml:"maxValue,omitempty")");
  r.Field("MinLength", &Input::MinLength, R"(json:"minLength,omitempty" yaml:"minLength,omitempty")");
  r.Field("MaxLength", &Input::MaxLength, R"(json:"maxLength,omitempty" yaml:"maxLength,omitempty")");
}

// Runs as part of decoding, for inputs nested in operations as well as the manifest's own. It
// cannot tell a missing type from an empty one, so both become "String". An Input built in memory
// keeps its empty Type until it has been written and read back.
void Input::AfterDecode() {
  if (Type.empty()) Type = "String";
}

void Trigger::Describe(utils::RecordBuilder<Trigger>& r) {
  r.Field("Event", &Trigger::Event, R"(json:"event" yaml:"event")");
  r.Field("Action", &Trigger::Action, R"(json:"action" yaml:"action")");
  r.Field("Timeout", &Trigger::Timeout, R"(json:"timeout,omitempty" yaml:"timeout,omitempty")");
}

void Operation::Describe(utils::RecordBuilder<Operation>& r) {
  r.Field("Name", &Operation::Name, R"(json:"name" yaml:"name")");
  r.Field("Description", &Operation::Description, R"(json:"description,omitempty" yaml:"description,omitempty")");
  r.Field("FriendlyName", &Operation::FriendlyName, R"(json:"friendlyName" yaml:"friendlyName")");
  r.Field("Inputs", &Operation::Inputs, R"(json:"inputs,omitempty" yaml:"inputs,omitempty")");
  r.Field("Action", &Operation::Action, R"(json:"action" yaml:"action")");
  // Unlike a trigger's timeout, this one has no omitempty: an operation with timeout 0 is written
  // with "timeout: 0".
  r.Field("Timeout", &Operation::Timeout, R"(json:"timeout" yaml:"timeout")");
}

void Element::Describe(utils::RecordBuilder<Element>& r) {
  r.Field("Name", &Element::Name, R"(json:"name" yaml:"name")");
  r.Field("Type", &Element::Type, R"(json:"type" yaml:"type")");
  r.Field("Description", &Element::Description, R"(json:"description,omitempty" yaml:"description,omitempty")");
  r.Field("Spec", &Element::Spec, R"(json:"spec,omitempty" yaml:"spec,omitempty")");
  r.Field("Triggers", &Element::Triggers, R"(json:"triggers,omitempty" yaml:"triggers,omitempty")");
}

// The order of these calls is the order of the keys in the written YAML. Name, version, vendor and
// friendlyName have no omitempty in either form, so they appear even when empty, as "".
void Manifest::Describe(utils::RecordBuilder<Manifest>& r) {
  r.Field("Name", &Manifest::Name, R"(json:"name" yaml:"name")");
  r.Field("Version", &Manifest::Version, R"(json:"version" yaml:"version")");
  r.Field("Vendor", &Manifest::Vendor, R"(json:"vendor" yaml:"vendor")");
  r.Field("PlrVersion", &Manifest::PlrVersion, R"(json:"plrVersion,omitempty" yaml:"plrVersion,omitempty")");
  r.Field("FriendlyName", &Manifest::FriendlyName, R"(json:"friendlyName" yaml:"friendlyName")");
  // The add-on record's schema requires description and elements: JSON always writes them.
  r.Field("Description", &Manifest::Description, R"(json:"description" yaml:"description,omitempty")");
  // The JSON form always carries these two records; the YAML form leaves out empty ones.
  r.Field("Runtime", &Manifest::Runtime, R"(json:"runtime" yaml:"runtime,omitempty")");
  r.Field("Policies", &Manifest::Policies, R"(json:"policies" yaml:"policies,omitempty")");
  r.Field("Metadata", &Manifest::Metadata, R"(json:"metadata,omitempty" yaml:"metadata,omitempty")");
  r.Field("Tags", &Manifest::Tags, R"(json:"tags,omitempty" yaml:"tags,omitempty")");
  r.Field("Capabilities", &Manifest::Capabilities, R"(json:"capabilities,omitempty" yaml:"capabilities,omitempty")");
  r.Field("Resources", &Manifest::Resources, R"(json:"resources,omitempty" yaml:"resources,omitempty")");
  r.Field("Inputs", &Manifest::Inputs, R"(json:"inputs,omitempty" yaml:"inputs,omitempty")");
  r.Field("Triggers", &Manifest::Triggers, R"(json:"triggers,omitempty" yaml:"triggers,omitempty")");
  r.Field("Operations", &Manifest::Operations, R"(json:"operations,omitempty" yaml:"operations,omitempty")");
  r.Field("Elements", &Manifest::Elements, R"(json:"elements" yaml:"elements,omitempty")");
}

namespace {

// Scans from the front and compares exactly, with case, so the first of several equal names wins.
// The result points at the element inside the list, not at a copy; adding to or erasing from the
// list may leave it dangling.
template <class List>
auto FindByName(const List& list, std::string_view name) -> const typename List::value_type* {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.Name == name; });
  return it == list.end() ? nullptr : &*it;
}

bool Contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

const Input* InputList::Find(std::string_view name) const { return FindByName(*this, name); }

// Turns the null of Find into an error that quotes the wanted name, so a successful result never
// holds a null pointer.
Result<const Input*> InputList::Get(std::string_view name) const {
  if (const Input* in = Find(name)) return in;
  return std::unexpected(errors::Newf("input {} does not exist", name));
}

// Copies the matching inputs in their order, so the result does not depend on this list
// afterwards. Together with FilterForNotDeleted it splits the list: each input lands in exactly
// one of the two.
InputList InputList::FilterForDeleted() const {
  InputList out;
  std::copy_if(begin(), end(), std::back_inserter(out), [](const Input& i) { return i.Delete; });
  return out;
}

InputList InputList::FilterForNotDeleted() const {
  InputList out;
  std::copy_if(begin(), end(), std::back_inserter(out), [](const Input& i) { return !i.Delete; });
  return out;
}

// Keeps list order, so two PreCreate triggers come back in the order they were declared. Do not
// call it on a temporary list: the pointers would outlive their triggers.
std::vector<const Trigger*> TriggerList::GetByEvent(std::string_view event) const {
  std::vector<const Trigger*> out;
  for (const auto& t : *this) {
    if (t.Event == event) out.push_back(&t);
  }
  return out;
}

bool TriggerList::ContainsEvent(std::string_view event) const {
  return std::any_of(begin(), end(), [&](const Trigger& t) { return t.Event == event; });
}

const Operation* OperationList::Find(std::string_view name) const { return FindByName(*this, name); }

Result<const Operation*> OperationList::Get(std::string_view name) const {
  if (const Operation* op = Find(name)) return op;
  return std::unexpected(errors::Newf("operation {} does not exist", name));
}

std::string OperationList::String() const {
  std::string out;
  for (const auto& op : *this) {
    // The comma goes in front of each later name, so there is none at the end and an empty list
    // gives "".
    if (!out.empty()) out += ",";
    out += op.Name;
  }
  return out;
}

// An empty list of kinds matches no element.
bool Element::IsAnyTypeOf(const std::vector<std::string>& kinds) const { return Contains(kinds, Type); }

const Element* ElementList::Find(std::string_view name) const { return FindByName(*this, name); }

Result<const Element*> ElementList::Get(std::string_view name) const {
  if (const Element* e = Find(name)) return e;
  return std::unexpected(errors::Newf("element {} does not exist", name));
}

const Element& ElementList::GetOrPanic(std::string_view name) const {
  auto e = Get(name);
  if (!e) throw errors::Fault(e.error().Plain());
  // The first star unwraps the Result, the second follows the pointer in it. The reference is into
  // this list.
  return **e;
}

bool ElementList::HasAnyElementOfTypes(const std::vector<std::string>& kinds) const {
  return std::any_of(begin(), end(), [&](const Element& e) { return e.IsAnyTypeOf(kinds); });
}

// Treats kinds as the set of allowed types; it does not ask that each kind occurs. With elements
// of types defined-entity, quelm and ui-plugin, the kinds {quelm, ui-plugin} give false because of
// the first element.
bool ElementList::HasAllElementsOfTypes(const std::vector<std::string>& kinds) const {
  return std::all_of(begin(), end(), [&](const Element& e) { return e.IsAnyTypeOf(kinds); });
}

std::string Manifest::Identifier() const { return GetEntityName(Vendor, Name, Version); }

std::string Manifest::GetIdentifierWithSpecificVersion(std::string_view version) const {
  return GetEntityName(Vendor, Name, version);
}

bool Manifest::IsAgentAddon() const { return Name == "solutions-agent" && Vendor == "halvek"; }

Status Manifest::SaveToFile(const std::string& path, platform::Env& env) const {
  // Encoding finishes before the file is touched, so a manifest that cannot be encoded leaves an
  // existing file as it was.
  auto text = utils::EncodeYaml(*this);
  if (!text) return std::unexpected(errors::Wrap(text.error()));
  return env.WriteFile(path, *text, 0644);
}

Status Manifest::Save(platform::Env& env) const { return SaveToFile("manifest.yaml", env); }

Result<nlohmann::json> Manifest::ToJson() const {
  auto v = utils::EncodeJsonValue(utils::TypeOf<Manifest>(), this);
  if (!v) return std::unexpected(errors::Wrap(v.error()));
  return *v;
}

Result<Manifest> Manifest::FromJson(const nlohmann::json& value) {
  Manifest m;
  // Decodes into a local record, so a failure halfway returns only the error and never a partly
  // filled manifest.
  if (auto ok = utils::DecodeJsonValue(value, utils::TypeOf<Manifest>(), &m); !ok) {
    return std::unexpected(errors::Wrap(ok.error()));
  }
  return m;
}

// Checks none of the parts. An empty version still leaves the dash: "acme", "*" and "" give
// "acme.*-".
std::string GetEntityName(std::string_view vendor, std::string_view name, std::string_view version) {
  return fmt::format("{}.{}-{}", vendor, name, version);
}

std::string GetFriendlyTriggerEventName(std::string_view event) {
  // Built once, on the first call. std::less<> lets find compare the string_view directly, without
  // making a std::string for each look-up. The names are not a mechanical rewrite of the keys:
  // PreScope gives "pre-scoping".
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"PreCreate", "pre-create"},       {"PostCreate", "post-create"},
      {"PreDelete", "pre-delete"},       {"PostDelete", "post-delete"},
      {"PreUpgrade", "pre-upgrade"},     {"PostUpgrade", "post-upgrade"},
      {"PreScope", "pre-scoping"},       {"PostScope", "post-scoping"},
      {"PreOperation", "pre-operation"}, {"PostOperation", "post-operation"},
      {"OnOperation", "on-operation"},   {"OnError", "on-error"},
  };
  auto it = kNames.find(event);
  return it == kNames.end() ? std::string(event) : it->second;
}

Result<Manifest> LoadManifest(std::istream& in) {
  Manifest m;
  if (auto ok = utils::ParseYaml(in, &m); !ok) return std::unexpected(errors::Wrap(ok.error()));
  // Needs the fully parsed manifest, so it comes second. Its error goes out as it is, while the
  // reader's error gets wrapped.
  if (auto ok = CheckManifestNames(m); !ok) return std::unexpected(ok.error());
  return m;
}

Result<Manifest> LoadManifestFromFile(const std::string& path, platform::Env& env) {
  auto file = env.OpenSequential(path);
  if (!file) return std::unexpected(errors::Wrap(file.error()));
  // Read at most one byte past the limit, so that a file growing meanwhile is refused too.
  std::string text;
  char buf[64 * 1024];
  // A text of exactly the limit goes round once more, since only another read can tell the end of
  // the file from excess. The last pass starts at or below the limit and adds at most one 64 KiB
  // buffer, which bounds the memory used however large the file is.
  while (text.size() <= kMaxManifestBytes) {
    auto n = (*file)->Read(buf, sizeof buf);
    // The read error is the one worth reporting, so the result of closing is dropped.
    if (!n) {
      (void)(*file)->Close();
      return std::unexpected(errors::Wrap(n.error()));
    }
    // Only a count of 0 means the end; a short read is appended and the loop goes on.
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)(*file)->Close();
  if (text.size() > kMaxManifestBytes) {
    // The shift by 20 turns bytes into whole MiB for the message: 1048576 >> 20 is 1, and a limit
    // between two whole MiB would be shown rounded down.
    return std::unexpected(errors::Newf("manifest {} is larger than the limit of {} MiB", path,
                                        kMaxManifestBytes >> 20));
  }
  // Moves the text into the stream, so text must not be used below this line.
  std::istringstream in(std::move(text));
  auto m = LoadManifest(in);
  // The reader's words alone do not say which file they are about.
  if (!m) return std::unexpected(errors::Wrapf(m.error(), "cannot read manifest {}", path));
  return m;
}

}  // namespace yub::addon::solution
