#include "addon-tool/utils/times.h"

#include <fmt/format.h>

namespace yub::addon::utils {

std::string FormatTimeRfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto days = floor<std::chrono::days>(ns);
  year_month_day date{sys_days(days)};
  auto rest = ns - days;  // within the day, never negative
  auto h = duration_cast<hours>(rest);
  auto m = duration_cast<minutes>(rest - h);
  auto s = duration_cast<seconds>(rest - h - m);
  auto frac = (rest - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), h.count(), m.count(), s.count());
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

bool DigitsAt(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> ParseTimeRfc3339(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  if (!DigitsAt(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !DigitsAt(text, 5, 2, mo) || text[7] != '-' ||
      !DigitsAt(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !DigitsAt(text, 11, 2, h) ||
      text[13] != ':' || !DigitsAt(text, 14, 2, mi) || text[16] != ':' || !DigitsAt(text, 17, 2, s))
    return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t at = 19;
  nanoseconds frac{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    long long value = 0;
    int n = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n) {
      if (n < 9) value = value * 10 + (text[at] - '0');
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) value *= 10;
    frac = nanoseconds(value);
  }
  minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    if (!DigitsAt(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !DigitsAt(text, at + 4, 2, om))
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

std::string NowRfc3339Nano() { return FormatTimeRfc3339Nano(std::chrono::system_clock::now()); }

}  // namespace yub::addon::utils
