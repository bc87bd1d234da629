// yub config validate|export|import and yub show against real yub-keeper processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "keeper/service/base64.h"
#include "keeper/service/config_bundle.h"
#include "testing/keeper.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using yub::testsupport::Bin;
using yub::testsupport::KeeperDir;
using yub::testsupport::KeeperProcess;
using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::RunResult;
using yub::testsupport::WriteFile;

// The optional stdin text answers the prompts of yub, such as the question before a file is
// overwritten.
RunResult Yub(const KeeperProcess& k, std::vector<std::string> args, const std::string& stdin_data = "") {
  return yub::testsupport::RunYub(k, args, stdin_data);
}

// The tests compare this file byte for byte to tell whether an import replaced the keystore or
// left it alone.
std::string Keystore(const KeeperDir& d) { return d.path() + "/conf/zomi-keystore.p12"; }

// The grid line of one item: its cells without the padding.
std::vector<std::string> Row(const std::string& table, const std::string& name) {
  // Border lines start with '+' and are skipped. A line such as "| YUB Endpoint | Y | Valid |  |"
  // gives the four cells "YUB Endpoint", "Y", "Valid" and "".
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '|') continue;
    std::vector<std::string> cells;
    // Starting after the leading bar avoids an empty first cell. Text after the last bar is
    // dropped, because a cell counts only when a bar closes it.
    size_t at = 1;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
      std::string cell = line.substr(at, bar - at);
      // For an all-blank cell the first search gives npos and the erase empties it. The second
      // then also gives npos, and npos + 1 wraps to 0, which is a valid position in an empty
      // string.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    // The whole first cell must match, so a name that is only part of another item's name does not
    // select it. No match gives an empty vector, which tests use to show that a row is gone.
    if (!cells.empty() && cells[0] == name) return cells;
  }
  return {};
}

// The value of one key in a properties file as written.
std::string ConfLine(const std::string& conf, const std::string& key) {
  // The newline in front ties the key to the start of a line, so a longer key ending in the same
  // text does not match, and a key on the very first line is not found. The result is the whole
  // line, key included, without its newline.
  auto at = conf.find("\n" + key + " = ");
  if (at == std::string::npos) return "";
  return conf.substr(at + 1, conf.find('\n', at + 1) - at - 1);
}

TEST(ConfigCommands, ValidateShowsRequiredItemsTurningValid) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  // Invalid items do not make the command fail: it exits 0 and reports them in the table.
  auto fresh = Yub(keeper, {"config", "validate"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_TRUE(fresh.out.starts_with("+-")) << fresh.out;
  EXPECT_NE(fresh.out.find("\n|      Name       | Required | Validation |"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("\n+=================+==========+"), std::string::npos) << fresh.out;
  EXPECT_EQ(Row(fresh.out, "YUB Endpoint"),
            (std::vector<std::string>{"YUB Endpoint", "Y", "Invalid", "YUB endpoint URL is empty"}));
  EXPECT_EQ(Row(fresh.out, "Platform enable"),
            (std::vector<std::string>{"Platform enable", "Y", "Invalid", "No platform is active"}));
  // For these items only the verdict and the presence of a reason are fixed, not the wording of
  // the reason.
  for (const char* name : {"Database", "Certificate", "Pellory"}) {
    auto row = Row(fresh.out, name);
    ASSERT_EQ(row.size(), 4u) << name << "\n" << fresh.out;
    EXPECT_EQ(row[2], "Invalid") << name;
    EXPECT_FALSE(row[3].empty()) << name;
  }

  // Only the endpoint and the certificate are supplied here. The database stays unset, so the
  // second table must show two items turned valid and one still invalid.
  ASSERT_EQ(Yub(keeper, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r1"}).exit_code, 0);
  auto gen = Yub(keeper, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto later = Yub(keeper, {"config", "validate"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(Row(later.out, "YUB Endpoint"), (std::vector<std::string>{"YUB Endpoint", "Y", "Valid", ""}));
  EXPECT_EQ(Row(later.out, "Certificate"), (std::vector<std::string>{"Certificate", "Y", "Valid", ""}));
  EXPECT_EQ(Row(later.out, "Database")[2], "Invalid");

  // Enabling a platform removes the general "Platform enable" row and brings in rows for that
  // platform. With nothing configured for it, its admin service is invalid while its S3 service
  // only gets a warning.
  auto enable = Yub(keeper, {"platforms", "enable", "ecs"});
  ASSERT_EQ(enable.exit_code, 0) << enable.err;
  auto ecs = Yub(keeper, {"config", "validate"});
  EXPECT_TRUE(Row(ecs.out, "Platform enable").empty()) << ecs.out;
  EXPECT_EQ(Row(ecs.out, "Platform - ECS"), (std::vector<std::string>{"Platform - ECS", "Y", "Valid", ""}));
  EXPECT_EQ(Row(ecs.out, "ECS Admin Service")[2], "Invalid") << ecs.out;
  EXPECT_EQ(Row(ecs.out, "ECS S3 Service")[2], "Warning") << ecs.out;
}

TEST(ConfigCommands, ExportImportIntoAnotherKeeper) {
  KeeperDir a_dir, b_dir;
  KeeperProcess a(a_dir), b(b_dir);
  ASSERT_EQ(Yub(a, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r1"}).exit_code, 0);
  ASSERT_EQ(Yub(a, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"}).exit_code, 0);
  // The second keeper gets a certificate of its own with another name, so the later comparisons
  // can tell a replaced keystore from one that was kept.
  ASSERT_EQ(Yub(b, {"cert", "gen", "--cn", "other.e2e.test", "--secret", "0ther!pw"}).exit_code, 0);

  yub::testsupport::TempDir work;
  const std::string file = work / "bundle.json";
  auto exp = Yub(a, {"config", "export", "--file", file, "--secret", "S"});  // no policy check
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  EXPECT_EQ(exp.out, "Successfully export to config file\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The bundle must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = nlohmann::json::parse(ReadFile(file));
  // printf adds no newline, so the digest covers just the one byte of the secret. base64 ends its
  // output with a newline, which is why one is appended to the field before comparing.
  auto digest = RunProgram({"sh", "-c", "printf S | openssl md5 -binary | base64"});
  EXPECT_EQ(doc["PasswordDigest"].get<std::string>() + "\n", digest.out);
  // The export must leave nothing beside its target, so a leftover temporary file fails here.
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    EXPECT_EQ(e.path().filename(), "bundle.json");

  // Refused imports: the keeper's text, status 4, nothing changed on b.
  const std::string b_conf = ReadFile(b_dir.ConfFile()), b_keystore = ReadFile(Keystore(b_dir));
  std::string body = ReadFile(file);
  std::string changed = body;
  // The first quote-colon-quote after the CipherConfig object opens lies between its first key and
  // that key's value, and adding 3 lands on the first character of the value.
  size_t value = changed.find("\":\"", changed.find("\"CipherConfig\":{")) + 3;
  // Choosing 'B' when the character is already 'A' guarantees a real change. The JSON still parses
  // and the secret is still right, so it is the digest check that has to refuse the bundle.
  changed[value] = changed[value] == 'A' ? 'B' : 'A';
  struct Case {
    std::string content, secret, error;
  } cases[] = {
      {body, "T", "check secret of external configurations file, ERROR: "},
      {changed, "S", "check digest of certificate of configurations, ERROR: the configuration has been changed"},
      {body.substr(0, body.size() / 2), "S", "unmarshal content of external file, ERROR: unexpected end of JSON input"},
  };
  // Both files are compared after each attempt, so a refused import that wrote something is
  // reported under its own case.
  for (const auto& c : cases) {
    WriteFile(work / "bad.json", c.content);
    auto r = Yub(b, {"config", "import", "--file", work / "bad.json", "--secret", c.secret});
    EXPECT_EQ(r.exit_code, 4) << c.error << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: Fail to import YUB configuration from a file as\nAccess keeper: " + c.error))
        << r.err;
    EXPECT_EQ(ReadFile(b_dir.ConfFile()), b_conf) << c.error;
    EXPECT_EQ(ReadFile(Keystore(b_dir)), b_keystore) << c.error;
  }

  auto imp = Yub(b, {"config", "import", "--file", file, "--secret", "S"});
  ASSERT_EQ(imp.exit_code, 0) << imp.err;
  EXPECT_EQ(imp.out, "Import Successfully\n");
  // The two keystores came from separate cert gen calls with different names, so equal bytes mean
  // the import copied the file.
  EXPECT_EQ(ReadFile(Keystore(b_dir)), ReadFile(Keystore(a_dir)));
  const std::string a_conf = ReadFile(a_dir.ConfFile()), b_after = ReadFile(b_dir.ConfFile());
  // These are compared as lines of the stored file, key and value together.
  for (const char* key : {"zomi.system.info", "zomi.system.token", "wyx.db.crypto.master-key",
                          "zomi.system.endpoint.url", "zomi.system.endpoint.region"})
    EXPECT_EQ(ConfLine(b_after, key), ConfLine(a_conf, key)) << key;
  // Showing secrets makes the comparison cover their values as each keeper reads them, not only
  // the text on disk.
  auto show_a = Yub(a, {"show", "--with-secret"}), show_b = Yub(b, {"show", "--with-secret"});
  ASSERT_EQ(show_b.exit_code, 0) << show_b.err;
  EXPECT_EQ(show_b.out, show_a.out);
  // The second keeper has not been restarted, so it must already answer with the imported
  // certificate.
  auto cert = Yub(b, {"cert", "show"});
  EXPECT_NE(cert.out.find("CommonName\t\t: yub.e2e.test"), std::string::npos) << cert.out << cert.err;
}

// An exported bundle changed as a hostile or careless sender could: edit gets the plain
// configuration and the keystore bytes; the digests are made to match again.
std::string EditedBundle(const std::string& exported, const std::string& secret,
                         const std::function<void(yub::keeper::service::ConfigProperties&, std::string&)>& edit) {
  namespace service = yub::keeper::service;
  // The order matters: the key must be derived from the secret before decrypting, the edit works
  // on the decrypted map, and the digests are made after encryption so that they cover the edited
  // content.
  service::CCProcesser p;
  auto bundle = service::ConfigAndCert::Unmarshal(exported);
  EXPECT_TRUE(bundle.has_value());
  p.Bundle = std::move(*bundle);
  p.GenAESService(secret);
  EXPECT_TRUE(p.DecryptConfig().has_value());
  // Decoding happens on a copy, which leaves the working bundle in its encoded form. Its
  // Certificate is then overwritten with the edited bytes, encoded again.
  service::ConfigAndCert decoded = p.Bundle;
  EXPECT_TRUE(decoded.DecodeCert().has_value());
  std::string keystore = decoded.Certificate;
  edit(*p.PlainConfig, keystore);
  p.Bundle.Certificate = service::Base64Encode(keystore);
  EXPECT_TRUE(p.EncryptConfig().has_value());
  EXPECT_TRUE(p.Bundle.GenConfigDigest().has_value());
  EXPECT_TRUE(p.Bundle.GenCertDigest().has_value());
  // The result passes the secret and digest checks, so an import of it gets as far as the checks
  // on the content itself.
  return p.Bundle.Marshal();
}

// Imports that would leave a configuration the next start cannot load, or a keystore that does
// not open, are refused whole: one line, configuration and keystore unchanged, and the keeper
// starts again on its files.
TEST(ConfigCommands, ImportRefusesKeysThatWouldNotReadBackAndKeystoresThatDoNotOpen) {
  KeeperDir dir;
  // Held by pointer so that the test can stop this process and later start another on the same
  // directory.
  auto keeper = std::make_unique<KeeperProcess>(dir);
  ASSERT_EQ(Yub(*keeper, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"}).exit_code, 0);
  yub::testsupport::TempDir work;
  const std::string file = work / "bundle.json";
  ASSERT_EQ(Yub(*keeper, {"config", "export", "--file", file, "--secret", "S"}).exit_code, 0);
  const std::string exported = ReadFile(file);
  // Taken before the first import, these are the contents that each refusal must leave in place.
  const std::string conf = ReadFile(dir.ConfFile()), keystore = ReadFile(Keystore(dir));

  using Map = yub::keeper::service::ConfigProperties;
  // The value "b" is acceptable, so the key alone causes the refusal. A key "yub.host =" would be
  // written as "yub.host = = b", and splitting at the first " = " reads that back as the key
  // "yub.host" with the value "= b".
  auto add_key = [](std::string key) {
    return [key](Map& m, std::string&) { m[key] = "b"; };
  };
  struct Case {
    std::string name;
    std::function<void(Map&, std::string&)> edit;
    // Compared as a prefix, so an entry may stop where the wording of the underlying cause begins,
    // as the one ending in "pkcs12: " does.
    std::string error;  // after "Access keeper: "
  } cases[] = {
      // Keys that the next load would read back as another key.
      {"zomi.system.info =", add_key("zomi.system.info ="),
       "store configuration and certificate into file system, ERROR: store configuration into file system, ERROR: refuse to save key zomi.system.info =: the properties file would read it back "
       "as the key \"zomi.system.info\""},
      {"zomi.system.endpoint.region =", add_key("zomi.system.endpoint.region ="),
       "store configuration and certificate into file system, ERROR: store configuration into file system, ERROR: refuse to save key zomi.system.endpoint.region =: the properties file would "
       "read it back as the key \"zomi.system.endpoint.region\""},
      {"yub.host =", add_key("yub.host ="),
       "store configuration and certificate into file system, ERROR: store configuration into file system, ERROR: refuse to save key yub.host =: the properties file would read it back as the "
       "key \"yub.host\""},
      {"yubJavaOptions =", add_key("yubJavaOptions ="),
       "store configuration and certificate into file system, ERROR: store configuration into file system, ERROR: refuse to save key yubJavaOptions =: the properties file would read it back "
       "as the key \"yubJavaOptions\""},
      {"wyx.plr-endpoint.password =", add_key("wyx.plr-endpoint.password ="),
       "store configuration and certificate into file system, ERROR: store configuration into file system, ERROR: refuse to save key wyx.plr-endpoint.password =: the properties file would "
       "read it back as the key \"wyx.plr-endpoint.password\""},
      {"a value with \" = \"", [](Map& m, std::string&) { m["free.key"] = "a = b"; },
       "store configuration and certificate into file system, ERROR: store configuration into file system, ERROR: refuse to save value of free.key: a value must not contain \" = \""},
      // 9 bytes of text instead of a PKCS #12 keystore, with matching digests.
      {"a keystore that is no PKCS #12", [](Map&, std::string& ks) { ks = "not a p12"; },
       "open keystore of external configurations file, ERROR: decode PEM, ERROR: pkcs12: "},
      // The real keystore, but the imported password does not open it.
      {"a keystore password that does not open it",
       [](Map& m, std::string&) { m["server.ssl.key-store-password"] = "Wr0ng!pw"; },
       "open keystore of external configurations file, ERROR: decode PEM, ERROR: pkcs12: decryption password "
       "incorrect"},
  };
  for (const auto& c : cases) {
    // Each case edits the original export afresh, so changes do not add up from one case to the
    // next.
    yub::testsupport::WriteFile(work / "bad.json", EditedBundle(exported, "S", c.edit));
    auto r = Yub(*keeper, {"config", "import", "--file", work / "bad.json", "--secret", "S"});
    EXPECT_EQ(r.exit_code, 4) << c.name << "\n" << r.out;
    const std::string prefix = "Error: Fail to import YUB configuration from a file as\nAccess keeper: ";
    EXPECT_TRUE(r.err.starts_with(prefix + c.error)) << c.name << "\n" << r.err;
    // The fixed heading and the keeper's text take one line each, so a cause that spread over more
    // lines would raise the count.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << c.name << "\n" << r.err;
    EXPECT_EQ(ReadFile(dir.ConfFile()), conf) << c.name;
    EXPECT_EQ(ReadFile(Keystore(dir)), keystore) << c.name;
  }
  // The unchanged bundle still imports; the keeper starts again and the keystore opens.
  yub::testsupport::WriteFile(work / "same.json", EditedBundle(exported, "S", [](Map&, std::string&) {}));
  // This bundle went through the same decrypting and encrypting as the refused ones, so its
  // success shows that the edits caused the refusals, not the rebuilding.
  auto same = Yub(*keeper, {"config", "import", "--file", work / "same.json", "--secret", "S"});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  // The old process has to be stopped explicitly: the assignment below constructs the new keeper
  // before it destroys the old one, and both would otherwise run on one directory.
  ASSERT_EQ(keeper->Stop(), 0);
  keeper = std::make_unique<KeeperProcess>(dir);
  auto cert = Yub(*keeper, {"cert", "show"});
  EXPECT_EQ(cert.exit_code, 0) << cert.err;
  auto validate = Yub(*keeper, {"show"});
  EXPECT_EQ(validate.exit_code, 0) << validate.err;
}

// 80 values of 62 KB would make a configuration of about 5 MB, more than one message carries:
// the sets past the limit are refused naming it, and every acknowledged state can be shown,
// exported and imported again.
TEST(ConfigCommands, TheConfigurationNeverOutgrowsItsOwnMessages) {
  KeeperDir dir;
  auto keeper = std::make_unique<KeeperProcess>(dir);
  ASSERT_EQ(Yub(*keeper, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"}).exit_code, 0);
  const std::string value(62000, 'v');
  int acknowledged = 0, refused = 0;
  // Three refusals in a row are enough to end the loop. Nothing is removed in between and the
  // values are equally long, so once the limit is reached the later sets fail as well.
  for (int i = 0; i < 80 && refused < 3; ++i) {
    auto set = Yub(*keeper, {"args", "set", "-k", "big." + std::to_string(i), "-v", value});
    if (set.exit_code == 0) {
      ++acknowledged;
      continue;
    }
    ++refused;
    EXPECT_EQ(set.exit_code, 4);
    EXPECT_NE(set.err.find("refuse to save the configuration: it would take "), std::string::npos) << set.err;
    EXPECT_NE(set.err.find("more than the limit of 3145728 bytes\n"), std::string::npos) << set.err;
  }
  // The limit divided by 62000 is about 50 bare values. Asking for more than 30 leaves room for
  // keys, other settings and any overhead in how the size is counted.
  EXPECT_GT(acknowledged, 30);
  EXPECT_GT(refused, 0);
  // The largest acknowledged state, also after a restart.
  ASSERT_EQ(keeper->Stop(), 0);
  keeper = std::make_unique<KeeperProcess>(dir);
  auto show = Yub(*keeper, {"args", "show"});
  ASSERT_EQ(show.exit_code, 0) << show.err.substr(0, 300);
  // Keys are numbered from 0 and the refusals come last, so the last accepted key is acknowledged
  // - 1.
  EXPECT_NE(show.out.find("\tbig." + std::to_string(acknowledged - 1) + " = " + value + "\n"), std::string::npos);
  yub::testsupport::TempDir work;
  const std::string file = work / "bundle.json";
  auto exp = Yub(*keeper, {"config", "export", "--file", file, "--secret", "S"});
  // Failure output is cut to 300 characters here because the text may contain megabytes of values.
  ASSERT_EQ(exp.exit_code, 0) << exp.err.substr(0, 300);
  // The bundle goes to a fresh keeper, so a value found there can only have come through the
  // import.
  KeeperDir other_dir;
  KeeperProcess other(other_dir);
  auto imp = Yub(other, {"config", "import", "--file", file, "--secret", "S"});
  ASSERT_EQ(imp.exit_code, 0) << imp.err.substr(0, 300);
  auto got = Yub(other, {"args", "get", "-k", "big." + std::to_string(acknowledged - 1)});
  EXPECT_EQ(got.exit_code, 0) << got.err.substr(0, 300);
  EXPECT_NE(got.out.find(value), std::string::npos);
}

TEST(ConfigCommands, ExportKeepsAnOlderFileUnlessTheKeeperAnswered) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  yub::testsupport::TempDir work;
  const std::string file = work / "old.json";
  WriteFile(file, "older export");

  // An empty answer to the prompt counts as no. Status 3 marks this refusal by yub itself, while
  // failures reported by the keeper give 4.
  auto refused = Yub(keeper, {"config", "export", "--file", file, "--secret", "S"}, "\n");
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.err.find("Fail to export YUB configuration to a file as\nfile is existing"), std::string::npos)
      << refused.err;
  // The question goes to standard output and the error to standard error.
  EXPECT_NE(refused.out.find(file + " exists, do you want to override it?"), std::string::npos) << refused.out;

  // No keystore yet: the keeper fails the export; the older file stays and no temporary is left.
  auto failed = Yub(keeper, {"config", "export", "--file", file, "--secret", "S"}, "y\n");
  EXPECT_EQ(failed.exit_code, 4);
  EXPECT_NE(failed.err.find("Access keeper: load certificate, ERROR: "), std::string::npos) << failed.err;
  EXPECT_EQ(ReadFile(file), "older export");
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    EXPECT_EQ(e.path().filename(), "old.json");

  // A missing required flag is a usage error with status 1, distinct from the two failures above.
  auto missing = Yub(keeper, {"config", "export", "--secret", "S"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: required flag(s) \"file\" not set"), std::string::npos) << missing.err;
}

TEST(ConfigCommands, ShowPrintsEndpointsInTypeOrder) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  ASSERT_EQ(Yub(keeper, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r1"}).exit_code, 0);
  auto show = Yub(keeper, {"show"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  size_t last = 0;
  // Searching for the brackets along with the title keeps a title from matching the same words
  // elsewhere in the output.
  for (const char* title : {"[ YUB Endpoint ]", "[ Database ]", "[ Pellory ]", "[ Cloudian Admin ]", "[ Cloudian S3 ]",
                            "[ Cloudian Console ]", "[ Cloudian IAM ]", "[ ECS Admin ]", "[ ECS S3 ]",
                            "[ ECS Console ]", "[ AMAZON ]", "[ Platforms ]"}) {
    size_t at = show.out.find(title);
    // This has to stop the test before the order is compared, since npos is the largest value and
    // would pass as being in order.
    ASSERT_NE(at, std::string::npos) << title << "\n" << show.out;
    EXPECT_GE(at, last) << title;
    last = at;
  }
  // The URL was set without a port, and show prints it with the https default, 443.
  EXPECT_NE(show.out.find("https://yub.e2e.test:443"), std::string::npos) << show.out;
  // No platform has been enabled, yet the section still lists them, starting with amazon.
  EXPECT_NE(show.out.find("[ Platforms ]\n\tamazon "), std::string::npos) << show.out;
}

}  // namespace
