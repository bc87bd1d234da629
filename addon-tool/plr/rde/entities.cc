/*
 * Turns each operation on an entity into one HTTP call and its answer into a record, a tag, a task
 * or an error. The typed templates of the header hand over a type description, a pointer to the
 * whole record and the same object as its header, so encoding, decoding and tag handling are
 * written once for all payload types. A read by id, a create or an update leaves the answer's tag
 * in the header, and the next update sends it, which chains consecutive writes on one record.
 * Answers that may name a task end in a shared pair of helpers that read it once.
 */
#include "addon-tool/plr/rde/entities.h"


#include <fmt/format.h>

#include "addon-tool/plr/pages.h"
#include "addon-tool/utils/text.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::plr::rde {
namespace {

constexpr const char* kEntities = "/cloudapi/1.0.0/entities";

// The id goes through PathSegment, but tail is appended as given, so a caller that builds a tail
// from further ids has to pass each of them through PathSegment itself. A tail of "/resolve" gives
// "/cloudapi/1.0.0/entities/<id>/resolve".
std::string EntityPath(const std::string& id, std::string_view tail = "") {
  return fmt::format("{}/{}{}", kEntities, PathSegment(id), tail);
}

// One wording for a 412 on an update and on a delete, so that a caller can recognise a lost race
// by the same text in both.
errors::Error Modified(const std::string& id) {
  return errors::Newf("entity was modified by another process: {}", id);
}

// The task the answer names in "location", read once; a task error message is the error.
errors::Result<OptionalTask> ReadLocationTask(Client& client, const Response& answer) {
  // The location must not be empty here: callers test that first, because only they know whether a
  // missing task is acceptable.
  std::string location = answer.Header.Get("location");
  auto url = utils::ParseUrl(location);
  if (!url) return std::unexpected(errors::Wrap(url.error()));
  // Only the path is passed on; the host that the answer named is not.
  auto t = task::GetByUrl(client, url->path, "");
  if (!t) return std::unexpected(t.error());
  // The message decides, not the task's Status: a task without a message is returned whatever its
  // Status says, and judging it is left to the caller.
  if (!t->Error.Message.empty()) return std::unexpected(errors::New(t->Error.Message));
  return OptionalTask(std::move(*t));
}

// For calls that may finish without a task: no location is a success with an empty optional.
// CreateEntity cannot accept that and uses ReadLocationTask directly.
errors::Result<OptionalTask> OptionalLocationTask(Client& client, const Response& answer) {
  if (answer.Header.Get("location").empty()) return OptionalTask();
  return ReadLocationTask(client, answer);
}

// The record must be of exactly the type that the description belongs to; behind a void pointer
// the compiler cannot check it.
errors::Result<nlohmann::json> Encoded(const utils::TypeInfo& type, const void* record) {
  auto tree = utils::EncodeJsonValue(type, record);
  if (!tree) return std::unexpected(errors::Wrap(tree.error()));
  return tree;
}

}  // namespace

// Neither field is omitempty, so an owner that is present writes both keys even when they are
// empty. Whether the owner appears at all is decided by the optional in EntityHeader.
void EntityOwner::Describe(utils::RecordBuilder<EntityOwner>& r) {
  r.Field("Name", &EntityOwner::Name, R"(json:"name")");
  r.Field("Id", &EntityOwner::Id, R"(json:"id")");
}

void EntityOrg::Describe(utils::RecordBuilder<EntityOrg>& r) {
  r.Field("Name", &EntityOrg::Name, R"(json:"name")");
  r.Field("Id", &EntityOrg::Id, R"(json:"id")");
}

void EntityAccessControl::Describe(utils::RecordBuilder<EntityAccessControl>& r) {
  r.Field("GrantType", &EntityAccessControl::GrantType, R"(json:"grantType")");
  r.Field("AccessLevelId", &EntityAccessControl::AccessLevelId, R"(json:"accessLevelId")");
  r.Field("MemberId", &EntityAccessControl::MemberId, R"(json:"memberId")");
}

namespace detail {

namespace {

// Shared by the reads and by the check after a 412. A status outside the two expected ones makes
// the result not ok, but it can still be asked for, which is how FindEntityInto tells a 404 from
// other failures.
ResponseResult GetById(Client& client, const std::string& id) {
  return client.Get(GetRequestParams{.Url = EntityPath(id),
                                     .Accept = client.HeaderJSONAccept(),
                                     .ExpectedStatusCodes = {200, 202}});
}

// The record as read now has the name and payload that were sent; its tag is taken then.
bool WrittenAlready(Client& client, nlohmann::json sent, EntityHeader& header) {
  auto current = GetById(client, header.Id);
  // A failed read proves nothing about the write, so the caller goes on to report the conflict.
  if (!current.ok()) return false;
  nlohmann::json stored = common::boundedjson::ParseOrDiscarded(current.response->Body);
  // Both payloads must exist before they are compared, and value() below throws on anything that
  // is not an object.
  if (!stored.is_object() || !stored.contains("entity") || !sent.contains("entity")) return false;
  // A missing name reads as null, so it equals another missing name but not a written string.
  if (stored.value("name", nlohmann::json()) != sent.value("name", nlohmann::json())) return false;
  // Both trees are local copies, so changing their numbers in place reaches neither the answer nor
  // the caller's record. They take the same step, so that the way a number was written does not
  // make the payloads differ.
  utils::NormalizeWrittenNumbers(stored);
  utils::NormalizeWrittenNumbers(sent);
  if (stored["entity"] != sent["entity"]) return false;
  // Only the tag moves to the header; the other header fields stay as the caller had them.
  header.UpdateEntityTag(*current.response);
  return true;
}

// Expects a result that is ok. The tag is taken only after the body has decoded, so a body that
// does not decode leaves the header with its old tag.
errors::Status ReadRecord(const ResponseResult& r, const utils::TypeInfo& type, void* record,
                          EntityHeader& header) {
  if (auto s = utils::ParseJsonInto(std::string_view(r.response->Body), type, record); !s) return std::unexpected(errors::Wrap(s.error()));
  header.UpdateEntityTag(*r.response);
  return {};
}

}  // namespace

errors::Status GetEntityInto(Client& client, const std::string& id, const utils::TypeInfo& type,
                             void* record, EntityHeader& header) {
  auto r = GetById(client, id);
  if (!r.ok()) return std::unexpected(r.error);
  return ReadRecord(r, type, record, header);
}

errors::Result<bool> FindEntityInto(Client& client, const std::string& id, const utils::TypeInfo& type,
                                    void* record, EntityHeader& header) {
  auto r = GetById(client, id);
  // Must come before the ok() test, since 404 is not an expected status and would otherwise be
  // returned as an error. The record and its tag are untouched in this case.
  if (r.StatusCode() == 404) return false;
  if (!r.ok()) return std::unexpected(r.error);
  if (auto s = ReadRecord(r, type, record, header); !s) return std::unexpected(s.error());
  return true;
}

errors::Result<std::vector<nlohmann::json>> FindEntityRecords(Client& client, const std::string& vendor,
                                                              const std::string& nss,
                                                              const std::string& version,
                                                              const std::string& filter) {
  // Vendor "halvek", nss "rec" and version "1.0.0" give ".../entities/types/halvek/rec/1.0.0"; an
  // empty version drops the last segment and so covers all versions.
  std::string url = fmt::format("{}/types/{}/{}", kEntities, PathSegment(vendor), PathSegment(nss));
  if (!version.empty()) url += "/" + PathSegment(version);
  std::vector<Query> queries;
  if (!filter.empty()) queries.push_back({"filter", filter});
  // All or nothing: an error on a later page also discards the pages already read.
  auto [all, err] = GetAllPages<nlohmann::json>(client, "", url, queries);
  if (err) return std::unexpected(err);
  return std::move(all.Values);
}

errors::Result<OptionalTask> CreateEntity(Client& client, const utils::TypeInfo& type,
                                          const void* record, EntityHeader& header) {
  auto body = Encoded(type, record);
  if (!body) return std::unexpected(body.error());
  auto r = client.Post(PostRequestParams{.Url = fmt::format("/cloudapi/1.0.0/entityTypes/{}",
                                                            PathSegment(header.EntityType)),
                                         .Accept = client.HeaderJSONAccept(),
                                         .ContentType = Client::HeaderJSONContentType(),
                                         .Body = std::move(*body),
                                         .ExpectedStatusCodes = {200, 201, 202}});
  if (!r.ok()) return std::unexpected(r.error);
  // The new entity's id comes only from its creation task.
  if (r.response->Header.Get("location").empty()) {
    return std::unexpected(
        errors::Newf("create entity {}: Pellory named no creation task", header.Name));
  }
  // Yields either an error or a filled optional, so the double dereference below has a task to
  // read.
  auto t = ReadLocationTask(client, *r.response);
  if (!t) return std::unexpected(t.error());
  // The header changes only after the last error return, which is what keeps Id and tag intact
  // when a create fails.
  header.Id = (*t)->Owner.Id;
  header.UpdateEntityTag(*r.response);
  return t;
}

errors::Result<OptionalTask> UpdateEntity(Client& client, const utils::TypeInfo& type,
                                          const void* record, EntityHeader& header) {
  auto body = Encoded(type, record);
  if (!body) return std::unexpected(body.error());
  // The request takes the body by move, and the comparison after a 412 still needs it.
  nlohmann::json sent = *body;
  auto r = client.Put(PutRequestParams{.Url = EntityPath(header.Id),
                                       .Accept = client.HeaderJSONAccept(),
                                       .ContentType = Client::HeaderJSONContentType(),
                                       .ETag = header.GetEntityTag(),
                                       .Body = std::move(*body),
                                       .ExpectedStatusCodes = {200, 202}});
  // Tested before ok() so that a conflict gets its own text. With Attempts at 1 it is reported at
  // once; with Attempts at 2 and an equal record the call succeeds, but without a task, since the
  // lost answer was the one that could have named it.
  if (r.StatusCode() == 412) {
    // A write repeated after its answer was lost meets the version its own first write made:
    // when the record holds what was sent, the write is done. A first attempt's 412 is another
    // writer's, whatever it wrote.
    if (r.response->Attempts > 1 && WrittenAlready(client, std::move(sent), header)) return OptionalTask();
    // The old tag stays in the header, so the caller has to read the entity again to obtain a
    // current one.
    return std::unexpected(Modified(header.Id));
  }
  if (!r.ok()) return std::unexpected(r.error);
  // Renewed before the task is read: the tag is kept even if that read fails or the task reports
  // an error.
  header.UpdateEntityTag(*r.response);
  return OptionalLocationTask(client, *r.response);
}

}  // namespace detail

// The body is not decoded, so an entity whose payload does not fit the caller's type still exists.
errors::Result<bool> EntityExists(Client& client, const std::string& id) {
  auto r = client.Get(GetRequestParams{.Url = EntityPath(id),
                                       .Accept = client.HeaderJSONAccept(),
                                       .ExpectedStatusCodes = {200, 202}});
  if (r.StatusCode() == 404) return false;
  if (!r.ok()) return std::unexpected(r.error);
  return true;
}

errors::Result<OptionalTask> DeleteEntity(Client& client, const std::string& id, bool invoke_hooks) {
  // What a delete wants is the entity gone.
  DeleteRequestParams params{.Url = EntityPath(id),
                             .Accept = client.HeaderJSONAccept(),
                             .ExpectedStatusCodes = {202, 204},
                             .GoneIsDone = true};
  // Without hooks the parameter is left out, not sent as false.
  if (invoke_hooks) params.Queries.push_back({"invokeHooks", "true"});
  auto r = client.Delete(params);
  if (r.StatusCode() == 412) return std::unexpected(Modified(id));
  if (!r.ok()) return std::unexpected(r.error);
  return OptionalLocationTask(client, *r.response);
}

namespace {
struct ResolveAnswer {
  std::string State;
  std::string Message;
  static void Describe(utils::RecordBuilder<ResolveAnswer>& r) {
    r.Field("State", &ResolveAnswer::State, R"(json:"state")");
    r.Field("Message", &ResolveAnswer::Message, R"(json:"message")");
  }
};
}  // namespace

// A state of "RESOLUTION_ERROR" is still a successful call; an error here means that the request
// itself failed or its answer could not be read.
errors::Result<EntityResolveResult> ResolveEntity(Client& client, const std::string& id) {
  ResolveAnswer answer;
  auto s = client.PostEntity(PostRequestParams{.Url = EntityPath(id, "/resolve"),
                                               .Accept = client.HeaderJSONAccept(),
                                               .ExpectedStatusCodes = {200}},
                             &answer);
  if (!s) return std::unexpected(s.error());
  return EntityResolveResult{.State = answer.State, .Message = answer.Message};
}

errors::Status CreateEntityAccessControl(Client& client, const std::string& id,
                                         const EntityAccessControl& control) {
  auto r = client.Post(PostRequestParams{.Url = EntityPath(id, "/accessControls"),
                                         .Accept = client.HeaderJSONAccept(),
                                         .ContentType = Client::HeaderJSONContentType(),
                                         .Body = control,
                                         .ExpectedStatusCodes = {201}});
  if (!r.ok()) return std::unexpected(r.error);
  return {};
}

errors::Result<OptionalTask> InvokeEntityBehavior(Client& client, const std::string& id,
                                                  const std::string& behavior_id,
                                                  const utils::JsonMap& arguments,
                                                  const std::optional<utils::JsonMap>& manifest) {
  // Starts as an object because a default json value is null: a call with neither arguments nor
  // manifest has to send {}.
  nlohmann::json body = nlohmann::json::object();
  if (!arguments.empty()) body["arguments"] = arguments;
  // A manifest that is given but empty is still sent as {}, unlike empty arguments. The doubled
  // braces matter: nlohmann turns a list of key and value pairs into an object.
  if (manifest) body["metadata"] = {{"invocation", {{"manifest", *manifest}}}};
  auto r = client.Post(PostRequestParams{
      .Url = EntityPath(id, "/behaviors/" + PathSegment(behavior_id) + "/invocations"),
      .Accept = client.HeaderJSONAccept(),
      .ContentType = Client::HeaderJSONContentType(),
      .Body = std::move(body),
      .ExpectedStatusCodes = {200, 202}});
  if (!r.ok()) return std::unexpected(r.error);
  return OptionalLocationTask(client, *r.response);
}

errors::Result<std::string> GetEntityBehaviorInvocationLogs(Client& client, const std::string& id,
                                                            const std::string& behavior_id,
                                                            const std::string& invocation_id) {
  // Both ids pass through PathSegment here because EntityPath appends the tail unchanged.
  auto r = client.Get(GetRequestParams{
      .Url = EntityPath(id, "/behaviors/" + PathSegment(behavior_id) + "/invocations/" +
                                PathSegment(invocation_id) + "/log"),
      .Accept = client.HeaderTextAccept(),
      .ExpectedStatusCodes = {200}});
  if (!r.ok()) return std::unexpected(r.error);
  return r.response->Body;
}

}  // namespace yub::addon::plr::rde
