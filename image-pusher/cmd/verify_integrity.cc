/*
 * Implements the two integrity commands: one compares the package with the checksum in the
 * context, the other prints the checksum of a given directory.
 */
#include "image-pusher/cmd/verify_integrity.h"

#include <fmt/format.h>

#include "image-pusher/pkg/utils/checksum.h"

namespace yub::image_pusher::cmd {

using pkg::utils::Error;

std::expected<void, Error> Run(const VerifyIntegrity&, const Context& ctx) {
  auto valid = pkg::utils::ValidateChecksum(ctx.ExecDir, ctx.ExpectedChecksum);
  // Any error from the validation ends up under this heading, whether from a mismatch or a failed
  // calculation; the cause is kept in the text.
  if (!valid) return std::unexpected(Error("The packages are not intact: " + valid.error().text, valid.error()));
  fmt::print(ctx.Out, "The packages are intact\n");
  std::fflush(ctx.Out);
  return {};
}

std::expected<void, Error> Run(const ChecksumPackage& opts, const Context& ctx) {
  auto sum = pkg::utils::ChecksumPackage(opts.Package);
  if (!sum)
    return std::unexpected(Error(
        fmt::format("Could not calculate checksum for given path {}: {}", opts.Package, sum.error().text), sum.error()));
  // Prints the bare value and a line end, so a build script can capture it without stripping
  // words.
  fmt::print(ctx.Out, "{}\n", *sum);
  std::fflush(ctx.Out);
  return {};
}

}  // namespace yub::image_pusher::cmd
