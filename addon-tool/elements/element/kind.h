// The element kind: elemType, the one implementation of elements::Type, which runs an element's
// operations on a definition record of the kind; the registry lookups of the kinds a manifest's
// `type` may name; the artifact folders of elements. The registry is the kind table of
// elements/elements.cc, which defines the lookups (library yub_addon_elements: whoever looks kinds
// up links it); it is filled once, at start-up or on the first lookup, and read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/elements/element/spec.h"
#include "addon-tool/elements/type.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::elements::element {

class elemType : public elements::Type {
 public:
  elemType(std::string name, std::string friendly_name, bool has_deliverables, bool requires_slz,
           bool is_mutable, bool has_scope, SpecType spec_type = nullptr)
      : name_(std::move(name)), friendly_name_(std::move(friendly_name)),
        has_deliverables_(has_deliverables), requires_slz_(requires_slz), is_mutable_(is_mutable),
        has_scope_(has_scope), spec_type_(spec_type) {}

  errors::Status Clean(Context& ctx, const solution::Element& element) const override;
  errors::Status CommitUpgrade(Context& ctx, const solution::Element& element) const override;
  errors::Status Create(Context& ctx, const solution::Element& element) const override;
  const std::string& Name() const override { return name_; }
  const std::string& FriendlyName() const override {
    return friendly_name_.empty() ? name_ : friendly_name_;
  }
  bool HasDeliverables() const override { return has_deliverables_; }
  // From the bound record (a field named Scope or Publish), else the flag given.
  bool HasScope() const override;
  bool IsMutable() const override { return is_mutable_; }
  SpecPtr NewSpec() const override { return spec_type_ ? spec_type_() : nullptr; }
  errors::Status PublishToTenants(Context& ctx, const solution::Element& element) const override;
  errors::Status Remove(Context& ctx, const solution::Element& element) const override;
  bool RequiresSLZ() const override { return requires_slz_; }
  errors::Status RollbackUpgrade(Context& ctx, const solution::Element& element) const override;
  errors::Status Upgrade(Context& ctx, const solution::Element& element) const override;

  // The element's definition, templates run over the context (its bag not narrowed to the element),
  // decoded into a new definition record; none when the element has no definition.
  errors::Result<SpecPtr> resolveSpec(const Context& ctx, const solution::Element& element) const;

  // Runs the named operation ("Create", "Remove", "Clean", "Upgrade", "CommitUpgrade",
  // "RollbackUpgrade", "PublishToTenants") on the context's element: its artifact folder set for
  // kinds with deliverables, its definition resolved (a zero-valued record without definition), and
  // the operation called with a copy of the context whose bag is narrowed to "<element>.".
  errors::Status execute(Context& ctx, std::string_view operation) const;

 private:
  friend void BindSpecType(const std::string& name, SpecType type);

  std::string name_;
  std::string friendly_name_;
  bool has_deliverables_;
  bool requires_slz_;
  bool is_mutable_;
  bool has_scope_;
  SpecType spec_type_;
};

// The registry entry of the kind name; "invalid element type %s" for any other name.
errors::Result<const elements::Type*> GetManifestType(const std::string& name);

// Every registered kind, in the registry's order.
std::vector<const elements::Type*> Kinds();

// Binds another definition record type to a registered kind (tests put a stand-in in place of the
// table's record), before any command runs. An unknown name raises a fault (a fault of the
// program, not of its input).
void BindSpecType(const std::string& name, SpecType type);

// The artifact folder of an element or action program: the solution folder joined with the name
// in lower case, or with the name as written where only that folder exists; in the shell
// execution context, with the name as written and "dist".
// No folder: "current or provided folder is not a solutions folder".
errors::Result<std::string> GetElementArtifactDir(solution::SolutionFolder* folder, const std::string& name);
std::string ElementArtifactDirIn(const std::string& solution_folder, const std::string& name, bool shell);
// The artifact folder of every element whose kind has deliverables, so that a folder that is a
// link is refused before the operation starts; the first failure. Unknown kinds are passed over
// (the operation reports them). Defined with the registry lookups.
errors::Status ValidateElementArtifactDirs(solution::SolutionFolder& folder, const solution::Manifest& manifest);

}  // namespace yub::addon::elements::element
