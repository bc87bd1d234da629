/*
 * Pushes the archives of a package's bundles and images folders into a registry project. Run turns
 * the options into credentials and a function that names repositories. pushImages then checks the
 * package files before the first copy and calls pushToRepo for each folder, bundles first and only
 * when the cluster is not external. pushToRepo lists the archives, opens the log and gives each
 * archive its own retries on a parallel runner. An error in the bundles stops the run before the
 * images start.
 */
#include "image-pusher/cmd/push_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "image-pusher/pkg/images/tarballs.h"
#include "image-pusher/pkg/utils/log.h"
#include "image-pusher/pkg/utils/parallelize.h"
#include "image-pusher/pkg/utils/path.h"
#include "image-pusher/pkg/utils/retry.h"

namespace yub::image_pusher::cmd {
namespace {

namespace utils = pkg::utils;

// Replaces the first occurrence only, and a value without the placeholder is used as it is. With
// root "/opt/pkg" the default becomes "/opt/pkg/push-image.log".
std::string PushLogPath(const std::string& value, const std::string& root) {
  std::string path = value;
  auto at = path.find(kInstallerDirVariable);
  if (at != std::string::npos) path.replace(at, std::string_view(kInstallerDirVariable).size(), root);
  return path;
}

}  // namespace

std::expected<void, Error> Run(const PushImages& opts, const Context& ctx) {
  const std::string project = opts.Project;
  // The project is captured by value, so the function does not depend on opts staying alive.
  RepositoryFunc repository = [project](const std::string& path) { return utils::JoinPath(project, path); };
  return pushImages(ctx, {opts.Username, opts.Password}, repository, opts);
}

std::expected<void, Error> pushImages(const Context& ctx, const pkg::lumbra::BoxtelAuth& auth,
                                      const RepositoryFunc& repository, const CommonPushArgs& args) {
  // Checked before either folder is touched, so a bad value pushes nothing at all.
  if (args.Concurrency < 1) return std::unexpected(Error("concurrency must be equal or greater than 1"));
  // Only the package's own files reach boxtel, and only the package's own boxtel runs: anything
  // else is refused before anything is pushed.
  if (args.IsExternalCluster == "false") {
    // The condition is the same as for the push of this folder further down. The two must stay in
    // step, or bundles would be pushed unchecked.
    if (auto r = pkg::images::CheckPackageFiles(ctx.ExecDir, utils::JoinPath(ctx.ExecDir, "bundles")); !r)
      return std::unexpected(r.error());
  }
  if (auto r = pkg::images::CheckPackageFiles(ctx.ExecDir, utils::JoinPath(ctx.ExecDir, "images")); !r)
    return std::unexpected(r.error());
  // A missing one fails each copy, as a program that cannot be started does.
  const std::string boxtel = pkg::lumbra::BoxtelProgram(ctx.ExecDir);
  // lstat sees a link itself, so a dangling link counts as present and goes through the check
  // instead of being taken for missing.
  if (struct stat st; ::lstat(boxtel.c_str(), &st) == 0) {
    if (auto r = pkg::images::CheckPackageFile(ctx.ExecDir, boxtel); !r)
      return std::unexpected(r.error());
  }
  if (args.IsExternalCluster == "false") {
    // Returning here means that images are not attempted after a failed bundle.
    if (auto r = pushToRepo(ctx, utils::JoinPath(ctx.ExecDir, "bundles"), auth, repository, args); !r) return r;
  }
  return pushToRepo(ctx, utils::JoinPath(ctx.ExecDir, "images"), auth, repository, args);
}

std::expected<void, Error> pushToRepo(const Context& ctx, const std::string& folder,
                                      const pkg::lumbra::BoxtelAuth& auth, const RepositoryFunc& repository,
                                      const CommonPushArgs& args) {
  auto archives = pkg::images::ListImageTarballs(folder);
  if (!archives) return std::unexpected(archives.error());

  const std::string log_path = PushLogPath(args.PushImageLog, ctx.ExecDir);
  // Append mode matters because one run may open the same log twice, once per folder, and earlier
  // runs are kept as well.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // Saved at once, since building the logger or formatting text may overwrite errno. It is used
  // only when fd is negative.
  int open_errno = errno;
  utils::Logger log(ctx.Out, fd);
  // Without the file the lines still reach standard output and the push goes on.
  if (fd < 0)
    log.Warning(fmt::format("Could not open push log {}: {}", log_path,
                            utils::SystemErrorText("open", log_path, open_errno)));

  // Comes after listing and opening the log, so an unreadable folder is reported ahead of a bad
  // retry count, and still before any copy from this folder.
  if (args.Retries < 1) return std::unexpected(Error("attempts must be equal or greater than 1"));

  const std::size_t total = archives->size();
  // Handles one archive. rel is its path below folder, and index plus one gives the progress text,
  // so index 2 of 5 archives shows as "3/5".
  auto work = [&](const std::string& rel, std::size_t index) -> std::expected<void, Error> {
    // "app/web.tar" becomes "app/web". The subtraction cannot wrap, because the listing admits
    // only names that end in those four characters.
    std::string repository_path = rel.substr(0, rel.size() - 4);  // listed archives end in ".tar"
    utils::Retry retry{std::chrono::seconds(10), std::chrono::seconds(120), args.Retries};
    return retry.WithRetries([&](int n, bool will_retry) -> std::expected<void, Error> {
      const std::string repo = repository(repository_path);
      log.Info(fmt::format("Pushing images in attmept {}", n),
               {{"attempt", std::to_string(n)}, {"progress", fmt::format("{}/{}", index + 1, total)}, {"uri", repo}});
      // The option says skip while the argument says verify, hence the negation.
      auto copied = pkg::lumbra::BoxtelCopy(ctx.ExecDir, utils::JoinPath(folder, rel), repo, auth,
                                            !args.SkipVerifyCerts, args.CertCA);
      if (copied) return {};
      log.Warning(fmt::format("Failed to push image in attempt {}", n),
                  {{"attempt", std::to_string(n)}, {"will-retry", will_retry ? "true" : "false"}, {"uri", repo}});
      // Names the repository path in the text and passes the original error along. It is logged on
      // each failed attempt and returned, so the retry helper sees the failure.
      Error failure(fmt::format("Failed to push image {}: {}", repository_path, copied.error().text), copied.error());
      log.Error(failure.text);
      return std::unexpected(failure);
    });
  };
  auto summary = utils::Parallelize<std::string>(args.Concurrency, *archives, work);
  // A failed archive does not return from this function directly; its error surfaces here, after
  // the runner has handed back its summary.
  if (auto failed = summary.Error()) {
    log.Error("Failed to push images, please check the logs");
    return std::unexpected(*failed);
  }
  log.Info("Finish pushing images");
  return {};
}

}  // namespace yub::image_pusher::cmd
