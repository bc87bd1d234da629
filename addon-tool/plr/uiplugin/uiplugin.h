// UI plug-in registrations of Pellory's user interface, under /cloudapi/extensions/ui: find,
// register, change and delete a registration, upload its archive, and publish it to
// organizations. Free functions with no organization scope and no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::uiplugin {

// The state of a registration as Pellory sets it.
using Status = std::string;
inline const Status kStatusUnavailable = "unavailable";  // no archive uploaded yet

using ChecksumAlgorithm = std::string;
inline const ChecksumAlgorithm kChecksumSha256 = "sha256";

struct Plugin {
  std::string Id;  // left out when empty
  std::string PluginName;
  std::string Vendor;
  std::string Description;
  std::string Version;
  std::string License;
  std::string Link;
  bool TenantScoped = false;
  bool ProviderScoped = false;
  bool Enabled = false;
  Status PluginStatus;       // left out when empty
  std::string ResourcePath;  // left out when empty
  static void Describe(utils::RecordBuilder<Plugin>& r);
};

// The first registration whose name, vendor and version all equal these (with case), or none.
errors::Result<std::optional<Plugin>> Find(Client& client, std::string_view name, std::string_view vendor,
                                           std::string_view version);
errors::Result<std::optional<Plugin>> FindById(Client& client, std::string_view id);
// POST; Pellory's answer (id, status) is written into the record.
errors::Status Create(Client& client, Plugin* plugin);
// PUT of exactly the nine registration keys (name, vendor, description, version, license, link
// and the three flags, false ones included); the answer is written into the record.
errors::Status Update(Client& client, Plugin* plugin);
errors::Status Delete(Client& client, std::string_view id);

// Announces the archive ({fileName: base name, size, checksum: lower-case SHA-256, checksumAlgo:
// "sha256"}) and sends it in chunks to the address of the answer's "Link" header, behind a bar.
// A "Link" without an address between "<" and ">" fails before any byte is sent ("plug-in upload
// answer for %s names no transfer link", the registration's id).
errors::Status Upload(Client& client, const std::string& path, const Plugin& plugin);

// The organizations the plug-in is published to (every page).
errors::Result<std::vector<EntityReference>> GetAllTenants(Client& client, std::string_view id);
// Publishes to these organizations: a bare JSON array of references, [] when empty.
errors::Status Publish(Client& client, std::string_view id, const std::vector<EntityReference>& orgs);
errors::Status PublishAll(Client& client, std::string_view id);
errors::Status UnpublishAll(Client& client, std::string_view id);

// The transfer address of an announcement's "Link" header: the text between its first "<" and
// the first ">" after it; none when there is no such pair.
std::optional<std::string> LinkAddress(std::string_view link);

}  // namespace yub::addon::plr::uiplugin
