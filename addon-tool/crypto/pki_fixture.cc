/*
 * Makes test keys and certificates by running the openssl program and reading back the PEM files
 * it writes. Commands go through MustRun, which fails the test on a non-zero exit. A self-signed
 * certificate takes one command; an issued one takes a signing request first, then a second
 * command that signs it with the issuer's files, which must therefore still exist.
 */
#include "addon-tool/crypto/pki_fixture.h"

#include <gtest/gtest.h>

#include "testing/process.h"

namespace yub::addon::crypto::fixture {

using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::WriteFile;

// The expectation is not fatal: a failed command is reported with its command line and error
// output, and the caller goes on with whatever was printed.
std::string MustRun(const std::vector<std::string>& argv, const std::string& stdin_data) {
  auto r = RunProgram(argv, {.stdin_data = stdin_data});
  std::string line;
  for (const auto& a : argv) line += a + " ";
  EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.err;
  return r.out;
}

std::string Pki::Ext(bool ca) {
  std::string path = Path("ext" + std::to_string(++serial_) + ".cnf");
  WriteFile(path, ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                     : "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
  return path;
}

Issued Pki::SelfSigned(const std::string& cn, bool ca, const std::vector<std::string>& key) {
  Issued out{Path(cn + ".key"), Path(cn + ".pem"), ""};
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
                                   "-keyout", out.key, "-out", out.cert};
  argv.insert(argv.end(), key.begin(), key.end());
  if (ca) {
    argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:TRUE"});
  } else {
    argv.insert(argv.end(), {"-addext", "basicConstraints=CA:FALSE"});
  }
  MustRun(argv);
  out.pem = ReadFile(out.cert);
  return out;
}

Issued Pki::Issue(const std::string& cn, const Issued& issuer, bool ca, const std::vector<std::string>& key,
                  int days) {
  Issued out{Path(cn + ".key"), Path(cn + ".pem"), ""};
  std::string csr = Path(cn + ".csr");
  std::vector<std::string> req = {"openssl", "req", "-new", "-nodes", "-subj", "/CN=" + cn,
                                  "-keyout", out.key, "-out", csr};
  req.insert(req.end(), key.begin(), key.end());
  MustRun(req);
  // The braces evaluate from left to right and both the serial number and Ext advance serial_.
  // From serial_ 4 the certificate gets serial 1005 and its extensions go into ext6.cnf, so
  // neither is reused.
  MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", issuer.cert, "-CAkey", issuer.key,
           "-set_serial", std::to_string(1000 + ++serial_), "-days", std::to_string(days), "-extfile", Ext(ca),
           "-out", out.cert});
  out.pem = ReadFile(out.cert);
  return out;
}

std::string Pki::PublicKey(const Issued& who) { return MustRun({"openssl", "pkey", "-in", who.key, "-pubout"}); }

}  // namespace yub::addon::crypto::fixture
