// The reference records that Pellory payloads share: EntityReference of the newer interface,
// ReferenceType and LinkType of the older one. Plain values.
#pragma once

#include <string>
#include <vector>

#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr {

// Keys left out of the JSON when empty.
struct EntityReference {
  std::string Id;
  std::string Name;
  std::string Href;
  std::string Type;

  // Only Id and Name.
  EntityReference ToReference() const { return {.Id = Id, .Name = Name}; }
  bool operator==(const EntityReference&) const = default;

  static void Describe(utils::RecordBuilder<EntityReference>& r);
};

struct EntityReferenceList {
  std::vector<EntityReference> Values;
  static void Describe(utils::RecordBuilder<EntityReferenceList>& r);
};

// Every key always written.
struct ReferenceType {
  std::string Id;
  std::string Href;
  std::string Name;
  std::string Type;

  EntityReference ToReference() const { return {.Id = Id, .Name = Name, .Href = Href, .Type = Type}; }
  static void Describe(utils::RecordBuilder<ReferenceType>& r);
};

// A ReferenceType (its keys at the top level of the JSON object) and "rel".
struct LinkType {
  ReferenceType Ref;
  std::string Rel;

  EntityReference ToReference() const { return Ref.ToReference(); }
  static void Describe(utils::RecordBuilder<LinkType>& r);
};

}  // namespace yub::addon::plr
