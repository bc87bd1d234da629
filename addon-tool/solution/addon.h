// The add-on record: one runtime defined entity per add-on version brought into Pellory, of the
// record type "Solution Add-On", holding its status, where its package came from, its whole
// manifest and its icon. Reads, writes and waits go through the typed record layer with
// EntityTypeSpec(); the payload is plain data, used by one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "addon-tool/entity/entity.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::solution {

// The statuses of add-on records, instances and their operation summaries.
inline constexpr char kStatusPending[] = "PENDING";
inline constexpr char kStatusInProgress[] = "IN_PROGRESS";
inline constexpr char kStatusReady[] = "READY";
inline constexpr char kStatusFailed[] = "FAILED";

// Where an add-on package came from.
struct Origin {
  std::string URL;            // the address it was taken from
  std::string CatalogItemId;  // the catalog item that holds the uploaded add-on ISO image

  static void Describe(utils::RecordBuilder<Origin>& r);
  bool operator==(const Origin&) const = default;
};

// The add-on record's payload; every key is always written ("origin" as null when absent).
struct Solution {
  std::string Status;  // kStatusPending, kStatusInProgress, kStatusReady or kStatusFailed
  std::optional<solution::Origin> Origin;
  solution::Manifest Manifest;  // read with the manifest's own defaults
  std::string Icon;             // the icon's data URI, or empty

  // Another run is realizing the add-on ("PENDING" or "IN_PROGRESS").
  bool IsRunning() const;

  static void Describe(utils::RecordBuilder<Solution>& r);
};

// The record type "Solution Add-On" (vendor halvek, namespace solutions_add_on, version 1.0.0)
// with its schema and the behaviours "realize" and "createInstance". Made on first use; plr-ext
// makes it at start-up, so a schema that does not parse stops the tool before any command.
const entity::TypeSpec<Solution>& EntityTypeSpec();

}  // namespace yub::addon::solution
