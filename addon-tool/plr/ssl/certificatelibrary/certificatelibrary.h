// Entries of Pellory's certificate library and their consumers (the Pellory objects that rely on
// a certificate). Free functions, one REST call or one paged read each, with no state and no
// organization scope; safe from any thread that may use the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::ssl::certificatelibrary {

// One library entry. The tool never sets the key, its passphrase or the description.
struct LibraryCertificate {
  std::string Id;           // empty in a new entry, and sent so
  std::string Alias;
  std::string Certificate;  // one certificate in PEM form
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::string Description;
  static void Describe(utils::RecordBuilder<LibraryCertificate>& r);
};

// The first entry whose certificate equals the text, both without their leading and trailing
// line feeds (other white space counts); none when no entry holds it.
errors::Result<std::optional<LibraryCertificate>> FindLibraryCertificate(Client& client,
                                                                         std::string_view certificate);
// Posts a new entry; a 202 names a task that is not awaited, so the entry may appear later.
errors::Status CreateLibraryCertificate(Client& client, std::string_view alias, std::string_view certificate);

errors::Result<std::vector<EntityReference>> GetLibraryCertificateConsumers(Client& client,
                                                                            std::string_view id);
errors::Status AddLibraryCertificateConsumer(Client& client, std::string_view id,
                                             const EntityReference& consumer);
// The entry's consumers become exactly the list.
errors::Status UpdateLibraryCertificateConsumers(Client& client, std::string_view id,
                                                 const std::vector<EntityReference>& consumers);

}  // namespace yub::addon::plr::ssl::certificatelibrary
