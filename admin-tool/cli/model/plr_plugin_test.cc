/*
 * Checks the decoding and printing of the plug-in document without a keeper. JSON literals go
 * through DecodePluginDocument, and then either the printed block or the error text is compared.
 * One test takes a full and a sparse document, the other takes texts that must be refused.
 */
#include "admin-tool/cli/model/plr_plugin.h"

#include <gtest/gtest.h>

namespace yub::admin::model {
namespace {

TEST(PluginDocument, PrintedBlock) {
  // The key "unknown" holds an array to show that a key outside the decoder's tables is ignored
  // whatever its type.
  auto doc = DecodePluginDocument(
      R"({"pluginName":"Yubrel Storage","vendor":"Halvek","description":"Object storage","version":"2.1.0",)"
      R"("license":"L","link":"https://halvek.example","tenant_scoped":true,"provider_scoped":false,"enabled":true,)"
      R"("id":"urn:ext:7","plugin_status":"ready","resourcePath":"/tenant/System/uiPlugins/x",)"
      R"("apiUrl":"https://yub.example:8443/api/v1","unknown":[1]})");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(FormatInstallPluginInfo(*doc),
            "[Installed Plugin Info]\n"
            "\tYUB public URL\t: https://yub.example:8443/\n"
            "[Plugin Detail]\n"
            "\tPlugin Name\t: Yubrel Storage\n"
            "\tVendor\t\t: Halvek\n"
            "\tVersion\t\t: 2.1.0\n"
            "\tEnabled\t\t: true\n"
            "\tID\t\t: urn:ext:7\n"
            "\tPlugin Status\t: ready\n"
            "\tTenant Scoped\t: true\n"
            "\tProvider Scoped\t: false\n"
            "\tDescription\t: Object storage\n"
            "\tLicense\t\t: L\n"
            "\tLink\t\t: https://halvek.example\n"
            "\tResource Path\t: /tenant/System/uiPlugins/x\n");

  // With one key given, the missing apiUrl selects the hint line and the flags print as false.
  auto empty = DecodePluginDocument(R"({"pluginName":"Yubrel"})");
  ASSERT_TRUE(empty);
  std::string block = FormatInstallPluginInfo(*empty);
  EXPECT_TRUE(block.starts_with("[Installed Plugin Info]\n\tCan't get YUB public URL now, please run 'yub ui show' "
                                "to try again\n[Plugin Detail]\n\tPlugin Name\t: Yubrel\n"))
      << block;
  EXPECT_NE(block.find("\tEnabled\t\t: false\n"), std::string::npos);
}

TEST(PluginDocument, NotADocumentIsADecodeError) {
  // The inputs fail at different stages: the first two in the parser, the array at the object
  // check, the last two on a field of the wrong type.
  for (const char* bad : {"", "not json", "[1]", R"({"enabled":"yes"})", R"({"id":3})"}) {
    auto doc = DecodePluginDocument(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_TRUE(doc.error().Text().starts_with("Decode error: ")) << doc.error().Text();
  }
}

}  // namespace
}  // namespace yub::admin::model
