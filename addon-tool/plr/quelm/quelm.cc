/*
 * Turns each operation on a group or a machine into a request through the caller's client, and the
 * answer into a typed result. Ids are first reduced by LegacyId, from which GroupPath and VmPath
 * build the address; Decoded then passes on the request's error or parses the body. The group
 * actions share Action, while the two finds share FindBy and go through the paged query instead.
 * The requests built here name the one status they accept: 200 for reads, 202 where a task comes
 * back, 201 for instantiation. Another success code therefore counts as a failure.
 */
#include "addon-tool/plr/quelm/quelm.h"


#include "addon-tool/plr/pages.h"

namespace yub::addon::plr::quelm {

namespace {

constexpr const char* kMediaType = "application/vnd.halvek.nebrix.media+json";

// The body of the media insertion: the media as a reference whose four keys are always written.
struct InsertMedia {
  ReferenceType Media;
  static void Describe(utils::RecordBuilder<InsertMedia>& r) { r.Field("Media", &InsertMedia::Media, R"(json:"media")"); }
};

std::string LegacyId(std::string_view id) { return PathSegment(ExtractUUIDFromFqn(id)); }
// Groups and machines share one path and differ only in the prefix. LegacyId drops the kind that a
// URN names, so a machine's URN given to GroupPath yields a well-formed address of a group; the
// mix-up is not noticed here.
std::string GroupPath(std::string_view id) { return "/api/Quelm/quelm-" + LegacyId(id); }
std::string VmPath(std::string_view id) { return "/api/Quelm/vm-" + LegacyId(id); }

// The answer's body decoded into a T; a decoding failure wrapped with a call stack when asked.
template <class T>
errors::Result<T> Decoded(const ResponseResult& r, bool wrap) {
  // The request's own error goes out first and unwrapped, whatever wrap says. The response is
  // touched only once the request is known to have succeeded.
  if (!r.ok()) return std::unexpected(r.error);
  T out;
  if (auto ok = utils::ParseJson(std::string_view(r.response->Body), &out); !ok) {
    return std::unexpected(wrap ? errors::Wrap(ok.error()) : ok.error());
  }
  return out;
}

// Reads the pages of the query to the end although only the first reference is returned, so a name
// shared by many groups costs several requests. No match is a success holding an empty optional,
// which means a caller has two levels to check.
errors::Result<std::optional<EntityReference>> FindBy(Client& client, std::string_view key,
                                                      std::string_view value, std::string_view org_id) {
  auto filter = Filter(key, value);
  if (!filter) return std::unexpected(filter.error());
  auto [refs, err] = QueryApiAllPages(client, std::string(org_id), "Quelm", {{"filter", *filter}});
  // Has to come before the test for an empty list, or a failed query would read as "nothing
  // matches".
  if (err) return std::unexpected(err);
  if (refs.empty()) return std::nullopt;
  return refs.front();
}

// POSTs to the group's action path, for example /api/Quelm/quelm-<uuid>/action/deploy. An empty
// JsonBody goes out as the JSON text null, still with its Content-Type.
errors::Result<task::Task> Action(Client& client, std::string_view id, std::string_view action, JsonBody body) {
  return Decoded<task::Task>(client.Post(PostRequestParams{.Url = GroupPath(id) + "/action/" + std::string(action),
                                                           .Accept = client.HeaderJSONPlusAccept(),
                                                           .ContentType = Client::HeaderJSONPlusContentType(),
                                                           .Body = std::move(body),
                                                           .ExpectedStatusCodes = {202}}),
                             false);
}

}  // namespace

errors::Result<std::optional<EntityReference>> FindQuelmRefById(Client& client, std::string_view id,
                                                                std::string_view org_id) {
  // Unlike the calls that build a path, this one does not cut the id: "urn:vcloud:quelm:1" becomes
  // the filter "id==urn:vcloud:quelm:1", and a bare UUID would be compared as it stands.
  return FindBy(client, "id", id, org_id);
}

errors::Result<std::optional<EntityReference>> FindQuelmRefByName(Client& client, std::string_view name,
                                                                  std::string_view org_id) {
  return FindBy(client, "name", name, org_id);
}

errors::Result<VirtualApplication> Get(Client& client, std::string_view id) {
  VirtualApplication out;
  auto ok = client.GetEntity(
      GetRequestParams{.Url = GroupPath(id), .Accept = client.HeaderJSONPlusAccept(), .ExpectedStatusCodes = {200}},
      &out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

errors::Result<std::optional<VirtualApplication>> Find(Client& client, std::string_view id) {
  // Uses Get rather than GetEntity because the status of the answer is needed below.
  auto r = client.Get(
      GetRequestParams{.Url = GroupPath(id), .Accept = client.HeaderJSONPlusAccept(), .ExpectedStatusCodes = {200}});
  // Must be tested before decoding: 404 is not an expected status, so r already holds an error and
  // Decoded would report a gone group as a failure.
  if (r.StatusCode() == 404) return std::nullopt;
  auto out = Decoded<VirtualApplication>(r, true);
  if (!out) return std::unexpected(out.error());
  return std::move(*out);
}

errors::Result<task::Task> Update(Client& client, std::string_view id, const utils::JsonMap& object) {
  // The object is sent as passed, with no read of the group and no merge; a key the caller leaves
  // out is simply not in the request.
  return Decoded<task::Task>(client.Put(PutRequestParams{.Url = GroupPath(id),
                                                         .Accept = client.HeaderJSONPlusAccept(),
                                                         .ContentType = Client::HeaderJSONPlusContentType(),
                                                         .Body = object,
                                                         .ExpectedStatusCodes = {202}}),
                             false);
}

errors::Result<task::Task> Delete(Client& client, std::string_view id) {
  // The Content-Type is sent although the request has no body.
  return Decoded<task::Task>(client.Delete(DeleteRequestParams{.Url = GroupPath(id),
                                                               .Accept = client.HeaderJSONPlusAccept(),
                                                               .ContentType = Client::HeaderJSONPlusContentType(),
                                                               .ExpectedStatusCodes = {202}}),
                             false);
}

errors::Result<task::Task> PowerOn(Client& client, std::string_view id) {
  // The inner double braces matter: nlohmann turns {{"powerOn", true}} into an object, whereas
  // {"powerOn", true} alone would become a two-element array.
  return Action(client, id, "deploy", nlohmann::json{{"DeployQuelmParams", {{"powerOn", true}}}});
}

errors::Result<task::Task> PowerOff(Client& client, std::string_view id) {
  // Powering off is an undeploy of the group, the counterpart of the deploy in PowerOn, with the
  // power action named in the body.
  return Action(client, id, "undeploy",
                nlohmann::json{{"UndeployQuelmParams", {{"UndeployPowerAction", "powerOff"}}}});
}

errors::Result<task::Task> CreateShapshot(Client& client, std::string_view id, bool memory, bool quiesce) {
  // Both flags are written even when false, and at the top level instead of under a parameter
  // object as in the power calls.
  return Action(client, id, "createSnapshot", nlohmann::json{{"memory", memory}, {"quiesce", quiesce}});
}

errors::Result<task::Task> RevertToCurrentSnapshot(Client& client, std::string_view id) {
  return Action(client, id, "revertToCurrentSnapshot", {});
}

errors::Result<task::Task> RemoveAllSnapshots(Client& client, std::string_view id) {
  return Action(client, id, "removeAllSnapshots", {});
}

errors::Result<bool> HasSnapshot(Client& client, std::string_view id) {
  auto section = Decoded<utils::JsonMap>(client.Get(GetRequestParams{.Url = GroupPath(id) + "/snapshotSection",
                                                                     .Accept = client.HeaderJSONPlusAccept(),
                                                                     .ExpectedStatusCodes = {200}}),
                                         true);
  if (!section) return std::unexpected(section.error());
  auto list = section->find("snapshot");
  // A missing key, a null, a value that is no array and an empty array all mean "no snapshot";
  // only a failed read is an error. The test against end() must stay first, since the others
  // dereference the iterator.
  return list != section->end() && list->second.is_array() && !list->second.empty();
}

errors::Result<VirtualApplication> InstantiateQuelmTemplate(Client& client, std::string_view vdc_id,
                                                            const InstantiateQuelmTemplateParams& params) {
  // The answer is the new group itself, hence 201 and no task as the result. Its work may still be
  // running, so a caller follows the tasks listed inside the group.
  return Decoded<VirtualApplication>(
      client.Post(PostRequestParams{.Url = "/api/vdc/" + LegacyId(vdc_id) + "/action/instantiateQuelmTemplate",
                                    .Accept = client.HeaderJSONPlusAccept(),
                                    .ContentType = Client::HeaderJSONPlusContentType(),
                                    .Body = params,
                                    .ExpectedStatusCodes = {201}}),
      false);
}

errors::Result<VirtualMachine> GetVm(Client& client, std::string_view id) {
  return Decoded<VirtualMachine>(
      client.Get(GetRequestParams{.Url = VmPath(id), .Accept = client.HeaderJSONPlusAccept(), .ExpectedStatusCodes = {200}}),
      true);
}

errors::Result<utils::JsonMap> GetVmHardwareSection(Client& client, std::string_view id) {
  return Decoded<utils::JsonMap>(client.Get(GetRequestParams{.Url = VmPath(id) + "/virtualHardwareSection",
                                                              .Accept = client.HeaderJSONPlusAccept(),
                                                              .ExpectedStatusCodes = {200}}),
                                 true);
}

errors::Result<task::Task> UpdateVmHardwareSection(Client& client, std::string_view id,
                                                   const utils::JsonMap& section) {
  // The section goes out as passed, with nothing added from the machine's present one. Start from
  // the result of GetVmHardwareSection, or the items left out will be missing from what is sent.
  return Decoded<task::Task>(client.Put(PutRequestParams{.Url = VmPath(id) + "/virtualHardwareSection",
                                                         .Accept = client.HeaderJSONPlusAccept(),
                                                         .ContentType = Client::HeaderJSONPlusContentType(),
                                                         .Body = section,
                                                         .ExpectedStatusCodes = {202}}),
                             true);
}

errors::Result<task::Task> InsertMediaToVm(Client& client, std::string_view vm_id, const EntityReference& media) {
  // Only the id and name of the media are used. The id is sent empty and the media is identified
  // by its absolute address: "urn:vcloud:media:<uuid>" becomes the client's base address followed
  // by /api/media/<uuid>.
  InsertMedia body{.Media = {.Id = "",
                             .Href = client.Url("/api/media/" + LegacyId(media.Id)),
                             .Name = media.Name,
                             .Type = kMediaType}};
  return Decoded<task::Task>(client.Post(PostRequestParams{.Url = VmPath(vm_id) + "/media/action/insertMedia",
                                                           .Accept = client.HeaderJSONPlusAccept(),
                                                           .ContentType = Client::HeaderJSONPlusContentType(),
                                                           .Body = body,
                                                           .ExpectedStatusCodes = {202}}),
                             true);
}

bool IsMediaMountedToVm(const VirtualMachine& vm) {
  auto spec = vm.Sections.GetSpec();
  // The order of the tests is needed, since each one guards the access made by the next; the last
  // keeps front() off an empty list.
  if (!spec || !spec->MediaSection || spec->MediaSection->MediaSettings.empty()) return false;
  // Works on the copy the caller fetched, so after InsertMediaToVm the machine must be read again
  // to see the change. An image in a later setting is ignored.
  return spec->MediaSection->MediaSettings.front().MediaImage.has_value();
}

}  // namespace yub::addon::plr::quelm
