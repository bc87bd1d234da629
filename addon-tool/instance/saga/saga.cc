/*
 * Keeps an instance's activity log as entries in Pellory, mirrored in memory by a chain that the
 * Transaction copies share. LoadTransaction lists the stored entries and links them from the root;
 * NewLog then appends at the end and Pop removes from it, each changing Pellory before memory. A
 * Log moves its own status between running, success and error and writes the entry after each
 * change. Logs refer to the chain weakly, so a caller must keep a Transaction alive for the head
 * and predecessor checks to work.
 */
#include "addon-tool/instance/saga/saga.h"

#include <set>

#include <fmt/format.h>

#include "addon-tool/instance/task/task.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::instance::saga {

using task::kStatusError;
using task::kStatusRunning;
using task::kStatusSuccess;

namespace detail {
// Shared state behind Transaction and Log. The vector holds the order and by_id finds the same Log
// objects by LogId, so an append or removal must touch both. NewLog dereferences type unchecked,
// so it must be set before the chain is wrapped in a Transaction.
struct Chain {
  std::string vendor, name, instance;
  std::optional<entity::Type<Model>> type;
  std::vector<LogPtr> logs;
  // The transparent comparator allows look-ups by string_view without building a string.
  std::map<std::string, LogPtr, std::less<>> by_id;
};
}  // namespace detail

namespace {

constexpr char kVersion[] = "1.0.0";

// What type version 1.0.0 declares to Pellory, as every build declares it.
constexpr const char* kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "addonTransactionLogId": {"type": "string", "minLength": 1},
    "addonTransactionId": {"type": "string", "minLength": 1},
    "addonTransactionSolutionName": {"type": "string", "minLength": 1},
    "addonTransactionSolutionVendor": {"type": "string", "minLength": 1},
    "addonTransactionInstanceName": {"type": "string", "minLength": 1},
    "previousId": {"type": "string"},
    "status": {"type": "string"},
    "error": {"type": "string"},
    "createdOn": {"type": "string", "format": "date-time"},
    "data": {"type": "object", "additionalProperties": true}
  },
  "required": ["addonTransactionLogId", "addonTransactionId", "addonTransactionSolutionName",
               "addonTransactionSolutionVendor", "addonTransactionInstanceName", "status", "createdOn", "data"]
})json";

// NewModel stores this id and FindEntries filters on it, so both must go through this function or
// new entries would not be found again.
std::string ChainId(std::string_view vendor, std::string_view name, std::string_view instance) {
  return fmt::format("{}.{}-{}", vendor, name, instance);
}

// The chain's entries over every version; the chain id passes the filter check first.
errors::Result<std::pair<entity::Type<Model>, std::vector<LogEntity>>> FindEntries(
    const plr::ClientPtr& client, std::string_view vendor, std::string_view name, std::string_view instance) {
  auto filter = plr::Filter("entity.addonTransactionId", ChainId(vendor, name, instance));
  if (!filter) return std::unexpected(filter.error());
  auto types = EntityTypeSpec().GetRemoteTypesWithOwn(client, "transaction");
  if (!types) return std::unexpected(types.error());
  auto own = types->GetLocalVersion();
  auto found = types->FindEntities(*filter);
  if (!found) return std::unexpected(found.error());
  // The type becomes the one through which NewLog creates entries; DeleteTransaction uses just the
  // entries.
  return std::pair{std::move(*own), std::move(*found)};
}

}  // namespace

// The JSON names must agree with kSchema and with the field named in the FindEntries filter. The
// two fields left out when empty, previousId and error, are the ones the schema does not require.
void Model::Describe(utils::RecordBuilder<Model>& r) {
  r.Field("LogId", &Model::LogId, R"(json:"addonTransactionLogId")");
  r.Field("TransactionId", &Model::TransactionId, R"(json:"addonTransactionId")");
  r.Field("SolutionName", &Model::SolutionName, R"(json:"addonTransactionSolutionName")");
  r.Field("SolutionVendor", &Model::SolutionVendor, R"(json:"addonTransactionSolutionVendor")");
  r.Field("InstanceName", &Model::InstanceName, R"(json:"addonTransactionInstanceName")");
  r.Field("PreviousId", &Model::PreviousId, R"(json:"previousId,omitempty")");
  r.Field("Status", &Model::Status, R"(json:"status")");
  r.Field("CreatedOn", &Model::CreatedOn, R"(json:"createdOn")");
  r.Field("Error", &Model::Error, R"(json:"error,omitempty")");
  r.Field("Data", &Model::Data, R"(json:"data")");
}

Log::Log(std::weak_ptr<detail::Chain> chain, LogEntity entity) : chain_(std::move(chain)), entity_(std::move(entity)) {}

// The status checks read through entity_, which Pop empties, so ask IsDeleted first about a log
// that may have been popped.
bool Log::IsRunning() const { return Status() == kStatusRunning; }
bool Log::HasSucceeded() const { return Status() == kStatusSuccess; }
bool Log::HasFailed() const { return Status() == kStatusError; }

// The front log's entity needs no check of its own, because Pop takes a log off the list before
// emptying it.
bool Log::IsRoot() const {
  auto chain = chain_.lock();
  return entity_ && chain && !chain->logs.empty() &&
         chain->logs.front()->entity_->Identifier() == entity_->Identifier();
}

bool Log::IsHead() const {
  auto chain = chain_.lock();
  return entity_ && chain && !chain->logs.empty() &&
         chain->logs.back()->entity_->Identifier() == entity_->Identifier();
}

// Gives null for the root, for a popped log, and once the last Transaction on the chain is gone.
LogPtr Log::Previous() const {
  auto chain = chain_.lock();
  if (!entity_ || !chain || entity_->Object().PreviousId.empty()) return nullptr;
  auto it = chain->by_id.find(entity_->Object().PreviousId);
  return it == chain->by_id.end() ? nullptr : it->second;
}

// Merges rather than replaces: {a, b} updated with {b, c} keeps the old a and takes the new b and
// c. Cloning comes first, so a failed clone leaves the entry untouched. The status is not checked.
errors::Status Log::SetData(const utils::JsonMap& data) {
  auto copy = utils::CloneJsonMap(data);
  if (!copy) return std::unexpected(copy.error());
  Model& m = entity_->Object();
  for (auto& [key, value] : *copy) m.Data[key] = std::move(value);
  return entity_->Update(m);
}

// Puts the entry back into the one status from which SetStatus accepts an outcome, so a retried
// activity can go error, running, success.
errors::Status Log::Resume() {
  if (!HasFailed()) return std::unexpected(errors::Newf("cannot resume transaction log in status {}", Status()));
  if (!IsHead()) return std::unexpected(errors::New("cannnot resume transaction log which is not at the head"));
  Model& m = entity_->Object();
  m.Status = kStatusRunning;
  m.Error.clear();
  return entity_->Update(m);
}

// Lets an entry be closed just once per run: after success or error, another outcome is refused
// until Resume. The fields change in memory before Update writes them.
errors::Status Log::SetStatus(const char* status, std::string error) {
  if (!IsRunning()) return std::unexpected(errors::Newf("cannot commit transaction log in status {}", Status()));
  Model& m = entity_->Object();
  m.Status = status;
  m.Error = std::move(error);
  return entity_->Update(m);
}

errors::Status Log::Complete() { return SetStatus(kStatusSuccess, ""); }
errors::Status Log::Fail(const errors::Error& err) { return SetStatus(kStatusError, err.Detailed()); }
// An err that tests false means the activity succeeded.
errors::Status Log::Finish(const errors::Error& err) { return err ? Fail(err) : Complete(); }

std::size_t Transaction::Count() const { return chain_->logs.size(); }
LogPtr Transaction::Head() const { return chain_->logs.empty() ? nullptr : chain_->logs.back(); }
bool Transaction::HasLog(std::string_view id) const { return chain_->by_id.contains(id); }
LogPtr Transaction::GetLog(std::string_view id) const {
  auto it = chain_->by_id.find(id);
  return it == chain_->by_id.end() ? nullptr : it->second;
}
const std::vector<LogPtr>& Transaction::Logs() const { return chain_->logs; }

errors::Result<LogPtr> Transaction::NewLog(const std::string& id, const utils::JsonMap& data) {
  if (HasLog(id)) return std::unexpected(errors::Newf("transaction log {} already exist", id));
  LogPtr head = Head();
  // The link to the current head is what LoadTransaction later follows: with a and b in the chain,
  // a new c stores previousId b. The first entry stores an empty one and so becomes the root.
  Model m = NewModel(chain_->vendor, chain_->name, chain_->instance, id, head ? head->Identifier() : "", data);
  std::string entity_name = fmt::format("{}:{}", m.TransactionId, utils::NewUuid());
  auto made = chain_->type->CreateEntity(entity_name, std::move(m));
  if (!made) return std::unexpected(made.error());
  // An entity still unresolved is appended all the same, as Pop tries Resolve again before
  // deleting.
  if (made->NotResolved()) (void)made->Resolve();
  auto log = std::make_shared<Log>(chain_, std::move(*made));
  // Reached after a successful create, so a failed one leaves the chain unchanged.
  chain_->logs.push_back(log);
  chain_->by_id[id] = log;
  return log;
}

errors::Status Transaction::Pop() {
  LogPtr head = Head();
  if (!head) return {};
  if (head->entity_->NotResolved()) {
    if (auto s = head->entity_->Resolve(); !s) return s;
  }
  if (auto s = head->entity_->Delete(false); !s) return s;
  // The erase needs the identifier, which is read through entity_, so it must precede the reset
  // below. The local head pointer keeps the log alive after pop_back.
  chain_->by_id.erase(head->Identifier());
  chain_->logs.pop_back();
  // Callers may still hold this log; emptying both members makes IsDeleted true for them and cuts
  // it off from the chain.
  head->entity_.reset();
  head->chain_.reset();
  return {};
}

// Deletes from newest to oldest, so a failure leaves a piece that can still be walked from the
// root: if b fails in a, b, c, then a and b remain.
errors::Status Transaction::Purge() {
  while (Count() > 0) {
    if (auto s = Pop(); !s) return s;
  }
  return {};
}

// Built on the first call, schema parsing included, and then shared; the reference stays valid
// until program exit.
const entity::TypeSpec<Model>& EntityTypeSpec() {
  static const auto spec = entity::NewTypeSpec<Model>("Solution Add-On Transaction", "Solution Add-On transaction.",
                                                      "solutions_add_on_saga", "halvek", kVersion,
                                                      entity::ParseLocalSchema(kSchema), {});
  return spec;
}

// Starts as running, so Complete or Fail can close the entry straight away. CreatedOn plays no
// part in ordering, which rests on PreviousId alone.
Model NewModel(std::string_view vendor, std::string_view name, std::string_view instance, std::string_view id,
               std::string_view previous_id, const utils::JsonMap& data) {
  return Model{.LogId = std::string(id),
               .TransactionId = ChainId(vendor, name, instance),
               .SolutionName = std::string(name),
               .SolutionVendor = std::string(vendor),
               .InstanceName = std::string(instance),
               .PreviousId = std::string(previous_id),
               .Status = kStatusRunning,
               .CreatedOn = utils::NowRfc3339Nano(),
               .Data = data};
}

errors::Result<Transaction> LoadTransaction(const plr::ClientPtr& client, const InstanceKey& key) {
  const std::string_view vendor = key.Vendor, name = key.Solution, instance = key.Instance;
  auto found = FindEntries(client, vendor, name, instance);
  if (!found) return std::unexpected(found.error());
  auto chain = std::make_shared<detail::Chain>();
  chain->vendor = vendor;
  chain->name = name;
  chain->instance = instance;
  chain->type = std::move(found->first);
  // The pointers lead into found->second, which must not be resized during the walk.
  std::map<std::string, LogEntity*> by_previous;  // the one listed last wins
  for (auto& e : found->second) by_previous[e.Object().PreviousId] = &e;
  std::set<const LogEntity*> taken;
  // Starts at the empty id, which finds the root. For a (no predecessor), b (after a) and c (after
  // b), the look-ups are "", a, b and c; nothing follows c, so the walk ends with three logs.
  for (std::string at;;) {
    auto next = by_previous.find(at);
    if (next == by_previous.end()) break;
    LogEntity& e = *next->second;
    // An entry met again would start a cycle: the walk ends before it.
    if (!taken.insert(&e).second) break;
    // The id is copied before the entity is moved into its Log, since it serves as both the next
    // look-up key and the by_id key.
    at = e.Object().LogId;
    auto log = std::make_shared<Log>(chain, std::move(e));
    chain->logs.push_back(log);
    chain->by_id[at] = log;
  }
  return Transaction(std::move(chain));
}

// Stops at the first failed delete; a repeated call lists what is left and goes on from there.
// Transactions already loaded keep their logs in memory.
errors::Status DeleteTransaction(const plr::ClientPtr& client, const InstanceKey& key) {
  auto found = FindEntries(client, key.Vendor, key.Solution, key.Instance);
  if (!found) return std::unexpected(found.error());
  for (auto& e : found->second) {
    if (auto s = e.Delete(false); !s) return s;
  }
  return {};
}

}  // namespace yub::addon::instance::saga
