// The real plr-ext in a signed solution folder, against the pellory-fake program and openssl's
// s_server.
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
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

// The version command needs a solution folder but no server. The same command is then given in
// three forms whose outputs are compared with each other.
TEST_F(PlrExtTest, VersionInsideAndOutsideASolutionFolder) {
  testsupport::TempDir elsewhere("no-solution");
  // The last argument is the working directory. It holds no solution, so the command fails there
  // and prints nothing on standard output.
  RunResult outside = Run({"version"}, {}, "", elsewhere.path());
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("Current or provided folder is not a solutions folder"),
            std::string::npos) << outside.err;
  EXPECT_EQ(outside.out, "");

  RunResult plain = Run({"version"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto lines = Lines(plain.out);
  // An exact count, so a line added to the plain output must be added here and to the verbose
  // count of 6 below.
  ASSERT_EQ(lines.size(), 5u) << plain.out;
  EXPECT_EQ(lines[0], "SDK: HEAD");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Runtime: (gcc|clang) .+"))) << lines[1];
  EXPECT_EQ(lines[2], "Solution Schema: 1.0.0");
  EXPECT_EQ(lines[3], "Instance Schema: 1.0.0");
  EXPECT_EQ(lines[4], "Environment: Development");
  EXPECT_EQ(plain.err, "");

  RunResult verbose = Run({"version", "-v"});
  ASSERT_EQ(verbose.exit_code, 0);
  // Verbose output is the five plain lines unchanged with one more after them.
  EXPECT_EQ(Lines(verbose.out).size(), 6u);
  EXPECT_TRUE(verbose.out.starts_with(plain.out));

  // With --source stdin the command itself comes from the document's "operation", and the output
  // must equal that of the plain command line.
  RunResult document = Run({"--source", "stdin"}, {}, R"({"operation":"version"})");
  ASSERT_EQ(document.exit_code, 0) << document.err;
  EXPECT_EQ(document.out, plain.out);
}

// The end of a run waits for the usage reports only: not for helper threads that never end on
// their own (the interrupt handlers' helper among them), which made every run last 5 s more.
TEST_F(PlrExtTest, ARunEndsWithoutWaitingForItsHelperThreads) {
  // Both commands end without contacting a server, so the time measured is that of the program
  // alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version", "--trace"}, std::vector<std::string>{"create", "instance", "--help"}}) {
    const auto start = std::chrono::steady_clock::now();
    RunResult r = Run(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    // The limit lies below the 5 s that a wait for helper threads would add, with the remaining
    // 4.5 s left for a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds(4500)) << args[0];
  }
  // Only the entry point's own task is counted: no usage report was started.
  RunResult traced = Run({"version", "--trace"});
  // The colour codes around "tasks" are optional in the pattern, so it matches with and without
  // coloured output. The line break after =1 rules out 10 or more.
  EXPECT_TRUE(std::regex_search(traced.out + traced.err,
                                std::regex("Completing background tasks +(\x1b\\[[0-9]+m)?tasks(\x1b\\[0m)?=1\n")))
      << traced.out << traced.err;
}

// Faults in the command line give exit status 1 and their message on standard error only, without
// the usage text.
TEST_F(PlrExtTest, BadInputSourcesAndCommandsExitOneWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows go from the input source through the command and its flags to the values of the
  // flags, so each one gets a step further before it fails.
  const std::vector<Case> cases = {
      {{"--source", "xml"}, "Unrecognized input source 'xml'"},
      {{"--source", "json"}, "Input parameters in JSON format must be provided to --source-json flag"},
      {{"frobnicate"}, "Unknown command \"frobnicate\" for \"plr-ext\""},
      {{"version", "--frob"}, "Unknown flag: --frob"},
      {{"get", "certificates"}, "Flag host is required."},
      {{"get", "certificates", "--host", "127.0.0.1", "--port", "0"},
       "Flag port must be between 1 and 65535."},
  };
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
  // Read as octal, 0443 is 4*64 + 4*8 + 3 = 291. The port in the connection error therefore shows
  // how the text was read; a decimal reading would give 443.
  EXPECT_NE(octal.err.find("291"), std::string::npos) << octal.err;
}

// A real TLS server presents a leaf and its CA. The command must print both and write the same
// text to a file, whether that file exists already or is new.
TEST_F(PlrExtTest, GetCertificatesPrintsTheChainAndWritesTheFile) {
  solution::fixture::Pki pki;
  auto ca = pki.SelfSigned("Server CA", true);
  auto leaf = pki.Issue("127.0.0.1", ca, false);
  const int port = testsupport::FreePort();
  // The server ends after ten connections, and each successful probe below uses up one of them as
  // well as each run of the command.
  Background server({"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert",
                     leaf.cert, "-key", leaf.key, "-cert_chain", ca.cert, "-naccept", "10"});
  // The server needs a moment to start listening. Connecting through bash until it works keeps the
  // first run from meeting a closed port.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return RunProgram({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}).exit_code == 0; },
      std::chrono::seconds(20)));

  testsupport::TempDir out("certs");
  const std::string file = out / "out.pem";
  // Old content is put in place first, so a write that left some of it behind would show up in the
  // comparison with the output.
  testsupport::WriteFile(file, std::string(20000, 'x'));
  RunResult r = Run({"get", "certificates", "--host", "127.0.0.1", "--port", std::to_string(port),
                     "-o", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The leaf comes first, then its issuer, just as the server sends them.
  EXPECT_EQ(r.out, leaf.pem + ca.pem);
  EXPECT_EQ(ReadFile(file), r.out);

  const std::string fresh = out / "fresh.pem";
  // The singular "certificate" and the long --output are other spellings of the same command and
  // flag.
  r = Run({"get", "certificate", "--host", "127.0.0.1", "--port", std::to_string(port),
           "--output", fresh}, {}, "", "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may write, everyone may
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(fresh), leaf.pem + ca.pem);
}

// Runs the trust command against the fake, which serves as certificate library and as collector of
// usage reports. The tests judge a run by what the fake has stored and logged.
class TrustTest : public PlrExtFakeTest {
 protected:
  RunResult Trust(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
                  std::string stdin_data = "") {
    std::vector<std::string> args = {"trust"};
    args.insert(args.end(), extra.begin(), extra.end());
    // emplace does nothing if the key is there already, so a test that passes its own collector
    // address keeps it.
    env.emplace("PLR_EXT_COLLECTOR_URL", fake_.CollectorUrl());
    return Run(args, env, stdin_data);
  }
  // Read afresh from the fake at every call, so it shows the library as it is after the latest
  // run.
  json Library() { return fake_.Control("GET", "/_fake/state")["libraryCertificates"]; }
  // Reports are sent in the background; the program waits for them before it exits.
  std::vector<json> Reports() { return fake_.Reports(); }
};

// The library holds certificates without trailing line breaks, so the expected text is cut in the
// same way. An empty string comes back unchanged.
std::string Trimmed(std::string pem) {
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  return pem;
}

// Two equal runs: the first adds the certificate, the second finds it. The journal, the sessions
// and the reports are then checked for both together.
TEST_F(TrustTest, AddsTheVendorCertificateOnceAndReportsIt) {
  RunResult first = Trust(Connection());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("Adding solution add-on certificate to Pellory certificate library"),
            std::string::npos) << first.out;
  json library = Library();
  ASSERT_EQ(library.size(), 1u) << library;
  EXPECT_EQ(library[0]["certificate"], Trimmed(pki_.ca.pem));
  // The alias is "addon.", the vendor and a UTC time with small t and z, whose fraction of one to
  // nine digits may be missing.
  EXPECT_TRUE(std::regex_match(library[0]["alias"].get<std::string>(),
                               std::regex(R"(^addon\.acme_\d{4}-\d\d-\d\dt\d\d:\d\d:\d\d(\.\d{1,9})?z$)")))
      << library[0]["alias"];

  RunResult again = Trust(Connection());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Solution add-on certificate is already trusted"), std::string::npos)
      << again.out;
  EXPECT_EQ(Library().size(), 1u);

  auto journal = fake_.Journal();
  ASSERT_FALSE(journal.empty());
  int posts = 0;
  for (const auto& r : journal) {
    // The id joins the command, vendor, name and version, with the dots of 1.0.0 turned into
    // dashes. Every request must carry it, the login included.
    EXPECT_EQ(r["headers"].value("x-halvek-nebrix-client-request-id", ""), "plrext-trust-acme-db-1-0-0")
        << r["method"] << " " << r["path"];
    if (r["method"] == "POST" && r["path"] == "/cloudapi/1.0.0/ssl/certificateLibrary") ++posts;
  }
  // One post over both runs, so the second did not even try to add the certificate again.
  EXPECT_EQ(posts, 1);
  json sessions = fake_.Control("GET", "/_fake/state")["sessions"];
  // Each run logs in once and must end its session as well; a session left open would show as not
  // deleted.
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) EXPECT_TRUE(s["deleted"].get<bool>()) << s;

  auto reports = Reports();
  // The second run is reported too, although it changed nothing.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(std::regex_match(reports[0]["path"].get<std::string>(),
                               std::regex("/api/collectors/plr-ext\\.v0/instances/[0-9a-f]{64}/batch")))
      << reports[0]["path"];
  // ordered_json keeps the keys in the order they were sent. Plain json sorts them, and the check
  // of their order below would then say nothing about the report.
  auto body = nlohmann::ordered_json::parse(reports[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"@table", "schema_version", "cli", "plr", "add_on",
                                            "operation"}));
  EXPECT_EQ(body["operation"]["name"], "trust");
  EXPECT_EQ(body["operation"]["status"], "SUCCESS");
  EXPECT_EQ(body["plr"]["plr_instance"], "dorvik-1");
  EXPECT_EQ(body["plr"]["version"], "10.6.0.0");
  // Comparing the dumped text checks the order of these inner keys along with their values.
  EXPECT_EQ(body["add_on"].dump(), R"({"vendor":"acme","name":"db","version":"1.0.0"})");
}

// Three runs show which source wins: a flag goes before the document, and the document before the
// environment.
TEST_F(TrustTest, ConnectionFromTheEnvironmentAndFromADocument) {
  std::map<std::string, std::string> env = {
      {"PLR_EXT_HOST", "127.0.0.1"},     {"PLR_EXT_PORT", fake_.port()},
      {"PLR_EXT_USERNAME", "admin"},     {"PLR_EXT_PASSWORD", "pw"},
      {"PLR_EXT_CERTIFICATE_FILE", fake_.ca()}};
  // No connection flag is passed, so host, port, login and CA file can only have come from the
  // environment.
  RunResult from_env = Trust({}, env);
  EXPECT_EQ(from_env.exit_code, 0) << from_env.err;

  // "Host" with a capital and the port as a number are deliberate: the document's names are
  // matched without regard to case, and its values need not be strings.
  json doc = {{"operation", "trust"}, {"Host", "127.0.0.1"}, {"port", std::stoi(fake_.port())},
              {"username", "admin"}, {"password", "pw"}, {"certificate-file", fake_.ca()}};
  // The environment names a host that cannot be reached, so success proves that the document's
  // host was used.
  RunResult from_doc = Run({"--source", "stdin"}, {{"PLR_EXT_HOST", "wrong.invalid"},
                                                   {"PLR_EXT_COLLECTOR_URL", fake_.CollectorUrl()}},
                           doc.dump());
  EXPECT_EQ(from_doc.exit_code, 0) << from_doc.err;
  EXPECT_NE(from_doc.out.find("already trusted"), std::string::npos) << from_doc.out;

  doc["Host"] = "wrong.invalid";
  // Now the document and the environment are both wrong, and only the flag has the right host.
  RunResult flag_wins = Run({"--source", "stdin", "--host", "127.0.0.1"},
                            {{"PLR_EXT_HOST", "wrong.invalid"}}, doc.dump());
  EXPECT_EQ(flag_wins.exit_code, 0) << flag_wins.err;
  // The first run added the certificate and the two after it found it there.
  EXPECT_EQ(Library().size(), 1u);
}

TEST_F(TrustTest, AManifestThatFailsItsSignatureCheckWritesNothing) {
  // Written after the folder was signed, so the manifest no longer matches its signature.
  testsupport::WriteFile(folder_ / "manifest.yaml", std::string(kManifest) + "description: changed\n");
  RunResult r = Trust(Connection());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Vendor certificate validation failed for file"),
            std::string::npos) << r.err;
  EXPECT_TRUE(Library().empty());
  // The library being empty does not show whether an attempt was made. The journal does, as it
  // would also hold a post that was turned down.
  for (const auto& req : fake_.Journal()) {
    EXPECT_FALSE(req["method"] == "POST" && req["path"] == "/cloudapi/1.0.0/ssl/certificateLibrary");
  }
}

// All faults are gathered and printed at once, in a fixed order: host, then port, then login.
TEST_F(TrustTest, ValidationMessagesComeTogether) {
  RunResult none = Trust();
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("Flag host is required.\nPellory API token or username and password is required."),
            std::string::npos) << none.err;
  RunResult port = Trust({"--port", "0"});
  EXPECT_NE(port.err.find("Flag host is required.\nFlag port must be between 1 and 65535.\n"
                          "Pellory API token or username and password is required."),
            std::string::npos) << port.err;
  // The checks run before any connection, so the fake has not seen a single request.
  EXPECT_TRUE(fake_.Journal().empty());
}

// Reports are counted over all the runs of this test, so each number includes those from earlier
// runs.
TEST_F(TrustTest, NoReportWhenSwitchedOffOrWithoutTheUsageDataId) {
  RunResult off = Trust(Connection(), {{"PLR_EXT_DISABLE_DORVIK", "true"}});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  RunResult flag = Trust(Connection());
  ASSERT_EQ(flag.exit_code, 0) << flag.err;
  // The flag form: --disable-dorvik on the command line.
  RunResult flag_off = Trust([&] {
    auto a = Connection();
    a.push_back("--disable-dorvik");
    return a;
  }());
  ASSERT_EQ(flag_off.exit_code, 0) << flag_off.err;
  // Of the three runs so far, the first was switched off by the environment and the third by the
  // flag.
  EXPECT_EQ(Reports().size(), 1u);  // the run in between
  fake_.Control("POST", "/_fake/config", {{"dorvikId", ""}});
  RunResult no_id = Trust(Connection());
  ASSERT_EQ(no_id.exit_code, 0) << no_id.err;
  // Still 1, so the last run sent no report.
  EXPECT_EQ(Reports().size(), 1u);
}

// Reporting is a side task: neither an error answer nor a late one may alter the exit status of
// the command.
TEST_F(TrustTest, AFailingOrSlowCollectorChangesNothing) {
  fake_.Control("POST", "/_fake/config", {{"collectorStatus", 500}});
  RunResult failing = Trust(Connection());
  EXPECT_EQ(failing.exit_code, 0) << failing.err;
  // The failed report is not mentioned on standard error either.
  EXPECT_EQ(failing.err, "");
  // The answer takes 30 s while the run below is stopped after 25 s. A program that waited for the
  // collector to answer would be caught as timed out.
  fake_.Control("POST", "/_fake/config", {{"collectorStatus", 200}, {"collectorDelayMs", 30000}});
  RunOptions o;
  // Started directly instead of through Trust, because this run needs a time limit of its own.
  RunResult slow = RunProgram(
      [&] {
        std::vector<std::string> a = {Bin("plr-ext"), "trust"};
        auto c = Connection();
        a.insert(a.end(), c.begin(), c.end());
        return a;
      }(),
      {.env = {{"PLR_EXT_COLLECTOR_URL", fake_.CollectorUrl()}}, .cwd = folder_.path(),
       .timeout = std::chrono::seconds(25)});
  EXPECT_FALSE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, 0) << slow.err;
}

TEST_F(TrustTest, ALoginAnsweredUnavailableTwiceSucceeds) {
  // The path is a regular expression, hence the escaped dots. The fault is used up after two
  // answers, so the third login attempt gets through.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/sessions.*"}, {"status", 503}, {"times", 2}});
  RunResult retried = Trust(Connection());
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(Library().size(), 1u);
}

TEST_F(TrustTest, ALibraryAlwaysFailingStoresNothing) {
  // No "times" is given here, so the fault stays in force and repeated attempts cannot get past
  // it.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary"}, {"status", 500}});
  RunResult failed = Trust(Connection());
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("ERROR"), std::string::npos) << failed.err;
  EXPECT_TRUE(Library().empty());
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // A failed run is reported as well, with the status ERROR.
  EXPECT_EQ(json::parse(reports[0]["body"].get<std::string>())["operation"]["status"], "ERROR");
}

// A distinctive password is sent through a failing login with tracing on, then looked for in
// everything the run has produced.
TEST_F(TrustTest, SecretsStayOutOfEveryOutput) {
  testsupport::TempDir logs("logs");
  const std::string log = logs / "trace.log";
  RunResult r = Trust({"--trace", "--log-file", log, "--host", "127.0.0.1", "--port", fake_.port(),
                        "--username", "admin", "--password", "Pw#Secret9", "--certificate-file",
                        fake_.ca()});
  EXPECT_EQ(r.exit_code, 1);  // a password the fake does not know
  // The log must hold something, or the search in it below would pass without having checked
  // anything.
  EXPECT_FALSE(ReadFile(log).empty());
  for (const std::string& text : {r.out, r.err, ReadFile(log)}) {
    EXPECT_EQ(text.find("Pw#Secret9"), std::string::npos) << text;
  }
  // The usage reports leave the machine too, so their bodies are searched in the same way.
  for (const auto& report : Reports()) {
    EXPECT_EQ(report["body"].get<std::string>().find("Pw#Secret9"), std::string::npos);
  }
  // A mistyped secret flag is named, its value is not repeated.
  RunResult typo = Trust({"--passwrd", "Pw#Secret9"});
  EXPECT_EQ(typo.exit_code, 1);
  EXPECT_NE(typo.err.find("Unknown flag: --passwrd"), std::string::npos) << typo.err;
  EXPECT_EQ(typo.err.find("Pw#Secret9"), std::string::npos);
}

}  // namespace
}  // namespace yub::addon
