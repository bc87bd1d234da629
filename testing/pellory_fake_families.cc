// The API families of the pellory-fake program, one installer each; a new family adds its
// installer and its line in InstallFamilies.
#include "testing/pellory_certificate_library.h"
#include "testing/pellory_fake_program.h"
#include "testing/pellory_rights.h"

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

// "libraryCertificates": {id, alias, certificate}; a seeded record's id is the fake's own.
void InstallLibraryCertificates(PelloryFakeProgram& program) {
  auto library = std::make_shared<PelloryCertificateLibrary>(program.pellory());
  program.Keep(library);
  program.AddFamily(
      {.name = "libraryCertificates",
       .state =
           [library] {
             json list = json::array();
             for (const auto& e : library->Entries()) {
               list.push_back({{"id", e.id}, {"alias", e.alias}, {"certificate", e.certificate}});
             }
             return list;
           },
       .seed = [library](const json& records) -> std::string {
         for (const auto& r : records) {
           if (!r.is_object() || !r.value("certificate", json()).is_string()) {
             return "a library certificate needs a certificate text";
           }
           library->Add(r.value("alias", std::string()), r["certificate"].get<std::string>());
         }
         return "";
       }});
}

// "rights": the rights list's records; "rightsBundles", "globalRoles" and "roles": role-like
// records {id, name, description, ...} (seeded roles belong to the provider).
void InstallRights(PelloryFakeProgram& program) {
  auto rights = std::make_shared<PelloryRights>(program.pellory());
  program.Keep(rights);
  auto objects = [](const json& records) -> std::string {
    for (const auto& r : records) {
      if (!r.is_object()) return "a record must be an object";
    }
    return "";
  };
  program.AddFamily({.name = "rights",
                     .state = [rights] { return json(rights->AllRights()); },
                     .seed = [rights, objects](const json& records) {
                       std::string refused = objects(records);
                       if (refused.empty()) {
                         for (const auto& r : records) rights->AddRight(r);
                       }
                       return refused;
                     }});
  using Kind = PelloryRights::Kind;
  for (auto [name, kind] : {std::pair{"rightsBundles", Kind::kBundle}, {"globalRoles", Kind::kGlobalRole},
                            {"roles", Kind::kRole}}) {
    program.AddFamily({.name = name,
                       .state = [rights, kind] { return json(rights->Records(kind)); },
                       .seed = [rights, kind, objects](const json& records) {
                         std::string refused = objects(records);
                         if (refused.empty()) {
                           for (const auto& r : records) rights->Add(kind, r);
                         }
                         return refused;
                       }});
  }
}

}  // namespace

void InstallFamilies(PelloryFakeProgram& program) {
  InstallLibraryCertificates(program);
  InstallRights(program);
}

}  // namespace yub::testsupport
