/*
 * Runs the configuration validators against fakes and fixtures on this machine: Postgres, an
 * Amazon-like server, HTTPS endpoints for Pellory, Cloudian and ECS, and a Kubernetes API server.
 * A test fills in spec structs, calls one validator or the whole of ValidateConfig, and compares
 * the collected conditions, turned into strings by Messages, with the expected list, so wording
 * and order both count. Validators append to the list they are given, so a test clears it between
 * scenarios unless it wants the results of several calls together. Time limits and the Amazon
 * endpoint are process-wide state, changed through scoped objects that must outlive the calls they
 * are meant for.
 */
#include "operator/internal/common/validation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "operator/internal/common/entity_json.h"
#include "operator/internal/common/utils.h"
#include "testing/amazon_fake.h"
#include "testing/kube_fake/api_server.h"
#include "testing/moto.h"
#include "testing/pellory_fake.h"
#include "testing/pg_fixture.h"
#include "testing/platform_fakes.h"
#include "testing/silent_listener.h"
#include "testing/test_certs.h"

namespace yub::op::internal::common {
namespace {

using testsupport::CertAndKey;
using namespace std::chrono_literals;

// Every outside call goes to a fake or fixture on this machine: limits long enough for any load,
// so that only a test of a limit, which shortens it, sees one run out.
constexpr ValidationLimits kLongLimits{.request = 2min, .amazon = 2min, .database = 2min};

// GoogleTest calls SetUp once before the first test and TearDown after the last, so the long
// limits are in force wherever a test does not set its own.
class LongLimits : public ::testing::Environment {
 public:
  void SetUp() override { SetValidationLimits(kLongLimits); }
  void TearDown() override { SetValidationLimits({}); }
};
// Registered while globals are initialised, which is before RUN_ALL_TESTS can start. GoogleTest
// takes ownership of the object, so it is not deleted here, and the pointer exists just to give
// the call a place to run.
[[maybe_unused]] ::testing::Environment* const long_limits = ::testing::AddGlobalTestEnvironment(new LongLimits);

// Other limits for one test.
class ScopedLimits {
 public:
  // Remembers the limits in force rather than the defaults, so that leaving the scope brings back
  // the long limits of the environment above.
  explicit ScopedLimits(const ValidationLimits& limits) : before_(GetValidationLimits()) {
    SetValidationLimits(limits);
  }
  ~ScopedLimits() { SetValidationLimits(before_); }

 private:
  ValidationLimits before_;
};

// The certificate, key and bundle fields of the specs hold Base64 over PEM text, so the tests pass
// PEM through here first.
std::string B64(const std::string& s) { return ::yub::common::encoding::Base64Encode(s); }

// Reads until the end of the stream instead of asking for a size, which matters for /proc files,
// as they report a size of zero. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An environment variable set for one test.
class ScopedEnv {
 public:
  // setenv copies the value, so a temporary string will do, and the last argument makes it replace
  // a value already set. The name is kept as a bare pointer for the destructor and must outlive
  // this object; the tests pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// A cluster reader for tests that never reach an issuer.
class NoCluster : public kube::Reader {
 public:
  // Answers NotFound for whatever key is asked, so a validator that did look up an issuer would
  // get an error instead of silently passing.
  base::Status Get(const base::Context&, const kube::ObjectKey& key, kube::Object&) override {
    return base::Fail(kube::NewNotFound({"cert-manager.io", "clusterissuers"}, key.name));
  }
  // Succeeds and leaves the list as the caller passed it.
  base::Status List(const base::Context&, kube::ObjectList&, const kube::ListOptions&) override {
    return {};
  }
};

// Counts the threads of this process from the kernel's status text. For a line "Threads:\t12" the
// offset 8 skips the label, atoi skips the tab and the result is 12; without such a line it is -1.
int ThreadCount() {
  std::string status = ReadAll("/proc/self/status");
  auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// Gives one string per condition, in the order they were added, such as
// "PlrInvalid/UnreachableUrl: PLR endpoint URL is unreachable.". The status is left out, so
// comparisons made through this function do not cover it.
std::vector<std::string> Messages(const Conditions& conds) {
  std::vector<std::string> out;
  for (const auto& c : conds) out.push_back(c.type + "/" + c.reason + ": " + c.message);
  return out;
}

// A Pellory fake that accepts the token "refresh-ok" and answers its root path, together with
// settings that match it. Tests start from Plr() and spoil one or more fields to provoke a
// condition.
struct PelloryStand {
  PelloryStand() {
    fake.AddApiToken("refresh-ok");
    fake.https().Route("GET", "/", [](const testsupport::FakeRequest&) {
      return testsupport::FakeReply{.body = "{}"};
    });
  }
  // The bundle is the CA of the fake's own HTTPS server, so the endpoint is trusted without a
  // pinned signature. The const_cast is there because https() is called on a member of a const
  // object.
  v1alpha1::PLR Plr() const {
    return {.endpoint = fake.BaseUrl(), .clientName = "yub", .refreshToken = "refresh-ok",
            .tlsCABundle = B64(const_cast<testsupport::PelloryFake&>(fake).https().ca().cert_pem)};
  }
  testsupport::PelloryFake fake;
};

// Settings with which the fixture accepts a verified TLS connection. The bundle is the content of
// the CA file, not its path. The mode must be in upper case: "verify-ca" is refused in
// DatabaseSettingsAndConnection.
v1alpha1::Database FixtureDb(const testsupport::PgConnection& pg) {
  return {.configType = "external", .hostname = pg.host, .port = pg.port, .dbName = pg.dbname,
          .username = pg.user, .password = pg.password, .sslMode = "VERIFY-FULL",
          .tlsCABundle = B64(ReadAll(pg.ca_file))};
}

// Takes a configuration with nothing wrong through the whole of ValidateConfig and checks both the
// empty result and the values that validation fills in.
TEST(ValidationTest, FullyValidConfiguration) {
  auto pg = testsupport::PgFixture();
  // An assertion rather than an expectation, because pg is dereferenced below.
  ASSERT_TRUE(pg) << "needs the postgres fixture";
  PelloryStand plr;
  testsupport::MotoServer moto;
  // Declared after moto, so the variable is unset before the server it points to is torn down.
  ScopedEnv aws("AWS_ENDPOINT_URL", moto.Url());

  v1alpha1::YUBConfiguration config;
  config.uid = "cfg-7";
  auto& s = config.spec;
  s.s3Replicas = 2;
  s.resources.limits = {"500m", "2Gi"};
  s.s3Endpoint = {"https://s3.yub.example", "us-west-2"};
  s.plr = plr.Plr();
  s.tls = {.tlsSource = "SELFSIGNED"};
  s.database = FixtureDb(*pg);
  s.currentPlatform = "amazon";
  // The region differs from that of the S3 endpoint on purpose: the check on v.spec.platforms
  // below shows that the endpoint's "us-west-2" replaces "eu-1".
  s.platforms = {{.platform = "amazon", .accessKey = "AKIDMOTO", .secretKey = "secret", .region = "eu-1"}};

  NoCluster cluster;
  auto started = std::chrono::steady_clock::now();
  YUBValidation v = ValidateConfig(config, cluster);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(v.conditions.empty()) << ::testing::PrintToString(Messages(v.conditions));
  EXPECT_EQ(v.configurationReference, "cfg-7");
  nlohmann::json j = v;
  // With no conditions the JSON must hold an empty array, not null or a missing key.
  EXPECT_EQ(j["conditions"], nlohmann::json::array());
  // The returned spec carries the certificate fetched from the endpoint, in Base64, although the
  // input left that field blank.
  EXPECT_EQ(::yub::common::encoding::Base64Decode(v.spec.plr.tlsCert).value(), plr.fake.https().leaf().cert_pem);
  EXPECT_EQ(v.spec.platforms[0].region, "us-west-2");
  EXPECT_EQ(config.spec.plr.tlsCert, "");  // the caller's copy is untouched
  // The duration is printed and not asserted, so a slow machine cannot fail the test.
  std::cerr << "validation took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// Collects the conditions of several spec validators in one list, then tries Pellory settings that
// fail in different ways.
TEST(ValidationTest, SpecRulesPelloryAndTls) {
  PelloryStand plr;
  NoCluster cluster;
  Conditions conds;

  // Left at its defaults, which is where the replica count of 0 in the first expected message
  // comes from.
  v1alpha1::YUBConfigurationSpec s;
  // The CPU limit cannot be parsed, while the blank memory limit adds no condition.
  s.resources.limits = {"lots", ""};
  validateReplicasAndResources(s, &conds);
  s.s3Endpoint.url = "http://s3.yub";
  validateYubEndpoint(&s.s3Endpoint, YubEndpointType::YubS3Endpoint, &conds);
  // The expected list has no entry for this endpoint; its four entries come from the replicas, the
  // CPU limit, the S3 URL and the TLS source.
  s.adminEndpoint.url = "::bad";
  validateYubEndpoint(&s.adminEndpoint, YubEndpointType::YubAdminEndpoint, &conds);
  // TLS sources are matched by exact case: "SELFSIGNED" passes in the test above, "selfsigned" is
  // refused.
  v1alpha1::TLS lower{.tlsSource = "selfsigned"};
  validateTls(&lower, cluster, &conds);
  EXPECT_EQ(Messages(conds), (std::vector<std::string>{
                                 "ReplicasInvalid/InvalidReplicas: Invalid replicas: 0. It should be integer and greater than zero.",
                                 "ResourceInvalid/InvalidResource: Invalid CPU limit: lots.",
                                 "YubEndpointInvalid/InvalidUrl: YUB S3 endpoint URL is not HTTPS URL.",
                                 "YubTlsInvalid/InvalidTlsSource: YUB TLS source selfsigned is invalid.",
                             }));

  // Pellory answering 404: only the reachability condition, no certificate.
  conds.clear();
  v1alpha1::PLR missing = plr.Plr();
  missing.endpoint += "/nowhere";
  // Not valid Base64, yet the expected list has no condition about the bundle: an endpoint that
  // answers 404 is reported alone.
  missing.tlsCABundle = "!!";
  validatePlr(&missing, &conds);
  EXPECT_EQ(Messages(conds), (std::vector<std::string>{"PlrInvalid/UnreachableUrl: PLR endpoint URL is unreachable."}));
  EXPECT_EQ(missing.tlsCert, "");

  // A refused token; then a bundle without a PEM block, and the certificate still fetched.
  conds.clear();
  v1alpha1::PLR refused = plr.Plr();
  refused.refreshToken = "nope";
  validatePlr(&refused, &conds);
  // The list is not cleared after the refused token, so the expected messages hold one condition
  // from each of the two calls, in call order.
  v1alpha1::PLR no_pem = plr.Plr();
  no_pem.tlsCABundle = B64("no pem here");  // trusts nothing: the pinned signature lets it through
  no_pem.tlsSignature = testsupport::SignatureHex(plr.fake.https().leaf().cert_pem);
  validatePlr(&no_pem, &conds);
  EXPECT_EQ(Messages(conds), (std::vector<std::string>{
                                 "PlrInvalid/InvalidAuthToken: PLR refresh token is invalid.",
                                 "PlrInvalid/InvalidTlsCABundle: PLR endpoint CA bundle is invalid. Please contact system administrator.",
                             }));
  // A complaint about the bundle does not keep the certificate from being filled in.
  EXPECT_FALSE(no_pem.tlsCert.empty());
}

// Table test for the IMPORT source. Both leaf certificates come from the same CA, so pairing one
// with the other's key breaks the key match but leaves the chain intact, and one condition is
// expected rather than two.
TEST(ValidationTest, ImportedCertificate) {
  CertAndKey ca = testsupport::MakeCa({.common_name = "Import CA"});
  CertAndKey leaf = testsupport::MakeRsaLeaf(ca, {.common_name = "s3.yub"});
  CertAndKey other = testsupport::MakeRsaLeaf(ca, {.common_name = "other"});
  // The wanted list is complete and ordered; an empty one means that the settings must pass.
  struct Case {
    const char* name;
    v1alpha1::TLS tls;
    std::vector<std::string> want;
  };
  // Blank values are all reported in one pass: certificate, bundle, key. In the case with two
  // certificates the bundle belongs to another CA as well, but the chain is not reported, since
  // there is no single valid certificate to check it for. "not a chain" has a matching key, which
  // leaves the chain as its one fault.
  const Case cases[] = {
      {"valid", {.tlsSource = "IMPORT", .tlsCert = B64(leaf.cert_pem), .tlsCABundle = B64(ca.cert_pem),
                 .tlsPrivateKey = B64(leaf.key_pem)}, {}},
      {"all blank", {.tlsSource = "IMPORT"},
       {"YubTlsInvalid/EmptyValue: Missing YUB TLS certificate.", "YubTlsInvalid/EmptyValue: Missing YUB TLS CA bundle.",
        "YubTlsInvalid/EmptyValue: Missing YUB TLS private key."}},
      {"two keys", {.tlsSource = "IMPORT", .tlsCert = B64(leaf.cert_pem), .tlsCABundle = B64(ca.cert_pem),
                    .tlsPrivateKey = B64(leaf.key_pem + testsupport::TraditionalKeyPem(leaf.key_pem))},
       {"YubTlsInvalid/InvalidTlsPrivateKey: More than one YUB privates key are set."}},
      {"key of another certificate", {.tlsSource = "IMPORT", .tlsCert = B64(leaf.cert_pem),
                                      .tlsCABundle = B64(ca.cert_pem), .tlsPrivateKey = B64(other.key_pem)},
       {"YubTlsInvalid/InvalidTlsPrivateKey: YUB privates and certificate don't match."}},
      {"two certificates, bundle of another CA",
       {.tlsSource = "IMPORT", .tlsCert = B64(leaf.cert_pem + other.cert_pem),
        .tlsCABundle = B64(testsupport::MakeCa({.common_name = "x"}).cert_pem), .tlsPrivateKey = "%%"},
       {"YubTlsInvalid/InvalidTlsCert: YUB TLS certificate is invalid.",
        "YubTlsInvalid/InvalidTlsPrivateKey: YUB endpoint private key has invalid Base64 encoded data."}},
      {"not a chain", {.tlsSource = "IMPORT", .tlsCert = B64(leaf.cert_pem),
                       .tlsCABundle = B64(testsupport::MakeCa({.common_name = "x"}).cert_pem),
                       .tlsPrivateKey = B64(leaf.key_pem)},
       {"YubTlsInvalid/CertCABundleNotChain: YUB endpoint certificate and CA bundle cannot constitute the certificate chain."}},
  };
  NoCluster cluster;
  for (const auto& c : cases) {
    Conditions conds;
    // validateTls takes a pointer to settings it may change, so it gets a copy and the table stays
    // const.
    v1alpha1::TLS tls = c.tls;
    validateTls(&tls, cluster, &conds);
    EXPECT_EQ(Messages(conds), c.want) << c.name;
  }
}

// Reads the issuer through a real client from a fake API server, so the lookup itself is tested
// along with the rules for the bundle.
TEST(ValidationTest, ClusterIssuerFromTheApiServer) {
  testsupport::kube::FakeApiServer server({.groups = {"cert-manager"}});
  auto client = kube::NewClient(kube::RestConfig{.host = server.BaseUrl()});
  ASSERT_TRUE(client) << client.error().Text();
  // An unstructured object needs no compiled type for the cert-manager kind; group, version and
  // kind are given by hand.
  kube::Unstructured issuer({"cert-manager.io", "v1", "ClusterIssuer"});
  issuer.Meta().name = "corp-ca";
  issuer.Content()["spec"] = {{"selfSigned", nlohmann::json::object()}};
  // The issuer must exist before the cases run, as four of the five name it.
  ASSERT_TRUE((*client)->Create(base::Context::Background(), issuer));

  CertAndKey ca = testsupport::MakeCa({.common_name = "Issuer CA"});
  struct Case {
    v1alpha1::TLS tls;
    std::vector<std::string> want;
  };
  // With an issuer the bundle is optional, but one that is given must be Base64 and contain PEM.
  // The last case has a bad bundle too and still expects just the issuer condition, so a failed
  // lookup hides the bundle check.
  const Case cases[] = {
      {{.tlsSource = "ISSUER", .tlsCABundle = B64(ca.cert_pem), .tlsIssuer = "corp-ca"}, {}},
      {{.tlsSource = "ISSUER", .tlsIssuer = "corp-ca"}, {}},
      {{.tlsSource = "ISSUER", .tlsCABundle = "!!", .tlsIssuer = "corp-ca"},
       {"YubTlsInvalid/InvalidTlsCABundle: YUB endpoint CA bundle has invalid Base64 encoded data."}},
      {{.tlsSource = "ISSUER", .tlsCABundle = B64("no pem"), .tlsIssuer = "corp-ca"},
       {"YubTlsInvalid/InvalidTlsCABundle: YUB TLS CA bundle is invalid."}},
      {{.tlsSource = "ISSUER", .tlsCABundle = "!!", .tlsIssuer = "missing"},
       {"YubTlsInvalid/InvalidIssuer: Unable to obtain cert manager issuer missing."}},
  };
  for (const auto& c : cases) {
    Conditions conds;
    v1alpha1::TLS tls = c.tls;
    validateTls(&tls, **client, &conds);
    EXPECT_EQ(Messages(conds), c.want) << c.tls.tlsIssuer << " " << c.tls.tlsCABundle;
  }
}

// Covers missing settings, TLS modes and bundles, and the connection itself, and checks that
// passwords stay out of the messages.
TEST(ValidationTest, DatabaseSettingsAndConnection) {
  auto pg = testsupport::PgFixture();
  ASSERT_TRUE(pg) << "needs the postgres fixture";

  Conditions blank;
  v1alpha1::Database empty;
  validateDatabase(&empty, &blank);
  // The size must be asserted before indexing. Five conditions name the missing fields and the
  // sixth comes from the connection, which is attempted even though everything is blank.
  ASSERT_EQ(blank.size(), 6u) << ::testing::PrintToString(Messages(blank));
  const char* fields[] = {"hostname", "name", "port", "username", "password"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(blank[i].message, fmt::format("Missing YUB database {}.", fields[i]));
  // Blank settings may fail when the connection is opened or at the ping, so either reason is
  // accepted.
  EXPECT_TRUE(blank[5].reason == OpenDbFailure || blank[5].reason == PingDbFailure) << blank[5].reason;
  // The mask is printed even when there is no password to hide.
  EXPECT_NE(blank[5].message.find("password=********"), std::string::npos) << blank[5].message;

  // A link planted where a shared CA file would go is never followed or replaced.
  const char* planted = "/tmp/dbCABundle.pem";
  // symlink fails if the path already exists. The flag then stays false, and the checks and the
  // removal at the end leave an entry this test did not make alone.
  bool planted_here = ::symlink("/tmp/yub-validation-target-never-written", planted) == 0;

  struct Case {
    const char* name;
    v1alpha1::Database db;
    std::vector<std::string> want;  // prefixes of the messages
  };
  v1alpha1::Database good = FixtureDb(*pg);
  v1alpha1::Database wrong_password = good;
  wrong_password.password = "wrong";
  v1alpha1::Database lower = good;
  // Three conditions follow from these two lines: the lower-case mode is invalid, the certificate
  // for it is missing, and the ping fails as well, so bad settings do not stop the connection
  // attempt.
  lower.sslMode = "verify-ca";
  lower.tlsCABundle = "";
  v1alpha1::Database plain = good;
  // A blank mode is accepted and means no TLS; the silent database test below shows it reported as
  // sslmode=disable.
  plain.sslMode = "";
  plain.tlsCABundle = "";
  v1alpha1::Database bad_cert = good;
  bad_cert.sslMode = "REQUIRE";
  // Valid Base64 around a PEM frame whose content is three zero bytes, so decoding works and
  // parsing the certificate fails. That ends the checks: no ping failure is expected after it.
  bad_cert.tlsCABundle = B64("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  v1alpha1::Database no_pem = good;
  // Without a PEM block the bundle is not called invalid. It simply trusts nothing, so with
  // VERIFY-FULL the failure shows up at the ping.
  no_pem.tlsCABundle = B64("no pem");
  const Case cases[] = {
      {"verify-full with the fixture's CA", good, {}},
      {"no TLS", plain, {}},
      {"wrong password", wrong_password,
       {"DatabaseInvalid/PingDbFailure: Failed to ping YUB database with connection information host=127.0.0.1 port="}},
      {"lower-case mode without bundle", lower,
       {"DatabaseInvalid/InvalidDbSslMode: YUB database SSL mode verify-ca is invalid.",
        "DatabaseInvalid/InvalidDbSslMode: Missing YUB database certificate for SSL mode verify-ca.",
        "DatabaseInvalid/PingDbFailure: "}},
      {"malformed certificate", bad_cert, {"DatabaseInvalid/InvalidTlsCert: YUB database certificate is invalid."}},
      {"bundle without PEM block", no_pem, {"DatabaseInvalid/PingDbFailure: "}},
  };
  for (const auto& c : cases) {
    Conditions conds;
    v1alpha1::Database db = c.db;
    validateDatabase(&db, &conds);
    auto got = Messages(conds);
    // Equal sizes are asserted first, because the next loop indexes both lists. Prefixes are
    // compared since the rest of a message holds the port and the driver's own text.
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.name << ": " << got[i];
    // The fixture's real password must not appear in a message, whichever case produced it.
    for (const auto& m : got) EXPECT_EQ(m.find(pg->password), std::string::npos) << m;
  }
  Conditions auth;
  // Turning TLS off takes certificates out of the picture, so the text checked below is the
  // server's refusal of the password. The table holds its own copy and is not affected by this
  // change.
  wrong_password.sslMode = "DISABLE";
  validateDbConnection(wrong_password, "", &auth);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_NE(auth[0].message.find("password authentication failed"), std::string::npos) << auth[0].message;
  EXPECT_NE(auth[0].message.find("password=********"), std::string::npos);

  if (planted_here) {
    struct stat st;
    // lstat looks at the link itself, which must still be one, while access follows it and must
    // find no target: nothing was written through the link.
    EXPECT_EQ(::lstat(planted, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(::access("/tmp/yub-validation-target-never-written", F_OK), 0);
    ::unlink(planted);
  }
}

// Checks that a server which accepts but does not answer is given up on when the database limit
// runs out, and that the attempt is cleaned up.
TEST(ValidationTest, SilentDatabaseIsReportedAfterTheWait) {
  testsupport::SilentListener silent;
  ValidationLimits limits = kLongLimits;
  // Only the database limit is shortened; the copy keeps the others long.
  limits.database = 300ms;
  ScopedLimits short_wait(limits);
  v1alpha1::Database db{.hostname = "127.0.0.1", .port = silent.port(), .dbName = "d", .username = "u",
                        .password = "secret-pw"};
  Conditions conds;
  // Counted after the listener was created, so threads it may use are part of both numbers and a
  // difference can only come from the validation.
  int threads_before = ThreadCount();
  validateDbConnection(db, "", &conds);
  EXPECT_EQ(ThreadCount(), threads_before);  // no ping left running
  ASSERT_EQ(conds.size(), 1u);
  EXPECT_EQ(conds[0].reason, PingDbFailure);
  EXPECT_EQ(conds[0].message,
            fmt::format("Failed to ping YUB database with connection information host=127.0.0.1 port={} user=u "
                        "password=******** dbname=d sslmode=disable: no response from database",
                        silent.port()));
}

// Runs the platform checks against one Cloudian fake, used both as itself and as a wrong server
// for ruvo, and then against an ECS fake.
TEST(ValidationTest, PlatformsAndTheirEndpoints) {
  testsupport::CloudianFake cloudian("admin", "pw", {"R-1", "r-2"});
  // Platform types ignore case, as "CLOUDIAN" here and "Cloudian" as the current platform are
  // taken as the same one. Messages repeat the spelling of the entry.
  v1alpha1::Platform p{.platform = "CLOUDIAN"};
  p.admin = {.url = cloudian.BaseUrl(), .tlsCABundle = B64(cloudian.https().ca().cert_pem),
             .username = "admin", .password = "pw"};
  p.s3 = {.url = cloudian.BaseUrl(), .tlsCABundle = B64(cloudian.https().ca().cert_pem)};
  // The fake answers this path with 404, which gives the IAM condition expected below.
  p.iam = {.url = cloudian.BaseUrl() + "/missing", .tlsCABundle = B64(cloudian.https().ca().cert_pem)};
  p.console = {.url = "https://console.example"};

  Conditions conds;
  v1alpha1::YUBConfigurationSpec spec;
  spec.currentPlatform = "Cloudian";
  // Regions, unlike platform types, are compared with case: "r-1" does not match "R-1".
  spec.s3Endpoint.region = "r-1";
  // The blank "ecs" entry is not the current platform and adds no condition, whereas an unknown
  // type such as "nas" is reported even when it is not current.
  spec.platforms = {p, {.platform = "ecs"}, {.platform = "nas"}};
  validatePlatforms(&spec, &conds);
  EXPECT_EQ(Messages(conds),
            (std::vector<std::string>{
                "CloudianInvalid/AccessUrlFailure: Failed to access CLOUDIAN IAM URL: 404 Not Found.",
                "YubEndpointInvalid/InvalidRegion: Region r-1 doesn't match any CLOUDIAN region(s): [R-1 r-2].",
                "PlatformInvalid/InvalidPlatformType: Platform type nas is invalid.",
            }));
  // The fetched certificate is stored in the spec that was passed in, which is why
  // validatePlatforms takes a pointer.
  EXPECT_EQ(::yub::common::encoding::Base64Decode(spec.platforms[0].admin.tlsCert).value(),
            cloudian.https().leaf().cert_pem);

  // A blank admin URL is reported by the admin and the region test alike.
  conds.clear();
  v1alpha1::Platform blank_admin = p;
  blank_admin.admin.url = "";
  validatePlatform(&blank_admin, "R-1", &conds);
  std::vector<std::string> got = Messages(conds);
  // Counted instead of compared as a whole list, since the other conditions of this entry do not
  // matter here.
  EXPECT_EQ(std::count(got.begin(), got.end(), "CloudianInvalid/EmptyValue: Missing CLOUDIAN Admin Url."), 2);

  // Trust: only the signature matches: passes; neither matches: both conditions, in order.
  std::string sig = testsupport::SignatureHex(cloudian.https().leaf().cert_pem);
  // A bundle from a CA that did not sign the server's certificate, so trust can rest on the
  // signature alone.
  std::string other_ca = B64(testsupport::MakeCa({.common_name = "other"}).cert_pem);
  conds.clear();
  v1alpha1::Platform ruvo{.platform = "ruvo"};
  ruvo.admin = {.url = cloudian.BaseUrl(), .tlsCABundle = B64(cloudian.https().ca().cert_pem),
                .username = "admin", .password = "pw"};  // not a ruvo: 404
  ruvo.s3 = {.url = cloudian.BaseUrl(), .tlsCABundle = other_ca, .tlsSignature = sig};
  // Results of this call and the next gather in one list. The admin URL fails in both, which is
  // why that message is expected twice, while the S3 endpoint adds conditions only in the second.
  validatePlatform(&ruvo, "", &conds);
  // The bundle lets the request through but is no chain (its last certificate is no root of it).
  ruvo.s3.tlsCABundle = B64(cloudian.https().ca().cert_pem + testsupport::MakeCa({.common_name = "o2"}).cert_pem);
  // Matches neither the certificate nor the chain, so the chain condition comes first and the
  // signature condition after it.
  ruvo.s3.tlsSignature = "ab:cd";
  validatePlatform(&ruvo, "", &conds);
  std::string s3 = cloudian.BaseUrl();
  EXPECT_EQ(Messages(conds),
            (std::vector<std::string>{
                "RuvoInvalid/AccessUrlFailure: Failed to access ruvo Admin URL " + s3 + "/api/v1/s3capabilities: 404 Not Found.",
                "RuvoInvalid/AccessUrlFailure: Failed to access ruvo Admin URL " + s3 + "/api/v1/s3capabilities: 404 Not Found.",
                "RuvoInvalid/CertCABundleNotChain: Platform ruvo endpoint " + s3 +
                    " certificate and CA cannot constitute the certificate chain.",
                "RuvoInvalid/CertSigNotMatch: Platform ruvo endpoint " + s3 +
                    " certificate signature doesn't match the one fetched on the fly.",
            }));

  // An ECS entry gets no IAM test; S3 answering 403 is reachable.
  testsupport::EcsFake ecs("admin", "pw");
  conds.clear();
  v1alpha1::Platform e{.platform = "ecs"};
  e.admin = {.url = ecs.BaseUrl(), .tlsCABundle = B64(ecs.https().ca().cert_pem), .username = "admin", .password = "pw"};
  e.s3 = {.url = ecs.BaseUrl(), .tlsCABundle = B64(ecs.https().ca().cert_pem)};
  e.iam = {.url = "http://iam.never.example"};
  e.console = {.url = "https://console"};
  validatePlatform(&e, "", &conds);
  EXPECT_TRUE(conds.empty()) << ::testing::PrintToString(Messages(conds));  // the IAM host does not exist

  conds.clear();
  // Drops the platforms left from the start of the test, so that the two calls below report on the
  // current platform alone.
  spec = {};
  spec.currentPlatform = "";
  validatePlatforms(&spec, &conds);
  spec.currentPlatform = "nas";
  validatePlatforms(&spec, &conds);
  EXPECT_EQ(Messages(conds), (std::vector<std::string>{
                                 "InvalidActivatedPlatform/EmptyValue: No platform is activated.",
                                 "InvalidActivatedPlatform/InvalidPlatformType: Platform activated is invalid: nas.",
                             }));
}

// Points Amazon calls at local servers and lets one service refuse, to show that its error is
// reported and the other services still pass.
TEST(ValidationTest, AmazonServices) {
  testsupport::MotoServer moto;
  testsupport::AmazonErrorFake denied({.status = 403, .content_type = "text/xml",
                                       .body = "<ErrorResponse><Error><Code>AccessDenied</Code><Message>User is not "
                                               "authorized to perform iam:ListUsers</Message></Error></ErrorResponse>"});
  ScopedEnv all("AWS_ENDPOINT_URL", moto.Url());
  // The AWS SDK prefers a service's own endpoint variable to the general one, so IAM calls go to
  // the refusing fake and the rest to moto.
  ScopedEnv iam("AWS_ENDPOINT_URL_IAM", denied.Url());
  Conditions conds;
  v1alpha1::Platform p{.platform = "amazon", .accessKey = "AKIDMOTO", .secretKey = "secret", .region = "own"};
  validatePlatform(&p, "us-east-1", &conds);
  // Code and message are taken from the XML error body and joined with a colon.
  EXPECT_EQ(Messages(conds), (std::vector<std::string>{
                                 "AmazonInvalid/AccessApiFailure: Failed to access Amazon IAM service: AccessDenied: "
                                 "User is not authorized to perform iam:ListUsers"}));
  // The region given as an argument replaces the entry's own "own".
  EXPECT_EQ(p.region, "us-east-1");

  conds.clear();
  v1alpha1::Platform no_region{.platform = "amazon", .accessKey = "a", .secretKey = "s", .region = "own"};
  // A blank region argument is reported as missing; the entry's own region is not used instead.
  validatePlatform(&no_region, "", &conds);
  EXPECT_EQ(Messages(conds), (std::vector<std::string>{"AmazonInvalid/EmptyValue: Missing Amazon region."}));
  // The single request is from the first call. It was not repeated after the 403, and the call
  // without a region never got as far as IAM.
  EXPECT_EQ(denied.Journal().size(), 1u);
}

TEST(ValidationTest, QuantitiesAndSignatures) {
  // Accepted forms include a sign, a leading dot, an exponent in either case, and decimal or
  // binary suffixes.
  for (const char* q : {"500m", "2Gi", "1", "0.5", "+1.5e3", "1E-2", "100Ki", ".5"}) EXPECT_TRUE(IsQuantity(q)) << q;
  // Refused are a bare suffix, an exponent without digits, an unknown suffix such as "GB", and
  // blanks inside or after the number.
  for (const char* q : {"lots", "", "1.5GB", "Gi", "1e", "- 1", "1 "}) EXPECT_FALSE(IsQuantity(q)) << q;
  // Case, colons and line breaks in the configured signature do not count: "AB:CD:\nEF" becomes
  // "abcdef".
  EXPECT_TRUE(validateCertSignature("abcdef", "AB:CD:\nEF"));
  // A blank configured signature means that nothing is pinned, so it matches.
  EXPECT_TRUE(validateCertSignature("abcdef", " "));
  EXPECT_FALSE(validateCertSignature("", "ab"));
  // The whole signature must agree; a matching beginning is not enough.
  EXPECT_FALSE(validateCertSignature("abcdef", "abcd"));
}

}  // namespace
}  // namespace yub::op::internal::common
