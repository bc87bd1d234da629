// Durations written the way Go writes them: "1h30m", "3m0s", "500ms", "1.5s", "-2us". Parse
// and Format behave as Go's time.ParseDuration and time.Duration.String, texts of their errors
// included.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace yub::goduration {

// A possibly signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h); "0" alone needs no unit.
std::expected<std::chrono::nanoseconds, std::string> Parse(std::string_view text);

// "72h3m0.5s", "1.5s", "500ms", "1µs", "0s": the largest units first, the seconds with the
// fraction that is needed, below one second in ms, µs or ns.
std::string Format(std::chrono::nanoseconds d);

}  // namespace yub::goduration
