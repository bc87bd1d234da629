/*
 * Lists the instances of the local add-on. The command's run step validates the options first and
 * then opens a client, over which RunSteps looks up the instance types, reads the records by the
 * manifest's vendor and name and sorts out those that could not be read. printInstances turns both
 * groups into one document or hands them to printInstanceTable. Output goes through the Env passed
 * along, which lets a test capture it.
 */
#include "addon-tool/cmd/instance/get/get.h"

#include <map>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/folder.h"

namespace yub::addon::cmd::instance::get {
namespace {

namespace inst = ::yub::addon::instance;

// An empty label means the state has no wording here. For a run in progress the last request
// decides: CREATE followed by UPGRADE reads "Upgrading", while an operation outside the table
// gives an empty label.
std::string StatusLabel(const inst::Instance& i) {
  static const std::map<std::string, std::string> kOperations = {
      {inst::kOperationCreate, "Creating"},   {inst::kOperationDelete, "Deleting"},
      {inst::kOperationPublish, "Publishing"}, {inst::kOperationUpgrade, "Upgrading"},
      {inst::kOperationRollback, "Rolling back"}};
  static const std::map<std::string, std::string> kStatuses = {
      {solution::kStatusReady, "Ready"}, {solution::kStatusFailed, "Failed"}};
  if (i.Status == solution::kStatusInProgress) {
    // Without a summary there is no operation to name.
    const inst::Request* last = i.Requests.Last();
    if (last == nullptr) return "";
    auto it = kOperations.find(last->Operation);
    return it == kOperations.end() ? "" : it->second;
  }
  auto it = kStatuses.find(i.Status);
  return it == kStatuses.end() ? "" : it->second;
}

errors::Status RunSteps(Factory& f, const Options& o, const plr::ClientPtr& client) {
  // SkipCreateTypes keeps this lookup from creating a type, since a listing must leave Pellory as
  // it found it.
  bootstrap::Context boot{.Client = client, .InvalidateAccessToken = true, .SkipCreateTypes = true};
  auto realized = bootstrap::realizeEntityType(boot, inst::EntityTypeSpec());
  if (!realized) return std::unexpected(realized.error());
  auto types = inst::EntityTypeSpec().GetRemoteTypes(client);
  if (!types) return std::unexpected(types.error());
  auto manifest = f.Folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  // One record that cannot be read does not hide the others.
  std::vector<plr::rde::DamagedRecord> unread;
  // The version is not part of the lookup, so instances made from other versions of the add-on are
  // found too.
  auto found = inst::GetSolutionInstances(*types, (*manifest)->Vendor, (*manifest)->Name, &unread);
  if (!found) return std::unexpected(found.error());
  // If damaged records are the only ones, they are still printed, so the user learns that they
  // exist.
  if (found->empty() && unread.empty()) {
    (void)f.Env.WriteConsole(platform::Console::kOut, "No instances found\n");
    return {};
  }
  std::vector<inst::DamagedInstance> damaged;
  for (const auto& d : unread) damaged.push_back(inst::DescribeDamaged(d));
  printInstances(o.Output, *found, damaged, f.Env);
  return {};
}

}  // namespace

void printInstances(const OutputOptions& output, const std::vector<inst::InstanceEntity>& records,
                    const std::vector<inst::DamagedInstance>& damaged, platform::Env& env) {
  std::vector<inst::Instance> payloads;
  for (const auto& r : records) payloads.push_back(r.Object());
  if (output.OutputFormat == "table") {
    printInstanceTable(output, payloads, damaged, env);
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : payloads) {
    auto doc = utils::EncodeJsonValue(utils::TypeOf<inst::Instance>(), &p);
    // The list is printed in one go at the end, so a payload that cannot be encoded leaves no
    // half-written document behind; the failure is logged, as this function returns nothing.
    if (!doc) {
      logging::Error(errors::Wrap(doc.error(), "could not print instance"));
      return;
    }
    // The pass phrase of the instance's secrets is never shown.
    doc->erase("encryptionKey");
    list.push_back(std::move(*doc));
  }
  for (const auto& d : damaged) {
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so this
    // adds one object, not nested arrays.
    list.push_back({{"id", d.Id}, {"name", d.Name}, {"status", d.Status}, {"damaged", d.Reason}});
  }
  // Options::Validate lets only table, json and yaml through; for a caller that skips it, another
  // format ends up as YAML.
  if (output.OutputFormat == "json") {
    output.PrintJson(list, env);
  } else {
    output.PrintYaml(list, env);
  }
}

void printInstanceTable(const OutputOptions& output, const std::vector<inst::Instance>& payloads,
                        const std::vector<inst::DamagedInstance>& damaged, platform::Env& env) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& i : payloads) {
    // Three elements of which two are READY show as "2/3", and an instance without elements as
    // "0/0".
    int ready = 0;
    for (const auto& e : i.Elements) {
      if (e.Status == solution::kStatusReady) ++ready;
    }
    // A payload without scope is the provider's alone.
    std::string scope = i.Scope && i.Scope->TenantScoped ? "tenant, provider" : "provider";
    rows.push_back({i.Name, fmt::format("{}/{}", ready, i.Elements.size()), StatusLabel(i), scope,
                    std::to_string(i.Resources.size())});
  }
  for (const auto& d : damaged) {
    // Only the status is set, so StatusLabel finds no request for IN_PROGRESS and returns an empty
    // label; the raw status text then stands in. READY gives "Ready, damaged: ..." and an empty
    // status gives "Damaged: ...".
    inst::Instance known;
    known.Status = d.Status;
    std::string status = StatusLabel(known);
    if (status.empty()) status = d.Status;
    status = status.empty() ? "Damaged: " + d.Reason : fmt::format("{}, damaged: {}", status, d.Reason);
    // The id takes the place of an unreadable name, and the cells that cannot be known stay blank
    // instead of showing a misleading zero.
    rows.push_back({d.Name.empty() ? d.Id : d.Name, "", std::move(status), "", ""});
  }
  output.PrintTable({"Name", "Ready", "Status", "Scope", "Resources"}, rows, env);
}

errors::Status Options::Validate() const {
  Errors errs = Plr.ValidatePlrFlags();
  const std::string& f = Output.OutputFormat;
  // The comparison is exact, so "JSON" is refused.
  if (f != "table" && f != "json" && f != "yaml") errs.Add("Flag output must be on of: table, json, yaml");
  if (auto err = errs.ToError()) return std::unexpected(err);
  return {};
}

errors::Status Options::Run(Factory& f) const {
  return RunWithClient(f, Plr, "get-instances", "instance.get",
                       [this, &f](const plr::ClientPtr& client) { return RunSteps(f, *this, client); });
}

errors::Result<CommandPtr> NewGetCommand(Factory& f) {
  CommandPtr c = cmd::NewCommand("instances", "Display one or many instances.");
  c->aliases = {"instance"};
  c->flags->alias("instance");
  // The flags write into this record when the command line is parsed, so the run step shares its
  // ownership and keeps it alive. The factory is held by reference only and has to outlive the
  // command.
  auto options = std::make_shared<Options>();
  options->Plr.BindPlrFlags(*c->flags, f.Config);
  options->Output.BindOutputFlags(*c->flags);
  c->run = [options, &f](Command&, const std::vector<std::string>&) -> errors::Status {
    if (auto s = options->Validate(); !s) return s;
    return options->Run(f);
  };
  return c;
}

}  // namespace yub::addon::cmd::instance::get
