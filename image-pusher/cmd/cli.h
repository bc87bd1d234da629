// The command line of yub-cli: one command per run, flags from the command line, else from
// their environment variable, else their default.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image-pusher/cmd/context.h"
#include "image-pusher/cmd/push_images.h"
#include "image-pusher/cmd/verify_integrity.h"

namespace yub::image_pusher::cmd {

inline constexpr std::string_view kProgramName = "image-pusher";

struct Help {
  std::string Text;
};

// One field per command; the parse fills the one that was chosen.
using Cli = std::variant<Help, PushImages, VerifyIntegrity, ChecksumPackage>;

struct ParseFailure {
  std::string Message;
  std::string Usage;  // of the command that was being parsed, or of the program
};

std::expected<Cli, ParseFailure> Parse(const std::vector<std::string>& args);

// "image-pusher: error: <first line>", each further line indented under it; trailing line ends dropped.
void PrintError(std::FILE* err, std::string_view text);

// Parses args (without the program name), runs the command and returns the exit status.
int Execute(const std::vector<std::string>& args, const Context& ctx);

}  // namespace yub::image_pusher::cmd
