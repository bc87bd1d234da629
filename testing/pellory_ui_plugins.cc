/*
 * Offers the fake's UI extensions to the program as a family of three callbacks, which list,
 * register and delete them. They hold the fake by reference, so it must outlive them. Seed and
 * remove answer an error text, or an empty one when all went well.
 */
#include "testing/pellory_ui_plugins.h"

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

json Summary(const PelloryFake::UiExtension& e) {
  // Parsing without exceptions turns a broken body into a non-object; the empty object put in its
  // place lets the lookups below fall back to their defaults instead of throwing.
  json body = json::parse(e.body, nullptr, false);
  if (!body.is_object()) body = json::object();
  json published_to = json::array();
  if (e.published_all) {
    published_to = "*";
  } else {
    for (const auto& org : json::parse(e.tenants, nullptr, false)) {
      if (org.is_object()) published_to.push_back(org.value("name", ""));
    }
  }
  return {{"id", e.id},
          {"pluginName", body.value("pluginName", "")},
          {"vendor", body.value("vendor", "")},
          {"version", body.value("version", "")},
          {"tenant_scoped", body.value("tenant_scoped", false)},
          {"provider_scoped", body.value("provider_scoped", false)},
          {"plugin_status", e.plugin_status},
          {"fileName", e.file_name},
          {"checksum", e.checksum},
          {"publishedTo", published_to}};
}

}  // namespace

void InstallUiPlugins(PelloryFakeProgram& program) {
  PelloryFake& fake = program.pellory();
  program.AddFamily({.name = "uiPlugins",
                     .state =
                         [&fake] {
                           json list = json::array();
                           for (const auto& e : fake.UiExtensions()) list.push_back(Summary(e));
                           return list;
                         },
                     .seed = [&fake](const json& records) -> std::string {
                       // The whole list is checked before anything is added, so one bad record
                       // leaves the fake unchanged.
                       for (const auto& r : records) {
                         if (!r.is_object() || !r.value("pluginName", json()).is_string()) {
                           return "a UI plug-in needs a pluginName";
                         }
                       }
                       // Works on a copy, because the status travels as its own argument and a
                       // given id is dropped from the registration.
                       for (json r : records) {
                         const std::string status = r.value("plugin_status", std::string("ready"));
                         r.erase("plugin_status");
                         r.erase("id");
                         fake.AddUiExtension(r.dump(), status);
                       }
                       return "";
                     },
                     .remove = [&fake](const json& ids) -> std::string {
                       // Removal goes id by id without a check beforehand: with ["a", 7], "a" is
                       // gone by the time the error is answered.
                       for (const auto& id : ids) {
                         if (!id.is_string()) return "a UI plug-in id is a text";
                         if (!fake.RemoveUiExtension(id.get<std::string>())) {
                           return "no UI plug-in " + id.get<std::string>();
                         }
                       }
                       return "";
                     }});
}

}  // namespace yub::testsupport
