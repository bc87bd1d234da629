/*
 * Runs GetHostCertificates against a local "openssl s_server" and against ports that do not answer
 * properly. The Server fixture issues a CA and a leaf, then starts the process; the tests compare
 * thumbprints for the successful cases and search the error text for the failing ones. The openssl
 * program must be on the path for the first test.
 */
#include "addon-tool/crypto/host_certificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "addon-tool/crypto/pki_stand.h"
#include "testing/ports.h"
#include "testing/process.h"

namespace yub::addon::crypto {
namespace {

using fixture::Pki;
using yub::testsupport::Background;
using yub::testsupport::FreePort;

// The members are initialised in the order they are declared, which the fixture depends on: the
// leaf is signed by ca, and both come from pki. After construction proc is null if no attempt gave
// a running server, so a test has to check it first.
struct Server {
  Pki pki;
  fixture::Issued ca = pki.SelfSigned("Host Test CA", true);
  fixture::Issued leaf = pki.Issue("localhost", ca, false);
  int port = 0;
  std::unique_ptr<Background> proc;

  Server() {
    // A port taken between FreePort and the bind makes s_server fail: try a few.
    for (int attempt = 0; attempt < 5 && !proc; ++attempt) {
      port = FreePort();
      // The -cert_chain option makes the server send the CA certificate after its own, which gives
      // the chain of two that the test expects.
      auto p = std::make_unique<Background>(std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", leaf.cert,
          "-key", leaf.key, "-cert_chain", ca.cert, "-www"});
      // A process that is still running counts as started even if the expected output was not
      // seen.
      if (p->WaitForOutput("ACCEPT", std::chrono::seconds(10)) || p->Running()) proc = std::move(p);
    }
  }
};

TEST(GetHostCertificates, ReturnsTheChainInTheOrderSent) {
  Server server;
  ASSERT_TRUE(server.proc && server.proc->Running()) << (server.proc ? server.proc->Err() : "");
  auto leaf = DecodeCertificates(server.leaf.pem)->at(0);
  auto ca = DecodeCertificates(server.ca.pem)->at(0);

  struct Case {
    std::string name;
    std::string host;
    TlsSettings settings;
  };
  const std::vector<Case> cases = {
      {"verification off", "127.0.0.1", {.InsecureSkipVerify = true}},
      {"trusted by name", "localhost", {.RootCAs = {ca}}},
      {"trusted by address", "127.0.0.1", {.RootCAs = {ca}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = GetHostCertificates(c.host, server.port, c.settings);
    ASSERT_TRUE(chain) << ErrorText(chain.error());
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ(GetCertificateThumbprint((*chain)[0]), GetCertificateThumbprint(leaf));
    EXPECT_EQ(GetCertificateThumbprint((*chain)[1]), GetCertificateThumbprint(ca));
  }

  // With verification on, a chain that is not trusted, or a name it does not carry, fails.
  auto untrusted = GetHostCertificates("127.0.0.1", server.port, {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(ErrorText(untrusted.error()).find("certificate verify failed"), std::string::npos)
      << ErrorText(untrusted.error());
  // The CA is trusted here, so only the name can fail: ServerName takes the place of the address
  // that is dialled.
  auto wrong_name = GetHostCertificates("127.0.0.1", server.port, {.RootCAs = {ca}, .ServerName = "other.example"});
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(ErrorText(wrong_name.error()).find("certificate verify failed"), std::string::npos);
}

TEST(GetHostCertificates, FailsOnClosedPortsAndSilentServers) {
  // The port was free a moment ago and nothing listens on it, so the connect is refused.
  int closed = FreePort();
  auto refused = GetHostCertificates("127.0.0.1", closed, {.InsecureSkipVerify = true});
  ASSERT_FALSE(refused);
  EXPECT_NE(ErrorText(refused.error()).find("127.0.0.1:" + std::to_string(closed)), std::string::npos);

  // Port 0 stands for 443.
  auto https = GetHostCertificates("127.0.0.1", 0, {});
  // Something on the machine may really listen on 443, so success is accepted and only a failure
  // is examined.
  if (!https) {
    EXPECT_NE(ErrorText(https.error()).find("127.0.0.1:443"), std::string::npos);
  }

  // A listener that never answers the handshake: the call gives up instead of hanging.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one, and getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes TCP connections into the backlog without any accept, so the client gets
  // through the connect loop and waits in the handshake until its deadline, about ten seconds.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto silent = GetHostCertificates("127.0.0.1", ntohs(addr.sin_port), {.InsecureSkipVerify = true});
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_NE(ErrorText(silent.error()).find("timed out"), std::string::npos) << ErrorText(silent.error());
}

}  // namespace
}  // namespace yub::addon::crypto
