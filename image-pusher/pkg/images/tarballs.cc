/*
 * Lists the image archives of a package folder and checks that package files really belong to the
 * package. The listing walks real folders and fails on the first entry that is not a ".tar". The
 * check walks in the same way but asks of each file where it resolves to, what kind it is and how
 * many names it has. The two are independent: the check ignores extensions, the listing ignores
 * link targets, so a caller that wants both guarantees runs the check first.
 */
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
  // "web.tar" and a bare ".tar" match; "web.tar.gz" and "web.TAR" do not. Callers pass a single
  // path element, so dots in folder names play no part.
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".tar") == 0;
}

// Depth first, in the order SortedNames gives. The first error ends the whole walk, and callers
// then discard what out has collected.
std::expected<void, Error> Walk(const std::string& path, const std::string& rel,
                                std::vector<std::string>& out) {
  auto names = common::sysfile::SortedNames(path);
  if (!names) return ListError(names.error().op, path, names.error().err);
  for (const auto& name : *names) {
    std::string child = path + "/" + name;
    // rel is empty at the top, which avoids a leading slash: "web.tar" there, "app/web.tar" one
    // level down.
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a folder is not entered; it is judged by its name
    // like a file.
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

// Returns a phrase for use inside a refusal. RefusalOf picks its sentence by the leading "not ",
// so that wording is part of the contract between them.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// What is wrong with a file that must be one of the package's own regular files; empty when
// nothing is. inside: the package's resolved root with a trailing "/".
std::string RefusalOf(const std::string& inside, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return fmt::format("refusing {}: {}", path, utils::SystemErrorText("lstat", path, errno));
  // The subject opens every later refusal. It speaks of the file itself unless the link branch
  // below renames it to the link and its target.
  std::string subject = path + ": it", resolved;
  if (S_ISLNK(st.st_mode)) {
    // With a null buffer realpath allocates the result by malloc, hence std::free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
    if (!target)
      return fmt::format("refusing the link {}: its target cannot be followed: {}", path,
                         utils::SystemErrorText("realpath", path, errno));
    resolved = target.get();
    // The trailing slash of inside is what makes a prefix test enough: "/opt/pkg/" does not match
    // "/opt/pkg2/a.tar".
    if (!resolved.starts_with(inside))
      return fmt::format("refusing the link {}: its target {} is outside the package", path, resolved);
    // Replaces the link's own data in st, so the kind and hard link tests below apply to the
    // target.
    if (::stat(resolved.c_str(), &st) != 0)
      return fmt::format("refusing the link {}: {}", path, utils::SystemErrorText("stat", resolved, errno));
    subject = fmt::format("the link {}: its target {}", path, resolved);
  } else {
    // A file that is no link itself can still be reached through a linked parent folder, and
    // resolving the whole path reveals that.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
      return fmt::format("refusing {}: {}", path, utils::SystemErrorText("realpath", path, errno));
    if (!std::string_view(real.get()).starts_with(inside))
      return fmt::format("refusing {}: it lies outside the package, in {}", path, real.get());
  }
  if (!S_ISREG(st.st_mode)) {
    const char* kind = KindOf(st.st_mode);
    // Avoids saying "not a regular file" twice. A FIFO reads "x: it is a FIFO, not a regular file
    // of the package", the fallback "x: it is not a regular file of the package".
    return std::string_view(kind).starts_with("not ")
               ? fmt::format("refusing {} is {} of the package", subject, kind)
               : fmt::format("refusing {} is {}, not a regular file of the package", subject, kind);
  }
  // Another name of the same file may lie anywhere on the file system.
  if (st.st_nlink > 1)
    return fmt::format("refusing {} has {} hard links, so it may be a file outside the package", subject,
                       static_cast<unsigned long>(st.st_nlink));
  return "";
}

// Descends only into real folders. A link to a folder goes to RefusalOf instead, which turns it
// down as outside the package or as no regular file.
std::expected<void, Error> CheckFilesBelow(const std::string& inside, const std::string& dir) {
  auto names = common::sysfile::SortedNames(dir);
  if (!names) return ListError(names.error().op, dir, names.error().err);
  for (const auto& name : *names) {
    std::string child = dir + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) return ListError("lstat", child, errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = CheckFilesBelow(inside, child); !r) return r;
      continue;
    }
    if (auto why = RefusalOf(inside, child); !why.empty()) return std::unexpected(Error(why));
  }
  return {};
}

// Resolves the package root so that it compares with other resolved paths; a root reached through
// a link would otherwise make its own files look foreign.
std::expected<std::string, Error> Inside(const std::string& package) {
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(package.c_str(), nullptr), &std::free);
  if (!root) return ListError("realpath", package, errno);
  std::string inside = root.get();
  // Skipped when the root is "/" itself, since "//" would match no resolved path.
  if (!inside.ends_with('/')) inside += '/';
  return inside;
}

}  // namespace

std::expected<void, Error> CheckPackageFiles(const std::string& package, const std::string& folder) {
  struct stat st;
  // A folder that is absent, is a link or is some other file passes here with nothing to check.
  // ListImageTarballs fails on each of these, so nothing is listed from it.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto inside = Inside(package);
  if (!inside) return std::unexpected(inside.error());
  return CheckFilesBelow(*inside, folder);
}

// Unlike the folder check, a missing path is refused here, so callers that tolerate absence must
// test for it first.
std::expected<void, Error> CheckPackageFile(const std::string& package, const std::string& path) {
  auto inside = Inside(package);
  if (!inside) return std::unexpected(inside.error());
  if (auto why = RefusalOf(*inside, path); !why.empty()) return std::unexpected(Error(why));
  return {};
}

std::expected<std::vector<std::string>, Error> ListImageTarballs(const std::string& root) {
  struct stat st;
  // A link in place of the folder is not followed, so it lands in the branch for non-folders even
  // when it points to one.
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
  // An existing but empty folder gives an empty list, not an error.
  if (auto r = Walk(root, "", out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace yub::image_pusher::pkg::images
