// UI plug-in registrations, upload and publication against the Pellory fake.
#include "addon-tool/plr/uiplugin/uiplugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "addon-tool/plr/client_stand.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/retry/virtual_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon::plr::uiplugin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Gives each test its own fake server, clock, client and directory, so ids and recorded requests
// start afresh.
class UiPluginTest : public ::testing::Test {
 protected:
  UiPluginTest() {
    // Upload runs behind a progress bar, which would otherwise write into the test output.
    progress::SetSilent(true);
    auto c = NewClient(FakeClientConfig(fake_, &clock_));
    // An EXPECT is used because the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(c) << c.error().Plain();
    client_ = *c;
    // Drops whatever was recorded while the client was set up, so the tests count only their own
    // requests.
    fake_.https().ClearJournal();
  }
  std::vector<testsupport::FakeRequest> Sent(const std::string& method, const std::string& path) {
    return fake_.https().Requests(method, path);
  }

  // The order matters: the client is configured from the fake and holds on to the clock's address,
  // so both are declared first and destroyed after it.
  testsupport::PelloryFake fake_;
  retry::VirtualClock clock_;
  ClientPtr client_;
  testsupport::TempDir dir_;
};

TEST_F(UiPluginTest, FindMatchesNameVendorAndVersionExactly) {
  // The two registrations differ only in version, so a lookup that ignored the version would
  // return this one and fail the id check below.
  fake_.AddUiExtension(R"({"pluginName":"yub","vendor":"acme","version":"1.0.0"})");
  std::string id = fake_.AddUiExtension(R"({"pluginName":"yub","vendor":"acme","version":"2.0.0"})", "ready");
  struct Case {
    const char* name;
    const char* vendor;
    const char* version;
    bool found;
  };
  // Each miss changes a single field of the hit: once the version, once the case of the name, once
  // the case of the vendor.
  const Case cases[] = {{"yub", "acme", "2.0.0", true},
                        {"yub", "acme", "3.0.0", false},
                        {"YUB", "acme", "2.0.0", false},
                        {"yub", "Acme", "2.0.0", false}};
  for (const auto& c : cases) {
    auto p = Find(*client_, c.name, c.vendor, c.version);
    ASSERT_TRUE(p) << p.error().Plain();
    // The outer result must succeed even for a miss; only the optional inside it tells whether
    // something was found.
    ASSERT_EQ(p->has_value(), c.found) << c.name << c.vendor << c.version;
    if (c.found) {
      EXPECT_EQ((*p)->Id, id);
      EXPECT_EQ((*p)->PluginStatus, "ready");
    }
  }
  auto byId = FindById(*client_, id);
  ASSERT_TRUE(byId && *byId);
  EXPECT_EQ((*byId)->Version, "2.0.0");
  auto none = FindById(*client_, "urn:vcloud:uiPlugin:99");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Covers the requests of both lookups, as Find and FindById read the same list URL.
  for (const auto& r : Sent("GET", "/cloudapi/extensions/ui")) EXPECT_EQ(r.Header("Accept"), client_->HeaderJSONAccept());
}

TEST_F(UiPluginTest, CreateThenUpdateSendsExactlyTheNineKeys) {
  Plugin p{.PluginName = "yub", .Vendor = "acme", .Description = "d", .Version = "1.0.0", .License = "l",
           .Link = "https://acme", .TenantScoped = false, .ProviderScoped = true, .Enabled = true};
  ASSERT_TRUE(Create(*client_, &p));
  // The id comes from the decoded answer, since the record was built without one.
  EXPECT_EQ(p.Id, "urn:vcloud:uiPlugin:1");
  EXPECT_EQ(p.PluginStatus, kStatusUnavailable);
  auto posted = Sent("POST", "/cloudapi/extensions/ui");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(json::parse(posted[0].body).contains("id"));

  // The record now carries the id and status from Create, so the comparison below also shows that
  // neither of them reaches the PUT body.
  p.Enabled = false;
  ASSERT_TRUE(Update(*client_, &p));
  auto put = Sent("PUT", "/cloudapi/extensions/ui/urn:vcloud:uiPlugin:1");
  ASSERT_EQ(put.size(), 1u);
  // Whole objects are compared, so an extra key fails as surely as a missing one, and the false
  // flags have to be present.
  EXPECT_EQ(json::parse(put[0].body),
            json::parse(R"({"pluginName":"yub","vendor":"acme","description":"d","version":"1.0.0","license":"l",)"
                        R"("link":"https://acme","tenant_scoped":false,"provider_scoped":true,"enabled":false})"));
  EXPECT_EQ(p.Id, "urn:vcloud:uiPlugin:1");
  EXPECT_EQ(p.PluginStatus, kStatusUnavailable);

  ASSERT_TRUE(Delete(*client_, p.Id));
  EXPECT_TRUE(fake_.UiExtensions().empty());
  // The same call a second time has to fail, because the registration is already gone.
  EXPECT_FALSE(Delete(*client_, p.Id));
}

TEST_F(UiPluginTest, UploadAnnouncesThenSendsTheZipToTheLinkedAddress) {
  Plugin p{.PluginName = "yub", .Vendor = "acme", .Version = "1.0.0"};
  ASSERT_TRUE(Create(*client_, &p));
  const std::string zip = dir_ / "yub-plugin.zip";
  std::string payload(300000, 'p');
  // Overwrites every seventh byte with its index modulo 251: index 245 holds 245 and index 252
  // holds 1. The entry thus contains binary values, among them zero, and not just one repeated
  // letter.
  for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>(i % 251);
  testsupport::WriteZip(zip, {{"manifest.json", R"({"name":"yub"})"}, {"bundle.js", payload}});
  std::string bytes;
  {
    // Binary mode prevents newline translation, which on some platforms would change both length
    // and digest.
    std::ifstream in(zip, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Computes the digest directly with OpenSSL, so the expected checksum does not depend on the
  // hashing code that Upload uses.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);

  auto s = Upload(*client_, zip, p);
  ASSERT_TRUE(s) << s.error().Plain();
  auto announced = Sent("POST", "/cloudapi/extensions/ui/urn:vcloud:uiPlugin:1/plugin");
  ASSERT_EQ(announced.size(), 1u);
  // The zip was passed with its directory, but only the base name may be announced.
  EXPECT_EQ(json::parse(announced[0].body),
            json({{"fileName", "yub-plugin.zip"}, {"size", bytes.size()}, {"checksum", hex}, {"checksumAlgo", "sha256"}}));
  auto puts = Sent("PUT", "/transfer/1/yub-plugin.zip");
  ASSERT_EQ(puts.size(), 1u);
  // The range ends with the number of bytes, not the index of the last one: an archive of 1000
  // bytes would read "bytes 0 - 1000 / 1000". Since there is one PUT, it spans the whole file.
  EXPECT_EQ(puts[0].Header("Content-Range"), fmt::format("bytes 0 - {} / {}", bytes.size(), bytes.size()));
  auto ext = fake_.UiExtensions();
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].uploaded, bytes);
  EXPECT_EQ(ext[0].plugin_status, "ready");

  // An answer whose Link names no address: nothing is sent.
  fake_.https().ClearJournal();
  // The status is the one Upload expects, so the missing brackets in the header are the sole
  // reason for the failure.
  fake_.InjectFault("POST", ".*/plugin", 1, {.status = 204, .headers = {{"Link", "upload; rel=default"}}});
  auto bad = Upload(*client_, zip, p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Plain(), "plug-in upload answer for urn:vcloud:uiPlugin:1 names no transfer link");
  // The journal was cleared after the successful upload, so its PUT cannot be mistaken for one
  // made here.
  EXPECT_TRUE(Sent("PUT", "/transfer/1/yub-plugin.zip").empty());

  // Opening the file is the first step of an upload, so the error is about the path and names it.
  auto missing = Upload(*client_, dir_ / "absent.zip", p);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("absent.zip"));
}

TEST_F(UiPluginTest, LinkAddressTakesTheTextBetweenTheBrackets) {
  struct Case {
    const char* link;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {R"(<https://p/transfer/1/a.zip>;rel="upload:default";type="application/octet-stream")", "https://p/transfer/1/a.zip"},
      {"<https://p/t>", "https://p/t"},
      {"<https://p/a>, <https://p/b>", "https://p/a"},
      {"https://p/t", std::nullopt},
      {"> <https://p/t", std::nullopt},
      {"<https://p/t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkAddress(c.link), c.address) << c.link;
}

TEST_F(UiPluginTest, PublishToOrganizationsAndToAll) {
  std::string id = fake_.AddUiExtension(R"({"pluginName":"yub","vendor":"acme","version":"1.0.0"})");
  // An empty list is still sent, as "[]", and is not skipped or turned into a request without a
  // body.
  ASSERT_TRUE(Publish(*client_, id, {}));
  auto first = Sent("POST", "/cloudapi/extensions/ui/" + id + "/tenants/publish");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].body, "[]");

  std::vector<EntityReference> orgs;
  // 130 organizations are more than one page holds, which makes the read further down fetch a
  // second page.
  for (int i = 0; i < 130; ++i) orgs.push_back({.Id = fmt::format("urn:vcloud:org:{}", i), .Name = fmt::format("t{}", i)});
  ASSERT_TRUE(Publish(*client_, id, orgs));
  auto second = Sent("POST", "/cloudapi/extensions/ui/" + id + "/tenants/publish");
  // The journal still holds the empty publication, so the new request is at index 1.
  ASSERT_EQ(second.size(), 2u);
  json sent = json::parse(second[1].body);
  ASSERT_TRUE(sent.is_array());
  ASSERT_EQ(sent.size(), 130u);
  EXPECT_EQ(sent[0], json({{"id", "urn:vcloud:org:0"}, {"name", "t0"}}));
  auto tenants = GetAllTenants(*client_, id);
  ASSERT_TRUE(tenants) << tenants.error().Plain();
  ASSERT_EQ(tenants->size(), 130u);
  // Two GETs for 130 entries show that the pages were followed and joined.
  EXPECT_EQ(Sent("GET", "/cloudapi/extensions/ui/" + id + "/tenants").size(), 2u);

  ASSERT_TRUE(UnpublishAll(*client_, id));
  // Also checks that an empty collection reads as an empty list and not as an error.
  tenants = GetAllTenants(*client_, id);
  ASSERT_TRUE(tenants);
  EXPECT_TRUE(tenants->empty());
  ASSERT_TRUE(PublishAll(*client_, id));
  EXPECT_TRUE(fake_.UiExtensions()[0].published);

  fake_.RefuseUiStep("publish", 403);
  auto refused = Publish(*client_, id, orgs);
  ASSERT_FALSE(refused);
  // The server's own text has to reach the caller, not only the fact that the call failed.
  EXPECT_THAT(refused.error().Plain(), HasSubstr("refused publish"));
}

TEST_F(UiPluginTest, LabUploadsTheArchive) {
  std::string id = fake_.AddUiExtension(R"({"pluginName":"yub","vendor":"acme","version":"1.0.0"})", "unavailable");
  const std::string zip = dir_ / "plugin.zip";
  testsupport::WriteZip(zip, {{"manifest.json", R"({"name":"yub"})"}});
  // The program runs as a separate process and connects over TLS, so it needs the fake's CA
  // certificate as a file.
  testsupport::WriteFile(dir_ / "ca.pem", fake_.https().ca().cert_pem);
  // Only the target id varies between runs; the archive and connection arguments stay the same.
  auto run = [&](const std::string& target) {
    return testsupport::RunProgram({testsupport::Bin("plr-ext-lab"), "plugin-upload", target, zip, "--host", "127.0.0.1",
                                    "--port", std::to_string(fake_.https().port()), "--user", "admin", "--password",
                                    "secret-pw", "--ca-file", dir_ / "ca.pem"});
  };
  auto ok = run(id);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  std::ifstream in(zip, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  // Compares what the fake received with the file on disk, since the exit code alone does not show
  // that the bytes arrived intact.
  EXPECT_EQ(fake_.UiExtensions()[0].uploaded, bytes);
  auto missing = run("urn:vcloud:uiPlugin:77");
  // An unknown id must give a failing exit code and a message on the error stream.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("no such extension"));
}

}  // namespace
}  // namespace yub::addon::plr::uiplugin
