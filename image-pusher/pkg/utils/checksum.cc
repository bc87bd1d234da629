/*
 * Computes the package checksum by feeding one hash state with each file's name relative to the
 * root, directly followed by its content: bundles/op.tar holding "bundle" adds
 * "bundles/op.tarbundle". ChecksumPackage first collects the full list, member by member, with
 * Walk descending into folders, and then passes each entry to HashEntry. The list order, the form
 * of the names and the bytes fed are all part of the result, so changing one of them gives
 * unchanged packages a new checksum. The first error ends the calculation.
 */
#include "image-pusher/pkg/utils/checksum.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/sysfile/sysfile.h"
#include "image-pusher/pkg/utils/log.h"
#include "image-pusher/pkg/utils/path.h"
#include "image-pusher/pkg/utils/progress.h"

namespace yub::image_pusher::pkg::utils {
namespace {

// Appends every non-folder entry below dir, depth first, entries of a folder in byte order.
// Symbolic links are not followed: they are entries like files (hashed by HashEntry).
std::expected<void, Error> Walk(const std::string& dir, std::vector<std::string>& files) {
  auto names = common::sysfile::SortedNames(dir);
  if (!names)
    return std::unexpected(
        Error(fmt::format("could not walk {}: {}", dir, SystemErrorText(names.error().op, dir, names.error().err))));
  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(Error(fmt::format("could not walk {}: {}", path, SystemErrorText("lstat", path, errno))));
    // The entry was examined with lstat, so a link to a folder is listed, not entered, and a cycle
    // of links cannot make the walk endless.
    if (S_ISDIR(st.st_mode)) {
      // Descending on the spot puts a folder's files where the folder's own name sorts among its
      // neighbours. An empty folder adds nothing.
      if (auto r = Walk(path, files); !r) return r;
    } else {
      files.push_back(std::move(path));
    }
  }
  return {};
}

// Feeds one listed entry: a link as its target text (it is never followed, so it cannot pull in
// what lies outside the package), a regular file as its content. Anything else (a FIFO, a
// device, a socket) fails at once: it is opened without blocking and checked before it is read.
std::expected<void, Error> HashEntry(const std::string& path, XXH64_state_t* state, std::vector<char>& buf) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0)
    return std::unexpected(Error(fmt::format("Could not open file {} to hash: {}", path, SystemErrorText("lstat", path, errno))));
  if (S_ISLNK(lst.st_mode)) {
    // The buffer is one byte longer than the reported target. For a length of 10 it has 11 bytes,
    // so a result of 11 means the target grew and may be cut off. Some file systems report 0 for a
    // link, hence the fixed size.
    std::string target(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
      return std::unexpected(Error(fmt::format("Could not read files from {} to hash: {}", path, SystemErrorText("readlink", path, errno))));
    if (static_cast<size_t>(n) >= target.size())
      return std::unexpected(Error(fmt::format("Could not read files from {} to hash: the link changed while it was read", path)));
    // readlink adds no terminating zero, so the returned count sets how much is hashed.
    XXH64_update(state, target.data(), static_cast<size_t>(n));
    return {};
  }
  // The name may have been replaced since lstat: O_NOFOLLOW makes the open fail on a link, and
  // O_NONBLOCK keeps a FIFO without a writer from holding it up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(Error(fmt::format("Could not open file {} to hash: {}", path, SystemErrorText("open", path, errno))));
  struct stat st;
  // Asks the open descriptor, not the path, so the kind checked belongs to the very object that is
  // read.
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the reason is saved before it.
    int err = errno;
    ::close(fd);
    return std::unexpected(Error(fmt::format("Could not open file {} to hash: {}", path, SystemErrorText("fstat", path, err))));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(fmt::format("Could not open file {} to hash: it is not a regular file", path)));
  }
  for (;;) {
    // buf must not be empty: a read of zero bytes returns 0 and would pass for the end of the
    // file.
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(Error(fmt::format("Could not read files from {} to hash: {}", path, SystemErrorText("read", path, err))));
    }
    XXH64_update(state, buf.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return {};
}

// Lets a unique_ptr own the state, so the early error returns release it as well.
struct StateFree {
  void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};

}  // namespace

std::expected<std::string, Error> ChecksumPackage(const std::string& root) {
  struct stat st;
  // Follows links, unlike the checks below, so the root itself may be a link to the package
  // folder.
  if (::stat(root.c_str(), &st) != 0)
    return std::unexpected(Error(fmt::format("The directory ({}) does not exist", root)));
  std::unique_ptr<XXH64_state_t, StateFree> state(XXH64_createState());
  XXH64_reset(state.get(), 0);
  const std::string clean = CleanPath(root);

  std::vector<std::string> files;
  for (std::string_view member : paths) {
    std::string path = JoinPath(clean, member);
    struct stat mst;
    if (::lstat(path.c_str(), &mst) != 0) {
      // ENOTDIR comes up when the root is a file; the member is then just as absent as with
      // ENOENT.
      if (errno == ENOENT || errno == ENOTDIR)
        return std::unexpected(Error(fmt::format("expected path ({}) does not exist", path)));
      return std::unexpected(Error(fmt::format("could not walk {}: {}", path, SystemErrorText("stat", path, errno))));
    }
    if (S_ISDIR(mst.st_mode)) {
      if (auto r = Walk(path, files); !r) return std::unexpected(r.error());
    } else {
      // A member that is a file or a link is hashed as a single entry under its own name.
      files.push_back(path);
    }
  }

  ProgressBar bar("Generating checksum ...", files.size(), stderr);
  Logger warnings(stderr, -1);
  const std::string prefix = clean + "/";
  std::vector<char> buf(1 << 20);
  for (const auto& path : files) {
    // A progress bar that cannot be updated brings a warning and leaves the checksum alone.
    if (!bar.Add()) warnings.Warning("Could not update progressbar");
    std::string_view name = path;
    // For the root /p, "/p/images/a.tar" is hashed as "images/a.tar", so a package keeps its
    // checksum when it is moved.
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    XXH64_update(state.get(), name.data(), name.size());
    if (auto r = HashEntry(path, state.get(), buf); !r) return std::unexpected(r.error());
  }
  bar.Finish();

  XXH64_canonical_t canonical;
  // The canonical form has a fixed byte order, so the text is the same on any machine. Its 8 bytes
  // give two digits each, leading zeros included.
  XXH64_canonicalFromHash(&canonical, XXH64_digest(state.get()));
  std::string text;
  for (unsigned char byte : canonical.digest) text += fmt::format("{:02x}", byte);
  return text;
}

std::expected<void, Error> ValidateChecksum(const std::string& root, std::string_view expected) {
  auto sum = ChecksumPackage(root);
  if (!sum)
    return std::unexpected(Error("Could not calculate checksum for current path: " + sum.error().text, sum.error()));
  // An exact text comparison: upper-case digits or a trailing newline in expected count as a
  // mismatch.
  if (*sum == expected) return {};
  return std::unexpected(
      Error(fmt::format("The checksums are not matched!! Expected: {}, calculated: {}", expected, *sum)));
}

}  // namespace yub::image_pusher::pkg::utils
