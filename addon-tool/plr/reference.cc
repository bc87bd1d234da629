/*
 * Binds each member of the reference records to its JSON key, so a tag changed here changes the
 * JSON text itself.
 */
#include "addon-tool/plr/reference.h"

namespace yub::addon::plr {

void EntityReference::Describe(utils::RecordBuilder<EntityReference>& r) {
  // With omitempty on all four keys, a reference holding just an Id and a Name encodes as
  // {"id":"1","name":"n"}.
  r.Field("Id", &EntityReference::Id, R"(json:"id,omitempty")");
  r.Field("Name", &EntityReference::Name, R"(json:"name,omitempty")");
  r.Field("Href", &EntityReference::Href, R"(json:"href,omitempty")");
  r.Field("Type", &EntityReference::Type, R"(json:"type,omitempty")");
}

void EntityReferenceList::Describe(utils::RecordBuilder<EntityReferenceList>& r) {
  // There is no omitempty here, so the key is written for an empty list too.
  r.Field("Values", &EntityReferenceList::Values, R"(json:"values")");
}

void ReferenceType::Describe(utils::RecordBuilder<ReferenceType>& r) {
  r.Field("Id", &ReferenceType::Id, R"(json:"id")");
  r.Field("Href", &ReferenceType::Href, R"(json:"href")");
  r.Field("Name", &ReferenceType::Name, R"(json:"name")");
  r.Field("Type", &ReferenceType::Type, R"(json:"type")");
}

void LinkType::Describe(utils::RecordBuilder<LinkType>& r) {
  r.Embedded("ReferenceType", &LinkType::Ref);
  r.Field("Rel", &LinkType::Rel, R"(json:"rel")");
}

}  // namespace yub::addon::plr
