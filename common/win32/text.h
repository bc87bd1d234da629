// Text at the Windows system boundary: UTF-8 inside the programs, UTF-16 at the system, and
// command lines that the C runtime splits back into the same arguments. Windows only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yub::win32 {

// UTF-8 to UTF-16 and back; invalid input becomes the replacement character.
std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view s);

// One argument quoted so that the C runtime's split (CommandLineToArgvW) gives it back unchanged.
std::wstring QuoteArgument(std::wstring_view arg);
// The arguments quoted and joined with blanks.
std::wstring CommandLine(const std::vector<std::string>& argv);

}  // namespace yub::win32
