// Rights and roles: global roles with their rights and tenants, rights bundles with their
// rights, and the lists of rights and of roles.
// Kept as the client's whole surface for this family: the operator itself calls none of
// these.
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

namespace {

// A string_view does not turn into a std::string by itself, hence the explicit conversions where
// the bare collection path is passed on.
constexpr std::string_view kGlobalRoles = "/cloudapi/1.0.0/globalRoles";
constexpr std::string_view kBundles = "/cloudapi/1.0.0/rightsBundles";

}  // namespace

// The body is a local passed by address, so it has to outlive the call; it does, as the call
// returns a finished result. The answer is read back as a role, so the caller gets the server's
// form of it and not a copy of obj.
Result<GlobalRole> Session::CreateGlobalRole(const Context& ctx, const GlobalRole& obj) {
  Body body = MakeBody(obj);
  return GetInto<GlobalRole>(*this, ctx, "POST", std::string(kGlobalRoles), &body);
}

Result<GlobalRole> Session::GetGlobalRole(const Context& ctx, const std::string& id) {
  return GetInto<GlobalRole>(*this, ctx, "GET", ObjectPath(kGlobalRoles, id));
}

// The result is one vector and no page number is asked for. The filters are name and value pairs,
// which buildFiltersFromMap in session.cc joins into a single expression.
Result<std::vector<GlobalRole>> Session::ListGlobalRoles(const Context& ctx,
                                                         const Filters& filters) {
  return ListInto<GlobalRole>(*this, ctx, std::string(kGlobalRoles), filters);
}

// The role to change is chosen by id alone; nothing here compares it with what gr holds. doRequest
// adds If-Match to a PUT whose body carries an etag.
Result<GlobalRole> Session::UpdateGlobalRole(const Context& ctx, const std::string& id,
                                             const GlobalRole& gr) {
  Body body = MakeBody(gr);
  return GetInto<GlobalRole>(*this, ctx, "PUT", ObjectPath(kGlobalRoles, id), &body);
}

// Only success or failure is reported; whatever the answer holds is not handed to the caller.
Status Session::DeleteGlobalRole(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", ObjectPath(kGlobalRoles, id));
}

Result<std::vector<Reference>> Session::ListGlobalRoleRights(const Context& ctx,
                                                             const std::string& id,
                                                             const Filters& filters) {
  // The suffix brings its own leading slash, since it is appended behind the object's id.
  return ListInto<Reference>(*this, ctx, ObjectPath(kGlobalRoles, id, "/rights"), filters);
}

// A PUT states the whole new set of rights. To add one right, read the present ones with
// ListGlobalRoleRights and send them along with it. An empty vector still sends a request.
Status Session::UpdateGlobalRoleRights(const Context& ctx, const std::string& id,
                                       const std::vector<Reference>& rights) {
  Body body = ValuesBody(rights);
  return StatusOnly(*this, ctx, "PUT", ObjectPath(kGlobalRoles, id, "/rights"), &body);
}

// A POST without a body, for which doRequest sets no Content-Type. It addresses all tenants at
// once and takes no list; UnPublishAllGlobalRoleTenants is its counterpart.
Status Session::PublishGlobalRoleToAllTenants(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "POST", ObjectPath(kGlobalRoles, id, "/tenants/publishAll"));
}

Result<std::vector<Reference>> Session::ListGlobalRoleTenants(const Context& ctx,
                                                              const std::string& id,
                                                              const Filters& filters) {
  return ListInto<Reference>(*this, ctx, ObjectPath(kGlobalRoles, id, "/tenants"), filters);
}

Status Session::UnPublishAllGlobalRoleTenants(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "POST", ObjectPath(kGlobalRoles, id, "/tenants/unpublishAll"));
}

// The bundle methods follow the global role methods call for call, with kBundles as the base path;
// a change to how one family sends or reads probably belongs in the other too.
Result<RightsBundle> Session::CreateRightsBundle(const Context& ctx, const RightsBundle& obj) {
  Body body = MakeBody(obj);
  return GetInto<RightsBundle>(*this, ctx, "POST", std::string(kBundles), &body);
}

Result<RightsBundle> Session::GetRightsBundle(const Context& ctx, const std::string& id) {
  return GetInto<RightsBundle>(*this, ctx, "GET", ObjectPath(kBundles, id));
}

Result<std::vector<RightsBundle>> Session::ListRightsBundles(const Context& ctx,
                                                             const Filters& filters) {
  return ListInto<RightsBundle>(*this, ctx, std::string(kBundles), filters);
}

// As with global roles, id picks the bundle and rb supplies only the content.
Result<RightsBundle> Session::UpdateRightsBundle(const Context& ctx, const std::string& id,
                                                 const RightsBundle& rb) {
  Body body = MakeBody(rb);
  return GetInto<RightsBundle>(*this, ctx, "PUT", ObjectPath(kBundles, id), &body);
}

Status Session::DeleteRightsBundle(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", ObjectPath(kBundles, id));
}

Result<std::vector<Reference>> Session::ListRightsBundleRights(const Context& ctx,
                                                               const std::string& id,
                                                               const Filters& filters) {
  return ListInto<Reference>(*this, ctx, ObjectPath(kBundles, id, "/rights"), filters);
}

// The list is sent as the bundle's whole set of rights, so it should include those that are to
// stay.
Status Session::UpdateRightsBundleRights(const Context& ctx, const std::string& id,
                                         const std::vector<Reference>& rights) {
  Body body = ValuesBody(rights);
  return StatusOnly(*this, ctx, "PUT", ObjectPath(kBundles, id, "/rights"), &body);
}


// Rights are only listed here, so the path is written in place and not kept as a constant. The
// same holds for the roles below.
Result<std::vector<Right>> Session::ListRights(const Context& ctx, const Filters& filters) {
  return ListInto<Right>(*this, ctx, "/cloudapi/1.0.0/rights", filters);
}

Result<std::vector<Role>> Session::ListRoles(const Context& ctx, const Filters& filters) {
  return ListInto<Role>(*this, ctx, "/cloudapi/1.0.0/roles", filters);
}

}  // namespace yub::op::plrclient
