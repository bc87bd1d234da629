// The signed solution folder as a boundary. A manifest's names become path components below the
// folder (actions, elements), command-line flags and sub-commands (inputs, operations) and
// terminal lines; each is checked when the manifest is read, so that a bad one ends the run
// before anything is sent. A file below the folder is opened only when no link lies on its way
// from the folder, so that only what the signed digest list covers is ever run or read.
// Pure functions, except CheckInside, which asks the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/utils/limits.h"

namespace yub::addon::solution {

// The largest manifest.yaml that is read (utils/limits.h).
inline constexpr std::uint64_t kMaxManifestBytes = utils::kMaxManifestBytes;

// Why the name cannot be one component of a path below the folder on either platform (a
// separator, "..", ":", a control character); empty when it can.
std::string PathNameProblem(std::string_view name);
// Why the text cannot be written on a terminal as it is (a control character); empty when it can.
std::string TerminalProblem(std::string_view text);
// Why the input name cannot become the flag "input-<name>"; empty when it can.
std::string InputNameProblem(std::string_view name);
// Why the operation name cannot become a sub-command; empty when it can.
std::string OperationNameProblem(std::string_view name);

// Each input once (names compared as their flags are, without regard to case, a multiline
// input's file flag included) and every name valid; the first problem, naming the input.
Status CheckInputNames(const InputList& inputs);
// Every name of the manifest: identity, inputs, operations with their inputs and actions,
// elements (unique) with their triggers' actions; the first problem, naming it.
Status CheckManifestNames(const Manifest& manifest);

// Succeeds when path is the folder or below it and no entry on the way from the folder down to
// path (path included) is a link or anything but a folder (a file, last). A missing entry ends
// the check: the caller's own open reports it.
Status CheckInside(const std::string& folder, const std::string& path,
                   platform::Env& env = platform::Env::Default());

}  // namespace yub::addon::solution
