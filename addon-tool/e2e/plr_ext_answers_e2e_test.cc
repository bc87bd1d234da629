// The real plr-ext against the pellory-fake program, behind the fault proxy of the test support,
// with answers of Pellory made hostile: an instance record nested 100,000 deep, an error
// document whose message holds bytes that are not UTF-8. Each run ends with one line that says
// what was read and why, exit status 1, no signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/fault_proxy.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";
constexpr char kInstances[] = ".*solutions_add_on_instance.*";

class AnswersTest : public PlrExtFakeTest {
 protected:
  AnswersTest() {
    UseManifest(std::string(kManifest) + "policies:\n  supportsMultipleInstances: true\n");
    testsupport::WriteFile(dir_ / "proxy-ca.pem", proxy_.ca().cert_pem);
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }
  std::string Upstream() const { return "https://127.0.0.1:" + fake_.port(); }
  // plr-ext connected through the proxy.
  RunResult Command(std::vector<std::string> words) {
    const std::vector<std::string> connection = {"--host",     "127.0.0.1", "--port", std::to_string(proxy_.port()),
                                                 "--username", "admin",     "--password", "pw",
                                                 "--certificate-file", dir_ / "proxy-ca.pem"};
    words.insert(words.end(), connection.begin(), connection.end());
    return Run(words, {{"PLR_EXT_DISABLE_DORVIK", "true"}});
  }
  static std::vector<std::string> ErrorLines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& l : Lines(err)) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  static void OneLineSaying(const RunResult& r, const std::string& text, const std::string& what) {
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;  // a signal would be 128 + its number
    const auto lines = ErrorLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << what << "\n" << r.err;
    EXPECT_NE(lines[0].find(text), std::string::npos) << what << "\n" << lines[0];
    EXPECT_EQ(lines[0].find("json.exception"), std::string::npos) << what << "\n" << lines[0];
  }

  // Instance a1 made, so that its record types exist for the reads that follow.
  void CreateInstance() {
    RunResult made = Command({"create", "instance", "--name", "a1", "--encryption-key", kKey});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  }

  testsupport::TempDir dir_{"answers-e2e"};
  testsupport::FaultProxy proxy_{Upstream(), testsupport::ReadFile(fake_.ca())};
};

TEST_F(AnswersTest, AnInstanceRecordNestedTooDeepIsRefusedAsItIsRead) {
  constexpr int kDepth = 100'000;
  const std::string deep = R"({"resultTotal":1,"pageCount":1,"page":1,"pageSize":25,"values":[{"id":"x","entity":)" +
                           std::string(kDepth, '[') + std::string(kDepth, ']') + "}]}";
  CreateInstance();
  Control("/_fake/fault", {{"method", "GET"}, {"path", kInstances}, {"status", 200}, {"body", deep}});
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"get instances", {"get", "instances"}},
      {"delete instance", {"delete", "instance", "--name", "a1", "--encryption-key", kKey}},
  };
  for (const auto& [name, words] : commands) {
    RunResult r = Command(words);
    OneLineSaying(r, "nesting deeper than 512 levels", name);
    EXPECT_NE(r.err.find("GET request to 'https://127.0.0.1:"), std::string::npos) << name << "\n" << r.err;
  }
}

// Shown to the user, and kept in the records of the failed operation, with U+FFFD in their place.
TEST_F(AnswersTest, AnErrorMessageWithBytesThatAreNotUtf8IsShownWithThemReplaced) {
  CreateInstance();
  struct Case {
    std::string name;
    std::string method, path;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"get instances", "GET", kInstances, {"get", "instances"}},
      {"create instance", "PUT", kInstances, {"create", "instance", "--name", "a2", "--encryption-key", kKey}},
  };
  for (const Case& k : cases) {
    Control("/_fake/fault",
            {{"method", k.method},
             {"path", k.path},
             {"status", 400},
             {"body", R"({"majorErrorCode":400,"minorErrorCode":"X","message":"Bad NOTUTF8 record"})"}});
    proxy_.Rewrite(k.method, k.path, "NOTUTF8", "\xff\xfe");
    RunResult r = Command(k.words);
    fake_.Control("DELETE", "/_fake/fault");
    proxy_.Clear();
    OneLineSaying(r, "returned 400 Bad Request: Bad \xef\xbf\xbd\xef\xbf\xbd record", k.name);
  }
}

}  // namespace
}  // namespace yub::addon
