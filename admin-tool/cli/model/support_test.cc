/*
 * Runs CheckDate over a table of date ranges and compares the error text of each range that must
 * be refused.
 */
#include "admin-tool/cli/model/support.h"

#include <gtest/gtest.h>

namespace yub::admin::model {
namespace {

TEST(CheckDate, RealDaysInOrder) {
  struct Case {
    const char* start;
    const char* end;
    const char* error;  // "" when the range passes
  };
  // The rows cover a leap day, a missing one in 2021 and in 2100, a short form, a month 13, a 31st
  // of April, wrong separators and two valid dates in reverse order.
  for (const Case& c : std::vector<Case>{
           {"2018-01-01", "2026-12-15", ""},
           {"2021-03-01", "2021-03-01", ""},
           {"2020-02-29", "2020-03-01", ""},
           {"2021-02-29", "2021-03-01", "start date 2021-02-29 is invalid"},
           {"2021-2-1", "2021-03-01", "start date 2021-2-1 is invalid"},
           {"2021-03-01", "2021-13-01", "end date 2021-13-01 is invalid"},
           {"2021-03-01", "2100-02-29", "end date 2100-02-29 is invalid"},
           {"2021-03-01", "2021-04-31", "end date 2021-04-31 is invalid"},
           {"2021-03-01", "2021/03/02", "end date 2021/03/02 is invalid"},
           {"2021-03-02", "2021-03-01", "start date is greater than end data"},
       }) {
    auto r = CheckDate(c.start, c.end);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.start << " " << c.end;
    } else {
      // ASSERT leaves the test here if the range passed, because error() may not be read on a
      // result that holds a value.
      ASSERT_FALSE(r) << c.start << " " << c.end;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace yub::admin::model
