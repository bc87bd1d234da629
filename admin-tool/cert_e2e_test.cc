// yub cert gen|import|show against the real yub-keeper on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testing/keeper.h"
#include "testing/keystores.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using yub::testsupport::Bin;
using yub::testsupport::KeeperDir;
using yub::testsupport::KeeperProcess;
using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::RunResult;

RunResult Yub(const KeeperProcess& k, std::vector<std::string> args, const std::string& stdin_data = "") {
  return yub::testsupport::RunYub(k, args, stdin_data);
}

std::string Conf(const KeeperDir& d) { return d.path() + "/conf"; }
// The tests compare this path literally with the [Path] block of the output and with
// server.ssl.key-store in the properties file, so a new keystore name has to be changed here too.
std::string Keystore(const KeeperDir& d) { return d.path() + "/conf/zomi-keystore.p12"; }

// Nothing transient may stay in the conf folder.
void ExpectNoLeftovers(const KeeperDir& d) {
  // The iterator does not descend, so only entries directly in conf are checked. Each offending
  // name is reported because the check does not stop the loop.
  for (const auto& e : std::filesystem::directory_iterator(Conf(d))) {
    std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(".keystore-") || name == "cert.pem" || name == "key.pem" ||
                 name == "temp.p12" || name.find(".tmp") != std::string::npos)
        << name;
  }
}

// The text of `openssl x509 -text` for the certificate in the keystore.
std::string CertificateText(const std::string& keystore, const std::string& password, const std::string& dir) {
  // The password is handed over as the first line of standard input, and the line feed ends it.
  // -nokeys and -clcerts leave out private keys and CA certificates, so shown.pem holds just the
  // leaf.
  auto pem = RunProgram({"openssl", "pkcs12", "-in", keystore, "-nokeys", "-clcerts", "-passin", "stdin",
                         "-out", dir + "/shown.pem"},
                        {.stdin_data = password + "\n"});
  EXPECT_EQ(pem.exit_code, 0) << pem.err;
  // -dates adds the notBefore= and notAfter= lines that OpensslDate reads; -noout keeps the PEM
  // block itself out of the text.
  auto text = RunProgram({"openssl", "x509", "-in", dir + "/shown.pem", "-noout", "-text", "-dates"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  return text.out;
}

// Turns one date line of CertificateText into seconds since the epoch. The field is the name
// without its equals sign, such as "notAfter".
std::time_t OpensslDate(const std::string& text, const std::string& field) {
  auto at = text.rfind(field + "=");
  EXPECT_NE(at, std::string::npos) << field;
  // The value runs from behind the equals sign to the line feed. For "notAfter" it begins 9
  // characters after the match, 8 for the name and 1 for the sign, and the same 9 are taken off
  // the length.
  std::string value = text.substr(at + field.size() + 1, text.find('\n', at) - at - field.size() - 1);
  std::tm tm{};
  EXPECT_NE(strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << value;
  // timegm reads the fields as UTC, in keeping with the GMT in the text; mktime would bring in the
  // time zone of the machine that runs the test.
  return timegm(&tm);
}

TEST(CertCommands, GenerateThenShowWithAndWithoutSecret) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  auto gen = Yub(keeper, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  EXPECT_EQ(gen.err, "");
  // The comparison stops before the first date because that changes with each run. The check after
  // it picks up again at the UTC suffix, so the two together cover the fixed text around the
  // dates.
  EXPECT_TRUE(gen.out.starts_with("[Summary]\n\tCertificate[0]\n\t\tCommonName\t\t: yub.e2e.test\n"
                                  "\t\tOrganization\t\t: Halvek, Inc.\n\t\tOrganizationalUnit\t: TestUnit\n"
                                  "\t\tLocality\t\t: Palo Alto\n\t\tProvince\t\t: California\n"
                                  "\t\tCountry\t\t\t: US\n\t\tNot Before\t\t: "))
      << gen.out;
  EXPECT_NE(gen.out.find(" +0000 UTC\n\t\tFriendlyName\t\t: yub.e2e.test\n[Path]\n\t" + Keystore(dir) + "\n"),
            std::string::npos)
      << gen.out;
  // A secret was given, yet generation does not print it; the password line appears only when show
  // is asked for it with --with-secret.
  EXPECT_EQ(gen.out.find("Password"), std::string::npos);

  yub::testsupport::TempDir work;
  std::string text = CertificateText(Keystore(dir), "Gen3rate!pw", work.path());
  // openssl puts quotes around the organization because its value contains a comma. The command
  // passed only --cn, so the other subject fields are the ones filled in for it.
  EXPECT_NE(text.find("Subject: C = US, ST = California, L = Palo Alto, O = \"Halvek, Inc.\", OU = TestUnit, "
                      "CN = yub.e2e.test\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("X509v3 Basic Constraints"), std::string::npos);
  // 157680000 seconds are 1825 days of 86400 seconds, that is 5 times 365 days. Leap days are not
  // added, so the end date falls slightly short of five calendar years.
  EXPECT_EQ(OpensslDate(text, "notAfter") - OpensslDate(text, "notBefore"), 157680000);

  std::string conf = ReadFile(dir.ConfFile());
  // The password must reach the properties file only in its ENC: form, so the plain text is
  // searched for in the whole file as well.
  EXPECT_NE(conf.find("server.ssl.key-store-password = ENC:"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("Gen3rate!pw"), std::string::npos);
  EXPECT_NE(conf.find("server.ssl.key-alias = yub.e2e.test\n"), std::string::npos);
  EXPECT_NE(conf.find("server.ssl.key-store = " + Keystore(dir) + "\n"), std::string::npos);
  ExpectNoLeftovers(dir);

  auto show = Yub(keeper, {"cert", "show"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  // Show has to give the same bytes as generation did, dates and path included, which ties the
  // printed summary to the keystore that was stored.
  EXPECT_EQ(show.out, gen.out);
  auto secret = Yub(keeper, {"cert", "show", "--with-secret"});
  ASSERT_EQ(secret.exit_code, 0) << secret.err;
  auto path_block = gen.out.find("[Path]");
  // The password line belongs to the certificate's block, so the expected text is the earlier
  // output cut at [Path] with that one line put in between.
  EXPECT_EQ(secret.out, gen.out.substr(0, path_block) + "\t\tPassword\t\t: Gen3rate!pw\n" +
                            gen.out.substr(path_block));

  // Without a secret nothing more is asked: the keystore's password is empty.
  auto open = Yub(keeper, {"cert", "gen", "--cn", "10.1.2.3"});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  auto empty = Yub(keeper, {"cert", "show", "--with-secret"});
  EXPECT_NE(empty.out.find("CommonName\t\t: 10.1.2.3\n"), std::string::npos) << empty.out;
  // An empty password still gets its line, with nothing after the colon and space.
  EXPECT_NE(empty.out.find("\t\tPassword\t\t: \n"), std::string::npos) << empty.out;
  EXPECT_EQ(keeper.Stop(), 0);
  EXPECT_NE(dir.LogText().find("GenerateCert function has been called by CLI to generate a self-signed certificate"),
            std::string::npos);
}

TEST(CertCommands, ImportKeepsThePreviousKeystoreOnEveryFailure) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  yub::testsupport::TempDir fx;
  yub::testsupport::Keystores ks(fx.path());

  auto fresh = Yub(keeper, {"cert", "show"});
  EXPECT_EQ(fresh.exit_code, 4);
  EXPECT_EQ(fresh.err, "Error: Fail to show certificate information as\nAccess keeper: load certificate, ERROR: "
                       "read file, ERROR: open " + Keystore(dir) + ": no such file or directory\n");

  // Both files go to the same keeper, so the second import also shows that an existing keystore is
  // replaced. The stored file must equal the source byte for byte.
  for (const auto& [file, secret] : std::vector<std::pair<std::string, std::string>>{
           {ks.legacy, "Leg4cy!pw"}, {ks.modern, "M0dern!pw"}}) {
    auto r = Yub(keeper, {"cert", "import", "--path", file, "--secret", secret});
    ASSERT_EQ(r.exit_code, 0) << file << "\n" << r.err;
    EXPECT_NE(r.out.find("\t\tCommonName\t\t: leaf.test\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t\tFriendlyName\t\t: leaf\n[Path]\n\t" + Keystore(dir) + "\n"), std::string::npos);
    EXPECT_EQ(ReadFile(Keystore(dir)), ReadFile(file));
  }
  // After the loop this is the modern keystore. It is kept together with the properties file,
  // because a stored password that no longer matched the keystore would be as harmful as a lost
  // keystore.
  const std::string kept = ReadFile(Keystore(dir));
  const std::string kept_conf = ReadFile(dir.ConfFile());

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error
    std::string stdin_data = "";
  };
  // Status 2 stands for refused input, 3 for a file that cannot be opened, and 4 for failures
  // further on. A directory can be opened and fails only when read, hence 4 and not 3. The last
  // case leaves out --path and answers the prompt with an empty line.
  for (const Case& c : std::vector<Case>{
           {{"--path", ks.chain, "--secret", "Wr0ng!secret"}, 4,
            "Error: Fail to import certificate as\nAccess keeper: load certificate from file, ERROR: decode PEM, "
            "ERROR: pkcs12: decryption password incorrect\n"},
           {{"--path", ks.chain, "--secret", "weak"}, 2,
            "Error: Fail to import certificate as\n"},
           {{"--path", ks.nameless, "--secret", "N0name!pw"}, 4,
            "Error: Fail to import certificate as\nAccess keeper: Can't find the alias from the certificate!\n"},
           {{"--path", fx.path() + "/absent.p12", "--secret", "Abs3nt!pw"}, 3,
            "Error: Fail to import certificate as\nopen " + fx.path() + "/absent.p12: no such file or directory\n"},
           {{"--path", fx.path(), "--secret", "D1rectory!"}, 4,
            "Error: Fail to import certificate as\nRead file: read " + fx.path() + ": is a directory\n"},
           {{"--secret", "M0dern!pw"}, 2, "Error: Fail to import certificate as\n", "\n"},
       }) {
    std::vector<std::string> args{"cert", "import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Yub(keeper, args, c.stdin_data);
    // The message prints the second argument, so every case needs at least two; it is the path,
    // except in the last case, where it is the secret.
    EXPECT_EQ(r.exit_code, c.status) << c.args[1] << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(ReadFile(Keystore(dir)), kept);
    EXPECT_EQ(ReadFile(dir.ConfFile()), kept_conf);
    ExpectNoLeftovers(dir);
  }
  // The weak secret names the switch that lets it through; with it the import goes on.
  auto weak = Yub(keeper, {"cert", "import", "--path", ks.chain, "--secret", "weak"});
  EXPECT_NE(weak.err.find("append argument force"), std::string::npos) << weak.err;
  auto forced = Yub(keeper, {"cert", "import", "--path", ks.chain, "--secret", "weak", "--force"});
  // "weak" is not the password of this keystore. Status 4 instead of 2 therefore proves that
  // --force got past the strength check and that decryption was really tried.
  EXPECT_EQ(forced.exit_code, 4);
  EXPECT_NE(forced.err.find("decryption password incorrect"), std::string::npos) << forced.err;

  // Another alias is recorded by the keeper; the block still shows the friendly name.
  auto aliased = Yub(keeper, {"cert", "import", "--path", ks.chain, "--secret", "Ch4in!pw", "--alias", "other"});
  ASSERT_EQ(aliased.exit_code, 0) << aliased.err;
  // Certificates are counted from 0, so index 2 is the third one and shows that the chain is
  // listed beyond the leaf.
  EXPECT_NE(aliased.out.find("\tCertificate[2]\n\t\tCommonName\t\t: ca two\n"), std::string::npos) << aliased.out;
  EXPECT_EQ(aliased.out.find("other"), std::string::npos);
  EXPECT_NE(ReadFile(dir.ConfFile()).find("server.ssl.key-alias = other\n"), std::string::npos);
  // The path is asked for when the flag is missing.
  auto asked = Yub(keeper, {"cert", "import", "--secret", "M0dern!pw"}, ks.modern + "\n");
  EXPECT_EQ(asked.exit_code, 0) << asked.err;
  // The summary follows the prompt on the same line because the line feed of the answer goes into
  // standard input and is not echoed to the output.
  EXPECT_TRUE(asked.out.starts_with("Path        : [Summary]\n")) << asked.out;
}

// Failures that come before any keeper call: no keeper listens on the port.
// A keystore asking for 2^31-1 key-derivation iterations is refused at once, and the keeper
// keeps its keystore; a keystore password that begins with "B64:" reads back as itself after a
// restart, so that the keystore still opens.
TEST(CertCommands, HostileIterationCountsAndEncodedLookingPasswords) {
  KeeperDir dir;
  // The keeper is held by pointer so that it can be stopped and started again on the same
  // directory further down.
  auto keeper = std::make_unique<KeeperProcess>(dir);
  yub::testsupport::TempDir fx;
  yub::testsupport::Keystores ks(fx.path());
  ASSERT_EQ(Yub(*keeper, {"cert", "import", "--path", ks.modern, "--secret", "M0dern!pw"}).exit_code, 0);
  const std::string kept = ReadFile(Keystore(dir));
  // Each round raises one count and leaves the other at its default, so the label in the error
  // shows which of the two was checked.
  for (const auto& [label, counts] : std::vector<std::pair<std::string, yub::testsupport::KeystoreIterations>>{
           {"integrity check", {.mac = 2147483647}}, {"encrypted contents", {.encrypted = 2147483647}}}) {
    const std::string file = yub::testsupport::WithIterations(ks.modern, "M0dern!pw", fx / "iter.p12", counts);
    const auto start = std::chrono::steady_clock::now();
    auto r = Yub(*keeper, {"cert", "import", "--path", file, "--secret", "M0dern!pw"});
    // The time limit tells a refusal based on the stated count from one that comes only after the
    // derivation has been run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << label;
    EXPECT_EQ(r.exit_code, 4) << label;
    EXPECT_EQ(r.err, "Error: Fail to import certificate as\nAccess keeper: load certificate from file, ERROR: decode "
                     "PEM, ERROR: pkcs12: the keystore's " + label + " asks for 2147483647 iterations, more than "
                     "the limit of 1000000\n")
        << label;
    EXPECT_EQ(ReadFile(Keystore(dir)), kept) << label;
  }

  // The first secret has characters outside the base64 alphabet and would fail to decode. The
  // second is well formed and would silently turn into other text.
  for (const std::string secret : {"B64:!!x", "B64:QUJD"}) {
    auto gen = Yub(*keeper, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", secret});
    ASSERT_EQ(gen.exit_code, 0) << secret << ": " << gen.err;
    // The keeper must be stopped first: make_unique starts the new one before the assignment
    // destroys the old one, and both would otherwise run on the same directory.
    ASSERT_EQ(keeper->Stop(), 0);
    keeper = std::make_unique<KeeperProcess>(dir);
    auto show = Yub(*keeper, {"cert", "show", "--with-secret"});
    ASSERT_EQ(show.exit_code, 0) << secret << ": " << show.err;
    EXPECT_NE(show.out.find("\t\tPassword\t\t: " + secret + "\n"), std::string::npos) << show.out;
    EXPECT_EQ(dir.LogText().find("illegal base64"), std::string::npos);
  }
}

// An expired certificate is taken, with a warning at import, and validation shows it Invalid.
TEST(CertCommands, AnExpiredCertificateIsWarnedOfAndValidatesInvalid) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  yub::testsupport::TempDir fx;
  yub::testsupport::Keystores ks(fx.path());
  auto r = Yub(keeper, {"cert", "import", "--path", ks.expired, "--secret", "Exp1red!pw"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The warning comes last on standard output, after the usual summary and path, and the exit
  // status stays 0.
  EXPECT_TRUE(r.out.ends_with("[Path]\n\t" + Keystore(dir) +
                              "\nWarning: the certificate \"expired.test\" expired on 2021-01-01T00:00:00Z\n"))
      << r.out;
  EXPECT_EQ(ReadFile(Keystore(dir)), ReadFile(ks.expired));
  auto grid = Yub(keeper, {"config", "validate"});
  ASSERT_EQ(grid.exit_code, 0) << grid.err;
  std::string certificate_row;
  // Gathers the Certificate row, whose text may wrap over several lines. It starts at the line
  // feed before the row, adds one line per round and stops when the next line begins with "+-",
  // the border. If no line feed is left, the position becomes npos and the loop ends. Lines are
  // joined with their cell borders, so a phrase is found only if it stands unbroken on one line.
  for (size_t at = grid.out.find("\n|   Certificate"); at != std::string::npos && at < grid.out.size();) {
    size_t end = grid.out.find('\n', at + 1);
    certificate_row += grid.out.substr(at + 1, end - at - 1);
    at = end;
    if (grid.out.compare(end + 1, 2, "+-") == 0) break;
  }
  EXPECT_NE(certificate_row.find("Invalid"), std::string::npos) << grid.out;
  EXPECT_NE(certificate_row.find("the certificate \"expired.test\" expired on"), std::string::npos) << grid.out;
  // A keystore within its dates is Valid.
  ASSERT_EQ(Yub(keeper, {"cert", "import", "--path", ks.modern, "--secret", "M0dern!pw"}).exit_code, 0);
  auto valid = Yub(keeper, {"config", "validate"});
  EXPECT_NE(valid.out.find("|   Certificate   |    Y     |   Valid    |"), std::string::npos) << valid.out;
}

TEST(CertCommands, InputIsCheckedBeforeTheKeeperIsCalled) {
  // With no keeper on this port, a command that tried to call one would fail with a connection
  // error instead of the expected message.
  int port = yub::testsupport::FreePort();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::string stdin_data = "";
  };
  // A wrong number of arguments gives status 1, refused input gives 2. A lone line feed answers
  // the prompt with an empty name, while empty standard input ends it with EOF.
  for (const Case& c : std::vector<Case>{
           {{"cert", "gen", "extra"}, 1, "",
            "Error: Fail to generate certificate as\nInput is invalid: accept 0 args, got 1 args\n"},
           {{"cert", "show", "a", "b"}, 1, "",
            "Error: Fail to show certificate information as\nInput is invalid: accept 0 args, got 2 args\n"},
           {{"cert", "gen"}, 2, "Common Name : ", "Error: Fail to generate certificate as\nCommon Name  can't be empty\n",
            "\n"},
           {{"cert", "import", "--path", "/x.p12"}, 2, "Secret   :", "Error: Fail to import certificate as\nEOF\n"},
           {{"cert", "import", "--path", "/x.p12", "--secret", "short"}, 2, "",
            "Error: Fail to import certificate as\n"},
       }) {
    // The command line is put together here because the Yub helper needs a running KeeperProcess.
    std::vector<std::string> argv{Bin("yub"), "--port", std::to_string(port)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv, {.stdin_data = c.stdin_data, .env = {{"TERM", "dumb"}}});
    EXPECT_EQ(r.exit_code, c.status) << c.args.back() << "\n" << r.err;
    // An empty expected output matches anything, so this checks only the cases that show a prompt.
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
