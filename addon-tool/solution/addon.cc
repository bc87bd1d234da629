/*
 * Defines how the add-on state record maps to JSON and how its entity type is declared. The
 * Describe functions tie members to JSON keys, and the schema text states which shapes those keys
 * may have, so the two must be changed together. EntityTypeSpec joins the parsed schema with the
 * type's names, its version and two behaviors, each with an activity, an access level and a
 * time-out. IsRunning reads the status that the record carries.
 */
#include "addon-tool/solution/addon.h"

namespace yub::addon::solution {
namespace {

// What type version 1.0.0 declares to Pellory, as every build declares it. It names the inputs
// "input" and their secure flag "secret", and bounds time-outs with "minimal"/"maximal", which
// no validator reads: the payload's "inputs" and "secure" pass as undeclared keys. "Origin" has
// no type, so a null origin passes.
constexpr const char* kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$ref": "#/$defs/AddOn",
  "$defs": {
    "AddOn": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "status": {"type": "string"},
        "origin": {"$ref": "#/$defs/Origin"},
        "manifest": {"$ref": "#/$defs/Manifest"},
        "icon": {"type": "string"}
      },
      "required": ["status"]
    },
    "Origin": {
      "additionalProperties": true,
      "properties": {
        "url": {"type": "string"},
        "catalogItemId": {"type": "string"}
      }
    },
    "Manifest": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "name": {"type": "string"},
        "vendor": {"type": "string"},
        "version": {"type": "string"},
        "plrVersion": {"type": "string"},
        "friendlyName": {"type": "string"},
        "description": {"type": "string"},
        "resources": {"type": "array", "items": {"type": "string"}},
        "capabilities": {"type": "array", "items": {"type": "string"}},
        "tags": {"type": "array", "items": {"type": "string"}},
        "metadata": {"type": "object", "additionalProperties": true},
        "policies": {"$ref": "#/$defs/ManifestPolicies"},
        "input": {"type": "array", "items": {"$ref": "#/$defs/ManifestInput"}},
        "triggers": {"type": "array", "items": {"$ref": "#/$defs/ManifestTrigger"}},
        "operations": {"type": "array", "items": {"$ref": "#/$defs/ManifestOperation"}},
        "elements": {"type": "array", "items": {"$ref": "#/$defs/ManifestElement"}}
      },
      "required": ["name", "vendor", "version", "friendlyName", "description", "elements"]
    },
    "ManifestPolicies": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "supportsMultipleInstances": {"type": "boolean"},
        "upgradesFrom": {"type": "string"}
      }
    },
    "ManifestInput": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "name": {"type": "string"},
        "type": {"type": "string"},
        "title": {"type": "string"},
        "description": {"type": "string"},
        "validation": {"type": "string"},
        "required": {"type": "boolean"},
        "shared": {"type": "boolean"},
        "delete": {"type": "boolean"},
        "secret": {"type": "boolean"},
        "isArray": {"type": "boolean"},
        "default": {"type": ["string", "number", "boolean"]},
        "minValue": {"type": "number"},
        "maxValue": {"type": "number"},
        "minLength": {"type": "number", "minimum": 1},
        "maxLength": {"type": "number", "minimum": 1},
        "values": {"type": "array", "items": {"type": "string"}}
      },
      "required": ["name", "description"]
    },
    "ManifestTrigger": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "event": {"type": "string"},
        "action": {"type": "string", "minLength": 1},
        "timeout": {"type": "number", "minimal": 1, "maximal": 3600}
      },
      "required": ["event", "action"]
    },
    "ManifestOperation": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "description": {"type": "string", "minLength": 1},
        "input": {"type": "array", "items": {"$ref": "#/$defs/ManifestInput"}},
        "action": {"type": "string", "minLength": 1},
        "timeout": {"type": "number", "minimal": 1, "maximal": 3600}
      },
      "required": ["name", "description", "action"]
    },
    "ManifestElement": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "description": {"type": "string"},
        "type": {"type": "string"},
        "triggers": {"type": "array", "items": {"$ref": "#/$defs/ManifestTrigger"}},
        "spec": {"type": "object", "additionalProperties": true}
      },
      "required": ["name", "type"]
    }
  }
})json";

}  // namespace

// Both keys are tagged omitempty, and the schema requires neither, so an origin without them still
// validates. When present, each must be a string. The tags are raw string literals because they
// contain quotes themselves.
void Origin::Describe(utils::RecordBuilder<Origin>& r) {
  r.Field("URL", &Origin::URL, R"(json:"url,omitempty")");
  r.Field("CatalogItemId", &Origin::CatalogItemId, R"(json:"catalogItemId,omitempty")");
}

// The keys here must match the schema's property names letter by letter. Since additional
// properties are allowed, a misspelled "origin", "manifest" or "icon" would pass validation as an
// undeclared key and its content would go unchecked; a misspelled "status" would be rejected, as
// that key is required.
void Solution::Describe(utils::RecordBuilder<Solution>& r) {
  r.Field("Status", &Solution::Status, R"(json:"status")");
  r.Field("Origin", &Solution::Origin, R"(json:"origin")");
  // Unlike the origin, the manifest is typed as an object in the schema, so a null here does not
  // validate, and neither does an object lacking one of the required keys, such as "elements".
  r.Field("Manifest", &Solution::Manifest, R"(json:"manifest")");
  r.Field("Icon", &Solution::Icon, R"(json:"icon")");
}

// Every status other than these two counts as not running, so a new status for work under way has
// to be added here as well.
bool Solution::IsRunning() const { return Status == kStatusPending || Status == kStatusInProgress; }

// The spec is built on the first call and every caller gets a reference to that same object. The
// language makes this initialization thread-safe. The schema is parsed at that point too, so a
// mistake in its text shows up at run time, not when compiling.
const entity::TypeSpec<Solution>& EntityTypeSpec() {
  // Both behaviors name the same activity, so a change to that activity affects realize and
  // createInstance alike. They differ in the time-out, where createInstance gets five times as
  // much (18000 against 3600). Designated initializers must stay in the order in which the struct
  // declares its members. The version belongs to the schema text above, so the two should move
  // together.
  static const auto spec = entity::NewTypeSpec<Solution>(
      "Solution Add-On", "Solution Add-On configuration state.", "solutions_add_on", "halvek", "1.0.0",
      entity::ParseLocalSchema(kSchema),
      {{.Behavior = "realize",
        .Activity = "RealizeActivity",
        .AccessControl = "urn:nebrix:accessLevel:FullControl",
        .Timeout = 3600},
       {.Behavior = "createInstance",
        .Activity = "RealizeActivity",
        .AccessControl = "urn:nebrix:accessLevel:FullControl",
        .Timeout = 18000}});
  return spec;
}

}  // namespace yub::addon::solution
