// The definition record of an element kind as the framework sees it: a record with a JSON mapping
// (utils/json_mapping.h) that the resolved definition text is decoded into, and the kind's
// operations on it. A kind's package writes its record type with the members
//
//   errors::Status Create(element::Context&);   // also Remove, Clean, Upgrade, CommitUpgrade,
//                                               // RollbackUpgrade
//   errors::Status PublishToTenants(element::Context&);  // only kinds with publish settings
//
// and its kind's row in the kind table (elements/elements.cc) names it as NewSpecOf<Record>.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::element {

struct Context;

class Spec {
 public:
  virtual ~Spec() = default;
  // Decodes the JSON text into the record with the relaxed decoder (texts where the record has
  // numbers or flags, any scalar where it has texts).
  virtual errors::Status Decode(std::string_view json) = 0;
  // The record has a field named Scope or Publish.
  virtual bool HasScope() const = 0;
  // The typed record, for the kind's own code: a T* of NewSpecOf<T>.
  virtual void* Record() = 0;

  virtual errors::Status Create(Context& ctx) = 0;
  virtual errors::Status Remove(Context& ctx) = 0;
  virtual errors::Status Clean(Context& ctx) = 0;
  virtual errors::Status Upgrade(Context& ctx) = 0;
  virtual errors::Status CommitUpgrade(Context& ctx) = 0;
  virtual errors::Status RollbackUpgrade(Context& ctx) = 0;
  // A record without publish settings fails: only kinds whose HasScope is true are asked.
  virtual errors::Status PublishToTenants(Context& ctx) = 0;
};
using SpecPtr = std::unique_ptr<Spec>;
// Makes a new zero-valued record of one kind.
using SpecType = SpecPtr (*)();

namespace detail {
bool HasFieldNamed(const utils::TypeInfo& type, std::string_view a, std::string_view b);
errors::Error NotOffered(std::string_view operation);
}  // namespace detail

template <class T>
class SpecOf final : public Spec {
 public:
  T record{};

  errors::Status Decode(std::string_view json) override { return utils::UnmarshalJsonRelaxed(json, &record); }
  bool HasScope() const override { return detail::HasFieldNamed(utils::TypeOf<T>(), "Scope", "Publish"); }
  void* Record() override { return &record; }

  errors::Status Create(Context& ctx) override { return record.Create(ctx); }
  errors::Status Remove(Context& ctx) override { return record.Remove(ctx); }
  errors::Status Clean(Context& ctx) override { return record.Clean(ctx); }
  errors::Status Upgrade(Context& ctx) override { return record.Upgrade(ctx); }
  errors::Status CommitUpgrade(Context& ctx) override { return record.CommitUpgrade(ctx); }
  errors::Status RollbackUpgrade(Context& ctx) override { return record.RollbackUpgrade(ctx); }
  errors::Status PublishToTenants(Context& ctx) override {
    if constexpr (requires { record.PublishToTenants(ctx); }) {
      return record.PublishToTenants(ctx);
    } else {
      return std::unexpected(detail::NotOffered("PublishToTenants"));
    }
  }
};

template <class T>
SpecPtr NewSpecOf() {
  return std::make_unique<SpecOf<T>>();
}

}  // namespace yub::addon::elements::element
