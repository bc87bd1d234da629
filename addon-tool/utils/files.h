// File and folder helpers of the add-on tool. Stateless; every call goes through the platform Env.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::utils {

using errors::Error;
using errors::Result;
using errors::Status;

// True when the path exists (links followed) and is not a folder.
bool FileExists(const std::string& path, platform::Env& env = platform::Env::Default());
// True when the path exists and is a folder; false on any failure.
bool DirExists(const std::string& path, platform::Env& env = platform::Env::Default());

// An absolute path unchanged; a relative one joined to the working folder and cleaned.
Result<std::string> GetAbsPath(const std::string& path,
                               platform::Env& env = platform::Env::Default());

// Every regular file below root (depth first, names ascending, links neither followed nor
// counted, root first) whose extension equals ext (".zip") without regard to case, in visiting
// order.
Result<std::vector<std::string>> FindFilesWithExtension(
    const std::string& root, const std::string& ext, platform::Env& env = platform::Env::Default());
// The one such file; "no file with extension ..." or "more than one file with extension: ...".
Result<std::string> FindSingleFileWithExtension(const std::string& root, const std::string& ext,
                                                platform::Env& env = platform::Env::Default());
// Files directly in dir (name order) whose name without its extension equals base, ignoring case.
Result<std::vector<std::string>> FindFilesInDirWithoutExtension(
    const std::string& dir, const std::string& base, platform::Env& env = platform::Env::Default());

// Lexical path helpers: Clean drops ".", resolves "..", collapses separators ("" gives ".").
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// The suffix from the last "." of the final element ("/" and "\" end an element); "" when none.
std::string PathExt(std::string_view path);

}  // namespace yub::addon::utils
