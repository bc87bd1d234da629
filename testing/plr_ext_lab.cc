// plr-ext-lab: drives the add-on tool's Pellory client from the command line, for end-to-end
// tests against the Pellory fake. Not shipped.
//
//   plr-ext-lab session  --host H --port P [--user U --password W | --token T] [--ca-file F]
//                        [--insecure] [--retries N] [--operation-id ID]
//   plr-ext-lab get PATH ...the same flags...
//   plr-ext-lab check-folder [--manifest-only]   the integrity checks of the working folder
//   plr-ext-lab is-trusted ...the same flags...    whether Pellory trusts its vendor chain
//   plr-ext-lab pages PATH [--filter F] ...      every page of a newer-API collection: count, ids
//   plr-ext-lab query TYPE [--filter F] ...      every reference of an older-API query type: count
//   plr-ext-lab await-task ID [--delay-ms N] [--limit-ms N] ...   waits for the task, prints it
//   plr-ext-lab quelm-power-off ID ...           powers the Quelm group off, prints the task
//   plr-ext-lab vm-insert-media VM-ID MEDIA-ID NAME ...   inserts the media, prints the task
//   plr-ext-lab transfer URL FILE ...            uploads the file to a transfer address
//   plr-ext-lab entity-update ID JSON ...            (prints {"etag"})
//   plr-ext-lab entity-create VENDOR NSS VERSION NAME JSON ...   (prints {"id","name"})
//   plr-ext-lab filter-rights NAME... [--org ID] ...  the references of the named rights (a list)
//   plr-ext-lab schema addon|instance|request|task|saga   the record type's declared schema
//   plr-ext-lab payload addon MANIFEST             the add-on record payload ("READY") of a manifest file
//   plr-ext-lab ova-envelope PATH                the OVA's virtual systems (prints {"virtualSystems"})
//   plr-ext-lab plugin-upload ID ZIP ...         uploads the archive to the UI plug-in registration
//   plr-ext-lab payload request-failed|task-failed|saga   the payload of a new record (vendor acme,
//                                                  add-on db, instance prod, started by admin), the first
//                                                  two failed with "x"
//   plr-ext-lab find-requests VENDOR ADDON INSTANCE ...   the request records' names, oldest first
//
// One JSON document on standard output; on failure the error's plain text on standard error and
// exit status 1.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "addon-tool/entity/entity.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/ova/ova.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/pages.h"
#include "addon-tool/plr/quelm/quelm.h"
#include "addon-tool/plr/rde/entities.h"
#include "addon-tool/plr/right/right.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/plr/uiplugin/uiplugin.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/text.h"

namespace plr = yub::addon::plr;
namespace errors = yub::addon::errors;
namespace solution = yub::addon::solution;
namespace entity = yub::addon::entity;

namespace {

int Fail(const errors::Error& err) {
  std::cerr << err.Plain() << "\n";
  return 1;
}

// Ends the session the client opened; a failure here fails the run.
int Close(plr::Client& client, int status) {
  if (auto s = client.CloseMySession(); !s) return Fail(s.error());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" alone, as on Linux: the tests compare the output byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  CLI::App app{"Pellory client lab"};
  app.allow_windows_style_options(false);  // platform paths begin with "/"
  app.require_subcommand(1);
  plr::ClientConfig config;
  config.RetryCount = 5;
  auto add_flags = [&](CLI::App* cmd) {
    cmd->add_option("--host", config.Host)->required();
    cmd->add_option("--port", config.Port);
    cmd->add_option("--user", config.Username);
    cmd->add_option("--password", config.Password);
    cmd->add_option("--token", config.AuthToken);
    cmd->add_option("--ca-file", config.CertificateFile);
    cmd->add_flag("--insecure", config.Insecure);
    cmd->add_option("--retries", config.RetryCount);
    cmd->add_option("--operation-id", config.OperationId);
  };
  CLI::App* session = app.add_subcommand("session", "log in and describe the session");
  add_flags(session);
  std::string path;
  CLI::App* get = app.add_subcommand("get", "GET a platform path that must answer 200");
  get->add_option("PATH", path)->required();
  add_flags(get);
  CLI::App* check = app.add_subcommand("check-folder", "check the working folder against its signed digest list");
  bool manifest_only = false;
  check->add_flag("--manifest-only", manifest_only, "check manifest.yaml alone");
  CLI::App* trusted = app.add_subcommand("is-trusted", "whether Pellory trusts the folder's vendor chain");
  add_flags(trusted);
  std::string filter, query_type;
  CLI::App* pages = app.add_subcommand("pages", "read every page of a collection");
  pages->add_option("PATH", path)->required();
  pages->add_option("--filter", filter);
  add_flags(pages);
  CLI::App* query = app.add_subcommand("query", "read every reference of a query type");
  query->add_option("TYPE", query_type)->required();
  query->add_option("--filter", filter);
  add_flags(query);
  std::string task_id;
  long delay_ms = 0, limit_ms = 0;
  CLI::App* await_task = app.add_subcommand("await-task", "wait for a task to end");
  await_task->add_option("ID", task_id)->required();
  await_task->add_option("--delay-ms", delay_ms);
  await_task->add_option("--limit-ms", limit_ms);
  add_flags(await_task);
  std::string object_id, media_id, media_name;
  CLI::App* power_off = app.add_subcommand("quelm-power-off", "power a Quelm group off");
  power_off->add_option("ID", object_id)->required();
  add_flags(power_off);
  CLI::App* insert_media = app.add_subcommand("vm-insert-media", "insert a media into a machine");
  insert_media->add_option("VM-ID", object_id)->required();
  insert_media->add_option("MEDIA-ID", media_id)->required();
  insert_media->add_option("NAME", media_name)->required();
  add_flags(insert_media);
  std::string transfer_url, transfer_file;
  CLI::App* transfer = app.add_subcommand("transfer", "upload a file to a transfer address");
  transfer->add_option("URL", transfer_url)->required();
  transfer->add_option("FILE", transfer_file)->required();
  add_flags(transfer);
  std::string id, payload;
  CLI::App* update = app.add_subcommand("entity-update", "write a payload over an entity read by id");
  update->add_option("ID", id)->required();
  update->add_option("JSON", payload)->required();
  add_flags(update);
  std::string vendor, nss, version, name;
  CLI::App* create = app.add_subcommand("entity-create", "create an entity in one type version");
  create->add_option("VENDOR", vendor)->required();
  create->add_option("NSS", nss)->required();
  create->add_option("VERSION", version)->required();
  create->add_option("NAME", name)->required();
  create->add_option("JSON", payload)->required();
  add_flags(create);
  std::vector<std::string> right_names;
  std::string org_id;
  CLI::App* filter_rights = app.add_subcommand("filter-rights", "the references of the named rights");
  filter_rights->add_option("NAME", right_names)->required();
  filter_rights->add_option("--org", org_id);
  add_flags(filter_rights);
  std::string kind, manifest_file;
  CLI::App* schema = app.add_subcommand("schema", "print a record type's declared schema");
  schema->add_option("KIND", kind)->required()->check(CLI::IsMember({"addon", "instance", "request", "task", "saga"}));
  CLI::App* record_payload = app.add_subcommand("payload", "print a record payload");
  record_payload->add_option("KIND", kind)->required()->check(
      CLI::IsMember({"addon", "request-failed", "task-failed", "saga"}));
  record_payload->add_option("MANIFEST", manifest_file);
  std::string instance_name;
  CLI::App* find_requests = app.add_subcommand("find-requests", "the request records of an instance");
  find_requests->add_option("VENDOR", vendor)->required();
  find_requests->add_option("ADDON", name)->required();
  find_requests->add_option("INSTANCE", instance_name)->required();
  add_flags(find_requests);
  std::string ova_path;
  CLI::App* envelope = app.add_subcommand("ova-envelope", "list the virtual systems of an OVA");
  envelope->add_option("PATH", ova_path)->required();
  std::string plugin_id, plugin_zip;
  CLI::App* plugin_upload = app.add_subcommand("plugin-upload", "upload a UI plug-in archive");
  plugin_upload->add_option("ID", plugin_id)->required();
  plugin_upload->add_option("ZIP", plugin_zip)->required();
  add_flags(plugin_upload);
  CLI11_PARSE(app, argc, argv);

  if (*envelope) {
    auto a = yub::addon::ova::Load(ova_path);
    if (!a) return Fail(a.error());
    auto e = (*a)->GetEnvelop();
    if (!e) return Fail(e.error());
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& vs : e->VirtualSystems) ids.push_back(vs.Id);
    std::cout << nlohmann::json{{"virtualSystems", ids}}.dump() << "\n";
    return 0;
  }


  namespace instance = yub::addon::instance;
  namespace utils = yub::addon::utils;
  if (*schema) {
    const std::map<std::string, const entity::TypeSpecBase*> specs = {
        {"addon", &solution::EntityTypeSpec()},
        {"instance", &instance::EntityTypeSpec()},
        {"request", &instance::request::EntityTypeSpec()},
        {"task", &instance::task::EntityTypeSpec()},
        {"saga", &instance::saga::EntityTypeSpec()}};
    std::cout << specs.at(kind)->GetLocalSchema()->dump() << "\n";
    return 0;
  }
  if (*record_payload) {
    errors::Result<nlohmann::json> out;
    if (kind == "addon") {
      auto m = solution::LoadManifestFromFile(manifest_file);
      if (!m) return Fail(m.error());
      solution::Solution record{.Status = solution::kStatusReady, .Manifest = std::move(*m)};
      out = utils::EncodeJsonValue(utils::TypeOf<solution::Solution>(), &record);
    } else if (kind == "request-failed") {
      auto record = instance::request::NewModel("acme", "db", "prod", "create", {}, "admin", 3, "");
      instance::request::SetFailed(record, "x");
      out = utils::EncodeJsonValue(utils::TypeOf<instance::request::Model>(), &record);
    } else if (kind == "saga") {
      auto record = instance::saga::NewModel("acme", "db", "prod", "step-1", "", {});
      out = utils::EncodeJsonValue(utils::TypeOf<instance::saga::Model>(), &record);
    } else {
      auto record = instance::task::NewModel("acme", "db", "prod", yub::addon::utils::NewUuid(), "step", {}, "admin");
      instance::task::SetFailed(record, errors::New("x"));
      out = utils::EncodeJsonValue(utils::TypeOf<instance::task::Model>(), &record);
    }
    if (!out) return Fail(out.error());
    std::cout << out->dump() << "\n";
    return 0;
  }

  // The working folder, as the tool finds it.
  solution::SolutionFolder folder;
  if (*check) {
    auto s = manifest_only ? folder.ValidateIntegrityAndSignatureManifestOnlyOperation()
                           : folder.ValidateIntegrityAndSignature();
    if (!s) return Fail(s.error());
    std::cout << nlohmann::json{{"ok", true}}.dump() << "\n";
    return 0;
  }
  std::shared_ptr<solution::VendorCertificateChain> chain;
  std::shared_ptr<const solution::Manifest> manifest;
  if (*trusted) {
    auto m = folder.GetLocalManifest();
    if (!m) return Fail(m.error());
    auto c = folder.GetVendorCertificate();
    if (!c) return Fail(c.error());
    manifest = *m;
    chain = *c;
  }

  nlohmann::json body;
  if (*update || *create) {
    body = nlohmann::json::parse(payload, nullptr, false);
    if (body.is_discarded()) return Fail(errors::New("the payload is not JSON"));
  }

  auto client = plr::NewClient(config);
  if (!client) return Fail(client.error());
  plr::Client& c = **client;

  if (*session) {
    nlohmann::json out{{"apiVersion", c.ApiVersion()},
                       {"productVersion", c.ProductVersion().String()},
                       {"thumbprint", c.Thumbprint()},
                       {"user", c.CurrentSession() ? c.CurrentSession()->UserNameWithOrg() : ""},
                       {"dorvikId", c.DorvikId()}};
    std::cout << out.dump() << "\n";
    return Close(c, 0);
  }
  if (*trusted) {
    auto yes = chain->IsTrusted(c, *manifest);
    if (!yes) {
      Fail(yes.error());
      return Close(c, 1);
    }
    std::cout << nlohmann::json{{"trusted", *yes}}.dump() << "\n";
    return Close(c, 0);
  }
  std::vector<plr::Query> queries;
  if (!filter.empty()) queries.push_back({"filter", filter});
  if (*pages) {
    auto [all, err] = plr::GetAllPages<plr::EntityReference>(c, "", path, queries);
    if (err) {
      Fail(err);
      return Close(c, 1);
    }
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& v : all.Values) ids.push_back(v.Id);
    std::cout << nlohmann::json{{"count", all.Values.size()}, {"ids", ids}}.dump() << "\n";
    return Close(c, 0);
  }
  if (*query) {
    auto [refs, err] = plr::QueryApiAllPages(c, "", query_type, queries);
    if (err) {
      Fail(err);
      return Close(c, 1);
    }
    std::cout << nlohmann::json{{"count", refs.size()}}.dump() << "\n";
    return Close(c, 0);
  }
  if (*await_task) {
    auto t = plr::task::Await(c, task_id, "",
                              {.Limit = std::chrono::milliseconds(limit_ms),
                               .Delay = std::chrono::milliseconds(delay_ms),
                               .Silent = true});
    if (!t) {
      Fail(t.error());
      return Close(c, 1);
    }
    std::cout << t->ToString() << "\n";
    return Close(c, 0);
  }
  if (*power_off || *insert_media) {
    auto t = *power_off ? plr::quelm::PowerOff(c, object_id)
                        : plr::quelm::InsertMediaToVm(c, object_id, {.Id = media_id, .Name = media_name});
    if (!t) {
      Fail(t.error());
      return Close(c, 1);
    }
    std::cout << t->ToString() << "\n";
    return Close(c, 0);
  }
  if (*transfer) {
    if (auto s = c.TransferWithProgress(transfer_url, "", transfer_file); !s) {
      Fail(s.error());
      return Close(c, 1);
    }
    std::cout << nlohmann::json{{"ok", true}}.dump() << "\n";
    return Close(c, 0);
  }
  if (*plugin_upload) {
    yub::addon::progress::SetSilent(true);
    if (auto s = plr::uiplugin::Upload(c, plugin_zip, {.Id = plugin_id}); !s) return Close(c, Fail(s.error()));
    std::cout << nlohmann::json{{"ok", true}}.dump() << "\n";
    return Close(c, 0);
  }
  if (*update) {
    auto e = plr::rde::GetEntity<nlohmann::json>(c, id);
    if (!e) return Close(c, Fail(e.error()));
    e->Content = body;
    if (auto t = plr::rde::UpdateEntity(c, *e); !t) return Close(c, Fail(t.error()));
    std::cout << nlohmann::json{{"etag", e->GetEntityTag()}}.dump() << "\n";
    return Close(c, 0);
  }
  if (*create) {
    auto spec = entity::NewTypeSpec<nlohmann::json>(nss, "", nss, vendor, "", std::nullopt, {});
    auto types = spec.GetRemoteTypes(*client);
    if (!types) return Close(c, Fail(types.error()));
    auto wanted = yub::addon::utils::ParseSemVersion(version);
    if (!wanted) return Close(c, Fail(wanted.error()));
    auto type = types->FindByVersion(*wanted);
    if (!type) return Close(c, Fail(errors::Newf("entity type {}:{} is not declared", nss, version)));
    auto made = type->CreateEntity(name, body);
    if (!made) return Close(c, Fail(made.error()));
    std::cout << nlohmann::json{{"id", made->Identifier()}, {"name", made->Name()}}.dump() << "\n";
    return Close(c, 0);
  }
  if (*find_requests) {
    auto found = instance::request::FindRequests(*client, {vendor, name, instance_name});
    if (!found) return Close(c, Fail(found.error()));
    nlohmann::json names = nlohmann::json::array();
    for (const auto& r : *found) names.push_back(r.Entity()->Name());
    std::cout << nlohmann::json{{"names", names}}.dump() << "\n";
    return Close(c, 0);
  }
  if (*filter_rights) {
    auto refs = plr::right::FilterRights(c, right_names, org_id);
    if (!refs) return Close(c, Fail(refs.error()));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& ref : *refs) {
      nlohmann::json one = nlohmann::json::object();
      for (const auto& [key, value] : {std::pair{"id", ref.Id}, {"name", ref.Name}, {"href", ref.Href},
                                       {"type", ref.Type}}) {
        if (!value.empty()) one[key] = value;
      }
      list.push_back(one);
    }
    std::cout << list.dump() << "\n";
    return Close(c, 0);
  }
  auto r = c.Get({.Url = path, .ExpectedStatusCodes = {200}});
  if (!r.ok()) {
    Fail(r.error);
    return Close(c, 1);
  }
  std::cout << r.response->Body << "\n";
  return Close(c, 0);
}
