/*
 * Takes an element's Quelm from an OVA to a running appliance and removes it again. Create checks
 * the package, picks the data centre, catalog, storage policy and networks, clears the name,
 * uploads the template, instantiates it, and records the result before starting it. Later runs
 * depend on that record: Remove works from the records, newest first, and Clean then also looks
 * for leftovers by name, so both naming methods must give the same answer across runs. Callers of
 * the helpers need a landing zone, because the organization's id is read without a check.
 */
#include "addon-tool/elements/quelm/quelm.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "addon-tool/elements/element/lost_answer.h"
#include "addon-tool/plr/catalog/catalog.h"
#include "addon-tool/plr/quelm/quelm.h"
#include "addon-tool/plr/quelm/template.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::elements::quelm {

using namespace std::chrono_literals;
namespace pq = plr::quelm;
namespace org = solution::org;

// The tags hold the keys by which the definition's JSON is read, so changing one stops existing
// definitions from setting the field.
void OvfProperty::Describe(utils::RecordBuilder<OvfProperty>& r) {
  r.Field("Key", &OvfProperty::Key, R"(json:"key")");
  r.Field("Value", &OvfProperty::Value, R"(json:"value")");
}

// Primary and Disconnected are left out when unset, because unset differs from false: an unset
// Disconnected keeps the OVA's own connection state.
void Network::Describe(utils::RecordBuilder<Network>& r) {
  r.Field("Assignment", &Network::Assignment, R"(json:"assignment")");
  r.Field("Primary", &Network::Primary, R"(json:"primary,omitempty")");
  r.Field("Disconnected", &Network::Disconnected, R"(json:"disconnected,omitempty")");
  r.Field("Capabilities", &Network::Capabilities, R"(json:"capabilities")");
}

void Storage::Describe(utils::RecordBuilder<Storage>& r) {
  r.Field("Capabilities", &Storage::Capabilities, R"(json:"capabilities")");
}

// Consumers read these values through AsInt, so a definition may give them as numbers or as text.
void Hardware::Describe(utils::RecordBuilder<Hardware>& r) {
  r.Field("NumberOfCpus", &Hardware::NumberOfCpus, R"(json:"numberOfCpus")");
  r.Field("CoresPerSocket", &Hardware::CoresPerSocket, R"(json:"coresPerSocket")");
  r.Field("MemorySize", &Hardware::MemorySize, R"(json:"memorySize")");
}

// The instantiation request copies these settings one by one in CopyGuestSettings, so a new field
// has to be added in both places.
void GuestCustomization::Describe(utils::RecordBuilder<GuestCustomization>& r) {
  using G = GuestCustomization;
  r.Field("ChangeSid", &G::ChangeSid, R"(json:"changeSid")");
  r.Field("JoinDomainEnabled", &G::JoinDomainEnabled, R"(json:"joinDomainEnabled")");
  r.Field("UseOrgSettings", &G::UseOrgSettings, R"(json:"useOrgSettings")");
  r.Field("DomainName", &G::DomainName, R"(json:"domainName")");
  r.Field("DomainUserName", &G::DomainUserName, R"(json:"domainUserName")");
  r.Field("DomainUserPassword", &G::DomainUserPassword, R"(json:"domainUserPassword")");
  r.Field("MachineObjectOU", &G::MachineObjectOU, R"(json:"machineObjectOU")");
  r.Field("AdminPasswordEnabled", &G::AdminPasswordEnabled, R"(json:"adminPasswordEnabled")");
  r.Field("AdminPasswordAuto", &G::AdminPasswordAuto, R"(json:"adminPasswordAuto")");
  r.Field("AdminPassword", &G::AdminPassword, R"(json:"adminPassword")");
  r.Field("AdminAutoLogonEnabled", &G::AdminAutoLogonEnabled, R"(json:"adminAutoLogonEnabled")");
  r.Field("AdminAutoLogonCount", &G::AdminAutoLogonCount, R"(json:"adminAutoLogonCount")");
  r.Field("ResetPasswordRequired", &G::ResetPasswordRequired, R"(json:"resetPasswordRequired")");
  r.Field("CustomizationScript", &G::CustomizationScript, R"(json:"customizationScript")");
  r.Field("ComputerName", &G::ComputerName, R"(json:"computerName")");
}

// The fields marked omitempty are optional parts. The code tests for their presence, for example
// to leave the OVA's hardware alone when hardwareCustomization is absent.
void SpecQuelm::Describe(utils::RecordBuilder<SpecQuelm>& r) {
  using S = SpecQuelm;
  r.Field("Name", &S::Name, R"(json:"name")");
  r.Field("UpgradeStrategy", &S::UpgradeStrategy, R"(json:"upgradeStrategy")");
  r.Field("OvfProperties", &S::OvfProperties, R"(json:"ovfProperties")");
  r.Field("GuestCustomization", &S::GuestCustomization, R"(json:"guestCustomization,omitempty")");
  r.Field("Networks", &S::Networks, R"(json:"networks")");
  r.Field("Storage", &S::Storage, R"(json:"storage,omitempty")");
  r.Field("HardwareCustomization", &S::HardwareCustomization, R"(json:"hardwareCustomization,omitempty")");
  r.Field("TimeoutMinutes", &S::TimeoutMinutes, R"(json:"timeoutMinutes")");
  r.Field("ReadyCondition", &S::ReadyCondition, R"(json:"readyCondition")");
}

// A null spec is accepted and gives the default values. Anything else is written out as text and
// read back through the record's description; a failure there is returned to the caller.
errors::Result<SpecQuelm> SpecQuelm::FromResolved(const nlohmann::json& spec) {
  SpecQuelm out;
  if (spec.is_null()) return out;
  if (auto s = utils::UnmarshalJsonRelaxed(spec.dump(), &out); !s) return std::unexpected(s.error());
  return out;
}

// Integers are taken directly and fractional numbers go through the double conversion. Everything
// else is first turned into text, so "4" and 4 give the same result.
int64_t AsInt(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number()) return utils::AsInt(value.get<double>());
  return utils::AsInt(ValueText(value));
}

// Gives the text form used for OVF property values: strings without quotes, null as "<nil>", and
// booleans, arrays and objects as JSON.
std::string ValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Whole floating-point numbers are written without a fraction or exponent, so 2.0 becomes "2"
    // while 2.5 stays "2.5". The bound keeps the cast well inside the range of int64_t, where a
    // double still holds whole numbers exactly.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  return value.dump();
}

// Compares beginnings, case-sensitively. "ethernet0.present" matches through "ethernet", while
// "numa" alone does not match because that entry ends in a dot.
bool IsPlainExtraConfigKey(const std::string& key) {
  static const char* const kPlain[] = {"pciBridge", "tamsi",   "scsi",         "network",  "ethernet",
                                       "hpet",      "cloud.uuid", "migrate.",  "glidwick.", "svga.",
                                       "numa.",     "nvram",   "halvek.tools.", "guestinfo.halvektools.",
                                       "monitor.",  "virtualhw.", "sched."};
  for (const char* p : kPlain) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

// Turns a prefix length into a dotted mask: "20" gives 255.255.240.0. Empty text, signs, letters,
// more than two characters and values above 32 are refused, with the input quoted in the error.
errors::Result<std::string> PrefixMask(const std::string& prefix_length) {
  // Checking the characters and the length first also keeps std::stoi from throwing.
  bool digits = !prefix_length.empty() && prefix_length.size() <= 2 &&
                prefix_length.find_first_not_of("0123456789") == std::string::npos;
  int n = digits ? std::stoi(prefix_length) : -1;
  if (n < 0 || n > 32) {
    return std::unexpected(errors::Wrap(errors::Newf("invalid CIDR address: 0.0.0.0/{}", prefix_length),
                                        "invalid subnet prefix length"));
  }
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For "24" the shift
  // is 8, which leaves 0xFFFFFF00, or 255.255.255.0.
  uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 255, (mask >> 8) & 255, mask & 255);
}

namespace {

// Requires a landing zone: Organization is dereferenced unchecked, so the public operations test
// it before they get here.
const std::string& OrgId(const element::Context& ctx) { return ctx.Organization->Id; }

std::string Join(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); }

// The client with request tracing on only while the progress display is off.
plr::ClientPtr TracingClient(const element::Context& ctx) { return ctx.Client->WithLogging(progress::Silent()); }

// Waits on the client's retry clock and not on the thread's, so whoever supplies that clock also
// controls this pause.
void Sleep(plr::Client& client, std::chrono::nanoseconds d) {
  auto& clock = client.RetryClock();
  clock.SleepUntil(clock.Now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

errors::Error LandingZoneRequired() { return errors::New("solutions landing zone is required"); }

// How much of a run's id names its agent machine: runs on one target never overlap, so this
// tells a leftover of an earlier run from this run's own.
constexpr std::size_t kRunIdLength = 8;

}  // namespace

// Builds vendor.name-version-instance-element, for example acme.db-1.0.0-prod-web. The
// definition's own name, if it has one, takes the place of the element's name at the end.
std::string SpecQuelm::generalQuelmName(const element::Context& ctx) const {
  const auto& m = *ctx.Manifest;
  return fmt::format("{}.{}-{}-{}-{}", m.Vendor, m.Name, m.Version, ctx.Instance->Name,
                     Name.empty() ? ctx.ElementName : Name);
}

// Gives the general name except for the agent's own manifest under the service account. There the
// name is the definition's alone when no run id is known, and otherwise carries the target and the
// run.
std::string SpecQuelm::getQuelmName(const element::Context& ctx) const {
  const auto& m = *ctx.Manifest;
  if (m.Name == "solutions-agent" && m.Vendor == "halvek") {
    auto session = ctx.Client->CurrentSession();
    if (session && session->IsSolutionsServiceAccount()) {
      // Runs at once under the account must not meet at one name: each run's machine is named
      // after its target and its run.
      if (ctx.RunId.empty()) return Name;
      // A definition name "agent", an instance "prod" and a run id "0123456789ab" give
      // "agent-prod-01234567". A shorter run id is used whole.
      return fmt::format("{}-{}-{}", Name, ctx.Instance->Name, ctx.RunId.substr(0, kRunIdLength));
    }
  }
  return generalQuelmName(ctx);
}

// Chooses where the Quelm goes without calling the platform. The data centre and the catalog must
// have the manifest's capabilities; the storage policy and the networks are then sought inside the
// chosen data centre, by the definition's capabilities. The caller must have checked that
// Organization is set.
errors::Result<orgResources> SpecQuelm::resolveOrgResources(const element::Context& ctx) const {
  const org::Organization& o = *ctx.Organization;
  const auto& caps = ctx.Manifest->Capabilities;
  if (o.DataCenters.empty()) return std::unexpected(errors::Newf("organization {} does not have Data Centers", o.Name));
  orgResources res;
  auto vdc = org::GetDefaultOrFirstResource(org::FilterEntitiesWithCapabilities(o.DataCenters, caps));
  if (!vdc) {
    return std::unexpected(errors::Newf("organization {} does not have a VDC with the following capabilitis: {}",
                                        o.Name, Join(caps)));
  }
  res.vdc = *vdc;
  auto catalog = org::GetDefaultOrFirstResource(org::FilterEntitiesWithCapabilities(o.Catalogs, caps));
  if (!catalog) {
    return std::unexpected(errors::Newf(
        "organization {} does not have a Catalog with the following capabilitis: {}", o.Name, Join(caps)));
  }
  res.catalog = *catalog;
  // A copy, so that filtering narrows the choice without changing the data centre in the result.
  auto policies = res.vdc.StoragePolicies;
  if (Storage && !Storage->Capabilities.empty()) {
    policies = org::FilterEntitiesWithCapabilities(policies, Storage->Capabilities);
    if (policies.empty()) {
      return std::unexpected(errors::Newf("vdc {} does not have a Storage Policy with the following capabilitis: {}",
                                          res.vdc.GetName(), Join(Storage->Capabilities)));
    }
  }
  // May stay empty: a data centre without storage policies is an error only when the definition
  // asks for capabilities. Users of the result test for it.
  res.storagePolicy = org::GetDefaultOrFirstResource(policies);
  // Each entry is resolved on its own, so two entries with the same needs can get the same
  // network. The order is kept because the request builder pairs these networks with the
  // definition by index.
  for (const auto& n : Networks) {
    auto candidates = res.vdc.Networks;
    if (!n.Capabilities.empty()) {
      candidates = org::FilterEntitiesWithCapabilities(candidates, n.Capabilities);
      if (candidates.empty()) {
        return std::unexpected(errors::Newf("vdc {} does not have a Network with the following capabilitis: {}",
                                            res.vdc.GetName(), Join(n.Capabilities)));
      }
    }
    auto chosen = org::GetDefaultOrFirstResource(candidates);
    if (!chosen) return std::unexpected(errors::Newf("vdc {} does not have a configured Network", res.vdc.GetName()));
    res.networks.push_back(*chosen);
  }
  return res;
}

// Loads the single .ova file found anywhere below the folder. With none, or with several, the
// folder itself is handed to the loader.
errors::Result<std::unique_ptr<ova::Appliance>> loadApplianceFromDir(const std::string& folder,
                                                                     platform::Env& env) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code forms are used so that a missing or unreadable directory ends the search
  // instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A link is not followed: it may lead out of the signed folder.
    if (!it->is_symlink(ec) && it->is_regular_file(ec) && it->path().filename().string().ends_with(".ova"))
      found.push_back(it->path().string());
  }
  if (found.size() == 1) return ova::Load(found.front(), &env);
  return ova::Load(folder, &env);
}

// Frees the name before a new Quelm is made. The existing Quelm's state is not examined: whatever
// bears the name in this organization is removed. Finding nothing counts as success, which is the
// usual case on a first run.
errors::Status SpecQuelm::remediateQuelm(const element::Context& ctx, const std::string& name) const {
  auto ref = pq::FindQuelmRefByName(*ctx.Client, name, OrgId(ctx));
  if (!ref) return std::unexpected(ref.error());
  if (!*ref) return {};
  ctx.Logger.Infof("The Quelm '{}' is in irreversible state and will be recreated.\n", name);
  auto q = pq::Get(*ctx.Client, (*ref)->Id);
  if (!q) return std::unexpected(q.error());
  return removeQuelm(*ctx.Client, *q, OrgId(ctx));
}

// The template's name has no instance part, so instances of one version share a name for the same
// element, and kKeepExisting tells the upload how to treat a template that is already there. The
// template is then read by id, since the catalog item only refers to it.
errors::Result<pq::VirtualApplicationTemplate> SpecQuelm::createQuelmTemplate(const element::Context& ctx,
                                                                             ova::Appliance& appliance,
                                                                             const orgResources& res) const {
  const auto& m = *ctx.Manifest;
  std::string name = fmt::format("{}.{}-{}-{}", m.Vendor, m.Name, m.Version, ctx.ElementName);
  std::string description = fmt::format("Quelm template for element {} in Solution Add-On {} ({})", ctx.ElementName,
                                        m.FriendlyName.empty() ? m.Name : m.FriendlyName, m.Version);
  auto item = plr::catalog::UploadQuelmTemplateFile(*ctx.Client, res.catalog.Id, OrgId(ctx), name, description,
                                                    appliance, plr::catalog::kKeepExisting);
  if (!item) return std::unexpected(item.error());
  return pq::GetTemplate(*ctx.Client, item->Entity.Id);
}

// Sends the request and waits for the creation tasks. The returned record is the one from the
// request or the lookup and is not read again after the wait, so its status and tasks may be out
// of date.
errors::Result<pq::VirtualApplication> SpecQuelm::instantiateQuelmTemplate(
    const element::Context& ctx, const std::string& name, const pq::VirtualApplicationTemplate& tpl,
    const orgResources& res) const {
  auto params = buildInstantiateParams(ctx, name, tpl, res);
  if (!params) return std::unexpected(params.error());
  pq::VirtualApplication q;
  auto create = [&](pq::VirtualApplication& made) -> errors::Status {
    auto answer = pq::InstantiateQuelmTemplate(*ctx.Client, res.vdc.GetId(), *params);
    if (!answer) return std::unexpected(answer.error());
    made = std::move(*answer);
    return {};
  };
  // Looks for a Quelm that was made although the answer to the request was lost. The name can
  // identify it because Create has cleared that name beforehand. An empty result means that
  // nothing was made, which is kept apart from a failed lookup.
  auto find = [&]() -> errors::Result<std::optional<pq::VirtualApplication>> {
    auto ref = pq::FindQuelmRefByName(*ctx.Client, name, OrgId(ctx));
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return std::optional<pq::VirtualApplication>();
    return pq::Find(*ctx.Client, (*ref)->Id);
  };
  if (auto made = element::CreateOrFindMade(ctx.Logger, "Quelm", q, create, find); !made) {
    return std::unexpected(made.error());
  }
  if (auto s = waitForQuelmTasks(ctx, q.Ref.Id, "Creating Quelm"); !s) return std::unexpected(s.error());
  return q;
}

// Publishes the Quelm's id, name and OVF values to the property bag and then adds the record that
// Remove works from. The Quelm is not marked external.
errors::Status SpecQuelm::registerQuelm(const element::Context& ctx, const pq::VirtualApplication& q,
                                        const std::set<std::string>& password_keys) const {
  auto& bag = *ctx.Properties;
  bag.Set("quelm.id", q.Ref.Id);
  bag.Set("quelm.name", q.Ref.Name);
  for (const auto& p : OvfProperties) {
    // Values of properties that the template flags as passwords go in through SetSecure, and the
    // others as plain properties.
    if (password_keys.count(p.Key)) {
      bag.SetSecure(p.Key, p.Value);
    } else {
      bag.Set(p.Key, p.Value);
    }
  }
  auto added = ctx.AddResource(q.Ref.Id, q.Ref.Name, false);
  if (!added) return std::unexpected(added.error());
  return {};
}

// Reads the Quelm once and follows the tasks it lists at that moment, so tasks that start later
// are not awaited. No tasks means success. Each one is polled every 3 seconds, for at most 2
// hours.
errors::Status SpecQuelm::waitForQuelmTasks(const element::Context& ctx, const std::string& id,
                                            const std::string& message) const {
  auto client = TracingClient(ctx);
  auto q = pq::Get(*client, id);
  if (!q) return std::unexpected(q.error());
  if (q->Tasks.Task.empty()) return {};
  auto display = progress::NewProgress();
  for (const auto& t : q->Tasks.Task) {
    auto op = plr::task::NewProgressOperation(*client, t.Id, OrgId(ctx),
                                              plr::task::AwaitOptions{.Limit = 2h, .Delay = 3s, .Message = message});
    if (!op) return std::unexpected(op.error());
    display.Track(*op);
  }
  auto [results, ok] = display.Run();
  if (!ok) return std::unexpected(errors::Newf("failed to create Quelm {}", q->Ref.Name));
  return {};
}

// Returns when the power-on task has ended, which says nothing yet about the guest: Create goes on
// to wait for the machine's properties.
errors::Status SpecQuelm::powerOnQuelm(const element::Context& ctx, const std::string& id) const {
  auto t = pq::PowerOn(*ctx.Client, id);
  if (!t) return std::unexpected(t.error());
  auto done = plr::task::Await(*ctx.Client, t->Id, OrgId(ctx), {.Silent = true});
  if (!done) return std::unexpected(done.error());
  return {};
}

// A refused request or a failed task is an error here, whereas removeQuelm carries on when its own
// power-off request is refused.
errors::Status SpecQuelm::powerOffQuelm(const element::Context& ctx, const std::string& id) const {
  auto t = pq::PowerOff(*ctx.Client, id);
  if (!t) return std::unexpected(t.error());
  auto done = plr::task::Await(*ctx.Client, t->Id, OrgId(ctx), {.Silent = true});
  if (!done) return std::unexpected(done.error());
  return {};
}

// The order matters: what can be checked locally comes first, the old Quelm is removed only after
// that, and the new one is recorded before it is started. Any failure ends the run at that step
// and leaves what was already made in place.
errors::Status SpecQuelm::Create(const element::Context& ctx) const {
  if (ctx.Organization == nullptr) return std::unexpected(LandingZoneRequired());
  auto appliance = loadApplianceFromDir(ctx.ArtifactDirectory, ctx.Client->FileEnv());
  if (!appliance) return std::unexpected(appliance.error());
  auto envelope = (*appliance)->GetEnvelop();
  if (!envelope) return std::unexpected(envelope.error());
  // Checked before remediateQuelm, so that an unsuitable package does not cost an existing Quelm.
  if (envelope->VirtualSystems.size() != 1) {
    return std::unexpected(errors::Newf("Quelm '{}' should contain a single virtual machine.", ctx.ElementName));
  }
  auto res = resolveOrgResources(ctx);
  if (!res) return std::unexpected(res.error());
  ctx.Properties->Set("vdc.id", res->vdc.GetId());
  ctx.Properties->Set("vdc.name", res->vdc.GetName());
  std::string name = getQuelmName(ctx);
  if (auto s = remediateQuelm(ctx, name); !s) return s;
  auto tpl = createQuelmTemplate(ctx, **appliance, *res);
  if (!tpl) return std::unexpected(tpl.error());
  auto q = instantiateQuelmTemplate(ctx, name, *tpl, *res);
  if (!q) return std::unexpected(q.error());
  // The template's product sections tell which OVF properties hold passwords.
  std::set<std::string> password_keys;
  for (const auto& vm : tpl->Children.Vm) {
    for (const auto& section : vm.Sections.GetProductSections()) {
      for (const auto& entry : section->CategoryOrProperty) {
        if (entry.Property.Password) password_keys.insert(entry.Property.Key);
      }
    }
  }
  // Recorded before power-on, so that a Quelm which fails to start or never becomes ready can
  // still be found by Remove.
  if (auto s = registerQuelm(ctx, *q, password_keys); !s) return s;
  // What an earlier Quelm of the element published (the old version's during a replacing upgrade,
  // a removed one's on a repeated run) must not make this one look ready. Emptied rather than
  // deleted, so that a layered bag does not show the older value through.
  for (const auto& [key, expected] : ReadyCondition) {
    if (ctx.Properties->Get(key)) ctx.Properties->Set(key, "");
  }
  ctx.Logger.WithFields({{"name", q->Ref.Name}}).Info("Starting virtual appliance");
  // Must follow the emptying of the old values above; a machine started earlier could have its
  // fresh values wiped.
  if (auto s = powerOnQuelm(ctx, q->Ref.Id); !s) return s;
  ctx.Logger.Info("Waiting for Quelm to boot");
  return waitForVmProperties(ctx, q->Ref.Id, *res);
}

// Asks for the cancellation of the tasks that are waiting or running in the given record, and
// waits until they have ended. Finished tasks are skipped, and without open ones nothing is sent.
errors::Status cancelQuelmRunningTasks(plr::Client& client, const pq::VirtualApplication& q) {
  // Points into q's task list, which has to stay unchanged until the function returns.
  std::vector<const plr::task::Task*> running;
  for (const auto& t : q.Tasks.Task) {
    if (t.Status == "queued" || t.Status == "preRunning" || t.Status == "running") running.push_back(&t);
  }
  if (running.empty()) return {};
  auto display = progress::NewProgress();
  for (const auto* t : running) {
    (void)plr::task::RequestCancel(client, t->Id, "");
    // The answer to the cancel request is ignored, because a task may end by itself first. What
    // counts is that it ends, so IgnoreFailedState is set: a cancelled task is not expected to
    // succeed.
    auto op = plr::task::NewProgressOperation(
        client, t->Id, "",
        plr::task::AwaitOptions{.Limit = 900s, .Delay = 5s, .Undetermined = true,
                                .Message = fmt::format("Canceling {}", t->OperationName), .IgnoreFailedState = true});
    if (!op) return std::unexpected(errors::New("error while canceling running Quelm tasks"));
    display.Track(*op);
  }
  auto [results, ok] = display.Run();
  if (!ok) return std::unexpected(errors::New("error while canceling running Quelm tasks"));
  return {};
}

namespace {

// Awaits the task an accepted request returned, in the removal's manner.
errors::Status AwaitRemovalTask(plr::Client& client, const plr::task::Task& t, const char* message) {
  // A task without an id leaves nothing to wait for and counts as done.
  if (t.Id.empty()) return {};
  auto done = plr::task::Await(client, t.Id, "",
                               {.Limit = 900s, .Delay = 5s, .Undetermined = true, .Message = message,
                                .IgnoreFailedState = true});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// Cancels open tasks, powers off if needed, deletes, and finally looks the Quelm up again. That
// last lookup decides the result, so a refused delete request is not reported by itself. The
// status and tasks come from q, so the caller should pass a record it has just read.
errors::Status removeQuelm(plr::Client& client, const pq::VirtualApplication& q, const std::string& org_id) {
  if (auto s = cancelQuelmRunningTasks(client, q); !s) return s;
  // Looked up again after the cancellation, since stopping an unfinished creation can make the
  // Quelm disappear. If it is gone, the removal is complete.
  auto ref = pq::FindQuelmRefById(client, q.Ref.Id, org_id);
  if (!ref) return std::unexpected(ref.error());
  if (!*ref) return {};
  // Power-off is asked for only in these states. A refused request is passed over and deletion is
  // still tried, but a failed wait for an accepted one ends the removal.
  if (q.Status == 4 || q.Status == 10 || q.Status == 21) {
    if (auto t = pq::PowerOff(client, q.Ref.Id)) {
      if (auto s = AwaitRemovalTask(client, *t, "Stopping Quelm"); !s) return s;
    }
  }
  if (auto t = pq::Delete(client, q.Ref.Id)) {
    if (auto s = AwaitRemovalTask(client, *t, "Deleting Quelm"); !s) return s;
    // Pauses before the lookup below, which would report a failure if the Quelm were still listed
    // just after its task ended. No task means no pause.
    if (!t->Id.empty()) Sleep(client, 3s);
  }
  auto again = pq::FindQuelmRefById(client, q.Ref.Id, org_id);
  if (!again) return std::unexpected(again.error());
  if (*again) return std::unexpected(errors::Newf("failed to delete Quelm {}", q.Ref.Name));
  return {};
}

// Works through the recorded Quelms, and can be repeated after a failure: finished records are
// already dropped, while the failed one and those not yet reached remain. Without records it
// succeeds even if there is no landing zone.
errors::Status SpecQuelm::Remove(const element::Context& ctx) const {
  // The refs are copied: each drop saves the instance, which may renew its records.
  std::vector<std::string> records;
  for (const auto* r : ctx.GetResources()) records.push_back(r->Ref);
  // Without the landing zone the Quelms cannot be found: failing keeps the records for a later
  // run instead of reporting a removal that did not happen.
  if (!records.empty() && ctx.Organization == nullptr) return std::unexpected(LandingZoneRequired());
  // Newest first, so that Quelms go in the reverse of the order in which they were recorded.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::string& ref = *it;
    auto found = pq::FindQuelmRefById(*ctx.Client, ref, OrgId(ctx));
    if (!found) return std::unexpected(found.error());
    if (*found) {
      ctx.Logger.WithFields({{"name", (*found)->Name}}).Info("Removing Quelm");
      auto q = pq::Get(*ctx.Client, ref);
      if (!q) return std::unexpected(q.error());
      if (auto s = removeQuelm(*ctx.Client, *q, OrgId(ctx)); !s) return s;
    }
    // Dropped only after the Quelm is gone, or was not found to begin with. Dropping it earlier
    // would lose track of a Quelm whose removal then fails.
    auto dropped = ctx.RemoveResource(ref);
    if (!dropped) return std::unexpected(dropped.error());
  }
  return {};
}

// Goes further than Remove: it also deletes Quelms that bear the element's names but have no
// record, such as one left by a run that stopped between creating and recording it.
errors::Status SpecQuelm::Clean(const element::Context& ctx) const {
  if (auto s = Remove(ctx); !s) return s;
  // Remove has failed already when records are left; nothing else can be looked up.
  if (ctx.Organization == nullptr) return {};
  // For ordinary elements both naming methods agree and one name is searched. A second is added
  // only where this run has a name of its own.
  std::vector<std::string> names = {generalQuelmName(ctx)};
  // A name shared by runs is never removed by name; one of this run's own is.
  if (!ctx.RunId.empty() && getQuelmName(ctx) != names.front()) names.push_back(getQuelmName(ctx));
  for (const auto& name : names) {
    auto found = pq::FindQuelmRefByName(*ctx.Client, name, OrgId(ctx));
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    auto q = pq::Get(*ctx.Client, (*found)->Id);
    if (!q) return std::unexpected(q.error());
    if (auto s = removeQuelm(*ctx.Client, *q, OrgId(ctx)); !s) return s;
  }
  return {};
}

}  // namespace yub::addon::elements::quelm
