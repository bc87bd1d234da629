/*
 * Checks a date range and asks the keeper to pack a support bundle for it. Do sends its dates as
 * they stand, so a caller that wants bad dates refused must run CheckDate first.
 */
#include "admin-tool/cli/model/support.h"

#include <cctype>

#include "admin-tool/cli/model/server.h"

namespace yub::admin::model {
namespace {

// The length test comes first so that the fixed positions exist, and the digit test comes before
// std::stoi so that it cannot throw. The month is checked before it indexes kDays.
bool IsDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2020 is a leap year, but 2100 is not: it divides by 100 and not by 400, so 2100-02-29 fails.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

std::expected<void, Error> CheckDate(const std::string& start, const std::string& end) {
  if (!IsDate(start)) return std::unexpected(Plain("start date " + start + " is invalid"));
  if (!IsDate(end)) return std::unexpected(Plain("end date " + end + " is invalid"));
  // Comparing the strings gives calendar order because both are zero-padded with the year first.
  // Equal dates pass.
  if (end < start) return std::unexpected(Plain("start date is greater than end data"));
  return {};
}

std::expected<std::string, Error> Support::Do(Server& s) const {
  messages::SupportMsg req;
  req.set_start(start);
  req.set_end(end);
  req.set_out(out);
  auto rep = Call(s, &messages::Keeper::Stub::Support, req, kSupportDeadline);
  if (!rep) return std::unexpected(rep.error());
  return "Support information has been packaged in " + rep->out() +
         " successfully. Please send it to Halvek to diagnose.\n";
}

}  // namespace yub::admin::model
