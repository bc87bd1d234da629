// Identities: users, OpenID Connect relying parties and the OpenID provider's configuration.
// Kept as the client's whole surface for this family: the operator itself calls none of
// these.
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

namespace {

constexpr std::string_view kRelyingParties = "cloudapi/1.0.0/openIdProvider/relyingParties";

}  // namespace

Result<plrclient::User> Session::CreateUser(const Context& ctx, const plrclient::User& obj) {
  Body body = MakeBody(obj);
  return GetInto<plrclient::User>(*this, ctx, "POST", "/cloudapi/1.0.0/users", &body);
}

Status Session::DeleteUser(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", "/cloudapi/1.0.0/users/" + Seg(id));
}

Result<std::vector<OIDCRelyingParty>> Session::ListOIDCRelyingParty(const Context& ctx,
                                                                    const Filters& filters) {
  return ListInto<OIDCRelyingParty>(*this, ctx, std::string(kRelyingParties), filters);
}

Result<OIDCRelyingParty> Session::CreateOIDCRelyingParty(const Context& ctx,
                                                         const OIDCRelyingParty& client) {
  Body body = MakeBody(client);
  return GetInto<OIDCRelyingParty>(*this, ctx, "POST", std::string(kRelyingParties), &body);
}

Status Session::DeleteOIDCRelyingParty(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", ObjectPath(kRelyingParties, id));
}

Result<JsonValue> Session::GetOpenIDConfiguration(const Context& ctx) {
  return GetInto<JsonValue>(*this, ctx, "GET", "oidc/.well-known/openid-configuration");
}

}  // namespace yub::op::plrclient
