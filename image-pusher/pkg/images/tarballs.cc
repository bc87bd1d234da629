#include "image-pusher/pkg/images/tarballs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/sysfile/sysfile.h"

namespace yub::image_pusher::pkg::images {
namespace {

using utils::Error;

std::unexpected<Error> ListError(const std::string& op, const std::string& path, int err) {
  return std::unexpected(Error("could not list images: " + utils::SystemErrorText(op, path, err)));
}

// The extension is what follows the last dot of the last path element.
bool IsTar(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".tar") == 0;
}

std::expected<void, Error> Walk(const std::string& path, const std::string& rel,
                                std::vector<std::string>& out) {
  auto names = common::sysfile::SortedNames(path);
  if (!names) return ListError(names.error().op, path, names.error().err);
  for (const auto& name : *names) {
    std::string child = path + "/" + name;
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) return ListError("lstat", child, errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = Walk(child, child_rel, out); !r) return r;
    } else if (!IsTar(name)) {
      return std::unexpected(Error(fmt::format("non image archive encountered in image: {}", child)));
    } else {
      out.push_back(std::move(child_rel));
    }
  }
  return {};
}

std::expected<void, Error> CheckLinksBelow(const std::string& inside, const std::string& dir) {
  auto names = common::sysfile::SortedNames(dir);
  if (!names) return ListError(names.error().op, dir, names.error().err);
  for (const auto& name : *names) {
    std::string child = dir + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) return ListError("lstat", child, errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = CheckLinksBelow(inside, child); !r) return r;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(child.c_str(), nullptr), &std::free);
    if (!resolved)
      return std::unexpected(Error(fmt::format("refusing the link {}: its target cannot be followed: {}", child,
                                               utils::SystemErrorText("realpath", child, errno))));
    if (!std::string_view(resolved.get()).starts_with(inside))
      return std::unexpected(
          Error(fmt::format("refusing the link {}: its target {} is outside the package", child, resolved.get())));
  }
  return {};
}

}  // namespace

std::expected<void, Error> CheckLinksInside(const std::string& package, const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(package.c_str(), nullptr), &std::free);
  if (!root) return ListError("realpath", package, errno);
  std::string inside = root.get();
  if (!inside.ends_with('/')) inside += '/';
  return CheckLinksBelow(inside, folder);
}

std::expected<std::vector<std::string>, Error> ListImageTarballs(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return ListError("lstat", root, errno);
  std::vector<std::string> out;
  if (!S_ISDIR(st.st_mode)) {
    // A file in place of the folder: judged like any entry, and an archive there has no
    // relative path to name a repository by.
    auto slash = root.rfind('/');
    std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    if (!IsTar(name)) return std::unexpected(Error(fmt::format("non image archive encountered in image: {}", root)));
    return std::unexpected(Error(fmt::format("could not list images: {} is not a folder", root)));
  }
  if (auto r = Walk(root, "", out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace yub::image_pusher::pkg::images
