/*
 * Exercises the certificate library calls against a fake Pellory server, checking both the
 * returned values and the requests the fake recorded. The fixture ties one fake, its library and a
 * client together; tests seed entries straight into the library, call the functions through the
 * client, then inspect the request journal or the library's state. Injected faults show that the
 * server's error text reaches the caller.
 */
#include "addon-tool/plr/ssl/certificatelibrary/certificatelibrary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/test_client_stand.h"
#include "testing/pellory_certificate_library.h"

namespace yub::addon::plr::ssl::certificatelibrary {
namespace {

using nlohmann::json;
using testsupport::PelloryCertificateLibrary;
using testsupport::PelloryFake;

// Has no line feed at either end, so a case can add its own. Lookups compare text only, so the
// body need not decode as a certificate.
constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----";

// The order of the members matters: the library and the client are both initialized from fake_,
// which must therefore be declared first.
class CertificateLibraryTest : public ::testing::Test {
 protected:
  std::size_t Count(const std::string& method, const std::string& path) {
    return fake_.pellory.https().Requests(method, path).size();
  }
  testsupport::PelloryTestClient fake_;
  PelloryCertificateLibrary library_{fake_.pellory};
  Client& client_ = fake_.client();
};

TEST_F(CertificateLibraryTest, FindComparesTextsWithoutEndLineFeeds) {
  struct Case {
    std::string stored, given;
    bool found;
  };
  // The first two pairs differ only in line feeds at the ends and match. The third differs inside
  // the text (CRLF against LF) and the fourth by a trailing space, and neither is forgiven.
  std::vector<Case> cases = {
      {std::string(kPem) + "\n", kPem, true},
      {kPem, std::string("\n") + kPem + "\n\n", true},
      {"-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAAAA\r\n-----END CERTIFICATE-----", kPem, false},
      {std::string(kPem) + " ", kPem, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server, since an entry left by an earlier case could match and hide a
    // failure.
    testsupport::PelloryTestClient fake;
    PelloryCertificateLibrary library(fake.pellory);
    std::string id = library.Add("a", c.stored);
    auto found = FindLibraryCertificate(fake.client(), c.given);
    ASSERT_TRUE(found) << found.error().Plain();
    EXPECT_EQ(found->has_value(), c.found) << c.stored;
    if (*found) {
      EXPECT_EQ((*found)->Id, id);
    }
  }
  // Empty library: none and no error.
  auto none = FindLibraryCertificate(client_, kPem);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(CertificateLibraryTest, FindReadsEveryPage) {
  // The match is entry 251 of 251, so it is found only when the last page is read as well; the
  // three GETs counted below show that the list came in pages.
  for (int i = 0; i < 250; ++i) library_.Add("n" + std::to_string(i), "pem " + std::to_string(i));
  std::string last = library_.Add("last", kPem);
  auto found = FindLibraryCertificate(client_, kPem);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Id, last);
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/ssl/certificateLibrary"), 3u);
  // The path is given as a pattern, hence the escaped dots.
  fake_.pellory.InjectFault("GET", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary", -1,
                            PelloryFake::ErrorFault(500, "refused list"));
  auto failed = FindLibraryCertificate(client_, kPem);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Plain().find("refused list"), std::string::npos);
}

TEST_F(CertificateLibraryTest, CreateSendsOnlyTheNewEntry) {
  // All three accepted statuses must count as success, including the 202 whose task is not
  // awaited.
  for (int status : {200, 201, 202}) {
    library_.SetCreateStatus(status);
    ASSERT_TRUE(CreateLibraryCertificate(client_, "addon.acme_x", "\n" + std::string(kPem) + "\n"))
        << status;
  }
  auto posts = fake_.pellory.https().Requests("POST", "/cloudapi/1.0.0/ssl/certificateLibrary");
  ASSERT_EQ(posts.size(), 3u);
  json body = json::parse(posts[0].body);
  // Comparing the whole object proves that the empty key, passphrase and description are left out
  // while the empty id stays, and that the outer line feeds were cut.
  EXPECT_EQ(body, (json{{"id", ""}, {"alias", "addon.acme_x"}, {"certificate", kPem}}));
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the version open.
  EXPECT_EQ(posts[0].Header("Accept").rfind("application/json;version=", 0), 0u);
  fake_.pellory.InjectFault("POST", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary", 1,
                            PelloryFake::ErrorFault(400, "refused create"));
  auto refused = CreateLibraryCertificate(client_, "a", kPem);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Plain().find("refused create"), std::string::npos);
}

TEST_F(CertificateLibraryTest, Consumers) {
  std::string id = library_.Add("a", kPem, {json{{"id", "urn:e:1"}, {"name", "one"}}});
  ASSERT_TRUE(AddLibraryCertificateConsumer(client_, id, {.Id = "urn:e:2", .Name = "two"}));
  auto list = GetLibraryCertificateConsumers(client_, id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], (EntityReference{.Id = "urn:e:2", .Name = "two"}));
  auto posted = fake_.pellory.https().Requests("POST", "/cloudapi/1.0.0/ssl/certificateLibrary/" + id + "/consumers");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body), (json{{"id", "urn:e:2"}, {"name", "two"}}));

  // The braces make an empty list: the PUT must still carry "values" and must clear both
  // consumers.
  ASSERT_TRUE(UpdateLibraryCertificateConsumers(client_, id, {}));
  auto put = fake_.pellory.https().Requests("PUT", "/cloudapi/1.0.0/ssl/certificateLibrary/" + id + "/consumers");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(json::parse(put[0].body), (json{{"values", json::array()}}));
  EXPECT_TRUE(library_.Find(id)->consumers.empty());
  // An unknown entry is an error, not an empty list.
  EXPECT_FALSE(GetLibraryCertificateConsumers(client_, "urn:none"));
}

}  // namespace
}  // namespace yub::addon::plr::ssl::certificatelibrary
