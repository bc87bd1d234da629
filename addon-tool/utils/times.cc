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

std::string NowRfc3339Nano() { return FormatTimeRfc3339Nano(std::chrono::system_clock::now()); }

}  // namespace yub::addon::utils
