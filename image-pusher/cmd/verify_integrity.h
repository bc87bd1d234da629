// The package integrity commands: verify-integrity, and the hidden checksum used when a
// package is built.
#pragma once

#include <expected>
#include <string>

#include "image-pusher/cmd/context.h"
#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::cmd {

struct VerifyIntegrity {};

struct ChecksumPackage {
  std::string Package;
};

std::expected<void, pkg::utils::Error> Run(const VerifyIntegrity& opts, const Context& ctx);
std::expected<void, pkg::utils::Error> Run(const ChecksumPackage& opts, const Context& ctx);

}  // namespace yub::image_pusher::cmd
