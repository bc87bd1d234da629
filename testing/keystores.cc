#include "testing/keystores.h"

#include <stdexcept>
#include <vector>

#include "testing/process.h"

namespace yub::testsupport {
namespace {

void Openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv, {.cwd = cwd});
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("keystore fixture: " + line + "failed: " + r.err);
  }
}

}  // namespace

Keystores::Keystores(const std::string& dir) {
  WriteFile(dir + "/fixture.cnf",
            "[req]\ndistinguished_name = dn\n[dn]\n"
            "[ca]\nbasicConstraints = critical,CA:TRUE\n"
            "[leaf]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n");
  auto self_signed = [&](const std::string& name, const std::string& cn, const char* ext) {
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-config", "fixture.cnf",
             "-extensions", ext, "-subj", "/CN=" + cn, "-days", "30", "-keyout", name + ".key",
             "-out", name + ".pem"},
            dir);
  };
  self_signed("leaf", "leaf.test", "leaf");
  self_signed("ca1", "ca one", "ca");
  self_signed("ca2", "ca two", "ca");
  self_signed("other", "other.test", "leaf");
  WriteFile(dir + "/cas.pem", ReadFile(dir + "/ca1.pem") + ReadFile(dir + "/ca2.pem"));

  auto pack = [&](const std::string& out, const std::string& pass, std::vector<std::string> extra) {
    std::vector<std::string> args{"pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key",
                                  "-out", out, "-passout", "pass:" + pass};
    args.insert(args.end(), extra.begin(), extra.end());
    Openssl(args, dir);
    return dir + "/" + out;
  };
  modern = pack("modern.p12", "M0dern!pw", {"-name", "leaf"});
  legacy = pack("legacy.p12", "Leg4cy!pw", {"-name", "leaf", "-legacy"});
  chain = pack("chain.p12", "Ch4in!pw", {"-name", "leaf", "-certfile", "cas.pem"});
  no_ca_chain = pack("no-ca.p12", "Ch4in!pw", {"-name", "leaf", "-certfile", "other.pem"});
  nameless = pack("nameless.p12", "N0name!pw", {});
  empty_password = pack("empty.p12", "", {"-name", "leaf"});
}

}  // namespace yub::testsupport
