// The instance record: one runtime defined entity per add-on instance, of the record type
// "Solution Add-On EntityInstance". It holds the instance's identity and status, the add-on record
// it runs (its prototype), its publishing scope, the tool that last wrote it, its properties
// (property_bag.h), one summary per operation run on it, the Pellory objects its elements
// recorded and one status record per element. The payload is plain data used by one thread at a
// time; the caller saves the entity after changing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::instance {

class PropertyBag;
using PropertyBagPtr = std::shared_ptr<PropertyBag>;

// Operations of the summaries; a custom operation is named by its own name.
inline constexpr char kOperationCreate[] = "CREATE";
inline constexpr char kOperationDelete[] = "DELETE";
inline constexpr char kOperationPublish[] = "PUBLISH";
inline constexpr char kOperationUpgrade[] = "UPGRADE";
inline constexpr char kOperationRollback[] = "ROLLBACK";

// Which tenants the instance is published to.
struct Scope {
  bool ProviderScoped = false;
  bool TenantScoped = false;
  std::vector<std::string> Tenants;  // organization names as Pellory spells them
  bool AllTenants = false;

  // The tenant names joined with ",".
  std::string TenantNames() const;
  static void Describe(utils::RecordBuilder<Scope>& r);
  bool operator==(const Scope&) const = default;
};

// The tool that last wrote the record.
struct Runtime {
  std::string SdkVersion;   // the tool's build version
  std::string GoVersion;    // the version text of the tool chain that built the tool
  std::string PlrVersion;   // Pellory's product version found at login
  std::string Environment;  // the tool's build environment
  static void Describe(utils::RecordBuilder<Runtime>& r);
  bool operator==(const Runtime&) const = default;
};

// The summary of one operation run on the instance. Statuses are the upper-case ones of the
// add-on record (solution::kStatus...).
struct Request {
  std::string Status;
  std::string Operation;
  std::string Error;         // detailed text of the error that failed the run
  std::string InvocationId;  // the behaviour invocation that runs it; empty for a local start
  std::string StartedBy;
  std::string StartedOn;
  std::string CompletedOn;   // left out when empty

  bool IsRunning() const;     // "PENDING" or "IN_PROGRESS"
  bool HasCompleted() const;  // "READY" or "FAILED"
  bool HasSucceeded() const;  // "READY"
  bool HasFailed() const;     // "FAILED"
  static void Describe(utils::RecordBuilder<Request>& r);
  bool operator==(const Request&) const = default;
};

// Oldest first. Pointers into the list stay valid until it changes.
class RequestList : public std::vector<Request> {
 public:
  using std::vector<Request>::vector;
  // The newest summary, or none.
  Request* Last();
  const Request* Last() const;
  // The oldest summary that IsRunning, or none.
  const Request* FindFirstRunning() const;
  // The newest summary of that operation, or none.
  const Request* FindLastByOperation(std::string_view operation) const;
  // From the newest to the oldest: none as soon as a "READY" summary (of any operation) is met,
  // else the first "FAILED" summary of that operation.
  const Request* FindLastFailedByOperation(std::string_view operation) const;
};

// The status record of one element.
struct Element {
  std::string Name;
  std::string Status;     // "IN_PROGRESS", "READY" or "FAILED"
  std::string Timestamp;  // the last change
  static void Describe(utils::RecordBuilder<Element>& r);
  bool operator==(const Element&) const = default;
};

class ElementList : public std::vector<Element> {
 public:
  using std::vector<Element>::vector;
  Element* Find(std::string_view name);
  const Element* Find(std::string_view name) const;
  // "element %s does not exist".
  errors::Result<Element*> Get(std::string_view name);
};

// One Pellory object an element made or adopted.
struct Resource {
  std::string Name;
  std::string Ref;      // the object's id or other unique reference: the look-up key
  std::string Owner;    // the element that recorded it
  bool External = false;  // it existed before and was only adopted: removing must not delete it
  std::string CreatedBy;
  std::string CreatedOn;
  static void Describe(utils::RecordBuilder<Resource>& r);
  bool operator==(const Resource&) const = default;
};

class ResourceList : public std::vector<Resource> {
 public:
  using std::vector<Resource>::vector;
  Resource* Find(std::string_view ref);
  const Resource* Find(std::string_view ref) const;
  // Every record of that owner, in list order.
  std::vector<Resource*> FindByElement(std::string_view owner);
};

// The instance record's payload.
struct Instance {
  std::string Name;             // as the user gave it
  std::string SolutionName;     // the add-on's name
  std::string SolutionVendor;
  std::string SolutionVersion;  // the add-on version the instance runs
  std::string Status;           // solution::kStatus...
  std::string Prototype;        // Pellory id of the add-on record it runs
  std::string EncryptionKey;    // the pass phrase of the property cipher
  std::optional<instance::Scope> Scope;      // left out when absent
  std::optional<instance::Runtime> Runtime;  // null when absent
  utils::JsonMap Properties;    // see property_bag.h
  RequestList Requests;
  ResourceList Resources;
  ElementList Elements;

  bool HasCompleted() const;  // "READY" or "FAILED"
  // Removes the first element record of that name; true when one was.
  bool RemoveElement(std::string_view name);
  // Removes every resource record of that owner; how many.
  int RemoveResourcesByElement(std::string_view owner);
  // Removes the last resource record whose owner and ref match; true when one was.
  bool RemoveResourceByElement(std::string_view owner, std::string_view ref);
  // A bag over Properties, without cipher or prefix; valid while this payload lives.
  PropertyBagPtr NewPropertyBag();

  static void Describe(utils::RecordBuilder<Instance>& r);
};

using InstanceEntity = entity::Entity<Instance>;

// The record type "Solution Add-On EntityInstance" (vendor halvek, namespace
// solutions_add_on_instance, version 1.0.0) with its schema and the behaviour "invoke". Made on
// first use; plr-ext makes it at start-up.
const entity::TypeSpec<Instance>& EntityTypeSpec();

// The add-on record's entity name, "-", the instance name.
std::string GetEntityName(std::string_view solution_entity_name, std::string_view instance_name);

// Splits names at "," (empty parts dropped, blanks kept) and looks each up as an organization:
// "Organization '%s' not found" for one that none has. Tenants are spelled as Pellory answers.
errors::Result<Scope> ParseScope(plr::Client& client, std::string_view names, bool all_tenants);

// The running tool: build version, tool chain, the client's Pellory product version, build
// environment.
Runtime NewRuntime(const plr::Client& client);

// The instance records of an add-on over every version of the instance type, in Pellory's order:
// those named vendor "." name "-" <version> "-" <payload name>, where <version> is a semantic
// version. A vendor or name holding a filter's reserved character is refused before any request.
// A record that does not decode fails the read, or, with damaged given, is set aside there (when
// its name has that form).
errors::Result<std::vector<InstanceEntity>> GetSolutionInstances(const entity::TypeList<Instance>& types,
                                                                 std::string_view vendor,
                                                                 std::string_view name,
                                                                 std::vector<plr::rde::DamagedRecord>* damaged = nullptr);

// What can be read of a damaged instance record: its payload's name and status (empty when they
// cannot be read) and a short reason.
struct DamagedInstance {
  std::string Id;
  std::string Name;
  std::string Status;
  std::string Reason;
  nlohmann::json Record;  // the record as read
};
DamagedInstance DescribeDamaged(const plr::rde::DamagedRecord& damaged);

}  // namespace yub::addon::instance
