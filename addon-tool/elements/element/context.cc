/*
 * Reads typed values from the running step's log and records which objects an element uses. The
 * log readers share one lookup, which turns a missing log, a deleted log and an absent key into
 * the same "nothing found". The resource methods change records through Resources and then call
 * SaveInstance, which writes *Instance. Resources must therefore work on that same instance, or
 * the change would not reach the saved record.
 */
#include "addon-tool/elements/element/context.h"

#include <cmath>
#include <limits>

namespace yub::addon::elements::element {

// The result points at the map's own entry, not at a copy, so callers read it at once; GetValue
// copies it before handing it out.
const nlohmann::json* TransactionLog::Find(std::string_view key) const {
  if (!log_ || log_->IsDeleted()) return nullptr;
  const auto& data = log_->GetData();
  auto it = data.find(std::string(key));
  return it == data.end() ? nullptr : &it->second;
}

bool TransactionLog::GetBoolOrDefault(std::string_view key, bool fallback) const {
  const nlohmann::json* v = Find(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::int64_t TransactionLog::GetIntOrDefault(std::string_view key, std::int64_t fallback) const {
  const nlohmann::json* v = Find(key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                     : static_cast<std::int64_t>(u);
  }
  // Saved numbers come back as doubles.
  if (v->is_number_float()) {
    // The fraction is cut toward zero before the range test: 42.9 gives 42 and -3.7 gives -3. NaN
    // fails both comparisons, so the negated test sends it to the fallback as well.
    double d = std::trunc(v->get<double>());
    // 2^63 itself does not fit; the lower bound -2^63 does.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return fallback;
    return static_cast<std::int64_t>(d);
  }
  return fallback;
}

std::optional<nlohmann::json> TransactionLog::GetValue(std::string_view key) const {
  const nlohmann::json* v = Find(key);
  if (!v) return std::nullopt;
  return *v;
}

errors::Status TransactionLog::SetData(const utils::JsonMap& data) const {
  if (!log_ || log_->IsDeleted()) return std::unexpected(errors::New("no transaction log"));
  return log_->SetData(data);
}

bool Context::HasResource(std::string_view ref) const { return Resources->Find(ref) != nullptr; }

bool Context::IsResourceReferencedBySiblings(std::string_view ref) const {
  return FindResourceReferencedBySiblings(ref) != nullptr;
}

const instance::Resource* Context::FindResourceReferencedBySiblings(std::string_view ref) const {
  return Resources->FindInSiblings(ref);
}

// The pointers lead to the records inside the instance; fetch them anew after adding or removing a
// record.
std::vector<instance::Resource*> Context::GetResources() const { return Resources->FindByElement(ElementName); }

instance::Resource* Context::FirstResource() const {
  auto mine = GetResources();
  return mine.empty() ? nullptr : mine.front();
}

errors::Result<bool> Context::AddResource(std::string_view ref, std::string_view name, bool external) const {
  if (instance::Resource* found = Resources->Find(ref)) {
    bool changed = false;
    if (found->Name != name) {
      found->Name = std::string(name);
      changed = true;
    }
    if (found->External != external) {
      found->External = external;
      changed = true;
    }
    if (!changed) return false;
  } else {
    std::string by = Owner;
    // The session is asked for only when a new record needs a creator and Owner is empty. Its
    // failure returns before Add, so nothing has changed by then.
    if (by.empty()) {
      auto session = Client->CurrentSessionOrFail();
      if (!session) return std::unexpected(session.error());
      by = session->User().Name;
    }
    Resources->Add(ref, name, ElementName, by, external);
  }
  if (auto saved = SaveInstance(); !saved) return std::unexpected(saved.error());
  return true;
}

errors::Result<bool> Context::AddExistingResource(std::string_view ref, std::string_view name) const {
  const instance::Resource* sibling = FindResourceReferencedBySiblings(ref);
  // A sibling's flag wins because it tells whether the object was there before: recorded there as
  // false, it stays false here. Without a sibling the object counts as external.
  return AddResource(ref, name, sibling ? sibling->External : true);
}

errors::Result<bool> Context::RemoveResource(std::string_view ref) const {
  if (!Resources->RemoveByElement(ElementName, ref)) return false;
  if (auto saved = SaveInstance(); !saved) return std::unexpected(saved.error());
  return true;
}

errors::Result<int> Context::RemoveAllResource() const {
  int removed = Resources->RemoveAllByElement(ElementName);
  if (removed == 0) return 0;
  // A failed save returns the error in place of the count, though the records are already gone
  // from memory.
  if (auto saved = SaveInstance(); !saved) return std::unexpected(saved.error());
  return removed;
}

errors::Status Context::SaveInstance() const {
  // Having no record counts as success, so callers go on as if saved. Otherwise the whole payload
  // is written, and with it any change an earlier failed save left in memory.
  if (!EntityInstance) return {};
  // One write with the record's tag; a concurrent change fails it and is not retried.
  return EntityInstance->Update(*Instance);
}

}  // namespace yub::addon::elements::element
