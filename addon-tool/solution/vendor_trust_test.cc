// The vendor chain against Pellory's certificate library (the Pellory fake).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "addon-tool/platform/forwarding_env.h"
#include "addon-tool/plr/test_client_stand.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/solution/signed_folder_stand.h"
#include "testing/pellory_certificate_library.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::solution {
namespace {

using fixture::Issued;
using fixture::VendorPki;
using nlohmann::json;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::PelloryCertificateLibrary;

// The fake's library entries are compared without the newlines that end a PEM text.
std::string Trimmed(std::string pem) {
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  return pem;
}

// Each call of Chain makes a fresh folder and a fresh chain, which acts as a new run with no
// remembered answers. The library fake lasts for one test, so entries added through one chain are
// seen by the next.
class VendorTrustTest : public fixture::VendorPkiTest {
 protected:

  // The chain of a certificate.pem holding these certificates, the signer first.
  std::shared_ptr<VendorCertificateChain> Chain(const std::vector<const Issued*>& certs) {
    auto dir = std::make_unique<testsupport::TempDir>();
    // The signature is just 00 because these tests need only the certificates, and reading the
    // chain is expected to succeed without a valid signature.
    std::string text = "SHA256(manifest.mf)= 00\n";
    for (const auto* c : certs) text += c->pem;
    testsupport::WriteFile(*dir / "manifest.yaml", fixture::kManifestYaml);
    testsupport::WriteFile(*dir / "certificate.pem", text);
    env_.wd = dir->path();
    // The folders stay on disk until the test ends. Moving the pointer leaves the directory itself
    // in place, so the path just stored in env_ remains right.
    dirs_.push_back(std::move(dir));
    SolutionFolder run(FolderOptions{.env = &env_});
    auto chain = run.GetVendorCertificate();
    EXPECT_TRUE(chain) << chain.error().Plain();
    return *chain;
  }

  // Counts the library reads since the test began, so the expected numbers add up over all chains
  // of the test.
  std::size_t Searches() { return fake_.pellory.https().Requests("GET", kLibrary).size(); }

  static constexpr const char* kLibrary = "/cloudapi/1.0.0/ssl/certificateLibrary";
  // Replaces only the working directory, which is how SolutionFolder comes to read the folder just
  // written.
  struct WdEnv final : platform::ForwardingEnv {
    std::string wd;
    errors::Result<std::string> WorkingDir() override { return wd; }
  } env_;
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs_;
  testsupport::PelloryTestClient fake_;
  // Members are built in the order of declaration: the library and the client reference below both
  // need fake_ to exist first.
  PelloryCertificateLibrary library_{fake_.pellory};
  plr::Client& client_ = fake_.client();
  Manifest manifest_ = [] {
    Manifest m;
    m.Vendor = "Acme";
    return m;
  }();
};

// Follows one vendor from refusal through Trust to a later run, and counts library reads to show
// which answers are remembered.
TEST_F(VendorTrustTest, TrustAddsTheRootOfTheSignersPath) {
  auto chain = Chain({&V().rsa, &V().ca});
  auto untrusted = chain->ValidateTrusted(client_, manifest_);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Plain(), "vendor certificate is not trusted");
  EXPECT_EQ(Searches(), 2u);  // one library read per certificate of the chain

  ASSERT_TRUE(chain->Trust(client_, manifest_));
  auto entries = library_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // std::regex: GoogleTest's own on Windows knows no classes or counts.
  EXPECT_TRUE(std::regex_match(
      entries[0].alias,
      std::regex(R"(addon\.acme_[0-9]{4}-[0-9]{2}-[0-9]{2}t[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?z)")))
      << entries[0].alias;
  // The file starts with the signer, yet the CA is what gets stored, since it tops the signer's
  // path. That is why another signer under the same CA is trusted below.
  EXPECT_EQ(entries[0].certificate, Trimmed(V().ca.pem));
  EXPECT_TRUE(chain->IsTrusted(client_, manifest_).value());
  // Trust replaced the remembered "no" with a "yes", so the count stays at two.
  EXPECT_EQ(Searches(), 2u);  // answered without a search

  // A later run finds the new entry and asks once.
  auto next = Chain({&V().ecdsa, &V().ca});
  EXPECT_TRUE(next->IsTrusted(client_, manifest_).value());
  EXPECT_TRUE(next->IsTrusted(client_, manifest_).value());
  EXPECT_TRUE(next->ValidateTrusted(client_, manifest_));
  // Two reads from the first chain plus two from this one make four; the second IsTrusted and
  // ValidateTrusted add none.
  EXPECT_EQ(Searches(), 4u);  // the signer, then the CA, which matches; no search after that
}

// Holding a library certificate is not enough: the signer must verify up to it, and a mismatch is
// a plain "false" and not an error.
TEST_F(VendorTrustTest, OnlyTheSignersPathCounts) {
  library_.Add("vendor", V().ca.pem);
  struct Case {
    std::string name;
    std::vector<const Issued*> certs;
    bool trusted;
  };
  // The self-made signer's case does find the CA in the library, but the signer does not chain to
  // it. In the case without the CA, only the signer is looked up, and the library does not hold
  // it.
  std::vector<Case> cases = {
      {"signer under the trusted CA", {&V().rsa, &V().ca}, true},
      {"CA not in the file", {&V().ecdsa}, false},
      {"self-made signer with the trusted CA appended", {&V().self, &V().ca}, false},
      {"expired signer", {&V().expired, &V().ca}, false},
  };
  for (const auto& c : cases) {
    auto chain = Chain(c.certs);
    auto trusted = chain->IsTrusted(client_, manifest_);
    ASSERT_TRUE(trusted) << c.name << ": " << trusted.error().Plain();
    EXPECT_EQ(*trusted, c.trusted) << c.name;
  }
  // The signer itself in the library is an anchor too.
  library_.Add("leaf", V().ecdsa.pem);
  // A path of a single certificate is enough: the signer is its own anchor here, without its CA in
  // the file.
  EXPECT_TRUE(Chain({&V().ecdsa})->IsTrusted(client_, manifest_).value());
  // Trust refuses a path that does not verify, and an empty chain.
  auto expired = Chain({&V().expired, &V().ca});
  // Trust returns before it creates anything, which the entry count at the end of the test
  // confirms.
  EXPECT_THAT(expired->Trust(client_, manifest_).error().Plain(), ::testing::HasSubstr("expired"));
  auto empty = Chain({});
  EXPECT_EQ(empty->Trust(client_, manifest_).error().Plain(), "vendor certificate chain is empty");
  // IsTrusted treats an empty chain as untrusted, where Trust reports an error: with no
  // certificates to search for, the id just stays empty.
  EXPECT_FALSE(empty->IsTrusted(client_, manifest_).value());
  // Still only "vendor" and "leaf", so neither refused Trust added an entry.
  EXPECT_EQ(library_.Entries().size(), 2u);
}

// Covers a server that answers 202 and lists the entry only after Release, and shows which answers
// outlive that change.
TEST_F(VendorTrustTest, AcceptedEntryAppearsLater) {
  library_.SetCreateStatus(202);
  library_.HoldAccepted(true);
  auto chain = Chain({&V().rsa, &V().ca});
  ASSERT_TRUE(chain->Trust(client_, manifest_));
  // True from the mark that Trust set, although the library does not list the entry yet; the next
  // chain has no such mark and finds nothing.
  EXPECT_TRUE(chain->IsTrusted(client_, manifest_).value());
  auto next = Chain({&V().rsa, &V().ca});
  EXPECT_FALSE(next->IsTrusted(client_, manifest_).value());
  library_.Release();
  EXPECT_FALSE(next->IsTrusted(client_, manifest_).value());  // the negative answer is kept
  // A new chain searches afresh and finds the released entry, while the older one above keeps its
  // "no".
  EXPECT_TRUE(Chain({&V().rsa, &V().ca})->IsTrusted(client_, manifest_).value());
  // A failed search keeps nothing.
  fake_.pellory.InjectFault("GET", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary", 1,
                            testsupport::PelloryFake::ErrorFault(500, "down"));
  auto failing = Chain({&V().rsa, &V().ca});
  EXPECT_FALSE(failing->IsTrusted(client_, manifest_));
  // The fault is used up by the first call, so the same chain can search again and succeed.
  EXPECT_TRUE(failing->IsTrusted(client_, manifest_).value());
}

// Runs through adding and removing consumers, counting PUT requests to show when the list is
// really written.
TEST_F(VendorTrustTest, Consumers) {
  auto untrusted = Chain({&V().rsa, &V().ca});
  auto refused = untrusted->AddConsumer(client_, manifest_, {.Id = "urn:e:a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "vendor certificate is not trusted");
  // With no matching library certificate there is no list to change, so removal succeeds where
  // adding was refused.
  EXPECT_TRUE(untrusted->RemoveConsumer(client_, manifest_, "urn:e:a"));  // nothing to change

  std::string id = library_.Add("vendor", V().ca.pem);
  auto chain = Chain({&V().rsa, &V().ca});
  ASSERT_TRUE(chain->AddConsumer(client_, manifest_, {.Id = "urn:e:a", .Name = "a"}));
  ASSERT_TRUE(chain->AddConsumer(client_, manifest_, {.Id = "urn:e:a", .Name = "a"}));
  ASSERT_TRUE(chain->AddConsumer(client_, manifest_, {.Id = "urn:e:gone"}));
  ASSERT_TRUE(chain->AddConsumer(client_, manifest_, {.Id = "urn:e:b"}));
  ASSERT_TRUE(chain->AddConsumer(client_, manifest_, {.Id = "urn:e:c"}));
  // Five calls were made on this chain, but the repeated "urn:e:a" is not added again, which
  // leaves four.
  EXPECT_EQ(library_.Find(id)->consumers.size(), 4u);

  std::map<std::string, int> status = {{"urn:e:a", 200}, {"urn:e:gone", 404}, {"urn:e:b", 200}, {"urn:e:c", 200}};
  // The handler holds status by reference, so each later change to the map alters the next
  // answers. The id is the text after the last slash, and an id not in the map gets 404.
  fake_.pellory.https().Route("GET", "/cloudapi/1\\.0\\.0/entities/.*", [&status](const FakeRequest& r) {
    std::string id = r.path.substr(r.path.rfind('/') + 1);
    int s = status.count(id) ? status[id] : 404;
    return FakeReply{.status = s, .body = s == 500 ? "entity store down" : "{}"};
  });
  auto puts = [&] {
    return fake_.pellory.https().Requests("PUT", std::string(kLibrary) + "/" + id + "/consumers").size();
  };
  // Every entity there and the id not a consumer: no change.
  status["urn:e:gone"] = 200;
  // All four entities exist and none has the given id, so four are kept out of four and no write
  // follows.
  ASSERT_TRUE(chain->RemoveConsumer(client_, manifest_, "urn:e:other"));
  EXPECT_EQ(puts(), 0u);
  // A failure of one check ends the call and keeps the list.
  status["urn:e:gone"] = 500;
  // "urn:e:c" alone could be dropped, but the check of "urn:e:gone" returns 500, which does not
  // prove that entity gone.
  auto failed = chain->RemoveConsumer(client_, manifest_, "urn:e:c");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Plain(), ::testing::HasSubstr("entity store down"));
  EXPECT_EQ(puts(), 0u);
  // The consumer and the one whose entity is gone are dropped, in one write.
  status["urn:e:gone"] = 404;
  ASSERT_TRUE(chain->RemoveConsumer(client_, manifest_, "urn:e:c"));
  EXPECT_EQ(puts(), 1u);
  std::vector<std::string> left;
  auto entry = library_.Find(id);
  ASSERT_TRUE(entry);
  for (const auto& c : entry->consumers) left.push_back(c["id"]);
  // Four consumers less "urn:e:c" and "urn:e:gone" leave two, still in the order in which they
  // were added.
  EXPECT_EQ(left, (std::vector<std::string>{"urn:e:a", "urn:e:b"}));
}

}  // namespace
}  // namespace yub::addon::solution
