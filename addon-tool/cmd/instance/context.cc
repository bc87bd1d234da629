#include "addon-tool/cmd/instance/context.h"

#include <fmt/format.h>

namespace yub::addon::cmd::instance {

namespace {
errors::Error NotYet(const char* what) { return errors::Newf("{} is not available yet", what); }
}  // namespace

Context::~Context() { unregisterInstance(); }

bool Context::IsAgentAddon() const {
  return IsSolutionsServiceAccount && Manifest && Manifest->Name == "solutions-agent" &&
         Manifest->Vendor == "halvek";
}

std::string Context::SolutionIdentifier() const {
  if (!Manifest) return "";
  return fmt::format("{}.{}-{}", Manifest->Vendor, Manifest->Name, Manifest->Version);
}

errors::Status Context::RealizeInstanceTypes() { return std::unexpected(NotYet("RealizeInstanceTypes")); }
errors::Status Context::RealizeSolution(const std::string&) { return std::unexpected(NotYet("RealizeSolution")); }
errors::Status Context::LoadSolution() { return LoadSolutionByName(SolutionIdentifier()); }
errors::Status Context::LoadSolutionByName(const std::string&) { return std::unexpected(NotYet("LoadSolutionByName")); }
errors::Status Context::LoadInstance() { return std::unexpected(NotYet("LoadInstance")); }
errors::Status Context::LoadSolutionsOrganization() { return std::unexpected(NotYet("LoadSolutionsOrganization")); }
errors::Result<solution::Solution> Context::FindSolutionById(const std::string&) {
  return std::unexpected(NotYet("FindSolutionById"));
}
errors::Status Context::CreateInstance(const std::string&, const std::string&, const std::string&, bool) {
  return std::unexpected(NotYet("CreateInstance"));
}
errors::Status Context::CreateInstanceInProgress(const std::string& operation, const std::string& scope,
                                                 bool all_tenants) {
  return CreateInstance(operation, solution::kStatusInProgress, scope, all_tenants);
}
errors::Status Context::CreateInstancePending(const std::string& operation, const std::string& scope,
                                              bool all_tenants) {
  return CreateInstance(operation, solution::kStatusPending, scope, all_tenants);
}
errors::Status Context::StartInstanceOperation(const std::string&, const std::string&) {
  return std::unexpected(NotYet("StartInstanceOperation"));
}
errors::Status Context::StartInstanceOperationInProgress(const std::string& operation) {
  return StartInstanceOperation(operation, solution::kStatusInProgress);
}
errors::Status Context::StartInstanceOperationPending(const std::string& operation) {
  return StartInstanceOperation(operation, solution::kStatusPending);
}
errors::Error Context::CompleteInstanceOperation(const errors::Error&) { return NotYet("CompleteInstanceOperation"); }
errors::Error Context::CompleteInvokeInstanceOperation(const errors::Error& err) { return err; }
errors::Status Context::CreateRequest(const std::string&, int64_t) { return std::unexpected(NotYet("CreateRequest")); }
errors::Status Context::CreateOperationRequest(const std::string&, const solution::InputList&, int64_t) {
  return std::unexpected(NotYet("CreateOperationRequest"));
}
errors::Result<nlohmann::json> Context::EncryptInputs(const nlohmann::json&) const {
  return std::unexpected(NotYet("EncryptInputs"));
}
errors::Result<nlohmann::json> Context::DecryptInputs(const nlohmann::json&) const {
  return std::unexpected(NotYet("DecryptInputs"));
}
errors::Result<nlohmann::json> Context::EncryptOperationInputs(const nlohmann::json&,
                                                               const solution::InputList&) const {
  return std::unexpected(NotYet("EncryptOperationInputs"));
}
errors::Result<nlohmann::json> Context::DecryptOperationInputs(const nlohmann::json&,
                                                               const solution::InputList&) const {
  return std::unexpected(NotYet("DecryptOperationInputs"));
}
errors::Status Context::LoadTransaction() { return std::unexpected(NotYet("LoadTransaction")); }
errors::Status Context::CommitTransaction(const errors::Error&) { return std::unexpected(NotYet("CommitTransaction")); }
errors::Status Context::PurgeInstanceLeftovers() { return std::unexpected(NotYet("PurgeInstanceLeftovers")); }
errors::Result<std::string> Context::Owner() const { return std::unexpected(NotYet("Owner")); }
errors::Status Context::updateContextFromInstance(yub::addon::instance::InstanceEntity&) {
  return std::unexpected(NotYet("updateContextFromInstance"));
}
void Context::unregisterInstance() {
  if (EntityInstance) EntityInstance->UnregisterAllHooks();
  EntityInstance.reset();
  Instance = nullptr;
  Siblings.clear();
  Properties.reset();
}
void Context::bindInstance(yub::addon::instance::InstanceEntity) {}

errors::Result<ContextPtr> NewContext(plr::ClientPtr, std::string, std::string, std::optional<nlohmann::json>,
                                      std::optional<ExecutionContext>) {
  return std::unexpected(NotYet("NewContext"));
}

}  // namespace yub::addon::cmd::instance
