/*
 * Runs an instance operation inside a machine that exists for that one run. The steps derive from
 * a base whose Run wraps their own Steps in a usage report and a fault guard, and they pass data
 * to each other only through the RealizeContext they refer to, which must outlive them. The create
 * step brings the agent's properties into being; media, update and wait find the machine through
 * them, and update takes the public key there. Update and wait talk to the machine through its
 * extra configuration: encrypted arguments go in, while exit code, message and log come out.
 */
#include "addon-tool/cmd/instance/agent/activities.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/agent/agent.h"
#include "addon-tool/cmd/instance/agent/protocol.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/stop.h"
#include "addon-tool/plr/catalog/catalog.h"
#include "addon-tool/plr/quelm/quelm.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance::agent {

namespace {

namespace inst = ::yub::addon::instance;
namespace pq = ::yub::addon::plr::quelm;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kPropertyQuelmId[] = "appliance.quelm.id";
constexpr char kPropertyPublicKey[] = "appliance.guestinfo.solution.key.public";
// The machine is looked at every 10 seconds for up to 18000 seconds, which is five hours. The
// platform tasks for the ISO and the configuration get five minutes each.
constexpr auto kPoll = 10s;
constexpr auto kWaitLimit = 18000s;
constexpr auto kTaskLimit = 300s;

// Empty text stands for no loaded organization.
std::string OrgId(const Context& ctx) { return ctx.Organization() ? ctx.Organization()->Id : ""; }

// Only the outcome is of use to the steps, so the finished task is dropped and its error, if there
// is one, passed on.
errors::Status AwaitTask(const Context& ctx, const plr::task::Task& t, plr::task::AwaitOptions options) {
  auto done = plr::task::Await(*ctx.In().Client, t.Id, OrgId(ctx), options);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Waits on the client's own retry clock, the same one that Wait measures its limit by.
void Sleep(plr::Client& client, std::chrono::nanoseconds d) {
  auto& clock = client.RetryClock();
  clock.SleepUntil(clock.Now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

errors::Result<std::string> FirstVmId(const pq::VirtualApplication& q) {
  // Reading the front of an empty list is undefined, so an empty Quelm is turned into an error
  // first.
  if (q.Children.Vm.empty()) return std::unexpected(errors::New("agent Quelm does not have a virtual machine"));
  return q.Children.Vm.front().Id;
}

// The agent machine: the first of the agent Quelm's.
errors::Result<std::string> AgentVmId(const RealizeContext& rc) {
  auto q = rc.loadAgentQuelm();
  if (!q) return std::unexpected(q.error());
  return FirstVmId(*q);
}

errors::Status SaveTarget(Context& ctx) {
  // With no stored target there is nothing to save, and that counts as success: the steps also run
  // for a target whose record is missing.
  if (!ctx.EntityInstance()) return {};
  return ctx.SaveInstance();
}

// Saves the target after an element step; a failed save is the error, caused by the step's own.
errors::Status SaveTargetAfter(Context& ctx, errors::Status step) {
  if (auto saved = SaveTarget(ctx); !saved) {
    errors::Error err = saved.error();
    if (!step) err.CausedBy(step.error());
    return std::unexpected(err);
  }
  return step;
}

// Every step reports its usage event against the target add-on and turns a fault into its error.
class agentActivity : public Activity {
 public:
  agentActivity(RealizeContext& rc, const char* id, const char* operation, const char* event)
      : rc_(rc), id_(id), operation_(operation), event_(event) {}
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override { return operation_; }
  errors::Status Run() override {
    // The name has the form vendor.name-version, or is empty as long as the target has not been
    // decoded.
    analytics::TargetInfo target{.Name = rc_.SolutionIdentifier ? rc_.SolutionIdentifier->String() : "",
                                 .Type = "add-on"};
    auto done = rc_.Ctx.In().Usage->Report(event_, &target, rc_.Ctx.In().Client);
    // The guard turns an exception from Steps into an error, so the function that ends the report
    // is still called and gets the outcome.
    errors::Status result = Guard([&] { return Steps(); });
    done(ErrorOf(result));
    return result;
  }

 protected:
  virtual errors::Status Steps() = 0;
  RealizeContext& rc_;

 private:
  std::string id_, operation_, event_;
};

// Creates the elements in manifest order and stops at the first failure. What has been made by
// then stays, with its records, until a clean step removes it.
class createAgentActivity final : public agentActivity {
 public:
  explicit createAgentActivity(RealizeContext& rc)
      : agentActivity(rc, "/agent/create", "Deploying agent VM", "agent.create") {}

 private:
  errors::Status Steps() override {
    for (const auto& element : rc_.Agent->Manifest->Elements) {
      if (auto s = createElement(element); !s) return s;
    }
    auto q = rc_.loadAgentQuelm();
    if (!q) return std::unexpected(q.error());
    // Status 4 is powered on. Any other status gets a full power-off and power-on, each awaited
    // before the next call, because the wait step refuses a machine that is not at 4.
    if (q->Status != 4) {
      if (auto s = power(pq::PowerOff, q->Ref.Id); !s) return s;
      if (auto s = power(pq::PowerOn, q->Ref.Id); !s) return s;
    }
    return {};
  }

  // The action is PowerOff or PowerOn. A failure to start the task and a failure of the task
  // itself both come back as the step's error.
  errors::Status power(errors::Result<plr::task::Task> (*action)(plr::Client&, std::string_view),
                       const std::string& id) {
    auto t = action(*rc_.Ctx.In().Client, id);
    if (!t) return std::unexpected(t.error());
    return AwaitTask(rc_.Ctx, *t, {.Silent = true});
  }

  errors::Status createElement(const solution::Element& element) {
    Context& ctx = rc_.Ctx;
    // The record is added before the work begins, so an element that fails halfway has one that
    // can be marked failed.
    rc_.Agent->State.Elements.push_back(
        {.Name = element.Name, .Status = solution::kStatusInProgress, .Timestamp = utils::NowRfc3339Nano()});
    errors::Status step = Guard([&]() -> errors::Status {
      // The save comes before the creation: if the target cannot be saved, nothing is made for
      // this element.
      if (auto s = SaveTarget(ctx); !s) return s;
      auto kind = elements::element::GetManifestType(element.Type);
      if (!kind) return std::unexpected(kind.error());
      elements::element::Context ectx = rc_.BuildElementContext(element.Name);
      return (*kind)->Create(ectx, element);
    });
    // The record is looked up again by name instead of being held across the creation, and a
    // record that is gone is passed over.
    if (inst::Element* record = rc_.Agent->State.Elements.Find(element.Name))
      record->Status = step ? solution::kStatusReady : solution::kStatusFailed;
    return SaveTargetAfter(ctx, std::move(step));
  }
};

// Can be repeated: a machine that already has a mounted medium is left as it is. This test comes
// before the look at the add-on's origin, so a repeated step does not need the catalogue item.
class insertMediaToAgentActivity final : public agentActivity {
 public:
  explicit insertMediaToAgentActivity(RealizeContext& rc)
      : agentActivity(rc, "/agent/insertMedia", "Inserting add-on ISO to agent VM", "agent.insertMedia") {}

 private:
  errors::Status Steps() override {
    Context& ctx = rc_.Ctx;
    auto vm_id = AgentVmId(rc_);
    if (!vm_id) return std::unexpected(vm_id.error());
    auto vm = pq::GetVm(*ctx.In().Client, *vm_id);
    if (!vm) return std::unexpected(vm.error());
    if (pq::IsMediaMountedToVm(*vm)) {
      logging::Debug("ISO is already mounted to agent VM");
      return {};
    }
    // Each part is checked before the next is read: no solution, no origin and an empty item id
    // all give the same error.
    if (!ctx.Solution() || !ctx.Solution()->Origin || ctx.Solution()->Origin->CatalogItemId.empty())
      return std::unexpected(errors::New("missing add-on ISO file"));
    auto item = plr::catalog::GetCatalogItem(*ctx.In().Client, ctx.Solution()->Origin->CatalogItemId, OrgId(ctx));
    if (!item) return std::unexpected(item.error());
    auto t = pq::InsertMediaToVm(*ctx.In().Client, *vm_id, item->Entity);
    if (!t) return std::unexpected(t.error());
    return AwaitTask(ctx, *t, {.Limit = kTaskLimit, .Message = "Inserting add-on ISO"});
  }
};

// Hands the operation over to the machine. The arguments are encrypted with the agent's public key
// before they are put into the configuration, since the document holds the access token and the
// encryption key.
class updateAgentVmExtraConfigActivity final : public agentActivity {
 public:
  explicit updateAgentVmExtraConfigActivity(RealizeContext& rc)
      : agentActivity(rc, "/agent/updateVmExtraConfig", "Updating agent VM with add-on configuration",
                      "agent.updateVmExtraConfig") {}

 private:
  errors::Status Steps() override {
    Context& ctx = rc_.Ctx;
    auto q = rc_.loadAgentQuelm();
    if (!q) return std::unexpected(q.error());
    auto vm_id = FirstVmId(*q);
    if (!vm_id) return std::unexpected(vm_id.error());
    auto section = pq::GetVmHardwareSection(*ctx.In().Client, *vm_id);
    if (!section) return std::unexpected(section.error());
    // The extra configuration items are under "any". Their absence is reported before the
    // arguments are built, as there would be no place to write them.
    if (!section->contains("any"))
      return std::unexpected(errors::Newf("virtual machine {} does not have extra config properties", q->Ref.Name));
    auto arguments = buildArguments();
    if (!arguments) return std::unexpected(arguments.error());
    auto key = rc_.loadAgentPublicKey();
    if (!key) return std::unexpected(key.error());
    auto cipher = EncipherArguments(*arguments, *key);
    if (!cipher) return std::unexpected(cipher.error());
    json items = (*section)["any"];
    items = SetVmExtraConfigProperty(std::move(items), kKeyArguments, *cipher);
    // The exit code goes out in the same update as the arguments. Setting it back to scheduled
    // keeps a code left by an earlier operation from being read by the wait step as the end of
    // this one.
    items = SetVmExtraConfigProperty(std::move(items), kKeyExitCode, kExitScheduled);
    (*section)["any"] = std::move(items);
    auto t = pq::UpdateVmHardwareSection(*ctx.In().Client, *vm_id, *section);
    if (!t) return std::unexpected(t.error());
    return AwaitTask(ctx, *t, {.Limit = kTaskLimit, .Message = "Updating agent VM"});
  }

  // The base64 text of the argument document; it holds secrets and is never logged.
  errors::Result<std::string> buildArguments() const {
    const Context& ctx = rc_.Ctx;
    const plr::Client& client = *ctx.In().Client;
    json context = json::object();
    // Without an execution the context stays an empty object, so the field is still an object in
    // the document.
    if (ctx.Execution()) {
      context = {{"owner", ctx.Execution()->Owner},
                 {"invocationId", ctx.Execution()->InvocationId},
                 {"taskId", ctx.Execution()->TaskId}};
    }
    // The document gives the program in the machine the same host, token and certificates that
    // this client uses. Name and inputs are those of the target, as the context took them over
    // from the decoded arguments. A port of 0 means none was set and becomes 443, the HTTPS
    // default.
    AgentArguments args{.Host = client.Host(),
                        .Port = client.Port() == 0 ? 443 : client.Port(),
                        .AuthToken = client.AccessToken(),
                        .ApiVersion = client.ApiVersion(),
                        .EncryptionKey = ctx.EncryptionKey(),
                        .Level = logging::Level(),
                        .Certificate = client.Certificates(),
                        .Name = ctx.InstanceName(),
                        .Operation = rc_.Operation,
                        .Scope = rc_.Scope,
                        .ScopeAll = rc_.ScopeAll,
                        .Context = std::move(context),
                        .Inputs = ctx.Inputs()};
    auto encoded = EncodeArguments(args);
    if (!encoded) return std::unexpected(errors::Wrap(encoded.error()));
    return encoded;
  }
};

class waitOperationToCompleteActivity final : public agentActivity {
 public:
  explicit waitOperationToCompleteActivity(RealizeContext& rc)
      : agentActivity(rc, "/agent/waitOperationToComplete", "", "agent.waitOperationToComplete") {}

 private:
  errors::Status Steps() override {
    // The outcome of the wait is fixed first; a failed reload afterwards does not change it. The
    // reload is needed because the operation ran elsewhere and may have changed the record that
    // this process still holds.
    errors::Status result = Guard([&] { return Wait(); });
    // The operation in the machine may have deleted the target: then it is not completed here.
    Context& ctx = rc_.Ctx;
    if (ctx.EntityInstance()) {
      if (auto s = ctx.ReloadInstance(); !s) {
        logging::WithFields({{"name", ctx.InstanceName()}}).Debug("Instance record can no longer be read");
        ctx.ForgetInstance();
      }
    }
    return result;
  }

  // Reads the machine's configuration anew at each call, as the program inside changes it while
  // this process waits.
  errors::Result<json> ReadItems(const std::string& vm_id) {
    auto section = pq::GetVmHardwareSection(*rc_.Ctx.In().Client, vm_id);
    if (!section) return std::unexpected(section.error());
    return ExtractExtraConfigFromSection(*section);
  }

  // Polls until the exit code says that the operation has ended, then collects the output log,
  // replays it into this process's log and builds the result from code, message and the error
  // found in the log.
  errors::Status Wait() {
    Context& ctx = rc_.Ctx;
    auto vm_id = AgentVmId(rc_);
    if (!vm_id) return std::unexpected(vm_id.error());
    auto& clock = ctx.In().Client->RetryClock();
    const auto start = clock.Now();
    std::optional<json> ended;
    // The times are counted from the start and not from the end of the last check, so slow reads
    // do not add up. Checks fall at 0, 10, 20 and so on up to 18000 seconds, at most 1801 of them;
    // the first comes without a wait.
    for (auto next = start; next - start <= kWaitLimit; next += kPoll) {
      if (next != start) retry::SleepUntilOrStop(clock, next);
      // A cancel of the run's request or an interrupt ends the wait.
      if (errors::Error stop = platform::StopErrorRaised()) return std::unexpected(stop);
      auto vm = pq::GetVm(*ctx.In().Client, *vm_id);
      if (!vm) return std::unexpected(vm.error());
      // The state of the machine is read at each poll: one that is off can no longer write an exit
      // code, and without this test the loop would run on to its limit.
      if (vm->Status != 4) return std::unexpected(errors::Newf("agent VM is not powered on: status {}", vm->Status));
      auto items = ReadItems(*vm_id);
      if (!items) return std::unexpected(items.error());
      const std::string code = GetVmExtraConfigProperty(*items, kKeyExitCode);
      ExitState state = ReadExitState(code);
      if (state == ExitState::kScheduled) logging::Trace("Operation is scheduled for execution");
      if (state == ExitState::kRunning) logging::Trace("Operation is running");
      if (state == ExitState::kEnded) {
        // The items that carried the exit code are kept, so code, message and the first look at
        // the log come from one reading.
        ended = std::move(*items);
        break;
      }
    }
    if (!ended) return std::unexpected(errors::New("timed out while waiting for operation to complete"));
    // The callback supplies a newer reading after a pause of 10 seconds, for output that is not
    // complete in the items at hand.
    auto entries = GetCommandOutputLog(*ended, [&]() -> errors::Result<json> {
      Sleep(*ctx.In().Client, kPoll);
      return ReadItems(*vm_id);
    });
    if (!entries) return std::unexpected(entries.error());
    // The replay comes before the result, because an error found among the log entries becomes the
    // cause of the operation's error.
    errors::Error cause = ReplayLog(*entries, logging::Default());
    return OperationResult(GetVmExtraConfigProperty(*ended, kKeyExitCode),
                           GetVmExtraConfigProperty(*ended, kKeyExitMessage), cause);
  }
};

// Goes through the manifest's elements and not through the records, so it also works on a state
// without records, as in the clean before a deployment.
class cleanAgentActivity final : public agentActivity {
 public:
  explicit cleanAgentActivity(RealizeContext& rc) : agentActivity(rc, "/agent/clean", "Deleting agent VM", "agent.clean") {}

 private:
  errors::Status Steps() override {
    const auto& elements = rc_.Agent->Manifest->Elements;
    // Removal runs against the order of creation, so an element goes before those that were made
    // ahead of it. A failure ends the loop and leaves the earlier ones in place.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
      if (auto s = cleanElement(*it); !s) return s;
    }
    return {};
  }

  errors::Status cleanElement(const solution::Element& element) {
    Context& ctx = rc_.Ctx;
    if (inst::Element* record = rc_.Agent->State.Elements.Find(element.Name)) record->Status = solution::kStatusInProgress;
    errors::Status step = Guard([&]() -> errors::Status {
      auto kind = elements::element::GetManifestType(element.Type);
      if (!kind) return std::unexpected(kind.error());
      elements::element::Context ectx = rc_.BuildElementContext(element.Name);
      return (*kind)->Clean(ectx, element);
    });
    // A removed element loses its record; one that could not be removed keeps it, marked failed.
    if (step) {
      rc_.Agent->State.RemoveElement(element.Name);
    } else if (inst::Element* record = rc_.Agent->State.Elements.Find(element.Name)) {
      record->Status = solution::kStatusFailed;
    }
    return SaveTargetAfter(ctx, std::move(step));
  }
};

}  // namespace

// The steps made here keep a reference to rc, not a copy, and read it only when they run. They
// therefore see what earlier steps have put there.
ActivityPtr NewCreateAgentActivity(RealizeContext& rc) { return std::make_shared<createAgentActivity>(rc); }
ActivityPtr NewInsertMediaToAgentActivity(RealizeContext& rc) {
  return std::make_shared<insertMediaToAgentActivity>(rc);
}
ActivityPtr NewUpdateAgentVmExtraConfigActivity(RealizeContext& rc) {
  return std::make_shared<updateAgentVmExtraConfigActivity>(rc);
}
ActivityPtr NewWaitOperationToCompleteActivity(RealizeContext& rc) {
  return std::make_shared<waitOperationToCompleteActivity>(rc);
}
ActivityPtr NewCleanAgentActivity(RealizeContext& rc) { return std::make_shared<cleanAgentActivity>(rc); }

// The agent's two properties, written by its Quelm element.

errors::Result<plr::quelm::VirtualApplication> RealizeContext::loadAgentQuelm() const {
  // A missing bag, a missing value, a value that is not text and an empty text all mean that the
  // create step has not done its work, and give one error. The type is tested before the
  // conversion, which would throw on other types.
  auto id = Agent && Agent->Properties ? Agent->Properties->Get(kPropertyQuelmId) : std::nullopt;
  if (!id || !id->is_string() || id->get<std::string>().empty())
    return std::unexpected(errors::New("agent Quelm is not deployed successfully"));
  return pq::Get(*Ctx.In().Client, id->get<std::string>());
}

// Follows the same rule as the Quelm id, so the update step stops with an error before it encrypts
// anything with an absent key.
errors::Result<std::string> RealizeContext::loadAgentPublicKey() const {
  auto key = Agent && Agent->Properties ? Agent->Properties->Get(kPropertyPublicKey) : std::nullopt;
  if (!key || !key->is_string() || key->get<std::string>().empty())
    return std::unexpected(errors::New("agent public key is not available"));
  return key->get<std::string>();
}

}  // namespace yub::addon::cmd::instance::agent
