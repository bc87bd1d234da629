/*
 * Looks up, searches and rewrites file paths, touching the disk only through the Env passed in.
 * The two extension searches share one recursive walk that appends to a single vector, and the
 * single-file search then judges just the length of that list. Found paths below a folder are
 * built by JoinPath and so come out cleaned. An Env failure that is reported gets wrapped once, in
 * the public function, not at each level of the recursion.
 */
#include "addon-tool/utils/files.h"

#include "addon-tool/utils/text.h"

namespace yub::addon::utils {
namespace {

using platform::FileKind;

// Walks below path; false from visit ends the walk.
Status Walk(platform::Env& env, const std::string& path, FileKind kind,
            std::vector<std::string>& found, const std::string& ext) {
  // A root that is itself a regular file ends here at once, so a search started on "a.zip" yields
  // that one path.
  if (kind != FileKind::kDirectory) {
    // A link is not followed, also when its name fits: it may lead out of the folder.
    if (kind == FileKind::kRegular && EqualFold(PathExt(path), ext)) found.push_back(path);
    return {};
  }
  auto entries = env.ListDir(path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    auto child = JoinPath(path, e.name);
    // One folder that cannot be listed ends the whole walk; the caller then returns the error and
    // drops the paths found so far.
    if (auto s = Walk(env, child, e.kind, found, ext); !s) return s;
  }
  return {};
}

}  // namespace

bool FileExists(const std::string& path, platform::Env& env) {
  auto info = env.Stat(path, true);
  // A failed Stat reads as "not there", whatever its reason.
  return info && info->kind != FileKind::kDirectory;
}

bool DirExists(const std::string& path, platform::Env& env) {
  auto info = env.Stat(path, true);
  return info && info->kind == FileKind::kDirectory;
}

Result<std::string> GetAbsPath(const std::string& path, platform::Env& env) {
  if (env.IsAbsolute(path)) return path;
  auto wd = env.WorkingDir();
  if (!wd) return std::unexpected(errors::Wrap(wd.error()));
  return JoinPath(*wd, path);
}

Result<std::vector<std::string>> FindFilesWithExtension(const std::string& root,
                                                        const std::string& ext,
                                                        platform::Env& env) {
  std::vector<std::string> found;
  auto info = env.Stat(root, false);
  if (!info) return std::unexpected(errors::Wrap(info.error()));
  if (auto s = Walk(env, root, info->kind, found, ext); !s) {
    return std::unexpected(errors::Wrap(s.error()));
  }
  return found;
}

Result<std::string> FindSingleFileWithExtension(const std::string& root, const std::string& ext,
                                                platform::Env& env) {
  auto files = FindFilesWithExtension(root, ext, env);
  // Already wrapped by FindFilesWithExtension.
  if (!files) return std::unexpected(files.error());
  if (files->empty()) {
    return std::unexpected(errors::Newf("no file with extension {} found at: {}", ext, root));
  }
  if (files->size() > 1) {
    return std::unexpected(
        errors::Newf("more than one file with extension: {} found at: {}", ext, root));
  }
  return files->front();
}

Result<std::vector<std::string>> FindFilesInDirWithoutExtension(const std::string& dir,
                                                                const std::string& base,
                                                                platform::Env& env) {
  auto entries = env.ListDir(dir);
  if (!entries) return std::unexpected(errors::Wrap(entries.error()));
  std::vector<std::string> found;
  for (const auto& e : *entries) {
    if (e.kind == FileKind::kDirectory) continue;
    std::string_view name = e.name;
    // Just the last extension goes: "icon.tar.gz" is compared as "icon.tar".
    name.remove_suffix(PathExt(name).size());
    if (EqualFold(name, base)) found.push_back(JoinPath(dir, e.name));
  }
  return found;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(pos, slash - pos);
    // After the last part this passes path.size() and ends the loop; a trailing slash yields one
    // empty part, which is skipped.
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../../a" stays whole, while "/../a"
      // becomes "/a" because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this case an empty a would turn the relative "b" into "/b". Two empty parts give "",
  // not ".".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += "/";
  joined += b;
  return CleanPath(joined);
}

std::string PathExt(std::string_view path) {
  // The test comes before the decrement, so the unsigned index stops at 0 without wrapping.
  for (std::size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i));
  }
  return "";
}

}  // namespace yub::addon::utils
