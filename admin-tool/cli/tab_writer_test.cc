#include "admin-tool/cli/tab_writer.h"

#include <gtest/gtest.h>

namespace yub::admin::cli {
namespace {

TEST(AlignTabs, PadsEachColumnBlockToTheWidestCell) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"no tabs\n", "no tabs\n"},
           {"\ta\n", "\ta\n"},
           // widest cell 24 + 1 -> 32: a 12-wide cell needs three tabs, a 24-wide one one tab
           {"  -h, --help\thelp\n      --host=\"127.0.0.1\"\thost\n",
            "  -h, --help\t\t\thelp\n      --host=\"127.0.0.1\"\thost\n"},
           // an empty line ends the block
           {"a\tx\n\nabcdefghij\ty\n", "a\tx\n\nabcdefghij\ty\n"},
           {"a\tx\nabcdefghij\ty\n", "a\t\tx\nabcdefghij\ty\n"},
           // an exact multiple of 8 still gets padding
           {"abcdefgh\tx\n", "abcdefgh\tx\n"},
           {"abcdefgh\tx\nab\ty\n", "abcdefgh\tx\nab\t\ty\n"},
           // second column aligned within the block of lines that have it
           {"\tabc\t1\n\tabcdefghijk\t2\n", "\tabc\t\t1\n\tabcdefghijk\t2\n"},
       }) {
    EXPECT_EQ(AlignTabs(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace yub::admin::cli
