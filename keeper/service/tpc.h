// Records of outside certificates. AddTPCs records the certificates of every stored outside
// endpoint; the configuration store calls it after merging an old configuration from the
// database. Until certificate records land it does nothing.
#pragma once

namespace yub::keeper::service {

class ConfigService;

void AddTPCs(ConfigService& config);

}  // namespace yub::keeper::service
