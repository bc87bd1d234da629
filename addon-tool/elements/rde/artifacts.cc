/*
 * Turns the JSON files under one sub-folder of an artifact directory into typed records, one
 * record per file. ReadArtifacts asks HasSubFolder whether there is anything to walk, lists the
 * .json files, then takes each through a size-bounded read, FirstValue and the decoder driven by
 * the record type's own description. The first failure ends the call, so a caller gets either the
 * records of the whole sub-folder or an error, not a partial list.
 */
#include <sstream>

#include <fmt/format.h>

#include "addon-tool/elements/rde/rde.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/utils/files.h"
#include "addon-tool/utils/limits.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::elements::rde {
namespace {

// The first JSON value of the text (its nesting bounded); what follows it is not read.
errors::Result<nlohmann::json> FirstValue(const std::string& text) {
  auto value = common::boundedjson::ParseFirst(text);
  if (!value) return std::unexpected(errors::Foreign(value.error().message));
  return std::move(*value);
}

// Whether the artifact folder holds the sub-folder as a folder of its own (a link to one does not
// count). A missing artifact folder holds none.
errors::Result<bool> HasSubFolder(platform::Env& env, const std::string& artifact_dir, const std::string& sub) {
  auto entries = env.ListDir(artifact_dir);
  if (!entries) {
    // Existence is checked only after the listing failed: a folder that is there but cannot be
    // listed stays an error, so it is not mistaken for one that declares nothing.
    if (!utils::DirExists(artifact_dir, env)) return false;
    return std::unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.name == sub) return e.kind == platform::FileKind::kDirectory;
  }
  return false;
}

}  // namespace

template <class T>
errors::Result<std::vector<T>> ReadArtifacts(platform::Env& env, const std::string& artifact_dir,
                                             const std::string& sub) {
  auto present = HasSubFolder(env, artifact_dir, sub);
  if (!present) return std::unexpected(errors::Wrap(present.error()));
  std::vector<T> out;
  if (!*present) return out;
  auto files = utils::FindFilesWithExtension(utils::JoinPath(artifact_dir, sub), ".json", env);
  if (!files) return std::unexpected(errors::Wrap(files.error()));
  for (const auto& path : *files) {
    auto text = utils::ReadFileWithin(env, path, utils::kMaxJsonDocumentBytes, fmt::format("file '{}'", path));
    if (!text) return std::unexpected(text.error());
    auto value = FirstValue(*text);
    if (!value) return std::unexpected(plr::NewDocumentError(fmt::format("cannot read '{}'", path), value.error()));
    // A fresh record for each file, so nothing carries over from the file before.
    T record{};
    if (auto s = utils::DecodeJsonValue(*value, utils::TypeOf<T>(), &record); !s) {
      return std::unexpected(errors::Wrap(s.error(), path));
    }
    out.push_back(std::move(record));
  }
  return out;
}

// The template's body is visible only in this source file, so a further record type needs its own
// instantiation here or its callers fail to link.
template errors::Result<std::vector<localInterface>> ReadArtifacts(platform::Env&, const std::string&,
                                                                   const std::string&);
template errors::Result<std::vector<localEntityType>> ReadArtifacts(platform::Env&, const std::string&,
                                                                    const std::string&);
template errors::Result<std::vector<localInstance>> ReadArtifacts(platform::Env&, const std::string&,
                                                                  const std::string&);

}  // namespace yub::addon::elements::rde
