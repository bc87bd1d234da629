// The tool's one form of a time stamp in its records and aliases. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yub::addon::utils {

// The time in UTC in RFC 3339 form with up to nine fraction digits, trailing zeros dropped (no
// fraction at all when it is zero), and the zone "Z": "2024-05-06T07:08:09.5Z".
std::string FormatTimeRfc3339Nano(std::chrono::system_clock::time_point t);
// The same of the current time.
std::string NowRfc3339Nano();
// The n decimal digits of text at `at` as a number; false where one is missing or not a digit.
bool DigitsAt(std::string_view text, std::size_t at, std::size_t n, int& out);
// The reverse, for any RFC 3339 time ("Z" or an offset "+hh:mm"); none for another text.
std::optional<std::chrono::system_clock::time_point> ParseTimeRfc3339(std::string_view text);

}  // namespace yub::addon::utils
