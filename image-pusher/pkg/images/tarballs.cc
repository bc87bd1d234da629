#include "image-pusher/pkg/images/tarballs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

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

}  // namespace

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
