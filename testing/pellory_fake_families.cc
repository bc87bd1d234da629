// The API families of the pellory-fake program, one installer each; a new family adds its
// installer and its line in InstallFamilies.
#include "testing/pellory_certificate_library.h"
#include "testing/pellory_fake_program.h"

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

}  // namespace

void InstallFamilies(PelloryFakeProgram& program) { InstallLibraryCertificates(program); }

}  // namespace yub::testsupport
