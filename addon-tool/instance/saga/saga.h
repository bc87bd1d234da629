// The transaction log of an instance: one runtime defined entity of the record type "Solution
// Add-On Transaction" per activity of a local operation, chained from the oldest entry (the root)
// to the newest (the head) by each entry naming its predecessor. A retry skips the entries that
// succeeded and resumes the failed head; a rollback pops entries from the head; a successful
// operation purges the chain. A Transaction and its entries belong to the operation's thread;
// entry writes are single attempts whose failure is returned.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/key.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::instance::saga {

struct Model {
  std::string LogId;          // chosen by the caller, unique in the chain
  std::string TransactionId;  // "<vendor>.<name>-<instance>"
  std::string SolutionName;
  std::string SolutionVendor;
  std::string InstanceName;
  std::string PreviousId;  // the predecessor's LogId; empty for the root (left out)
  std::string Status;      // "running", "success" or "error"
  std::string CreatedOn;
  std::string Error;       // left out when empty
  utils::JsonMap Data;     // never absent

  static void Describe(utils::RecordBuilder<Model>& r);
};

using LogEntity = entity::Entity<Model>;

class Log;
using LogPtr = std::shared_ptr<Log>;

namespace detail {
struct Chain;
}

// One entry of a chain.
class Log {
 public:
  Log(std::weak_ptr<detail::Chain> chain, LogEntity entity);

  const std::string& Identifier() const { return entity_->Object().LogId; }
  const std::string& Status() const { return entity_->Object().Status; }
  // The entry's own data map.
  utils::JsonMap& GetData() { return entity_->Object().Data; }
  bool IsRunning() const;
  bool HasSucceeded() const;
  bool HasFailed() const;
  // First, last entry of its chain (by platform id); false once popped.
  bool IsRoot() const;
  bool IsHead() const;
  bool IsDeleted() const { return !entity_; }
  // The entry its previousId names in the chain, or none.
  LogPtr Previous() const;
  const std::optional<LogEntity>& Entity() const { return entity_; }

  // Sets a deep copy of each value (integers become doubles) and writes the entry.
  errors::Status SetData(const utils::JsonMap& data);
  // A failed head -> running, its error cleared; "cannot resume transaction log in status %s",
  // "cannnot resume transaction log which is not at the head".
  errors::Status Resume();
  // running -> success / error; else "cannot commit transaction log in status %s".
  errors::Status Complete();
  errors::Status Fail(const errors::Error& err);
  errors::Status Finish(const errors::Error& err);

 private:
  friend class Transaction;
  errors::Status SetStatus(const char* status, std::string error);

  std::weak_ptr<detail::Chain> chain_;
  std::optional<LogEntity> entity_;
};

// The chain of one instance, root first, head last. Copies share the chain.
class Transaction {
 public:
  explicit Transaction(std::shared_ptr<detail::Chain> chain) : chain_(std::move(chain)) {}

  std::size_t Count() const;
  LogPtr Head() const;
  bool HasLog(std::string_view id) const;
  LogPtr GetLog(std::string_view id) const;
  const std::vector<LogPtr>& Logs() const;
  // A running entry after the head, resolved at once (outcome ignored); "transaction log %s
  // already exist" for an id the chain holds.
  errors::Result<LogPtr> NewLog(const std::string& id, const utils::JsonMap& data);
  // Deletes the head (resolving a pre-created one first); a failure leaves the chain as it was.
  // Nothing on an empty chain.
  errors::Status Pop();
  // Pops until the chain is empty; the first failure stops it.
  errors::Status Purge();

 private:
  std::shared_ptr<detail::Chain> chain_;
};

// The record type "Solution Add-On Transaction" (vendor halvek, namespace solutions_add_on_saga,
// version 1.0.0, no behaviours).
const entity::TypeSpec<Model>& EntityTypeSpec();

// The payload NewLog writes for that chain and predecessor.
Model NewModel(std::string_view vendor, std::string_view name, std::string_view instance, std::string_view id,
               std::string_view previous_id, const utils::JsonMap& data);

// The instance's chain as far as a walk from the root reaches (an entry met twice ends it).
// Names holding a filter's reserved character are refused before any request.
errors::Result<Transaction> LoadTransaction(const plr::ClientPtr& client, const InstanceKey& key);
// Deletes every entry of the instance, reached by the walk or not, in Pellory's order.
errors::Status DeleteTransaction(const plr::ClientPtr& client, const InstanceKey& key);

}  // namespace yub::addon::instance::saga
