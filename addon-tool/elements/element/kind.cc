/*
 * Runs a named operation of an element and works out where its artifacts lie. The public
 * operations of elemType pass their name to execute, which finds the method, takes the element
 * from the manifest, sets the artifact folder where the kind has deliverables, and builds the
 * spec. The method is then called on that spec with a narrowed copy of the context. Any failure on
 * the way returns before the operation starts.
 */
#include "addon-tool/elements/element/kind.h"

#include <map>

#include "addon-tool/elements/element/template.h"
#include "addon-tool/global/global.h"
#include "addon-tool/solution/boundary.h"
#include "addon-tool/solution/folder.h"
#include "common/encoding/quote.h"
#include "addon-tool/utils/files.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::elements::element {
namespace {

using Operation = errors::Status (Spec::*)(Context&);

// The keys must match the names passed to execute letter for letter, or the operation is reported
// as not existing. std::less<> lets find take a string_view without building a string.
const std::map<std::string, Operation, std::less<>>& Operations() {
  static const std::map<std::string, Operation, std::less<>> ops = {
      {"Create", &Spec::Create},
      {"Remove", &Spec::Remove},
      {"Clean", &Spec::Clean},
      {"Upgrade", &Spec::Upgrade},
      {"CommitUpgrade", &Spec::CommitUpgrade},
      {"RollbackUpgrade", &Spec::RollbackUpgrade},
      {"PublishToTenants", &Spec::PublishToTenants},
  };
  return ops;
}

}  // namespace

namespace detail {

bool HasFieldNamed(const utils::TypeInfo& type, std::string_view a, std::string_view b) {
  // A type without a field list has an empty function here, and calling that would throw.
  if (!type.fields) return false;
  for (const auto& f : type.fields()) {
    if (f.name == a || f.name == b) return true;
  }
  return false;
}

errors::Error NotOffered(std::string_view operation) {
  return errors::Newf("element operation {} is not supported by this element type", operation);
}

}  // namespace detail

bool elemType::HasScope() const {
  // Once a spec type is set, its own answer counts and has_scope_ is ignored.
  if (!spec_type_) return has_scope_;
  return spec_type_()->HasScope();
}

errors::Result<SpecPtr> elemType::resolveSpec(const Context& ctx, const solution::Element& element) const {
  auto text = RenderSpec(ctx, element);
  if (!text) return std::unexpected(text.error());
  // A null spec is a success and means the element has no spec text; callers must tell it from an
  // error.
  if (!*text) return SpecPtr();
  SpecPtr spec = NewSpec();
  if (!spec) return std::unexpected(errors::Newf("element type {} is not implemented", name_));
  if (auto decoded = spec->Decode(**text); !decoded) return std::unexpected(errors::Wrap(decoded.error()));
  return spec;
}

errors::Status elemType::execute(Context& ctx, std::string_view operation) const {
  // Looked up first, so an unknown name fails before the context is touched.
  auto op = Operations().find(operation);
  if (op == Operations().end()) return std::unexpected(errors::Newf("element operation {} does not exist", operation));
  if (!ctx.Manifest) return std::unexpected(errors::Newf("element {} does not exist", ctx.ElementName));
  auto element = ctx.Manifest->Elements.Get(ctx.ElementName);
  if (!element) return std::unexpected(element.error());
  if (has_deliverables_) {
    auto dir = GetElementArtifactDir(ctx.Folder, (*element)->Name);
    if (!dir) return std::unexpected(dir.error());
    // Set on the caller's context before the spec is rendered and the context copied, so both
    // steps get it. It stays set there even when a later step fails.
    ctx.ArtifactDirectory = *dir;
  }
  auto spec = resolveSpec(ctx, **element);
  if (!spec) return std::unexpected(spec.error());
  // An element without spec text still runs its operation, on a new spec that nothing was decoded
  // into.
  if (!*spec) {
    *spec = NewSpec();
    if (!*spec) return std::unexpected(errors::Newf("element type {} is not implemented", name_));
  }
  // The operation reads and writes properties under "<element>.".
  Context narrowed = ctx;
  // For the element "web" the key "port" becomes "web.port". The prefixed bag goes into the copy
  // because ctx may serve another operation; set there, the prefix would pile up as
  // "web.web.port".
  if (ctx.Properties) narrowed.Properties = ctx.Properties->WithPrefix((*element)->Name + ".");
  return ((**spec).*(op->second))(narrowed);
}

// The element argument is not used, here or in the operations below: execute finds the element by
// ctx.ElementName, so that name decides what runs.
errors::Status elemType::Clean(Context& ctx, const solution::Element&) const { return execute(ctx, "Clean"); }
errors::Status elemType::CommitUpgrade(Context& ctx, const solution::Element&) const {
  return execute(ctx, "CommitUpgrade");
}
errors::Status elemType::Create(Context& ctx, const solution::Element&) const { return execute(ctx, "Create"); }
errors::Status elemType::PublishToTenants(Context& ctx, const solution::Element&) const {
  return execute(ctx, "PublishToTenants");
}
errors::Status elemType::Remove(Context& ctx, const solution::Element&) const { return execute(ctx, "Remove"); }
errors::Status elemType::RollbackUpgrade(Context& ctx, const solution::Element&) const {
  return execute(ctx, "RollbackUpgrade");
}
errors::Status elemType::Upgrade(Context& ctx, const solution::Element&) const { return execute(ctx, "Upgrade"); }

// With the folder "/s" and the name "Portal" this gives "/s/Portal/dist" in the shell and
// "/s/portal" otherwise.
std::string ElementArtifactDirIn(const std::string& solution_folder, const std::string& name, bool shell) {
  if (shell) return utils::JoinPath(utils::JoinPath(solution_folder, name), "dist");
  return utils::JoinPath(solution_folder, utils::ToLower(name));
}

errors::Result<std::string> GetElementArtifactDir(solution::SolutionFolder* solution_folder, const std::string& name) {
  // Checked before the name becomes part of a path, so a name that does not fit is never looked up
  // on disk.
  if (auto problem = solution::PathNameProblem(name); !problem.empty()) {
    return std::unexpected(errors::Newf("{} does not name a folder inside the solution folder: {}",
                                        common::encoding::GoQuote(name), problem));
  }
  if (solution_folder == nullptr) {
    return std::unexpected(errors::New("current or provided folder is not a solutions folder"));
  }
  auto folder = solution_folder->GetSolutionFolder();
  if (!folder) return std::unexpected(folder.error());
  const bool shell = global::IsShellExecutionContext();
  platform::Env& env = solution_folder->Env();
  std::string dir = ElementArtifactDirIn(*folder, name, shell);
  // When neither spelling exists, dir keeps the lower-case path and goes on to the check below. In
  // the shell there is no second spelling to try, as the name is used as written.
  if (!shell && !env.Stat(dir, false)) {
    // Folders shipped with the name as written ("Portal/") are taken where no lower-case one exists.
    if (std::string as_written = utils::JoinPath(*folder, name); env.Stat(as_written, false)) dir = as_written;
  }
  // Whichever folder is taken, no link may lie on its way.
  if (auto inside = solution::CheckInside(*folder, dir, env); !inside) return std::unexpected(inside.error());
  return dir;
}

}  // namespace yub::addon::elements::element
