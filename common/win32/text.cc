/*
 * Converts between UTF-8 and UTF-16 by calling the system twice, first for the length and then to
 * fill a string of that size, and builds a command line by widening, quoting and joining its
 * arguments.
 */
#include "common/win32/text.h"

#include <windows.h>

namespace yub::win32 {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// Backslashes are literal except before a quote, where each one is doubled and the quote escaped;
// those before the closing quote are doubled too.
std::wstring QuoteArgument(std::wstring_view arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Only here is it known what the held-back backslashes precede: before a quote, one becomes
    // three (two for itself, one for the quote); before another character it stays one.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    // Even an empty argument adds two quotes, so an empty line means this is the first argument.
    if (!line.empty()) line += L' ';
    line += QuoteArgument(Wide(a));
  }
  return line;
}

}  // namespace yub::win32
