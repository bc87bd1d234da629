/*
 * Builds and runs the steps that execute a solution's trigger programs. The builders filter a
 * trigger list by event and return a null pointer when nothing matches, so callers must expect to
 * get no activity. Running an activity takes its triggers one at a time: a JSON document is built
 * from the operation context and passed to the action program, whose callbacks write properties,
 * child tasks and transaction data back through that same context. The activity borrows the
 * context by raw pointer, so the context must outlive it.
 */
#include "addon-tool/cmd/instance/triggers.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::cmd::instance {
namespace {

using errors::Error;
using errors::Result;
using errors::Status;
using nlohmann::json;

// The lambda takes unsigned char because std::toupper is undefined for negative char values.
// "create" becomes "CREATE".
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

template <class T>
json Encode(const T& value) {
  // A value that cannot be encoded becomes null, so one bad part does not stop the document from
  // being built.
  auto v = utils::EncodeJsonValue(utils::TypeOf<T>(), &value);
  return v ? *v : json(nullptr);
}

// Adds, at every level of the encoded value, the keys that the record form leaves out when empty.
void FillKeys(const utils::TypeInfo& type, const void* value, json& out) {
  switch (type.kind) {
    case utils::Kind::kRecord:
      if (!out.is_object()) return;
      for (const auto& field : utils::VisibleFields(type, "json")) {
        const void* member = field.Reach(const_cast<void*>(value));
        // A key already written keeps its value; only a missing one is encoded from the member.
        // The recursion below runs in both cases, because a nested record, even one just added,
        // may itself lack its empty keys.
        if (!out.contains(field.key)) {
          auto encoded = utils::EncodeJsonValue(field.type(), member);
          out[field.key] = encoded ? *encoded : json(nullptr);
        }
        FillKeys(field.type(), member, out[field.key]);
      }
      return;
    case utils::Kind::kList:
    case utils::Kind::kArray:
      if (!out.is_array()) return;
      // The value and its encoded array are walked in step, and the shorter of the two ends the
      // loop.
      for (std::size_t i = 0; i < type.size(value) && i < out.size(); ++i) {
        FillKeys(type.elem(), type.at(const_cast<void*>(value), i), out[i]);
      }
      return;
    case utils::Kind::kMap:
      if (!out.is_object()) return;
      // Map entries are data, not declared fields: one missing from the output is skipped, not
      // added.
      type.map_each(value, [&](const std::string& key, const void* item) {
        if (out.contains(key)) FillKeys(type.elem(), item, out[key]);
      });
      return;
    case utils::Kind::kReference:
      // A reference adds no level to the JSON, so its target is filled into the same node. An
      // unset reference leaves the node as it is.
      if (const void* target = type.ref_get(value)) FillKeys(type.elem(), target, out);
      return;
    default:
      return;
  }
}

// The manifest under its JSON keys, every key present, also with an empty value.
Result<json> ManifestDocument(const solution::Manifest& manifest) {
  auto doc = manifest.ToJson();
  if (!doc) return std::unexpected(doc.error());
  FillKeys(utils::TypeOf<solution::Manifest>(), &manifest, *doc);
  return doc;
}

// A manifest does not change once loaded, and every trigger of a run sends the same one: it is
// encoded once, not once per element.
Result<json> CachedManifestDocument(const std::shared_ptr<const solution::Manifest>& manifest) {
  // This cache is shared by all activities of the process, so the mutex guards both the pointer
  // and the document.
  static std::mutex mu;
  static std::shared_ptr<const solution::Manifest> last;
  static json last_doc;
  std::lock_guard lock(mu);
  // Manifests are compared by address, not content. Holding the shared pointer in the cache keeps
  // that address from being reused by a different manifest, which would otherwise match a stale
  // document.
  if (last != manifest) {
    auto doc = ManifestDocument(*manifest);
    if (!doc) return std::unexpected(doc.error());
    // Both halves change only after encoding succeeded, so a failure leaves the earlier pair
    // intact.
    last = manifest;
    last_doc = std::move(*doc);
  }
  // The caller gets its own copy, made while the lock is still held, and may move from it or
  // change it.
  return last_doc;
}

// {id, name, href, type} without the empty members.
json Reference(const plr::EntityReference& ref) {
  json out = json::object();
  if (!ref.Id.empty()) out["id"] = ref.Id;
  if (!ref.Name.empty()) out["name"] = ref.Name;
  if (!ref.Href.empty()) out["href"] = ref.Href;
  if (!ref.Type.empty()) out["type"] = ref.Type;
  return out;
}

json DataCenterDocument(const solution::org::DataCenter& dc) {
  return {{"id", dc.GetId()},
          {"name", dc.GetName()},
          {"capabilities", dc.GetCapabilities()},
          {"isDefault", dc.GetIsDefault()},
          {"networks", Encode(dc.Networks)},
          {"storagePolicies", Encode(dc.StoragePolicies)},
          {"computePolicies", Encode(dc.ComputePolicies)},
          {"networkManagerId", dc.NetworkManagerId}};
}

logging::Value FieldValue(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_null()) return nullptr;
  // Arrays and objects have no scalar form here and are logged as their JSON text.
  return v.dump();
}

utils::JsonMap ToMap(const json* object) {
  utils::JsonMap out;
  // A null pointer means no data was sent and gives an empty map.
  if (object == nullptr) return out;
  for (const auto& [k, v] : object->items()) out[k] = v;
  return out;
}

}  // namespace

std::string TriggersActivity::GetOperation() const {
  const std::string name = solution::GetFriendlyTriggerEventName(Event);
  if (Element) {
    std::string kind = Element->Type;
    // The friendly name replaces the raw type only if the type is known; otherwise the raw type
    // appears in the text.
    if (auto type = elements::element::GetManifestType(Element->Type)) kind = (*type)->FriendlyName();
    return fmt::format("Executing {} actions for {} ({})", name, Element->Name, kind);
  }
  if (Event == "OnOperation") return fmt::format("Executing '{}' action", name);
  return fmt::format("Executing global '{}' action", name);
}

Status TriggersActivity::Run() {
  for (const auto& trigger : Triggers) {
    auto document = buildTriggerData(trigger);
    if (!document) return std::unexpected(document.error());
    if (auto done = executeTrigger(trigger, *document); !done) return done;
  }
  return {};
}

Result<json> TriggersActivity::buildTriggerData(const solution::Trigger& trigger) const {
  const Context& ctx = *Ctx;
  std::optional<plr::Session> session;
  if (ctx.In().Client) session = ctx.In().Client->CurrentSession();
  // A missing client leaves the session empty too, so this one check covers both. The later
  // dereferences of the client and the session depend on it.
  if (!session) return std::unexpected(errors::New("not authenticated with pellory"));

  json doc = json::object();
  doc["instanceName"] = ctx.InstanceName();
  doc["event"] = trigger.Event;
  doc["operation"] = Upper(ctx.Request() != nullptr ? ctx.Request()->Operation() : std::string());

  json properties = json::object();
  if (ctx.Properties()) {
    for (const auto& [key, value] : ctx.Properties()->GetAll()) properties[key] = value;
  }
  // Inputs are written after the stored properties, so an input wins over a property of the same
  // name: with a stored size of 1 and an input size of 2, the program sees 2. Only the document
  // changes, not the stored property.
  if (Event == "OnOperation" && ctx.Inputs().is_object()) {
    for (const auto& [key, value] : ctx.Inputs().items()) properties[key] = value;
  }
  doc["properties"] = std::move(properties);

  if (ctx.Manifest()) {
    auto manifest = CachedManifestDocument(ctx.Manifest());
    if (!manifest) return std::unexpected(manifest.error());
    doc["manifest"] = std::move(*manifest);
  } else {
    doc["manifest"] = nullptr;
  }
  // The runtime recorded on the instance takes precedence; the one from the command's inputs
  // serves when there is no instance or it has none.
  if (ctx.Instance() != nullptr && ctx.Instance()->Runtime) {
    doc["runtime"] = Encode(*ctx.Instance()->Runtime);
  } else {
    doc["runtime"] = Encode(ctx.In().Runtime);
  }
  // With two siblings the count is 3, with none it is 1.
  doc["instanceCount"] = ctx.Siblings().size() + 1;
  doc["scope"] = ctx.Instance() != nullptr && ctx.Instance()->Scope ? Encode(*ctx.Instance()->Scope) : json(nullptr);
  doc["element"] = Element ? Element->Name : std::string();
  if (ctx.Execution()) {
    doc["execution"] = {{"owner", ctx.Execution()->Owner},
                        {"invocationId", ctx.Execution()->InvocationId},
                        {"taskId", ctx.Execution()->TaskId}};
  }
  // Without a transaction or a head entry this stays an empty object, so the key is present either
  // way.
  json transaction = json::object();
  if (ctx.Transaction()) {
    if (auto head = ctx.Transaction()->Head()) {
      for (const auto& [key, value] : head->GetData()) transaction[key] = value;
    }
  }
  doc["transaction"] = std::move(transaction);
  if (Error) doc["error"] = Error.Plain();

  const plr::Client& client = *ctx.In().Client;
  doc["pellory"] = {{"host", client.Host()},
                    {"port", client.Port()},
                    {"accessToken", client.AccessToken()},
                    {"apiVersion", client.ApiVersion()},
                    {"productVersion", client.ProductVersion().String()},
                    {"session",
                     {{"user", Reference(session->User())},
                      {"role", Reference(session->Role())},
                      {"org", Reference(session->Org())}}},
                    {"certificates", client.Certificates()},
                    {"thumbprint", client.Thumbprint()}};
  const auto level = logging::Level();
  // The flags come from an ordered comparison, not equality, so a level above debug still reports
  // debug as true.
  doc["logging"] = {{"debug", level >= logging::LogLevel::kDebug},
                    {"trace", level >= logging::LogLevel::kTrace},
                    {"format", logging::Format() == logging::LogFormat::kJson ? "json" : "text"}};
  if (ctx.Organization()) {
    doc["organization"] = {{"id", ctx.Organization()->Id},
                           {"name", ctx.Organization()->Name},
                           {"href", ""},
                           {"type", ""}};
    // Only the first data center is passed on; with none, the key is left out.
    if (!ctx.Organization()->DataCenters.empty()) {
      doc["dataCenter"] = DataCenterDocument(ctx.Organization()->DataCenters.front());
    }
  }
  return doc;
}

Status TriggersActivity::executeTrigger(const solution::Trigger& trigger, const json& document) {
  Context& ctx = *Ctx;
  analytics::TargetInfo target{.Name = trigger.Action, .Type = trigger.Event};
  if (Element) {
    target.ParentName = Element->Name;
    target.ParentType = Element->Type;
  } else {
    target.ParentName = ctx.SolutionIdentifier();
    target.ParentType = "add-on";
  }
  // The report opens before the program starts and is closed near the end with the final error,
  // which may be empty.
  analytics::Completion report = ctx.In().Usage->Report("trigger.execute", &target, ctx.In().Client);

  errors::Error err;
  // A failure of a callback or a later write joins the trigger's error, the earlier one its cause.
  auto add = [&err](const errors::Error& failure) { err = errors::Wrap(failure).CausedBy(err); };
  // Declared outside the try block so that a child task still open after an exception can be
  // finished below.
  std::optional<yub::addon::instance::task::Task> child;
  try {
    logging::Logger log = logging::Default().WithFields({{"event", trigger.Event}, {"action", trigger.Action}});
    log.Info("Triggering action");

    auto dir = ArtifactDir ? ArtifactDir(trigger.Action) : elements::element::GetElementArtifactDir(ctx.In().Folder, trigger.Action);
    if (!dir) {
      err = dir.error();
    } else {
      bool properties_changed = false;
      // Callback failures are gathered apart from the trigger's error, since the callbacks run
      // while the program does and its own outcome is not known yet.
      errors::Error callbacks;
      auto add_callback = [&callbacks](const errors::Error& failure) {
        callbacks = errors::Wrap(failure).CausedBy(callbacks);
      };
      action::Program program;
      program.dir = *dir;
      if (Minute) program.minute = *Minute;
      program.OnLog = [&log](const std::string& message, logging::LogLevel level, const json* fields) {
        logging::Fields extra;
        if (fields != nullptr) {
          for (const auto& [k, v] : fields->items()) extra[k] = FieldValue(v);
        }
        (extra.empty() ? log : log.WithFields(extra)).Write(message, level);
      };
      program.OnProperty = [&](const std::string& name, const json& value, bool secure) {
        // Set before the write is tried, so even a failed write leads to the instance update after
        // the program.
        properties_changed = true;
        if (!ctx.Properties()) return add_callback(errors::New("instance has no properties"));
        try {
          // A null value takes the plain path even when the program marks it secure.
          if (secure && !value.is_null()) {
            ctx.Properties()->SetSecure(name, value);
          } else {
            ctx.Properties()->Set(name, value);
          }
        } catch (...) {
          // The exception is turned into a collected error here, so it does not unwind through the
          // running program's execution.
          add_callback(errors::Wrap(std::current_exception()));
        }
      };
      program.OnTask = [&](const std::string& operation, const json* data) {
        // At most one child task is open: announcing the next completes the one before. If the
        // program announces A and then B, A is completed before B is made.
        if (child) {
          auto completed = child->Complete();
          if (!completed) {
            // Dropped before returning, so the closing step below does not finish the same task a
            // second time.
            child.reset();
            return add_callback(completed.error());
          }
        }
        child.reset();
        // Without a task record for the step there is no parent to attach to, and the announcement
        // is ignored without an error.
        if (!ctx.Task()) return;
        auto made = ctx.Task()->NewTask(operation, ToMap(data));
        if (!made) return add_callback(made.error());
        child = std::move(*made);
      };
      program.OnTransactionLog = [&](const json& data) {
        if (!ctx.Transaction()) return;
        auto head = ctx.Transaction()->Head();
        if (!head) return;
        if (auto set = head->SetData(ToMap(&data)); !set) add_callback(set.error());
      };

      auto ran = program.Execute(document, trigger.Timeout);
      if (!ran) {
        // If the program fails with P after a callback failed with C, the result is P caused by C.
        // If only C happened, the trigger still fails, with C.
        err = errors::Wrapf(ran.error(), "failed to execute trigger {}", trigger.Action).CausedBy(callbacks);
      } else if (callbacks) {
        err = callbacks;
      }
      // One update after the program covers all its property writes. It runs even if the program
      // failed, so properties set before the failure are still written.
      if (properties_changed && ctx.EntityInstance()) {
        if (auto written = ctx.EntityInstance()->Update(ctx.EntityInstance()->Object()); !written) {
          add(written.error());
        }
      }
      // The program held the live access token and may have ended the session. Checking now ties
      // that to this action instead of letting a later step fail on it, and it fails a trigger
      // whose program succeeded.
      if (ctx.In().Client) {
        if (auto valid = ctx.In().Client->ValidateSession(); !valid) {
          add(errors::Wrapf(valid.error(), "pellory session was closed by action {}", trigger.Action));
        }
      }
    }
  } catch (...) {
    add(errors::Wrap(std::current_exception()));
  }
  // The last child has no successor to complete it, so it is closed here with the trigger's
  // outcome. This comes after the other checks so that it receives their errors too.
  if (child) {
    if (auto finished = child->Finish(err); !finished) add(finished.error());
  }
  // Reported after the child is closed, so a failure to close it is included.
  report(err);
  if (err) return std::unexpected(err);
  return {};
}

TriggersActivityPtr BuildTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                          std::string_view event, const solution::Element* element,
                                          std::string identifier, Error error) {
  std::vector<solution::Trigger> kept;
  for (const auto& trigger : triggers) {
    if (trigger.Event == event) kept.push_back(trigger);
  }
  // Null, not an empty activity, tells the caller that there is no step to run.
  if (kept.empty()) return nullptr;
  auto activity = std::make_shared<TriggersActivity>();
  if (element != nullptr) {
    // An identifier "x/prologue" with an element named "db" becomes "x/prologue/element/db", which
    // keeps the steps of different elements apart.
    identifier += fmt::format("/element/{}", element->Name);
    // The element is copied, so the caller's pointer need not stay valid after this call.
    activity->Element = *element;
  }
  activity->Identifier = std::move(identifier);
  activity->Event = std::string(event);
  activity->Error = std::move(error);
  activity->Triggers = std::move(kept);
  activity->Ctx = &ctx;
  return activity;
}

TriggersActivityPtr BuildPreludeTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                                 std::string_view event,
                                                 const solution::Element* element,
                                                 const std::string& prefix) {
  // Each wrapper adds its own suffix, so steps for the same element under one prefix still get
  // distinct identifiers.
  return BuildTriggersActivity(ctx, triggers, event, element, prefix + "/prelude", Error());
}

TriggersActivityPtr BuildPrologueTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                                  std::string_view event,
                                                  const solution::Element* element,
                                                  const std::string& prefix) {
  return BuildTriggersActivity(ctx, triggers, event, element, prefix + "/prologue", Error());
}

TriggersActivityPtr BuildTriggerOperationsActivity(Context& ctx, const solution::TriggerList& triggers,
                                                   std::string_view event,
                                                   const solution::Element* element,
                                                   const std::string& prefix) {
  return BuildTriggersActivity(ctx, triggers, event, element, prefix + "/operation", Error());
}

TriggersActivityPtr BuildOnErrorTriggersActivity(Context& ctx, const solution::TriggerList& triggers,
                                                 const std::string& prefix, Error error) {
  // No element is passed, so the identifier ends in "/error". The error given here is what the
  // programs later read under the document's "error" key.
  return BuildTriggersActivity(ctx, triggers, "OnError", nullptr, prefix + "/error", std::move(error));
}

}  // namespace yub::addon::cmd::instance
