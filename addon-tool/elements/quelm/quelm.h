// The "quelm" element kind: one Quelm (a managed group of virtual machines) per add-on instance,
// deployed from the OVA in the element's artifact folder. Create uploads the OVA as a catalog
// template of the Solutions Organization (one per add-on version and element, shared by the
// instances), instantiates it in the data centre that carries the manifest's capabilities,
// powers it on and waits until its machine publishes the definition's ready condition; what the
// machine publishes, its address and the subnet data become properties of the element. Remove
// and Clean stop and delete the element's Quelms.
//
// An upgrade runs with the target version's manifest and definition, so the name is the target
// version's. The strategy "Replace" (exactly) deploys the new version's Quelm beside the powered
// off old one, and the commit or rollback removes the loser; every other strategy keeps the
// Quelm and protects it with a snapshot, removed at the commit (which also gives the Quelm the
// new name; its record and "quelm.name" keep the old one) or reverted to at the rollback. The
// Replace steps walk the element's records and drop those whose Quelm is gone; the in-place
// upgrade and commit read the Quelm of the first record and fail when it is gone, while the
// in-place rollback of a gone Quelm has nothing to revert and succeeds with the record kept.
//
// The steps are methods of the definition record and take the element context, whose property bag
// is already narrowed to the element. Every wait runs on the client's clock. One thread, apart from
// the progress display's tasks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/ova/ova.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/quelm/sections.h"
#include "addon-tool/solution/org/org.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::quelm {

struct OvfProperty {
  std::string Key;
  nlohmann::json Value;
  static void Describe(utils::RecordBuilder<OvfProperty>& r);
};

// How the addresses of a connection are allocated: "auto", "static" or "dynamic".
using NetworkAssignment = std::string;

struct Network {
  NetworkAssignment Assignment;
  std::optional<bool> Primary;
  std::optional<bool> Disconnected;
  std::vector<std::string> Capabilities;
  static void Describe(utils::RecordBuilder<Network>& r);
};

struct Storage {
  std::vector<std::string> Capabilities;
  static void Describe(utils::RecordBuilder<Storage>& r);
};

// Each value is any JSON value, read as a whole number; below 1 counts as not given.
struct Hardware {
  nlohmann::json NumberOfCpus;
  nlohmann::json CoresPerSocket;
  nlohmann::json MemorySize;  // megabytes
  static void Describe(utils::RecordBuilder<Hardware>& r);
};

struct GuestCustomization {
  bool ChangeSid = false;
  bool JoinDomainEnabled = false;
  bool UseOrgSettings = false;
  std::string DomainName;
  std::string DomainUserName;
  std::string DomainUserPassword;
  std::string MachineObjectOU;
  bool AdminPasswordEnabled = false;
  bool AdminPasswordAuto = false;
  std::string AdminPassword;
  bool AdminAutoLogonEnabled = false;
  int64_t AdminAutoLogonCount = 0;
  bool ResetPasswordRequired = false;
  std::string CustomizationScript;
  std::string ComputerName;
  static void Describe(utils::RecordBuilder<GuestCustomization>& r);
};

// The organization resources one operation works with.
struct orgResources {
  solution::org::DataCenter vdc;
  solution::org::ResourceEntity catalog;
  std::optional<solution::org::ResourceEntity> storagePolicy;
  std::vector<solution::org::ResourceEntity> networks;  // the definition's networks, in order
};

// Whole number of a JSON value: a number's integer part, any other value's printed form read as
// a decimal integer, 0 when that fails.
int64_t AsInt(const nlohmann::json& value);
// The default text form of a value: a text as it is, a whole number without fraction.
std::string ValueText(const nlohmann::json& value);
// Whether an extra-configuration key is stored plain (it begins with one of the platform's own
// prefixes); all others are secure.
bool IsPlainExtraConfigKey(const std::string& key);
// The dotted IPv4 mask of a prefix length in decimal; an error for anything but 0 to 32.
errors::Result<std::string> PrefixMask(const std::string& prefix_length);

class SpecQuelm {
 public:
  std::string Name;
  std::string UpgradeStrategy;
  std::vector<OvfProperty> OvfProperties;
  std::optional<quelm::GuestCustomization> GuestCustomization;
  std::vector<quelm::Network> Networks;
  std::optional<quelm::Storage> Storage;
  std::optional<Hardware> HardwareCustomization;
  int64_t TimeoutMinutes = 0;  // 0: 5
  std::map<std::string, std::string> ReadyCondition;

  static void Describe(utils::RecordBuilder<SpecQuelm>& r);
  // The record decoded from the element's resolved definition (null: an empty one), decoded as the
  // framework decodes it.
  static errors::Result<SpecQuelm> FromResolved(const nlohmann::json& spec);

  // The element operations.
  errors::Status Create(const element::Context& ctx) const;
  // Removes the element's recorded Quelms, newest first, and drops their records; needs the
  // Solutions Organization when there is a record.
  errors::Status Remove(const element::Context& ctx) const;
  // Remove, then the Quelm of the instance's computed name even when it was never recorded.
  errors::Status Clean(const element::Context& ctx) const;
  // The Replace step when the strategy is exactly "Replace", else the in-place one; each needs
  // the Solutions Organization.
  errors::Status Upgrade(const element::Context& ctx) const;
  errors::Status CommitUpgrade(const element::Context& ctx) const;
  errors::Status RollbackUpgrade(const element::Context& ctx) const;

  // The strategy steps.
  errors::Status upgradeReplace(const element::Context& ctx) const;
  errors::Status commitUpgradeReplace(const element::Context& ctx) const;
  errors::Status rollbackUpgradeReplace(const element::Context& ctx) const;
  errors::Status upgradeMutate(const element::Context& ctx) const;
  errors::Status commitUpgradeMutate(const element::Context& ctx) const;
  errors::Status rollbackUpgradeMutate(const element::Context& ctx) const;
  // A Quelm not powered on is powered on and waited for until ready (its outputs stored again);
  // one powered on is left as it is.
  errors::Status bringQuelmUp(const element::Context& ctx, const plr::quelm::VirtualApplication& quelm) const;

  // The steps, for the upgrade operations and the tests.
  std::string getQuelmName(const element::Context& ctx) const;
  // The general form of the name: vendor.name-version-instance-(name or element).
  std::string generalQuelmName(const element::Context& ctx) const;
  errors::Result<orgResources> resolveOrgResources(const element::Context& ctx) const;
  errors::Status remediateQuelm(const element::Context& ctx, const std::string& name) const;
  errors::Result<plr::quelm::VirtualApplicationTemplate> createQuelmTemplate(const element::Context& ctx,
                                                                            ova::Appliance& appliance,
                                                                            const orgResources& res) const;
  errors::Result<plr::quelm::InstantiateQuelmTemplateParams> buildInstantiateParams(
      const element::Context& ctx, const std::string& name, const plr::quelm::VirtualApplicationTemplate& tpl,
      const orgResources& res) const;
  errors::Result<plr::quelm::VirtualApplication> instantiateQuelmTemplate(
      const element::Context& ctx, const std::string& name, const plr::quelm::VirtualApplicationTemplate& tpl,
      const orgResources& res) const;
  // Sets the id and name properties and the OVF properties (the keys the template marks as
  // passwords secure), and records the Quelm.
  errors::Status registerQuelm(const element::Context& ctx, const plr::quelm::VirtualApplication& quelm,
                               const std::set<std::string>& password_keys) const;
  errors::Status waitForQuelmTasks(const element::Context& ctx, const std::string& id,
                                   const std::string& message) const;
  errors::Status powerOnQuelm(const element::Context& ctx, const std::string& id) const;
  errors::Status powerOffQuelm(const element::Context& ctx, const std::string& id) const;
  errors::Status waitForVmProperties(const element::Context& ctx, const std::string& id,
                                     const orgResources& res) const;
};

// The OVA of the artifact folder: the one .ova file below it, else the folder as an unpacked OVA.
errors::Result<std::unique_ptr<ova::Appliance>> loadApplianceFromDir(const std::string& folder,
                                                                     platform::Env& env);
// Cancels the record's running tasks, then stops and deletes the Quelm; a Quelm already gone is
// success.
errors::Status removeQuelm(plr::Client& client, const plr::quelm::VirtualApplication& quelm,
                           const std::string& org_id);
errors::Status cancelQuelmRunningTasks(plr::Client& client, const plr::quelm::VirtualApplication& quelm);

}  // namespace yub::addon::elements::quelm
