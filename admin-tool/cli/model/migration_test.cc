/*
 * Tests the migration client against an HTTPS fake on the local machine. Most tests build a client
 * through the helpers, which write the fake's own certificate into a keystore and configure the
 * client from a made-up keeper document, then check both the results and the requests the fake
 * recorded. Others cover URL building, decoding, formatting and reading keystores without a
 * request. The direct transport replaces the default one, so the requests leave from the test
 * process.
 */
#include "admin-tool/cli/model/migration.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "testing/https_fake.h"
#include "testing/keystores.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace yub::admin::model {
namespace {

using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::HttpsFake;

// Builds the keeper's document. The arguments are pasted in unescaped, so they must not hold
// quotes or backslashes. The password contains ':' and '&' to show that it reaches the header
// unchanged.
std::string Info(const std::string& port, const std::string& from, const std::string& url = "https://%s:%s") {
  return R"({"from":")" + from + R"(","to":"","yub_password":"p:w&","yub_port":")" + port + R"(","yub_url":")" +
         url + R"(","yub_username":"admin"})";
}

// A PKCS#12 file holding the fake's leaf, as the middleware keystore would.
Keystore KeystoreOf(const HttpsFake& fake, const std::string& dir) {
  // These buffers read the PEM text in place without copying it, so the fake has to outlive them.
  BIO* cb = BIO_new_mem_buf(fake.leaf().cert_pem.data(), static_cast<int>(fake.leaf().cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(fake.leaf().key_pem.data(), static_cast<int>(fake.leaf().key_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The zeros choose the library's default algorithms and iteration counts; the null pointer means
  // that no further certificates go in.
  PKCS12* p12 = PKCS12_create("Ks!pass", "leaf", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  int n = i2d_PKCS12(p12, &der);
  // The port in the name keeps the keystores of two fakes running at once apart in the shared
  // directory.
  Keystore k{dir + "/keystore-" + std::to_string(fake.port()) + ".p12", "Ks!pass"};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(k.path, std::ios::binary).write(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  PKCS12_free(p12);
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(cb);
  BIO_free(kb);
  return k;
}

// One directory for the whole test run, created on first use, so a keystore file is still there
// when a client reads it at request time.
testsupport::TempDir& Scratch() {
  static testsupport::TempDir dir;
  return dir;
}

// A migration client aimed at the fake, trusting its leaf.
Migration Client(const HttpsFake& fake, bool force, const std::string& from = "2.1.0") {
  Migration m("127.0.0.1", force);
  m.SetTransport(https::DirectRest);
  // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(m.Configure(Info(std::to_string(fake.port()), from)));
  m.Trust(KeystoreOf(fake, Scratch().path()));
  return m;
}

// A task as the middleware would send it. The empty endDate and the metadata entry let the
// formatted block be compared in full.
std::string TaskJson(const std::string& id, const std::string& status, int progress = 50) {
  return R"({"id":")" + id + R"(","status":")" + status + R"(","progress":)" + std::to_string(progress) +
         R"(,"startDate":"2026-01-02T03:04:05Z","endDate":"","metadata":{"SubRoleMigration":"yes"}})";
}

TEST(Migration, ConfigureBuildsTheUrlsFromTheKeepersDocument) {
  struct Case {
    bool force;
    std::string from, url_format, want_start, want_tasks;
  } cases[] = {
      {false, "2.1.0", "https://%s:%s", "https://ks.local:8443/api/v1/core/data-migration/2.1.0",
       "https://ks.local:8443/api/v1/core/tasks"},
      {true, "1.5.0", "https://%s:%s", "https://ks.local:8443/api/v1/core/data-migration/1.5.0?force=true",
       "https://ks.local:8443/api/v1/core/tasks"},
      // The format is filled literally: other % sequences stay as they are.
      {false, "1.0.0", "https://%s:%s/%d%x", "https://ks.local:8443/%d%x/api/v1/core/data-migration/1.0.0",
       "https://ks.local:8443/%d%x/api/v1/core/tasks"},
  };
  for (const auto& c : cases) {
    Migration m("ks.local", c.force);
    ASSERT_TRUE(m.Configure(Info("8443", c.from, c.url_format)));
    EXPECT_EQ(m.StartURL(), c.want_start);
    EXPECT_EQ(m.TaskURL(), c.want_tasks);
    // The extra colon in the password is kept: the value is just the user, a colon and the
    // password.
    EXPECT_EQ(m.Authorization(), "admin:p:w&");
  }
  Migration m("ks.local", false);
  ASSERT_TRUE(m.Configure(Info("443", "2.1.0")));
  EXPECT_EQ(m.TaskListURLs(),
            (std::vector<std::string>{
                "https://ks.local:443/api/v1/core/tasks?filter=resourceType==MigrationTask_2_1_0;progress!=100&order=startDate",
                "https://ks.local:443/api/v1/core/tasks?filter=resourceType==MigrationTask_2_1_0;status==COMPLETED&order=endDate"}));

  // The first is no JSON at all; the second is valid but gives the port as a number where a text
  // is required.
  for (const char* bad : {"not json", R"({"yub_port":443})"}) {
    auto r = Migration("h", false).Configure(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::kDecode);
  }
}

TEST(Migration, StartSendsTheHeaderAndFollowsTheNewTask) {
  HttpsFake fake;
  std::atomic<int> reads{0};
  fake.Route("POST", "/api/v1/core/data-migration/2.1.0", [](const FakeRequest&) {
    return FakeReply{.body = TaskJson("t-7", "NOT_STARTED")};
  });
  fake.Route("GET", "/api/v1/core/tasks/t-7", [&](const FakeRequest&) {
    // The first read answers RUNNING at 40 and the second COMPLETED at 100, so two status calls
    // see the task move on.
    bool done = ++reads >= 2;
    return FakeReply{.body = TaskJson("t-7", done ? "COMPLETED" : "RUNNING", done ? 100 : 40)};
  });
  for (bool force : {false, true}) {
    // Without this the second round would count the first round's POST too, and the check for
    // exactly one would fail.
    fake.ClearJournal();
    Migration m = Client(fake, force);
    ASSERT_TRUE(m.Start());
    EXPECT_EQ(m.TaskURL(), fake.BaseUrl() + "/api/v1/core/tasks/t-7");
    auto posts = fake.Requests("POST", "/api/v1/core/data-migration/2.1.0");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].raw_query, force ? "force=true" : "");
    // Asks for the name in another case than the client sends it, since HTTP header names do not
    // depend on case.
    EXPECT_EQ(posts[0].Header("X-Nebrix-Authorization"), "admin:p:w&");
    EXPECT_EQ(posts[0].body, "");
  }
  Migration m = Client(fake, false);
  ASSERT_TRUE(m.Start());
  // Start sends no GET, so the next two status calls are reads one and two.
  reads = 0;
  auto first = m.GetMigrationStatus();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, "RUNNING");
  auto second = m.GetMigrationStatus();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "COMPLETED");
  EXPECT_EQ(second->progress, 100);
  EXPECT_EQ(fake.Requests("GET", "/api/v1/core/tasks/t-7").back().Header("x-nebrix-authorization"), "admin:p:w&");
}

TEST(Migration, FailuresOfTheMiddlewareCalls) {
  HttpsFake fake;
  // The wanted text is compared as a prefix, because the decoder's own reason follows it. The two
  // cases with status 200 fail in different places: "{" does not parse, while {"id":7} parses but
  // its id is not a text.
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string want;
  } cases[] = {
      {428, "", Kind::kHttp, "Http connection:  YUB is still initiallizing, Please wait for minutes!"},
      {500, "", Kind::kHttp, "Http connection:  unknow error, can't create migration task"},
      {200, "{", Kind::kDecode, "Decode error: docode 'create migration task' response body error:\n"},
      {200, R"({"id":7})", Kind::kDecode, "Decode error: docode 'create migration task' response body error:\n"},
  };
  for (const auto& c : cases) {
    fake.Route("POST", "/api/v1/core/data-migration/.*",
               [&](const FakeRequest&) { return FakeReply{.status = c.status, .body = c.body}; });
    auto r = Client(fake, false).Start();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }

  // One route serves both calls below: the lists and, as Start has not run, the task URL are all
  // on this path and differ only in the query.
  fake.Route("GET", "/api/v1/core/tasks", [](const FakeRequest&) { return FakeReply{.status = 404}; });
  auto list = Client(fake, false).Show();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "Http connection:  unknow error, can't get migration task list status");
  auto task = Client(fake, false).GetMigrationStatus();
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().Text(), "Http connection:  unknow error, can't get migration task status");
}

TEST(Migration, OnlyTheTrustedCertificateIsAccepted) {
  HttpsFake fake;
  fake.Route("POST", "/api/v1/core/data-migration/.*",
             [](const FakeRequest&) { return FakeReply{.body = TaskJson("t-1", "NOT_STARTED")}; });
  // Built by hand, since the Client helper would already trust the fake's certificate.
  Migration untrusted("127.0.0.1", false);
  untrusted.SetTransport(https::DirectRest);
  ASSERT_TRUE(untrusted.Configure(Info(std::to_string(fake.port()), "2.1.0")));
  auto r = untrusted.Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Http connection:  do 'create migration task' request error:\n"))
      << r.error().Text();
  // The connection is refused during the TLS handshake, so no request, and no authorization
  // header, gets as far as the fake.
  EXPECT_TRUE(fake.Journal().empty());

  // Another keystore does not help either, nor a wrong password for the right one.
  HttpsFake other;
  untrusted.Trust(KeystoreOf(other, Scratch().path()));
  EXPECT_FALSE(untrusted.Start());
  // The right certificate file, but one that cannot be opened with this password, so it adds
  // nothing to trust.
  Keystore wrong = KeystoreOf(fake, Scratch().path());
  wrong.password = "nope";
  untrusted.Trust(wrong);
  EXPECT_FALSE(untrusted.Start());
  // The counterpart to the refusals: the same fake and route work once the right keystore and
  // password are given.
  EXPECT_TRUE(Client(fake, false).Start());
}

TEST(Migration, CallsHaveATimeLimit) {
  testsupport::SilentListener silent;
  Migration m("127.0.0.1", false);
  // The limit the request goes out with (the transport's own tests show it is kept).
  std::optional<std::chrono::milliseconds> sent;
  // Notes the limit on its way out and then passes the call on, so the real transport still runs.
  m.SetTransport([&](const https::RestCall& call) {
    sent = call.timeout;
    return https::DirectRest(call);
  });
  ASSERT_TRUE(m.Configure(Info(std::to_string(silent.port()), "2.1.0")));
  // Replaces the default of 30000 ms, which would make the test wait far longer.
  m.SetTimeout(std::chrono::milliseconds(300));
  auto r = m.GetMigrationStatus();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Http connection:  do 'get migration task' request error:\n"));
  // An optional without a value is unequal to any duration, so this also fails if the transport
  // was never called.
  EXPECT_EQ(sent, std::chrono::milliseconds(300));
}

TEST(Migration, ShowPrefersTheTaskInProgress) {
  HttpsFake fake;
  std::string in_progress, completed;
  // Both lists share one path, so the handler tells them apart by the query. It reads the two
  // strings by reference, so each case below changes the answers without a new route.
  fake.Route("GET", "/api/v1/core/tasks", [&](const FakeRequest& req) {
    bool done = req.raw_query.find("status==COMPLETED") != std::string::npos;
    const std::string& items = done ? completed : in_progress;
    return FakeReply{.body = R"({"items":[)" + items + R"(],"pageInfo":{"total":1}})"};
  });
  // In turn: both lists filled, where the running task wins; only completed ones, where the first
  // of two is shown; and none at all.
  struct Case {
    std::string in_progress, completed, want;
  } cases[] = {
      {TaskJson("run-1", "RUNNING"), TaskJson("old-1", "COMPLETED", 100),
       "Successfully get migration tasks from tOQ\n" + FormatTask({.id = "run-1", .status = "RUNNING", .progress = 50,
                                                                   .startDate = "2026-01-02T03:04:05Z",
                                                                   .metadata = {{"SubRoleMigration", "yes"}}})},
      {"", TaskJson("old-1", "COMPLETED", 100) + "," + TaskJson("old-2", "COMPLETED", 100),
       "Successfully get migration tasks from tOQ\n" +
           FormatTask({.id = "old-1", .status = "COMPLETED", .progress = 100, .startDate = "2026-01-02T03:04:05Z",
                       .metadata = {{"SubRoleMigration", "yes"}}})},
      {"", "", "No migration task is running on YUB!\n"},
  };
  for (const auto& c : cases) {
    in_progress = c.in_progress;
    completed = c.completed;
    auto shown = Client(fake, false).Show();
    ASSERT_TRUE(shown) << shown.error().Text();
    EXPECT_EQ(*shown, c.want);
  }
  auto journal = fake.Journal();
  ASSERT_FALSE(journal.empty());
  // The very first request of the first case, which pins that the unfinished tasks are asked for
  // before the completed ones.
  EXPECT_EQ(journal[0].raw_query, "filter=resourceType==MigrationTask_2_1_0;progress!=100&order=startDate");
}

TEST(Migration, FormatTaskAndDecoding) {
  // The null endDate has to read as empty and the unknown "extra" key must not disturb the
  // decoding.
  auto t = DecodeTask(R"({"id":"a1","status":"RUNNING","progress":42,"startDate":"s","endDate":null,
                          "reason":"r","metadata":{"SubRoleMigration":"half","other":"x"},"extra":[1]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(FormatTask(*t), "\x1b[H\x1b[2J[Migration Task]\n\tID\t\t\t : a1\n\tStatus\t\t\t : RUNNING\n"
                            "\tProgress\t\t : 42\n\tStartDate\t\t : s\n\tEndDate\t\t\t : \n"
                            "\tSubRole Migration\t : half\n");
  EXPECT_TRUE(FormatTask(Task{}).ends_with("\tSubRole Migration\t : \n"));
  // In turn: a number given as text, a metadata value that is not a text, an array instead of an
  // object, and JSON that is cut short.
  for (const char* bad : {R"({"progress":"10"})", R"({"metadata":{"a":1}})", "[]", "{"})
    EXPECT_FALSE(DecodeTask(bad)) << bad;
  EXPECT_FALSE(DecodeTaskList(R"({"items":{}})"));
  EXPECT_TRUE(TaskDead("HANGING"));
  EXPECT_FALSE(TaskDead("hanging"));
  EXPECT_TRUE(TaskInProgress("NOT_STARTED"));
}

TEST(Migration, KeystoreCertificates) {
  testsupport::TempDir dir;
  testsupport::Keystores ks(dir.path());
  EXPECT_EQ(https::KeystoreCertificates(ks.modern, "M0dern!pw").size(), 1u);
  EXPECT_EQ(https::KeystoreCertificates(ks.chain, "Ch4in!pw").size(), 3u);
  // A wrong password and a missing file both give an empty list instead of an error.
  EXPECT_TRUE(https::KeystoreCertificates(ks.modern, "wrong").empty());
  EXPECT_TRUE(https::KeystoreCertificates(dir.path() + "/missing.p12", "").empty());
}

TEST(Migration, AUrlThatCannotBeRequestedIsNotSent) {
  Migration m("bad host", false);
  m.SetTransport(https::DirectRest);
  // Configure does not check the host, so the space in it only comes to light when the request is
  // built.
  ASSERT_TRUE(m.Configure(Info("443", "2.1.0")));
  auto r = m.Start();
  ASSERT_FALSE(r);
  // The "new" wording, not "do", shows that the failure was reported as a request that could not
  // be built.
  EXPECT_TRUE(r.error().Text().starts_with("Http connection:  new 'create migration task' request error:\nparse "))
      << r.error().Text();
}

}  // namespace
}  // namespace yub::admin::model
