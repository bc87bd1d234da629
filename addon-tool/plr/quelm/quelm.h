// Operations on Quelm groups and their machines over Pellory's older interface: find, read,
// change, power, snapshot, delete, instantiate from a template, and read or change a machine.
// Free functions, one request each (the finds: one paged query); none waits for the task that
// Pellory starts: the long operations return it and the caller follows it with its own wait.
//
// Ids in paths are cut to their last 36 characters, so a URN and its bare UUID name the same
// object. Every request asks for "application/*+json;version=V"; writes send the Content-Type
// "application/*+json". Only the finds carry an organization scope.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/quelm/sections.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::plr::quelm {

// The first group of the legacy query (type "Quelm") with filter "id==" and the whole id, or
// "name==" and the name, in the organization's tenant context; none when nothing matches. A
// value holding a character that the filter reserves is refused before any request.
errors::Result<std::optional<EntityReference>> FindQuelmRefById(Client& client, std::string_view id,
                                                                std::string_view org_id);
errors::Result<std::optional<EntityReference>> FindQuelmRefByName(Client& client, std::string_view name,
                                                                  std::string_view org_id);

errors::Result<VirtualApplication> Get(Client& client, std::string_view id);
// As Get, but none when Pellory answers 404 (the group is gone); any other failure is returned,
// since a group that cannot be read is not known to be gone.
errors::Result<std::optional<VirtualApplication>> Find(Client& client, std::string_view id);
// PUTs the caller's object (as {"name": new name} to rename) to the group.
errors::Result<task::Task> Update(Client& client, std::string_view id, const utils::JsonMap& object);
errors::Result<task::Task> Delete(Client& client, std::string_view id);
errors::Result<task::Task> PowerOn(Client& client, std::string_view id);
errors::Result<task::Task> PowerOff(Client& client, std::string_view id);
errors::Result<task::Task> CreateShapshot(Client& client, std::string_view id, bool memory, bool quiesce);
errors::Result<task::Task> RevertToCurrentSnapshot(Client& client, std::string_view id);
errors::Result<task::Task> RemoveAllSnapshots(Client& client, std::string_view id);
// Whether the group has a snapshot (its snapshotSection lists one).
errors::Result<bool> HasSnapshot(Client& client, std::string_view id);

// A new group from a template in the organization data centre: the new group with its tasks.
errors::Result<VirtualApplication> InstantiateQuelmTemplate(Client& client, std::string_view vdc_id,
                                                            const InstantiateQuelmTemplateParams& params);

errors::Result<VirtualMachine> GetVm(Client& client, std::string_view id);
// The machine's virtual hardware section as a plain object with every key Pellory sent, so that
// a changed copy can go back whole through UpdateVmHardwareSection.
errors::Result<utils::JsonMap> GetVmHardwareSection(Client& client, std::string_view id);
errors::Result<task::Task> UpdateVmHardwareSection(Client& client, std::string_view id,
                                                   const utils::JsonMap& section);
// Inserts the media into the machine; the media is named by the href of its last 36 characters.
errors::Result<task::Task> InsertMediaToVm(Client& client, std::string_view vm_id, const EntityReference& media);
// Whether the first media setting of the machine's VmSpecSection holds an image.
bool IsMediaMountedToVm(const VirtualMachine& vm);

}  // namespace yub::addon::plr::quelm
