// yub endpoint|pellory|db set and show against the real yub-keeper on loopback ports, with the
// Pellory fake and the real PostgreSQL of the "postgres" fixture.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <random>
#include <regex>

#include "keeper/service/aes.h"
#include "keeper/service/base64.h"
#include "testing/keeper.h"
#include "testing/pellory_fake.h"
#include "testing/pg_fixture.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/pty.h"
#include "testing/test_certs.h"

namespace {

using yub::testsupport::Bin;
using yub::testsupport::KeeperDir;
using yub::testsupport::KeeperProcess;
using yub::testsupport::PelloryFake;
using yub::testsupport::ReadFile;
using yub::testsupport::RunInPty;
using yub::testsupport::RunProgram;
using yub::testsupport::RunResult;
using yub::testsupport::YubArgv;

RunResult Yub(const KeeperProcess& k, const std::vector<std::string>& args) {
  return yub::testsupport::RunYub(k, args);
}

// The value of a key in the properties file ("key = value" lines).
std::string ConfValue(const KeeperDir& d, const std::string& key) {
  // The key is searched with the newline before it, so "url" can't match the end of a longer key.
  // The match starts at that newline, so the value lies key.size() + 4 further on: one for the
  // newline, three for " = ". For "wyx.region" that is 14 characters.
  std::string text = ReadFile(d.ConfFile());
  auto at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 4;
  // On a last line with no newline, find gives npos and the count becomes huge; substr then stops
  // at the end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

// Builds one line of the printed blocks: a tab, the label filled with spaces to 30 columns, then
// ": " and the value. "URL" gets 27 spaces and "api token" 21, the counts that the regex in the
// first test spells out. A label over 30 characters would be cut.
std::string Line(const std::string& label, const std::string& value) {
  std::string padded = label;
  padded.resize(30, ' ');
  return "\t" + padded + ": " + value + "\n";
}

// The question RunInPty waits for before it types the answer paired with it. Tests that run
// without a terminal have nobody to answer it, so they use an accepted certificate, plain HTTP or
// a run meant to fail.
const char kTrust[] = "Do you trust this certificate for the SSL connection?";

// The keeper checks the middleware at start-up (and at its first heartbeat when that comes
// after), validating Pellory too: let those checks pass before counting Pellory calls.
void WaitForStartUpChecks(const KeeperDir& dir) {
  // Counts the finished checks in the log by the four messages that can end one, whatever the
  // outcome. It reads the log afresh on each poll.
  auto checks = [&] {
    std::string log = dir.LogText();
    size_t n = 0;
    for (const char* end : {"[checkAndStart] YUB can not be auto started as", "[checkAndStart] YUB is running",
                            "[checkAndStart] Failed to auto start YUB", "[checkAndStart] Started YUB middleware"})
      for (size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(yub::testsupport::Eventually([&] { return checks() >= 1; }, std::chrono::seconds(30)));
  // The result is dropped on purpose: a second check comes only when the first heartbeat runs one,
  // so its absence after two seconds is no failure.
  yub::testsupport::Eventually([&] { return checks() >= 2; }, std::chrono::seconds(2));
}

// Runs the same set twice against one keeper. The first run needs a terminal to accept the
// certificate; the second has none and must pass on the stored fingerprint alone.
TEST(EndpointCommands, PellorySetWithApiTokenAsksOnceAndTestsTheToken) {
  PelloryFake plr;
  plr.AddApiToken("refresh-123");
  KeeperDir dir;
  // The directory is declared before the process so that it outlives it: locals are destroyed in
  // reverse order, the keeper first.
  KeeperProcess keeper(dir);
  WaitForStartUpChecks(dir);
  std::string fp = yub::testsupport::FingerprintHex(plr.https().leaf().cert_pem);

  // The URL is given with a trailing slash, while the stored value is compared with BaseUrl()
  // without it, so this also covers the trimming.
  auto first = RunInPty(YubArgv(keeper, {"pellory", "set", "--url", plr.BaseUrl() + "/",
                                         "--api-token", "refresh-123"}),
                        {{kTrust, "y\n"}}, {{"TERM", "dumb"}});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  // The expected text has "\r\n" because a terminal turns each newline written to it into that
  // pair. Runs through Yub are compared with a plain "\n".
  EXPECT_NE(first.output.find("The target endpoint claims below SSL certificate.\r\n"
                              "[CommonName]                   : 127.0.0.1\r\n"),
            std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("[Fingerprint]                  : " + fp), std::string::npos);
  EXPECT_EQ(ConfValue(dir, "wyx.plr-endpoint.ssl-fingerprint"), fp);
  EXPECT_EQ(ConfValue(dir, "wyx.plr-endpoint.url"), plr.BaseUrl());

  auto tokens = plr.https().Requests("POST", "/oauth/provider/token");
  // ASSERT rather than EXPECT, since the next lines index the first request and must not run on an
  // empty list. Exactly one token request shows that the set tests the token once.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].Header("Accept"), "application/json;version=37.0");
  EXPECT_EQ(tokens[0].body, "grant_type=refresh_token&refresh_token=refresh-123");
  auto pages = plr.https().Requests("GET", "/api/admin/rights/query");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Header("Accept"), "application/*;version=37.0");
  // One query for page 1 is expected; a further page would raise the count checked above.
  EXPECT_EQ(pages[0].raw_query, "page=1&pageSize=128");

  // Accepted once: the second run asks nothing, and prints the block with the token masked.
  auto second = Yub(keeper, {"pellory", "set", "--url", plr.BaseUrl(), "--api-token", "refresh-123"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  // regex_match has to cover the whole output, so a repeated question or any extra line fails. The
  // dots of the URL are escaped to stand for themselves. The mask is twelve characters drawn from
  // the letters of YUBMASK and "*", which the real token "refresh-123" can't match.
  std::regex block("Use api token as the auth type\\.\nUpdated the config Pellory successfully\n"
                   "\\[Pellory\\]\n\tURL {27}: " + std::regex_replace(plr.BaseUrl(), std::regex("\\."), "\\.") +
                   "\n\tapi token {21}: [YUBMASK*]{12}\n");
  EXPECT_TRUE(std::regex_match(second.out, block)) << second.out;

  auto show = Yub(keeper, {"pellory", "show", "--with-secret"});
  EXPECT_EQ(show.out, "[Pellory]\n" + Line("URL", plr.BaseUrl()) + Line("api token", "refresh-123"));
}

// Covers the two ways to end without an accepted certificate: the administrator answers no (status
// 2), or the certificate can't be fetched at all (status 4).
TEST(EndpointCommands, RefusingTheCertificateStoresNothing) {
  PelloryFake plr;
  KeeperDir dir;
  KeeperProcess keeper(dir);
  // The whole file is kept and compared later, so a change to any key is noticed, not just one to
  // the Pellory keys.
  std::string before = ReadFile(dir.ConfFile());
  auto no = RunInPty(YubArgv(keeper, {"pellory", "set", "--url", plr.BaseUrl(), "--api-token", "t"}),
                     {{kTrust, "n\n"}}, {{"TERM", "dumb"}});
  EXPECT_EQ(no.exit_code, 2) << no.output;
  EXPECT_NE(no.output.find("Error: Fail to set Pellory connection as\r\nthe third party certificate is rejected."),
            std::string::npos)
      << no.output;
  EXPECT_EQ(ReadFile(dir.ConfFile()), before);
  // No token request may arrive: the secret must not leave for an endpoint whose certificate was
  // refused.
  EXPECT_TRUE(plr.https().Requests("POST", "/oauth/provider/token").empty());

  // An endpoint whose certificate the keeper cannot fetch is not stored behind the user's back.
  auto down = Yub(keeper, {"pellory", "set", "--url",
                           "https://127.0.0.1:" + std::to_string(yub::testsupport::FreePort()),
                           "--api-token", "t"});
  EXPECT_EQ(down.exit_code, 4);
  EXPECT_NE(down.err.find("Error: Fail to set Pellory connection as\ncan't confirm the certificate"),
            std::string::npos)
      << down.err;
  EXPECT_EQ(ReadFile(dir.ConfFile()), before);
}

// The certificate the administrator accepts is the one recorded: a swap between the question
// and the answer is refused and leaves the file as it was; without the swap A is recorded.
TEST(EndpointCommands, ACertificateSwappedWhileTheQuestionIsOpenIsNotRecorded) {
  PelloryFake plr;
  plr.AddApiToken("t");
  KeeperDir dir;
  KeeperProcess keeper(dir);
  // Taken before the swap, because leaf() gives the certificate the fake presents at the time of
  // the call. After SwitchLeaf it would be the second one.
  std::string a = yub::testsupport::FingerprintHex(plr.https().leaf().cert_pem);
  auto argv = YubArgv(keeper, {"pellory", "set", "--url", plr.BaseUrl(), "--api-token", "t"});
  std::string before = ReadFile(dir.ConfFile());

  // The third member of the step is a callback that swaps the fake's certificate while the
  // question is open. The administrator has then seen A, and the "y" must not be taken as consent
  // to B.
  auto swapped = RunInPty(argv, {{kTrust, "y\n", [&] { plr.https().SwitchLeaf(); }}}, {{"TERM", "dumb"}});
  EXPECT_EQ(swapped.exit_code, 4) << swapped.output;
  EXPECT_NE(swapped.output.find("[Fingerprint]                  : " + a), std::string::npos);
  EXPECT_NE(swapped.output.find("Error: Fail to set Pellory connection as\r\nAccess keeper: the certificate of " +
                                plr.BaseUrl() + " changed after it was shown; run the command again\r\n"),
            std::string::npos)
      << swapped.output;
  EXPECT_EQ(ReadFile(dir.ConfFile()), before);
  EXPECT_TRUE(plr.https().Requests("POST", "/oauth/provider/token").empty());

  // The same run without a swap records the certificate shown (now the fake's second leaf).
  std::string b = yub::testsupport::FingerprintHex(plr.https().leaf().cert_pem);
  auto kept = RunInPty(argv, {{kTrust, "y\n"}}, {{"TERM", "dumb"}});
  ASSERT_EQ(kept.exit_code, 0) << kept.output;
  EXPECT_NE(kept.output.find("[Fingerprint]                  : " + b), std::string::npos);
  EXPECT_EQ(ConfValue(dir, "wyx.plr-endpoint.ssl-fingerprint"), b);
  EXPECT_EQ(ConfValue(dir, "wyx.plr-endpoint.url"), plr.BaseUrl());
}

// Logs in with a user that lacks rights the daemon needs. The set must still end with 0 and store
// the endpoint, reporting the lack only as a warning.
TEST(EndpointCommands, AMissingRightIsAWarningAndTheEndpointStaysStored) {
  PelloryFake plr;
  plr.AddUser("admin@System", "Str0ng!pass");
  // These rights must be in place before the set runs, as they are what the fake reports when the
  // keeper queries it.
  plr.SetRights({"General: Administrator View", "Provider vDC: View", "Organization: View",
                 "UI Plugins: View", "Organization vDC: View"});
  KeeperDir dir;
  KeeperProcess keeper(dir);
  WaitForStartUpChecks(dir);
  // The steps follow the order in which the command asks: auth type, user, secret, then the
  // certificate. Neither the user nor the secret is on the command line, so both are prompted for.
  auto set = RunInPty(YubArgv(keeper, {"pellory", "set", "--url", plr.BaseUrl()}),
                      {{"Please select auth type (1: api token, 2: user and password): ", "2\n"},
                       {"Username :", "admin@System\n"},
                       {"Secret   :", "Str0ng!pass\n"},
                       {kTrust, "yes\n"}},
                      {{"TERM", "dumb"}});
  ASSERT_EQ(set.exit_code, 0) << set.output;
  EXPECT_NE(set.output.find("Use user/secret as the auth type."), std::string::npos);
  EXPECT_NE(set.output.find("Warning: set Pellory connection has been successfully executed, but there "
                            "are warnings:\r\nWARNING: Warning: the endpoint can't be accessed by yub "
                            "daemon properly.\r\n"),
            std::string::npos)
      << set.output;
  EXPECT_EQ(ConfValue(dir, "wyx.plr-endpoint.username"), "admin@System");
  // rfind with position 0 can match only at the very start, so 0 means that the value begins with
  // "ENC:" and npos that it doesn't. The password is thus stored enciphered.
  EXPECT_EQ(ConfValue(dir, "wyx.plr-endpoint.password").rfind("ENC:", 0), 0u);
  EXPECT_EQ(plr.https().Requests("POST", "/cloudapi/1.0.0/sessions/provider").size(), 1u);
  // The secret went through the prompt and the keeper, and must not show up in the keeper's log in
  // clear.
  EXPECT_EQ(dir.LogText().find("Str0ng!pass"), std::string::npos);

  // The same settings given as flags need no prompt, and the certificate is already recorded.
  // Without a terminal the two streams can be checked apart: the warning goes to stderr, the
  // updated block to stdout.
  auto again = Yub(keeper, {"pellory", "set", "--url", plr.BaseUrl(), "--user", "admin@System",
                            "--secret", "Str0ng!pass"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "Warning: set Pellory connection has been successfully executed, but there are "
                       "warnings:\nWARNING: Warning: the endpoint can't be accessed by yub daemon "
                       "properly.\n\n");
  EXPECT_EQ(again.out, "Use user/secret as the auth type.\nUpdated the config Pellory successfully\n"
                       "[Pellory]\n" + Line("URL", plr.BaseUrl()) + Line("username", "admin@System"));
}

TEST(EndpointCommands, PelloryAuthChoiceOtherThanOneOrTwoStoresNothing) {
  PelloryFake plr;
  KeeperDir dir;
  KeeperProcess keeper(dir);
  std::string before = ReadFile(dir.ConfFile());
  for (std::string answer : {"12", "x", "3"}) {
    // The input is an empty line and then the answer, so the question is printed twice. "12"
    // begins with a valid choice and must still be refused, which shows that the whole line is
    // compared.
    auto r = RunProgram(YubArgv(keeper, {"pellory", "set", "--url", plr.BaseUrl()}),
                        {.stdin_data = "\n" + answer + "\n", .env = {{"TERM", "dumb"}}});
    EXPECT_EQ(r.exit_code, 0) << answer;
    std::string ask = "Please select auth type (1: api token, 2: user and password): ";
    EXPECT_EQ(r.out, ask + ask + "Invalid input: " + answer + ".\n");  // an empty answer asks again
  }
  // Input that ends before an answer: no endless question.
  auto eof = RunProgram(YubArgv(keeper, {"pellory", "set", "--url", plr.BaseUrl()}),
                        {.env = {{"TERM", "dumb"}}});
  // An unknown choice ends with 0, but input that runs out ends with 2.
  EXPECT_EQ(eof.exit_code, 2);
  // The journal covers all requests, so not even a certificate check or a login reached Pellory in
  // any of the four runs.
  EXPECT_TRUE(plr.https().Journal().empty());
  EXPECT_EQ(ReadFile(dir.ConfFile()), before);
}

TEST(EndpointCommands, EndpointSetPrintsTheNormalisedUrlAndRegion) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  auto set = Yub(keeper, {"endpoint", "set", "--url", "https://s3.example.com/", "--region", "us-west-2"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // The block printed by this set is laid out with two tabs and a capital "Region", unlike the
  // padded lines of show, so Line can't build it.
  EXPECT_EQ(set.out, "Updated the YUB endpoint and region successfully\n[YUB Endpoint]\n"
                     "\tURL\t\t: https://s3.example.com:443\n\tRegion\t\t: us-west-2\n\n");
  EXPECT_EQ(ConfValue(dir, "zomi.system.endpoint.url"), "https://s3.example.com:443");
  auto show = Yub(keeper, {"endpoint", "show"});
  EXPECT_EQ(show.out, "[YUB Endpoint]\n" + Line("URL", "https://s3.example.com:443") +
                          Line("region", "us-west-2"));
}

// Creates a database of its own for the calling test, so its tables can't clash with those of
// other runs on the same server. The name is "e2e" followed by digits, which SQL accepts without
// quotes.
std::string FreshDatabase(const yub::testsupport::PgConnection& pg) {
  std::string name = "e2e" + std::to_string(std::random_device{}()) + std::to_string(::getpid());
  PGconn* c = PQconnectdb(pg.conninfo.c_str());
  PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
  PQfinish(c);
  return name;
}

void Sql(const yub::testsupport::PgConnection& pg, const std::string& db, const std::string& sql) {
  // The connection string is built here to choose the database by name; the fixture's own string
  // is used just to create it.
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pg.port) + " user=" + pg.user +
                         " password=" + pg.password + " dbname=" + db;
  PGconn* c = PQconnectdb(conninfo.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  // When the connection failed, PQexec gives null, which PQresultStatus reports as a fatal error,
  // so this line catches that case too. The message is read before PQfinish frees the connection.
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
      << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

TEST(EndpointCommands, DbSetTestsTheDatabaseBeforeStoringIt) {
  auto pg = yub::testsupport::PgFixture();
  // Checked before the first use of pg, which holds no connection data when the fixture didn't
  // run.
  ASSERT_TRUE(pg) << "the CTest fixture \"postgres\" did not run";
  KeeperDir dir;
  KeeperProcess keeper(dir);
  std::string url = pg->JdbcUrl();
  auto set = Yub(keeper, {"db", "set", "--url", url, "--user", pg->user, "--secret", pg->password, "--force"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // The URL is shown as typed, with the SSL mode on a line of its own, but is stored with
  // "?sslmode=disable" appended.
  EXPECT_EQ(set.out, "Updated the config Database successfully\n[Database]\n" + Line("URL", url) +
                         Line("SSL mode", "disable") + Line("username", pg->user));
  EXPECT_EQ(ConfValue(dir, "wendle.datasource.url"), url + "?sslmode=disable");

  // Uses another database name on purpose: if the failing settings were stored, the URL would
  // change and the comparison below would notice. With the same URL it would prove nothing.
  auto wrong = Yub(keeper, {"db", "set", "--url", pg->JdbcUrl("template1"), "--user", pg->user,
                            "--secret", "Wr0ng!password"});
  EXPECT_EQ(wrong.exit_code, 4);
  EXPECT_EQ(wrong.err, "Error: Fail to configure database configuration as\nAccess keeper: DB can't pass validate\n");
  EXPECT_EQ(ConfValue(dir, "wendle.datasource.url"), url + "?sslmode=disable");

  // Refusals end with the failure statuses, nothing stored.
  struct Refusal {
    std::vector<std::string> flags;
    int status;
    std::string cause;
  };
  // Status 2 stands for flags refused as given, status 3 for a certificate file that can't be
  // read. Both must end with an empty stdout.
  std::vector<Refusal> refusals = {
      {{"--url", url + "?sslmode=require"}, 2,
       "Please input the database url without parameters, and use ssl-model and ssl-cert-path to "
       "enable ssl."},
      {{"--url", url, "--ssl-mode", "prefer"}, 2,
       "Please input a valid ssl mode in [disable, require, verify-ca, verify-full]."},
      {{"--url", url, "--ssl-mode", "require", "--ssl-cert-path", dir.path() + "/missing.pem"}, 3,
       "Can't read the database certificate from file path: " + dir.path() + "/missing.pem"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args{"db", "set", "--user", "u", "--secret", "x", "--force"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    auto refused = Yub(keeper, args);
    EXPECT_EQ(refused.exit_code, r.status) << r.cause;
    EXPECT_EQ(refused.err, "Error: Fail to configure database configuration as\n" + r.cause + "\n");
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(ConfValue(dir, "wendle.datasource.url"), url + "?sslmode=disable");

  // With SSL the CA goes to the keeper first; this server speaks no SSL, so the test fails
  // and the stored URL stays, while the uploaded CA is kept.
  std::string ca = yub::testsupport::MakeCa({.common_name = "db ca"}).cert_pem;
  yub::testsupport::WriteFile(dir.path() + "/ca.pem", ca);
  auto ssl = Yub(keeper, {"db", "set", "--url", url, "--user", pg->user, "--secret", pg->password,
                          "--force", "--ssl-mode", "verify-full", "--ssl-cert-path", dir.path() + "/ca.pem"});
  EXPECT_EQ(ssl.exit_code, 4) << ssl.out;
  EXPECT_EQ(ssl.err, "Error: Fail to configure database configuration as\nAccess keeper: DB can't pass validate\n");
  // The CA file equals the uploaded PEM byte for byte, although the set as a whole failed. A
  // maintainer must not expect the upload to be rolled back.
  EXPECT_EQ(ReadFile(dir.path() + "/conf/zomi-access-database-cert"), ca);
  EXPECT_EQ(ConfValue(dir, "wendle.datasource.url"), url + "?sslmode=disable");
  EXPECT_EQ(dir.LogText().find(pg->password), std::string::npos);  // never logged
}

// A secret that begins with "B64:" is kept as it was typed: after a restart it reads back the same,
// and the configuration still loads (no second decoding of the deciphered value).
TEST(EndpointCommands, ASecretThatLooksEncodedReadsBackAsItselfAfterARestart) {
  KeeperDir dir;
  // Held by pointer so that the loop can replace the process while the directory, and the
  // configuration in it, stays.
  auto keeper = std::make_unique<KeeperProcess>(dir);
  // Plain HTTP on a port nobody listens on: stored with a warning, no certificate to accept.
  const std::string url = "http://127.0.0.1:" + std::to_string(yub::testsupport::FreePort());
  // Three shapes of the prefix: followed by valid base64, by characters base64 doesn't have, and
  // by nothing. A second decoding would alter or reject them.
  for (const std::string secret : {"B64:QUJD", "B64:!!", "B64:"}) {
    auto set = Yub(*keeper, {"pellory", "set", "--url", url, "--user", "admin", "--secret", secret, "--force"});
    ASSERT_EQ(set.exit_code, 0) << secret << ": " << set.err;
    // The old keeper must be stopped first: the assignment below starts the new process before it
    // destroys the old object, so two keepers would otherwise run on one directory.
    ASSERT_EQ(keeper->Stop(), 0);
    keeper = std::make_unique<KeeperProcess>(dir);
    auto show = Yub(*keeper, {"pellory", "show", "--with-secret"});
    ASSERT_EQ(show.exit_code, 0) << secret << ": " << show.err;
    EXPECT_NE(show.out.find(Line("password", secret)), std::string::npos) << show.out;
    // The configuration loaded: a change saves.
    auto more = Yub(*keeper, {"args", "set", "-k", "tuning.after", "-v", secret.substr(1)});
    EXPECT_EQ(more.exit_code, 0) << secret << ": " << more.err;
  }
  EXPECT_EQ(dir.LogText().find("illegal base64"), std::string::npos);
}

TEST(EndpointCommands, APlainHttpEndpointHasNoCertificateToAccept) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  auto set = Yub(keeper, {"ecs", "console", "set", "--url", "http://ecs.example:9020"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Updated the config ECS Console successfully\n[ECS Console]\n" +
                         Line("URL", "http://ecs.example:9020"));
  EXPECT_EQ(ConfValue(dir, "wyx.client.ecs.console.endpoint"), "http://ecs.example:9020");
  // "<absent>" means that the key isn't in the file at all; an empty fingerprint would come back
  // as "" and fail.
  EXPECT_EQ(ConfValue(dir, "wyx.client.ecs.console.ssl-fingerprint"), "<absent>");
}

// Starts a keeper on a version 2 file whose database holds settings of its own, and checks the
// file it writes from both.
TEST(EndpointCommands, AnOldConfigurationIsMergedFromTheDatabaseOnStart) {
  auto pg = yub::testsupport::PgFixture();
  ASSERT_TRUE(pg) << "the CTest fixture \"postgres\" did not run";
  PelloryFake plr;
  std::string db = FreshDatabase(*pg);
  std::string key = "0123456789abcdef";
  yub::keeper::service::AESServiceObject aes(nullptr, 0, false);
  ASSERT_TRUE(aes.Init());
  // The same key goes into the file below in base64, so the keeper can decipher both the database
  // password and the enciphered row.
  aes.SetMasterKey(key);
  std::string db_password = aes.EncryptAndEncode(pg->password).value();
  std::string admin_secret = aes.EncryptAndEncode("cloudian-pw").value();
  Sql(*pg, db, "CREATE TABLE config_info (key varchar(255) NOT NULL, encrypted boolean NOT NULL, "
               "value varchar(4096))");
  // Each row tests one thing: a value that the file also has, a secret marked as encrypted, and an
  // HTTPS endpoint without a fingerprint.
  Sql(*pg, db, "INSERT INTO config_info VALUES ('wyx.region', false, 'from-db'), "
               "('wyx.client.cloudian.admin.password', true, '" + admin_secret + "'), "
               "('wyx.plr-endpoint.url', false, '" + plr.BaseUrl() + "')");

  KeeperDir dir;
  // The file has to be written before the KeeperProcess is created, because the merge happens at
  // its start.
  dir.WriteConf("zomi.system.version = 2\nzomi.system.info = " + yub::keeper::service::Base64Encode(key) +
                "\nzomi.system.token = tok\nwendle.datasource.url = " + pg->JdbcUrl(db) +
                "\nwendle.datasource.username = " + pg->user + "\nwendle.datasource.password = " +
                db_password + "\nwyx.region = from-file\n");
  KeeperProcess keeper(dir);
  EXPECT_EQ(ConfValue(dir, "zomi.system.version"), "8");
  EXPECT_EQ(ConfValue(dir, "zomi.system.version.from"), "2");
  // Both sources set the region, and the database wins over "from-file".
  EXPECT_EQ(ConfValue(dir, "wyx.region"), "from-db");
  // Neither the file nor the table has this key; the keeper adds it during the merge.
  EXPECT_EQ(ConfValue(dir, "wyx.client.cloudian.enabled"), "true");
  EXPECT_EQ(ConfValue(dir, "wyx.client.cloudian.admin.password").rfind("ENC:", 0), 0u);
  // Nobody is asked here: the fingerprint is that of the certificate the fake presents, so the
  // fake must be up before the keeper starts.
  EXPECT_EQ(ConfValue(dir, "wyx.plr-endpoint.ssl-fingerprint"),
            yub::testsupport::FingerprintHex(plr.https().leaf().cert_pem));
  auto show = Yub(keeper, {"pellory", "show"});
  EXPECT_EQ(show.out, "[Pellory]\n" + Line("URL", plr.BaseUrl()));
}

}  // namespace
