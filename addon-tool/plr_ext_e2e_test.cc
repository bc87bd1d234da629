// The real plr-ext in a signed solution folder, against the pellory-fake program and openssl's
// s_server.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/solution/signed_folder_fixture.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::Background;
using testsupport::Bin;
using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::RunProgram;
using testsupport::RunResult;

constexpr const char* kManifest = "name: db\nversion: 1.0.0\nvendor: acme\nfriendlyName: Acme DB\n";

// Splits on '\n' without keeping it. A newline at the end adds no empty last element, but a blank
// line in the middle stays: "a\n\nb\n" gives "a", "", "b". Counts of output lines below rest on
// this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The pellory-fake program in a folder of its own.
class FakeProgram {
 public:
  // Returns once the port file has content, so a test can connect at once. Waits at most 20
  // seconds.
  FakeProgram() : process_({Bin("pellory-fake"), "--dir", dir_.path()}) {
    bool up = testsupport::Eventually([&] { return !ReadFile(dir_ / "port").empty(); },
                                      std::chrono::seconds(20));
    // EXPECT, since gtest's ASSERT macros cannot be used in a constructor. After a timeout the
    // object still exists, with whatever the port file then holds.
    EXPECT_TRUE(up) << process_.Err();
    port_ = ReadFile(dir_ / "port");
  }
  const std::string& port() const { return port_; }
  std::string ca() const { return dir_ / "ca.pem"; }
  std::string CollectorUrl() const { return "http://127.0.0.1:" + ReadFile(dir_ / "collector-port"); }
  // Reads the whole file again at each call, so the result is a snapshot and later requests need a
  // new call.
  std::vector<json> Journal() const { return JsonLines(dir_ / "journal.jsonl"); }
  std::vector<json> Reports() const { return JsonLines(dir_ / "reports.jsonl"); }
  // A control call with curl (the fake's own CA).
  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", ca(), "-X", method,
                                     "https://127.0.0.1:" + port_ + path};
    // The default null sends no body and no content type. An empty object is not null and is sent
    // as {}.
    if (!body.is_null()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }
    RunResult r = RunProgram(argv);
    // Without --fail, curl exits 0 on an HTTP error status too, so this catches only failures such
    // as a refused connection or a bad certificate.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions off, an answer that is not JSON comes back as a discarded value instead of
    // throwing.
    return json::parse(r.out, nullptr, false);
  }

 private:
  static std::vector<json> JsonLines(const std::string& path) {
    std::vector<json> out;
    for (const auto& line : Lines(ReadFile(path))) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  // Declared before process_, whose command line uses its path. Members are destroyed in reverse,
  // so the process object goes before its folder.
  testsupport::TempDir dir_{"pellory-fake"};
  Background process_;
  std::string port_;
};

// gtest builds a new fixture for each test, so no test sees another's folder or keys.
class PlrExtTest : public ::testing::Test {
 protected:
  PlrExtTest() {
    folder_.Put("manifest.yaml", kManifest);
    folder_.Sign(pki_.rsa, {pki_.ca.cert});
  }

  // The program's path is put in front of args. An empty cwd means the signed folder; a test that
  // wants another place must name it.
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::string stdin_data = "", std::string cwd = "") {
    args.insert(args.begin(), Bin("plr-ext"));
    RunOptions o{.stdin_data = std::move(stdin_data), .env = std::move(env),
                 .cwd = cwd.empty() ? folder_.path() : cwd};
    return RunProgram(args, o);
  }

  solution::fixture::VendorPki pki_;
  solution::fixture::SignedFolder folder_;
};

TEST_F(PlrExtTest, VersionInsideAndOutsideASolutionFolder) {
  testsupport::TempDir elsewhere("no-solution");
  RunResult outside = Run({"version"}, {}, "", elsewhere.path());
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("Current or provided folder is not a solutions folder"),
            std::string::npos) << outside.err;
  EXPECT_EQ(outside.out, "");

  RunResult plain = Run({"version"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto lines = Lines(plain.out);
  // ASSERT, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 5u) << plain.out;
  EXPECT_EQ(lines[0], "SDK: HEAD");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Runtime: (gcc|clang) .+"))) << lines[1];
  EXPECT_EQ(lines[2], "Solution Schema: 1.0.0");
  EXPECT_EQ(lines[3], "Instance Schema: 1.0.0");
  EXPECT_EQ(lines[4], "Environment: Development");
  EXPECT_EQ(plain.err, "");

  RunResult verbose = Run({"version", "-v"});
  ASSERT_EQ(verbose.exit_code, 0);
  EXPECT_EQ(Lines(verbose.out).size(), 6u);
  // Together with the count of six: -v appends one line and leaves the first five as they were.
  EXPECT_TRUE(verbose.out.starts_with(plain.out));

  RunResult document = Run({"--source", "stdin"}, {}, R"({"operation":"version"})");
  ASSERT_EQ(document.exit_code, 0) << document.err;
  EXPECT_EQ(document.out, plain.out);
}

TEST_F(PlrExtTest, BadInputSourcesAndCommandsExitOneWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--source", "xml"}, "Unrecognized input source 'xml'"},
      {{"--source", "json"}, "Input parameters in JSON format must be provided to --source-json flag"},
      {{"frobnicate"}, "Unknown command \"frobnicate\" for \"plr-ext\""},
      {{"version", "--frob"}, "Unknown flag: --frob"},
      {{"get", "certificates"}, "Flag host is required."},
      {{"get", "certificates", "--host", "127.0.0.1", "--port", "0"},
       "Flag port must be between 1 and 65535."},
  };
  // Each case runs in the signed folder, so the error comes from its arguments and not from the
  // folder check.
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
  }
  // A port from the environment is read with its base prefix: 0443 is octal.
  RunResult octal = Run({"get", "certificates", "--host", "127.0.0.1"}, {{"PLR_EXT_PORT", "0443"}});
  EXPECT_EQ(octal.exit_code, 1);
  // 4*64 + 4*8 + 3 = 291. Read as decimal, the port would be 443 and the message would not contain
  // 291.
  EXPECT_NE(octal.err.find("291"), std::string::npos) << octal.err;
}

TEST_F(PlrExtTest, GetCertificatesPrintsTheChainAndWritesTheFile) {
  solution::fixture::Pki pki;
  auto ca = pki.SelfSigned("Server CA", true);
  auto leaf = pki.Issue("127.0.0.1", ca, false);
  const int port = testsupport::FreePort();
  // -cert_chain makes the server send the CA after the leaf. The server ends after 10 connections,
  // and the successful probe below uses one of them.
  Background server({"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert",
                     leaf.cert, "-key", leaf.key, "-cert_chain", ca.cert, "-naccept", "10"});
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return RunProgram({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}).exit_code == 0; },
      std::chrono::seconds(20)));

  testsupport::TempDir out("certs");
  const std::string file = out / "out.pem";
  // Longer than the two certificates, so a write that did not truncate the file would leave x's at
  // its end and fail the comparison below.
  testsupport::WriteFile(file, std::string(20000, 'x'));
  RunResult r = Run({"get", "certificates", "--host", "127.0.0.1", "--port", std::to_string(port),
                     "-o", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, leaf.pem + ca.pem);
  EXPECT_EQ(ReadFile(file), r.out);

  const std::string fresh = out / "fresh.pem";
  // Also covers the singular command word, the long flag and a file that does not exist yet.
  r = Run({"get", "certificate", "--host", "127.0.0.1", "--port", std::to_string(port),
           "--output", fresh}, {}, "", "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // st_mode holds the file type as well; the mask keeps the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(fresh), leaf.pem + ca.pem);
}

}  // namespace
}  // namespace yub::addon
