// The keystore handlers over a scripted keystore service: replies, failures and queue items.
#include "keeper/server/rpc_certificate.h"

#include <gtest/gtest.h>

#include "keeper/service/cert.h"

namespace yub::keeper::server {
namespace {

using service::Result;

// A certificate service that touches no files. The operations the handlers use go through Answer,
// which echoes the call and its arguments, so a reply shows which operation ran and what it
// received. The other overrides return plain successes to complete the interface.
class ScriptedCert final : public service::CertificateService {
 public:
  std::string fail;  // when set, every operation fails with it
  // Filled in call order, failed calls included.
  std::vector<std::string> calls;

  service::Status Init() override { return {}; }
  Result<std::string> CreateSelfSignedCert(const std::string& host, const std::string& pw) override {
    return Answer("gen " + host + " " + pw);
  }
  Result<std::string> ImportCert(std::string_view bytes, const std::string& pw64,
                                 const std::string& alias) override {
    return Answer("import " + std::string(bytes) + " " + pw64 + " " + alias);
  }
  Result<std::string> ImportDBCert(std::string_view bytes) override {
    return Answer("db " + std::string(bytes));
  }
  service::Status StoreCertificate(std::string_view, const std::function<service::Status()>&,
                                   const std::function<void()>&) override {
    return {};
  }
  Result<service::CertInfo> ValidateCert() override { return service::CertInfo{}; }
  Result<std::string> GetBriefCertInfo() override { return Answer("show"); }
  Result<std::string> GetRawCert() override { return std::string(); }
  Result<std::string> GetCertficateData() override { return std::string(); }

 private:
  // Records before it checks fail, so an empty list proves that the service was never reached. On
  // success "show" comes back as "{show}".
  Result<std::string> Answer(std::string call) {
    calls.push_back(call);
    if (!fail.empty()) return service::Fail(fail);
    return "{" + call + "}";
  }
};

// Takes a plain int so that a test can pass a number the handler does not support: 0 selects the
// keystore import, 1 the database CA, and 2 is refused.
messages::CertificateUpload Upload(int type) {
  messages::CertificateUpload u;
  u.set_body("BYTES");
  u.set_password("cHc=");
  u.set_alias("al");
  u.set_type(static_cast<messages::CertificateUpload::UploadType>(type));
  return u;
}

TEST(CertHandlers, RepliesAndQueueItems) {
  messages::CertficateInfo gen;
  gen.set_host("h.test");
  gen.set_password("pw");
  // One handler call with the reply text expected on success and whether it should leave an item
  // in the queue.
  struct Case {
    std::string name;
    std::function<Result<messages::OperateReply>(ScriptedCert&, MessageQueue*)> call;
    std::string message;
    bool posts;
  };
  for (const Case& c : std::vector<Case>{
           {"generate", [&](ScriptedCert& s, MessageQueue* q) { return GenerateCert(s, q, gen); },
            "{gen h.test pw}", true},
           {"import keystore", [](ScriptedCert& s, MessageQueue* q) { return ImportCert(s, q, Upload(0)); },
            "{import BYTES cHc= al}", true},
           {"import database CA", [](ScriptedCert& s, MessageQueue* q) { return ImportCert(s, q, Upload(1)); },
            "{db BYTES}", false},
           {"display", [](ScriptedCert& s, MessageQueue* q) { return DisplayCert(s, q); }, "{show}", true},
       }) {
    // Each case runs twice, first against a working service and then against a failing one, with a
    // new service and queue each time so that nothing carries over.
    ScriptedCert ok;
    MessageQueue q(10);
    auto rep = c.call(ok, &q);
    ASSERT_TRUE(rep) << c.name << ": " << rep.error();
    EXPECT_EQ(rep->code(), 200) << c.name;
    EXPECT_EQ(rep->message(), c.message) << c.name;
    // Must be an ASSERT placed before Take: on an empty open queue Take would wait forever instead
    // of failing the test.
    ASSERT_EQ(q.Size(), c.posts ? 1u : 0u) << c.name;
    if (c.posts) {
      auto msg = q.Take();
      EXPECT_EQ(msg->Item, "Certificate");
      EXPECT_TRUE(msg->Health);
    }

    // A failure answers the service's text alone and posts nothing.
    ScriptedCert bad;
    // Already holds nested "ERROR:" parts, so the equality check below shows that the handler adds
    // no prefix of its own to the returned text.
    bad.fail = "load certificate, ERROR: read file, ERROR: gone";
    MessageQueue q2(10);
    auto failed = c.call(bad, &q2);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), bad.fail) << c.name;
    EXPECT_EQ(q2.Size(), 0u) << c.name;
  }
}

TEST(CertHandlers, UnknownUploadTypeIsRefusedBeforeTheService) {
  ScriptedCert s;
  MessageQueue q(10);
  auto r = ImportCert(s, &q, Upload(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported certificate upload type");
  // The error text alone would not show where the refusal happened; the empty call list does.
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace yub::keeper::server
