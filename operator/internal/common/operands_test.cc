// An app's operand objects by their entity label, and the endpoint TLS Secret behind the Ingress.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operator/internal/common/names.h"
#include "operator/internal/common/operands.h"
#include "testing/kube_fake/api_server.h"

namespace yub::op::internal::common {
namespace {

using nlohmann::json;

template <class T>
T Make(const std::string& ns, const std::string& name, const std::string& uuid) {
  T obj;
  obj.Meta().namespace_ = ns;
  obj.Meta().name = name;
  // An empty uuid leaves the label off altogether, which differs from a label with an empty value.
  if (!uuid.empty()) obj.Meta().labels[LabelEntityId] = uuid;
  return obj;
}

// A failed list yields no names, just as an empty one does, so a test that cares about failure
// must look at the result itself.
template <class T>
std::vector<std::string> Names(const base::Result<std::vector<T>>& items) {
  std::vector<std::string> out;
  if (items) {
    for (const auto& i : *items) out.push_back(i.Name());
  }
  return out;
}

// The same for the pointer lists that ConfigMaps and Secrets return, so one table of expected
// names serves both forms.
std::vector<std::string> Names(const base::Result<std::vector<std::unique_ptr<kube::Object>>>& items) {
  std::vector<std::string> out;
  if (items) {
    for (const auto& i : *items) out.push_back(i->Name());
  }
  return out;
}

// Gives each test its own fake API server, filled with the same five objects for each of the four
// kinds.
class Operands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = kube::NewClient(kube::RestConfig{.host = server.BaseUrl()});
    ASSERT_TRUE(c) << c.error().Text();
    client = std::move(*c);
    server.CreateNamespace("other");
    // Per kind: two of app A, one of app B, one unlabelled, and one of app A elsewhere.
    auto add = [&](auto sample) {
      using T = decltype(sample);
      // The names repeat across kinds, so each kind can be checked against the same expected
      // lists. "a3" bears app A's label but sits in another namespace, where no listing may find
      // it.
      for (auto obj : {Make<T>("plr-yub", "a1", "uuid-a"), Make<T>("plr-yub", "a2", "uuid-a"),
                       Make<T>("plr-yub", "b1", "uuid-b"), Make<T>("plr-yub", "plain", ""),
                       Make<T>("other", "a3", "uuid-a")}) {
        // A fatal assertion returns from this lambda only; the calls for the remaining kinds still
        // run.
        ASSERT_TRUE(client->Create(ctx, obj)) << obj.Name();
      }
    };
    // The argument only supplies the type; its value is never used.
    add(kube::ConfigMap());
    add(kube::Secret());
    add(kube::Deployment());
    add(kube::Ingress());
  }

  // Declared before the client so that it is destroyed after it: members are destroyed in reverse
  // order.
  testsupport::kube::FakeApiServer server;
  std::unique_ptr<kube::WithWatch> client;
  base::Context ctx;
};

TEST_F(Operands, ListsByEntityLabelInTheOperandNamespaceOnly) {
  struct Case {
    std::string uuid;
    std::vector<std::string> names;
  };
  // What a blank uuid must return: the unlabelled object is included, but "a3" is not, because the
  // namespace limit holds even without a selector.
  const std::vector<std::string> all = {"a1", "a2", "b1", "plain"};
  // "uuid-c" is a well-formed label value that no object has, so its empty result comes from the
  // server; the last two are turned away before any request.
  std::vector<Case> cases = {
      {"uuid-a", {"a1", "a2"}}, {"uuid-b", {"b1"}}, {"", all}, {" \t", all}, {"uuid-c", {}},
      // Not a label value: no object can carry it, and it never widens the selector.
      {"uuid-a,uuid-b", {}}, {"!uuid-a", {}},
  };
  ConfigMaps configMaps;
  Secrets secrets;
  EXPECT_EQ(configMaps.Kind(), "ConfigMap");
  EXPECT_EQ(secrets.Kind(), "Secret");
  for (const auto& tc : cases) {
    SCOPED_TRACE("uuid \"" + tc.uuid + "\"");
    EXPECT_EQ(Names(configMaps.List(*client, ctx, tc.uuid)), tc.names);
    // Calls through the base class to show that the virtual List gives the same result as the
    // concrete type.
    const OperandResource& generic = secrets;
    EXPECT_EQ(Names(generic.List(*client, ctx, tc.uuid)), tc.names);
    EXPECT_EQ(Names(Deployments().List(*client, ctx, tc.uuid)), tc.names);
    EXPECT_EQ(Names(Ingresses().List(*client, ctx, tc.uuid)), tc.names);
  }
  // The typed form returns whole objects, labels included, without the pointer wrapping.
  auto typed = ListOperands<kube::Secret>(*client, ctx, "uuid-b");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->at(0).Meta().labels.at(LabelEntityId), "uuid-b");

  // A server error must come back as a failed result, not as an empty list that looks like an app
  // with no objects.
  server.FailNext("GET", "/api/v1/namespaces/plr-yub/configmaps", 500);
  EXPECT_FALSE(configMaps.List(*client, ctx, "uuid-a"));
}

// The nested braces make a JSON object with the single key "tls". A null argument gives a key that
// is present but holds no array.
kube::Ingress IngressWithTls(json tls) {
  kube::Ingress ingress;
  ingress.spec = json{{"tls", std::move(tls)}};
  return ingress;
}

TEST(EndpointTlsSecret, TheSecretOfTheIngresssOneTlsEntry) {
  // The wanted Secret is second, so returning the first one regardless of its name would fail.
  std::vector<kube::Secret> secrets = {Make<kube::Secret>("plr-yub", "other", ""),
                                       Make<kube::Secret>("plr-yub", "plr-yub-s3-tls-import", "")};
  kube::Ingress applied = IngressWithTls(json::parse(R"([{"secretName":"plr-yub-s3-tls-import"}])"));
  auto found = GetYubEndpointTlsSecret(secrets, &applied);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Name(), "plr-yub-s3-tls-import");

  struct Case {
    std::optional<json> tls;  // none: no Ingress
    std::string error;
  };
  // In the two-entry case both entries name a Secret that exists, so the count alone causes the
  // error. The last case has one proper entry, but its Secret is not in the vector.
  std::vector<Case> cases = {
      {std::nullopt, "YUB ingress is not ready and failed to get its TLS secret"},
      {json::array(), " no TLS or more than one TLS in YUB ingress, which is not supported"},
      {json::parse(R"([{"secretName":"other"},{"secretName":"other"}])"),
       " no TLS or more than one TLS in YUB ingress, which is not supported"},
      {json::parse(R"([{"secretName":"plr-yub-s3-tls-selfsigned"}])"),
       "no secret found with namne plr-yub-s3-tls-selfsigned"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    // An Ingress is built even for the case without one, but that case passes a null pointer
    // instead.
    kube::Ingress ingress = IngressWithTls(tc.tls.value_or(json()));
    auto r = GetYubEndpointTlsSecret(secrets, tc.tls ? &ingress : nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.error);
  }
  // An Ingress whose spec was never filled in must also give an error, not a crash on the missing
  // key.
  kube::Ingress bare;
  EXPECT_FALSE(GetYubEndpointTlsSecret(secrets, &bare));
}

}  // namespace
}  // namespace yub::op::internal::common
