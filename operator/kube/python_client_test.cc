// python3-kubernetes (Debian's, under /usr/bin/python3) against the fake API server, with the
// C++ client writing: both clients must agree with the fake.
#include <gtest/gtest.h>

#include "operator/kube/client.h"
#include "operator/kube/types.h"
#include "testing/kube_fake/api_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::op::kube {
namespace {

using testsupport::Background;
using testsupport::RunProgram;

// An absolute path, so a python3 found earlier on the PATH, which may lack the kubernetes module,
// is not picked up.
const char kPython[] = "/usr/bin/python3";

std::string Script() { return testsupport::Source("operator/kube/python_client_check.py"); }

// The script runs as a second process beside this one and talks to the same fake server. "before"
// is created ahead of it, so a watch that replayed old objects instead of starting at the list's
// version would print an extra ADDED line and fail the comparison.
TEST(PythonClient, WatchFromAListsVersionSeesTheCppWrites) {
  testsupport::TempDir dir;
  testsupport::kube::FakeApiServer server;
  server.WriteKubeconfig(dir / "kubeconfig");
  auto config = LoadKubeconfig(dir / "kubeconfig");
  ASSERT_TRUE(config);
  auto made = NewClient(*config);
  ASSERT_TRUE(made);
  auto& c = **made;
  Context ctx;
  ConfigMap before;
  before.Meta() = {.name = "before", .namespace_ = "default"};
  ASSERT_TRUE(c.Create(ctx, before));

  Background py({kPython, Script(), "watch", dir / "kubeconfig", "default"});
  // READY has to come first: the writes below must fall after the script's list, or they would be
  // part of the list and not arrive as events.
  ASSERT_TRUE(py.WaitForOutput("READY", std::chrono::seconds(60))) << py.Err();
  ConfigMap cm;
  cm.Meta() = {.name = "from-cpp", .namespace_ = "default"};
  cm.data = {{"a", "1"}};
  ASSERT_TRUE(c.Create(ctx, cm));
  cm.data["a"] = "2";
  ASSERT_TRUE(c.Update(ctx, cm));
  ASSERT_TRUE(c.Delete(ctx, cm));
  ASSERT_TRUE(py.Wait(std::chrono::seconds(60)).has_value()) << py.Out() << py.Err();
  // The whole output is compared, so a missing, repeated or reordered event fails as well.
  EXPECT_EQ(py.Out(), "READY\nADDED from-cpp\nMODIFIED from-cpp\nDELETED from-cpp\n") << py.Err();
}

TEST(PythonClient, StringDataReadsBackBase64AndAStaleLeaseReplaceIs409) {
  testsupport::TempDir dir;
  testsupport::kube::FakeApiServer server;
  server.WriteKubeconfig(dir / "kubeconfig");
  auto r = RunProgram({kPython, Script(), "objects", dir / "kubeconfig", "default"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("SECRET czNjcmV0 s3cret None\n"), std::string::npos) << r.out;
  // The replace made with an outdated version is refused with 409, and the holder stays "b", as
  // the next check and the typed read further down confirm.
  EXPECT_NE(r.out.find("LEASE 409\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HOLDER b\n"), std::string::npos) << r.out;

  // The C++ client reads what python wrote.
  auto config = LoadKubeconfig(dir / "kubeconfig");
  ASSERT_TRUE(config);
  auto c = NewClient(*config);
  ASSERT_TRUE(c);
  Lease lease;
  ASSERT_TRUE((*c)->Get(Context{}, {"default", "py-lease"}, lease));
  EXPECT_EQ(lease.spec.holder_identity, "b");
  EXPECT_EQ(lease.spec.lease_duration_seconds, 15);
}

TEST(PythonClient, SeesTheStatusOfAMissingObjectAMissingNamespaceAndAnInvalidName) {
  testsupport::TempDir dir;
  testsupport::kube::FakeApiServer server;
  server.WriteKubeconfig(dir / "kubeconfig");
  auto r = RunProgram({kPython, Script(), "namespaces", dir / "kubeconfig", "ns1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Exact text, because the reason and message must survive the trip through python's client.
  // "Op_8!" breaks the name rule with its capital, its underscore and its exclamation mark.
  EXPECT_EQ(r.out,
            "404 NotFound configmaps \"nosuch\" not found\n"
            "404 NotFound namespaces \"nope\" not found\n"
            "422 Invalid ConfigMap \"Op_8!\" is invalid: metadata.name: Invalid value: \"Op_8!\": a lowercase RFC 1123 "
            "subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an "
            "alphanumeric character (e.g. 'example.com', regex used for validation is "
            "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')\n")
      << r.err;
  // The script prints nothing about ns1, so the server's own state is checked. The namespace
  // argument is empty because namespaces are cluster-scoped.
  EXPECT_TRUE(server.Object("namespaces", "", "ns1").has_value());
}

}  // namespace
}  // namespace yub::op::kube
