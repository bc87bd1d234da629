/*
 * Waits for entities and their tasks, resolves and deletes entities, and turns the logs of their
 * behaviors into entries. AwaitEntity wraps a caller's poll in an operation that the progress
 * display runs, and hands back the payload of the read that reports completion. Delete resolves a
 * pre-created entity first and then waits for the deletion task. Resolve writes the new state into
 * the caller's header, so later calls with that header act on what Pellory last answered. Failures
 * are returned as values.
 */
#include "addon-tool/entity/entity.h"

#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "addon-tool/progress/progress.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::entity {

namespace rde = plr::rde;

namespace {

constexpr std::chrono::seconds kDefaultAwaitLimit{120};
constexpr std::chrono::seconds kDefaultAwaitDelay{5};
// Caps a wait whatever limit the caller gives: with a limit of 48 hours, polling still ends after
// 24.
constexpr std::chrono::hours kAwaitBudget{24};

// Where a silent wait's progress output goes.
class NullBuffer final : public std::streambuf {
 protected:
  // Must return something other than end-of-file, even for an end-of-file argument, or the stream
  // would turn bad.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Both objects are static because the progress display keeps writing to the stream after this
// returns. The buffer comes first, so it outlives the stream that uses it.
std::ostream& Discard() {
  static NullBuffer buffer;
  static std::ostream out(&buffer);
  return out;
}

// A log field from a JSON value: texts, booleans and numbers as they are, the rest as JSON.
logging::Value FieldValue(const nlohmann::json& v) {
  if (v.is_string()) return logging::Value(v.get<std::string>());
  if (v.is_boolean()) return logging::Value(v.get<bool>());
  // Must come before the signed test, which is also true for unsigned numbers: a value above the
  // signed 64-bit maximum would otherwise come out wrong.
  if (v.is_number_unsigned()) return logging::Value(v.get<std::uint64_t>());
  if (v.is_number_integer()) return logging::Value(v.get<std::int64_t>());
  if (v.is_number_float()) return logging::Value(v.get<double>());
  return logging::Value(v.dump());
}

class AwaitOperation final : public progress::Operation {
 public:
  AwaitOperation(plr::ClientPtr client, std::chrono::nanoseconds limit, std::chrono::nanoseconds delay,
                 const std::string& message, detail::Poll poll)
      : client_(std::move(client)), limit_(limit), delay_(delay), poll_(std::move(poll)),
        tracker_(std::make_shared<progress::Tracker>(message, 0)) {}

  std::shared_ptr<progress::Tracker> GetTracker() override { return tracker_; }

  // Polls until the read says done, a read fails or the next read would start too late. A failed
  // read ends the wait at once and is not tried again here.
  errors::Result<std::any> Run() override {
    // While bars are drawn the reads stay out of the log.
    plr::ClientPtr client = client_->WithLogging(progress::Silent());
    retry::Clock& clock = client->RetryClock();
    const auto start = clock.Now();
    auto read_start = start;
    std::string name;
    for (;;) {
      auto read = poll_(*client);
      if (!read) return std::unexpected(read.error());
      name = read->name;
      if (read->done) return std::move(read->payload);
      // The delay runs from the start of one read to the start of the next. With a delay of 5
      // seconds, a read of 2 seconds is followed by a pause of 3, and one of 7 seconds by the next
      // read at once.
      auto next = read_start + delay_;
      if (auto now = clock.Now(); next < now) next = now;
      // The limit bounds when a read may start, not how long it runs. With 120 and 5 seconds and
      // instant reads, the last one starts at 120, since the next would start at 125.
      if (next - start > limit_ || next - start > kAwaitBudget) break;
      clock.SleepUntil(next);
      read_start = next;
    }
    return std::unexpected(errors::Newf("timed out while waiting for entity: {}", name));
  }

 private:
  plr::ClientPtr client_;
  std::chrono::nanoseconds limit_, delay_;
  detail::Poll poll_;
  std::shared_ptr<progress::Tracker> tracker_;
};

}  // namespace

bool BehaviourLogEntry::IsError() const {
  return Level == logging::LogLevel::kPanic || Level == logging::LogLevel::kError;
}

bool BehaviourLogEntryCollection::HasErrors() const {
  for (const auto& e : *this) {
    if (e.IsError()) return true;
  }
  return false;
}

// Searches from the end, so it gives the latest error. The pointer refers into the collection and
// holds only while that is unchanged; null means there is no error.
const BehaviourLogEntry* BehaviourLogEntryCollection::GetLastError() const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->IsError()) return &*it;
  }
  return nullptr;
}

void BehaviourLogEntryCollection::LogEntries() const {
  for (const auto& e : *this) {
    logging::Fields fields;
    for (const auto& [k, v] : e.Fields) fields[k] = FieldValue(v);
    logging::WithFields(fields).Write(e.Msg, e.Level);
  }
}

// Reads one JSON object per line by joining the lines into a single array. It is all or nothing:
// text that does not parse, or one line that is not an object, gives an empty collection.
BehaviourLogEntryCollection ParseBehaviourLog(const std::string& text) {
  std::string_view body = text;
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string list = "[";
  // A line break cannot occur raw inside a JSON string, so in valid input each one separates two
  // objects: {"a":1} and {"b":2} on two lines become [{"a":1},{"b":2}]. An empty line in between
  // would give two commas and discard the whole text.
  for (char c : body) list += c == '\n' ? ',' : c;
  list += "]";
  auto doc = common::boundedjson::ParseOrDiscarded(list);
  BehaviourLogEntryCollection out;
  if (doc.is_discarded() || !doc.is_array()) return out;
  for (const auto& line : doc) {
    if (!line.is_object()) return {};
  }
  for (const auto& line : doc) {
    BehaviourLogEntry entry;
    for (const auto& [key, value] : line.items()) {
      // A null counts as absent: the entry keeps its default message or level, and no field is
      // added.
      if (value.is_null()) continue;
      if (key == "msg") {
        entry.Msg = value.is_string() ? value.get<std::string>() : value.dump();
      } else if (key == "level") {
        if (value.is_string()) entry.Level = logging::ParseLevel(value.get<std::string>());
      } else {
        entry.Fields[key] = value;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace detail {

void TraceEntity(const char* what, const std::string& spec_name, const std::string& name) {
  logging::WithFields({{"name", name}}).Tracef("{} {} entity", what, spec_name);
}

errors::Result<std::any> AwaitEntity(const plr::ClientPtr& client, std::chrono::nanoseconds limit,
                                     std::chrono::nanoseconds delay, bool silent,
                                     const std::string& message, Poll poll) {
  // Zero stands for "use the default" in both values, so a caller cannot ask for no limit or for
  // polling without a pause this way.
  if (limit.count() == 0) limit = kDefaultAwaitLimit;
  if (delay.count() == 0) delay = kDefaultAwaitDelay;
  auto p = progress::NewProgress();
  if (silent) p.SetOutput(Discard());
  p.Track(std::make_shared<AwaitOperation>(client, limit, delay, message, std::move(poll)));
  auto [results, ok] = p.Run();
  // Exactly one operation was tracked, so the first result is the only one.
  if (!ok) return std::unexpected(results.front().Error);
  return std::move(results.front().Value);
}

// No task means that there is nothing to wait for, which counts as success.
errors::Status WaitSilently(plr::Client& client, const rde::OptionalTask& task) {
  if (!task) return {};
  auto done = task->Await(client, "", plr::task::AwaitOptions{.Silent = true});
  if (!done) return std::unexpected(done.error());
  return {};
}

errors::Status WaitWithProgress(plr::Client& client, const rde::OptionalTask& task) {
  if (!task) return {};
  std::string message = task->OperationName.empty() ? task->Operation : task->OperationName;
  auto done = task->Await(client, "", plr::task::AwaitOptions{.Undetermined = true, .Message = message});
  if (!done) return std::unexpected(done.error());
  return {};
}

errors::Status Resolve(plr::Client& client, rde::EntityHeader& header, const std::string& spec_name,
                       const std::string& type_id) {
  if (header.State == rde::kResolved) {
    return std::unexpected(errors::Newf("{} entity {} is already resolved", spec_name, header.Name));
  }
  auto answer = rde::ResolveEntity(client, header.Id);
  if (!answer) return std::unexpected(answer.error());
  // Stored before the outcome is checked, so the header shows the state Pellory answered even when
  // this returns an error.
  header.State = answer->State;
  if (answer->State == rde::kResolved) return {};
  if (answer->Message.empty()) {
    return std::unexpected(errors::Newf("failed to resolve entity {} of type {}", header.Name, type_id));
  }
  return std::unexpected(errors::New(answer->Message));
}

// The header's state decides whether resolution is tried, so it should be current. Resolving may
// change it even if the deletion then fails.
errors::Status Delete(plr::Client& client, rde::EntityHeader& header, const std::string& spec_name,
                      const std::string& type_id, bool invoke_hooks) {
  TraceEntity("Deleting", spec_name, header.Name);
  // Pellory deletes only resolved entities; a failed resolution does not stop the deletion.
  if (header.State == rde::kPreCreated) (void)Resolve(client, header, spec_name, type_id);
  auto task = rde::DeleteEntity(client, header.Id, invoke_hooks);
  if (!task) return std::unexpected(task.error());
  return WaitSilently(client, *task);
}

// Only starts the behavior: the returned task is not awaited here, so a caller that needs the
// outcome must wait for it.
errors::Result<rde::OptionalTask> InvokeBehavior(plr::Client& client, const rde::EntityHeader& header,
                                                 const std::string& spec_name,
                                                 const std::string& behavior,
                                                 const std::string& behavior_id,
                                                 const utils::JsonMap& arguments,
                                                 const std::optional<utils::JsonMap>& manifest) {
  logging::WithFields({{"name", header.Name}, {"function", behavior}})
      .Tracef("Invoking {} entity function", spec_name);
  return rde::InvokeEntityBehavior(client, header.Id, behavior_id, arguments, manifest);
}

errors::Result<BehaviourLogEntryCollection> GetBehaviorInvocationJsonLogs(
    plr::Client& client, const std::string& id, const std::string& behavior_id,
    const std::string& invocation_id) {
  auto text = rde::GetEntityBehaviorInvocationLogs(client, id, behavior_id, invocation_id);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return BehaviourLogEntryCollection();
  return ParseBehaviourLog(*text);
}

}  // namespace detail
}  // namespace yub::addon::entity
