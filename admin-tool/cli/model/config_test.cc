/*
 * Checks the text that validate and show print, by filling protobuf replies in memory and
 * comparing the whole output byte for byte. No keeper is contacted, so a failure points at the
 * formatting alone. Spacing, rules and line feeds are part of the expectation, and a change of
 * layout has to be made here as well.
 */
#include "admin-tool/cli/model/config.h"

#include <gtest/gtest.h>

#include "messages/messages.pb.h"

namespace yub::admin::model {
namespace {

// Four codes cover the validation words: 200, 207 and 503 have their own, and 404 stands for a
// code without one. The second detail shows a line feed turned into a blank. The third has 52
// characters, so 50 fill the first line and "yz" goes on below it with the other cells blank.
TEST(ValidationTable, GridWithWrappedCellsAndCodes) {
  messages::ValidateResponse rep;
  auto add = [&](int code, const std::string& name, bool required, const std::string& detail) {
    auto* i = rep.add_items();
    i->set_code(code);
    i->set_name(name);
    i->set_required(required);
    i->set_detail(detail);
  };
  add(200, "A", true, "");
  add(207, "ECS S3 Service", false, "two\nlines");
  add(503, "C", true, std::string(50, 'x') + "yz");
  add(404, "D", true, "");
  const std::string expected =
      "+----------------+----------+-------------+----------------------------------------------------+\n"
      "|      Name      | Required | Validation  |                       Detail                       |\n"
      "+================+==========+=============+====================================================+\n"
      "|       A        |    Y     |    Valid    |                                                    |\n"
      "+----------------+----------+-------------+----------------------------------------------------+\n"
      "| ECS S3 Service |    N     |   Warning   |                     two lines                      |\n"
      "+----------------+----------+-------------+----------------------------------------------------+\n"
      "|       C        |    Y     |   Invalid   | xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx |\n"
      "|                |          |             |                         yz                         |\n"
      "+----------------+----------+-------------+----------------------------------------------------+\n"
      "|       D        |    Y     | Unknow Code |                                                    |\n"
      "+----------------+----------+-------------+----------------------------------------------------+\n";
  EXPECT_EQ(FormatValidation(rep), expected);
}

// Types are added as 9, 2, 0, 5 and must come out as 0, 2, 5, 9. Having no URL, they print "N/A",
// and the AMAZON and Platforms titles appear although the reply holds nothing for them.
TEST(ShowText, EndpointsInTypeOrderWhateverTheReplyOrder) {
  messages::ConfigurationResponse rep;
  for (int t : {9, 2, 0, 5}) {
    auto* e = rep.add_endpoints();
    e->set_type(static_cast<messages::EndpointConfig::EndpointType>(t));
  }
  auto text = FormatConfiguration(rep, false);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "[ YUB Endpoint ]\n\tN/A\n[ Pellory ]\n\tN/A\n[ Cloudian Console ]\n\tN/A\n[ ECS Console ]\n\tN/A\n"
            "[ AMAZON ]\n\tN/A\n[ Platforms ]\n");
}

}  // namespace
}  // namespace yub::admin::model
