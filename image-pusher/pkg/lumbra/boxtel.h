// Copying one archive into a registry repository with the package's image-bundle tool.
// Safe to call from several threads at once: each call starts its own process.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::pkg::lumbra {

struct BoxtelAuth {
  std::string Username;
  std::string Password;
};

inline constexpr std::string_view kPasswordMask = "******";

// text with the secret replaced by the mask where it stands as an argument or value of its own:
// after the start, a blank, "=" or a quote, and before the end, a blank, a quote, ",", ";" or
// ":". Inside other words it stays, so a short secret does not garble the text nor give away
// where it occurs. An empty secret changes nothing.
std::string MaskSecret(std::string_view text, std::string_view secret);

// <root>/dependencies/boxtel/boxtel
std::string BoxtelProgram(const std::string& root);

// The tool's argument list (without the program) for one copy.
std::vector<std::string> BoxtelArgs(const std::string& archive, const std::string& repository,
                                    const BoxtelAuth& auth, bool verify_certs,
                                    const std::vector<std::string>& ca_files);

// Runs <root>/dependencies/boxtel/boxtel in the current folder and waits for it. The password
// reaches the tool on its command line only: it is masked in the error text, which carries the
// tool's combined output.
std::expected<void, utils::Error> BoxtelCopy(const std::string& root, const std::string& archive,
                                             const std::string& repository, const BoxtelAuth& auth,
                                             bool verify_certs, const std::vector<std::string>& ca_files);

}  // namespace yub::image_pusher::pkg::lumbra
