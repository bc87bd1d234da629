/*
 * Runs the properties file store on real files in temporary folders and checks the bytes it
 * writes, the maps it reads back and the texts of its failures. A test either saves a map or
 * writes a file by hand, then loads it through its fixture and compares the result. Expected
 * cipher texts come from the openssl program, not from the service's own cipher, so an error made
 * alike in both directions would still show. The last tests cut a save short, by a file size limit
 * and by killing the process, and require that a complete file remains.
 */
#include "keeper/service/file_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "keeper/service/base64.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace yub::keeper::service {
namespace {

using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::WriteFile;

// Sixteen characters, the key size of AES-128. The tests put it into maps as it stands, into files
// as base64 and into the openssl command as hexadecimal.
const std::string kKey = "0123456789abcdef";  // master key of the fixtures

// Enciphered by the openssl command line with the master key and the fixed IV.
std::string Openssl(const std::string& plain) {
  // The command takes key and IV in hexadecimal, hence HexLower on both. "-a -A" gives base64 on a
  // single line, the form that follows "ENC:" in the file. With key and IV both fixed, equal plain
  // texts give equal cipher texts, which is what lets the tests compare whole lines.
  auto r = RunProgram({"openssl", "enc", "-aes-128-cfb", "-K", testsupport::HexLower(kKey), "-iv",
                       testsupport::HexLower("enVuUUtUcGlsZm9k"), "-nosalt", "-a", "-A"},
                      {.stdin_data = plain});
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Gives a test its own folder, file path and cipher service, so no test sees another's file.
// `path` is initialised from `dir`, and members are initialised in the order of declaration, so
// `dir` must stay first.
struct Files {
  testsupport::TempDir dir;
  std::string path = dir / "halvek-zomi.conf";
  AESServiceObject aes{nullptr, 0, false};
  Files() { (void)aes.Init(); }
  // Starts from an empty map, because the store adds to the map it is given; what comes back
  // therefore stems from the file and its upgrade alone. A failure passes on the store's message
  // unchanged. The master key that was read stays in `aes` for a later Save by the same test.
  Result<ConfigProperties> Load() {
    ConfigProperties map;
    if (auto r = FileSystemStore(path).Load(map, aes); !r) return Fail(r.error());
    return map;
  }
};

// Covers each kind of entry in one save: both encoded keys, protected values for several sections,
// plain values, an empty one, and a password holding both " = " and a line break, which can be
// stored only because it is enciphered.
TEST(PropertiesFile, SavedMapReadsBackTheSameInItsSections) {
  Files f;
  ConfigProperties map = {
      {"zomi.system.info", kKey},
      {"zomi.system.version", "5"},
      {"wyx.db.crypto.master-key", "db-key-text"},
      {"zomi.system.token", "t"},
      {"yub.host", ""},                               // empty value
      {"yubJavaOptions", "-Xmx=2g -Da=b  two  blanks"},  // "=" and blanks without " = "
      {"wendle.datasource.password", "db pass = with separator\nand a line"},
      {"server.ssl.key-store-password", "ks"},
      {"wyx.plr-endpoint.password", "plr"},
      {"wyx.client.cloudian.admin.password", "ca"},
      {"wyx.client.cloudian.console.secretKey", "cs"},
      {"wyx.client.ecs.admin.password", "ea"},
      {"wyx.client.amazon.secret-key", "as"},
      {"wyx.extension.x.secret", "xs"},
      {"wyx.platform.p.password", "pp"},
      {"wyx.platform.p.s3.endpoint", "https://s3"},
      {"wyx.plr-endpoint.url", "https://plr"},
      {"wendle.datasource.url", "jdbc:postgresql://h/db"},
      {"server.ssl.key-alias", "zomi"},
      {"wyx.client.ecs.s3.endpoint", "https://ecs"},
      {"wyx.client.cloudian.iam.ssl-fingerprint", "ff"},
      {"wyx.region", "eu"},
      {"wyx.client.amazon.enabled", "true"},
  };
  // Save takes its map by reference and may add keys to it, so it works on a copy that can be
  // compared with the original. The copy also keeps version "5", although the file is written with
  // version 8.
  ConfigProperties saved = map;
  ASSERT_TRUE(FileSystemStore(f.path).Save(saved, f.aes, "unused"));
  EXPECT_EQ(saved, map);  // both keys were present: nothing added
  std::string file = ReadFile(f.path);

  struct Where {
    const char* key;
    const char* section;
    bool enciphered;
  } where[] = {
      {"zomi.system.token", "[System]", false},
      {"yub.host", "[Other]", false},
      {"wendle.datasource.password", "[DB]", true},
      {"server.ssl.key-store-password", "[Cert]", true},
      {"wyx.plr-endpoint.password", "[PLR]", true},
      {"wyx.client.cloudian.admin.password", "[Cloudian]", true},
      {"wyx.client.cloudian.console.secretKey", "[Cloudian]", true},
      {"wyx.client.ecs.admin.password", "[ECS]", true},
      {"wyx.client.amazon.secret-key", "[AWS]", true},
      {"wyx.extension.x.secret", "[Other]", true},
      {"wyx.platform.p.password", "[Other]", true},
      {"wyx.platform.p.s3.endpoint", "[Other]", false},
      {"wyx.client.cloudian.iam.ssl-fingerprint", "[Cloudian]", false},
      {"wyx.client.amazon.enabled", "[Platforms]", false},
      {"wyx.region", "[AWS]", false},
  };
  // Finds each line with the line feed before it, so that a key matches only at the start of a
  // line. The last "\n[" before that place is then the title the entry stands under, and the text
  // up to the next line feed is compared with the expected section.
  for (const auto& w : where) {
    std::string line = std::string(w.key) + " = " +
                       (w.enciphered ? "ENC:" + Openssl(map[w.key]) : map[w.key]) + "\n";
    size_t at = file.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << w.key;
    size_t title = file.rfind("\n[", at);
    EXPECT_EQ(file.substr(title + 1, file.find('\n', title + 1) - title - 1), w.section) << w.key;
  }
  // The three leading entries have a fixed order: version, master key, database key. The map's own
  // order would put the database key first and the version last. The version is written as 8
  // whatever the map says.
  EXPECT_TRUE(file.starts_with(std::string(kConfigHeader) + "\n\n[System]\nzomi.system.version = 8\n"
                               "zomi.system.info = B64:" + Base64Encode(kKey) +
                               "\nwyx.db.crypto.master-key = B64:" + Base64Encode("db-key-text") +
                               "\n"));
  // A section without entries still gets its title, as the Kubernetes one shows. Within [Other]
  // the entries follow the order of the keys. An empty value leaves "yub.host = " with its closing
  // blank, which the separator needs to be recognised on reading.
  EXPECT_TRUE(file.ends_with("\n\n[Kubernetes backup and restore service]\n\n[Other]\n" +
                             std::string("wyx.extension.x.secret = ENC:") + Openssl("xs") +
                             "\nwyx.platform.p.password = ENC:" + Openssl("pp") +
                             "\nwyx.platform.p.s3.endpoint = https://s3\nyub.host = \n"
                             "yubJavaOptions = -Xmx=2g -Da=b  two  blanks\n"));

  auto back = f.Load();
  ASSERT_TRUE(back) << back.error();
  // Only the version differs from what was saved: "5" in the map, "8" in the file. As 8 is the
  // current format, loading adds no upgrade entries.
  ConfigProperties want = map;
  want["zomi.system.version"] = "8";
  EXPECT_EQ(*back, want);
  EXPECT_EQ(f.aes.GetMasterKey(), kKey);
}

// Here neither key has a prefix, yet they are read differently: the master key is decoded from
// bare base64, while the database key is taken as plain text.
TEST(PropertiesFile, FirstStartFormLoadsAndIsRewrittenWithPrefixes) {
  Files f;
  // Consists of base64 characters only and has a length divisible by four, so decoding it by
  // mistake would succeed without an error. The comparison of the loaded map shows that the text
  // is kept as it is.
  std::string db_key = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";  // 32 characters
  WriteFile(f.path, std::string(kConfigHeader) + "\nzomi.system.version = 8\n"
                    "wyx.db.crypto.master-key = " + db_key + "\nzomi.system.info = " +
                    Base64Encode(kKey) + "\nzomi.system.token = tok\n");
  auto map = f.Load();
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(*map, (ConfigProperties{{"zomi.system.version", "8"},
                                    {"wyx.db.crypto.master-key", db_key},
                                    {"zomi.system.info", kKey},
                                    {"zomi.system.token", "tok"}}));
  ASSERT_TRUE(FileSystemStore(f.path).Save(*map, f.aes, ""));
  std::string file = ReadFile(f.path);
  EXPECT_NE(file.find("\nwyx.db.crypto.master-key = B64:" + Base64Encode(db_key) + "\n"),
            std::string::npos);
  EXPECT_NE(file.find("\nzomi.system.info = B64:" + Base64Encode(kKey) + "\n"), std::string::npos);
}

TEST(PropertiesFile, OpensslMadeVersionFiveFileLoadsAndSavesByteIdentical) {
  Files f;
  std::string plr = "ENC:" + Openssl("pellory-secret"), ks = "ENC:" + Openssl("keystore pw");
  // At 300 bytes this value spans many 16-byte cipher blocks, so the chaining from block to block
  // is compared with openssl too, not just the first block.
  std::string amazon = "ENC:" + Openssl(std::string(300, 'k'));
  // Out of order, a key in the wrong section, CRLF line ends: sections play no part in reading.
  WriteFile(f.path, "[PLR]\r\nwyx.plr-endpoint.password = " + plr +
                        "\r\n[System]\nzomi.system.version = 5\nzomi.system.info = B64:" +
                        Base64Encode(kKey) + "\nwyx.client.amazon.secret-key = " + amazon +
                        "\n[Other]\nserver.ssl.key-store-password = " + ks +
                        "\nwyx.db.crypto.master-key = B64:" + Base64Encode("dbk") +
                        "\nyub.host = B64:" + Base64Encode("h.example") + "\nbroken line\n"
                        "a = b = c\n");
  auto map = f.Load();
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ((*map)["wyx.plr-endpoint.password"], "pellory-secret");
  EXPECT_EQ((*map)["server.ssl.key-store-password"], "keystore pw");
  EXPECT_EQ((*map)["wyx.client.amazon.secret-key"], std::string(300, 'k'));
  EXPECT_EQ((*map)["wyx.db.crypto.master-key"], "dbk");
  EXPECT_EQ((*map)["yub.host"], "h.example");
  EXPECT_FALSE(map->count("a"));
  // Seven entries: version, both keys, three passwords or secrets, and the host. Section titles
  // and "broken line" are passed over without an error, and so is "a = b = c", because it holds
  // the separator twice.
  EXPECT_EQ(map->size(), 7u);
  ASSERT_TRUE(FileSystemStore(f.path).Save(*map, f.aes, ""));
  std::string file = ReadFile(f.path);
  // The fixed IV makes a value that was deciphered and enciphered again come out with the same
  // bytes. The line feed directly after the text also shows that the carriage return of the input
  // was dropped.
  for (const auto& line : {"wyx.plr-endpoint.password = " + plr, "server.ssl.key-store-password = " + ks,
                           "wyx.client.amazon.secret-key = " + amazon})
    EXPECT_NE(file.find("\n" + line + "\n"), std::string::npos) << line;
}

// Writes the same small file in different format versions and checks how prefixes, password form,
// token and upgrade entries depend on the version.
TEST(PropertiesFile, EachFormatVersionIsReadAndUpgraded) {
  const std::string cur = Openssl("db-secret");
  std::string legacy;  // version-1 form: 16 leading bytes, then the cipher text
  {
    // Openssl returns base64, so the 16 bytes can be put in front only after decoding. Their
    // content is arbitrary: the reader must still arrive at "db-secret", so it cannot be using
    // them as part of the cipher text.
    auto body = Base64Decode(cur);
    ASSERT_TRUE(body);
    legacy = Base64Encode(std::string(16, 'L') + *body);
  }
  // Up to version 4 passwords are bare base64 cipher text and prefixes mean nothing, so "B64:eA=="
  // under version 2 stays as written. From version 5 a prefix decides: the region is deciphered
  // under version 7 although it is not a protected key. Versions 1 and 2 also receive a new token,
  // versions 3 and 4 keep theirs.
  struct Case {
    std::string version;
    std::string password;  // wendle.datasource.password as written
    std::string other;     // wyx.region as written
    std::string want_other;
    bool upgraded;
    bool new_token;
  } cases[] = {
      {"1", legacy, "ENC:" + cur, "ENC:" + cur, true, true},
      {"2", cur, "B64:eA==", "B64:eA==", true, true},
      {"3", cur, "plain", "plain", true, false},
      {"4", cur, "plain", "plain", true, false},
      {"5", "ENC:" + cur, "B64:" + Base64Encode("eu"), "eu", false, false},
      {"7", "ENC:" + cur, "ENC:" + Openssl("x"), "x", false, false},
      {"8", "ENC:" + cur, "plain", "plain", false, false},
  };
  for (const auto& c : cases) {
    Files f;
    WriteFile(f.path, "zomi.system.version = " + c.version + "\nzomi.system.info = " +
                          Base64Encode(kKey) + "\nzomi.system.token = old-token\n"
                          "wendle.datasource.password = " + c.password + "\nwyx.region = " +
                          c.other + "\n");
    auto map = f.Load();
    ASSERT_TRUE(map) << c.version << ": " << map.error();
    EXPECT_EQ((*map)["wendle.datasource.password"], "db-secret") << c.version;
    EXPECT_EQ((*map)["wyx.region"], c.want_other) << c.version;
    // An upgrade changes the map but not this entry, which still names the version that was read;
    // the file moves to 8 only when it is saved.
    EXPECT_EQ((*map)["zomi.system.version"], c.version);
    // Such files do not contain this key, so its presence in the map tells that the upgrade ran.
    EXPECT_EQ(map->count("wyx.client.cloudian.enabled") == 1, c.upgraded) << c.version;
    if (c.upgraded) {
      EXPECT_EQ((*map)["wyx.client.cloudian.enabled"], "true");
      EXPECT_EQ((*map)["zomi.system.version.from"], c.version);
    }
    if (c.new_token) {
      EXPECT_NE((*map)["zomi.system.token"], "old-token");
      // The length of a UUID in text form, four hyphens included.
      EXPECT_EQ((*map)["zomi.system.token"].size(), 36u);
    } else {
      EXPECT_EQ((*map)["zomi.system.token"], "old-token") << c.version;
    }
  }
}

// Each case is broken in one place so that it reaches one particular stage: scanning the lines,
// then the master key, then the version, then the single values. The message must name that stage
// and, for a value, its key.
TEST(PropertiesFile, BadFilesFailWithTheirErrors) {
  std::string master = "zomi.system.info = " + Base64Encode(kKey) + "\n";
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  } cases[] = {
      {"no master key", "zomi.system.version = 8\n",
       "load master key from raw configuration, ERROR: the master key does not exist"},
      {"bad master key", "zomi.system.version = 8\nzomi.system.info = B64:%%%\n",
       "load master key from raw configuration, ERROR: decode master key zomi.system.info, "
       "ERROR: illegal base64 data at input byte 0"},
      {"line over 64 KiB", master + "zomi.system.version = 8\nyub.host = " +
                               std::string(65536, 'h') + "\n",
       "scan file {}, ERROR: bufio.Scanner: token too long"},
      {"no version", master, "decrypt raw configuration, ERROR: system version parameter has lost"},
      {"bad cipher text", master + "zomi.system.version = 8\nwyx.region = ENC:***\n",
       "decrypt raw configuration, ERROR: decode and decrypt value wyx.region, ERROR: decode "
       "value, ERROR: illegal base64 data at input byte 0"},
      {"ENC in an old password", master + "zomi.system.version = 3\n"
                                          "wendle.datasource.password = ENC:" + Openssl("p") + "\n",
       "decrypt raw configuration, ERROR: decode and decrypt value wendle.datasource.password, "
       "ERROR: decode value, ERROR: illegal base64 data at input byte 3"},
  };
  // The scan message contains the file's path, which is known only once the fixture exists, so
  // "{}" stands in the table and is replaced here. In the old-password case the whole text is
  // taken as base64, and the colon of "ENC:", at offset 3 counted from 0, is the first illegal
  // byte.
  for (const auto& c : cases) {
    Files f;
    WriteFile(f.path, c.content);
    auto map = f.Load();
    ASSERT_FALSE(map) << c.name;
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, f.path);
    EXPECT_EQ(map.error(), want) << c.name;
    // The messages name the key concerned and must not quote the enciphered value.
    EXPECT_EQ(map.error().find("ENC:"), std::string::npos);
  }
  Files missing;
  auto map = missing.Load();
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error(), "open file " + missing.path + ", ERROR: open " + missing.path +
                             ": no such file or directory");
  // A line of 65,535 bytes and its line feed still fit.
  Files edge;
  // "k = " takes 4 bytes, so 4 + 65531 + 1 for the line feed makes 65536, exactly kMaxLineBytes.
  WriteFile(edge.path, master + "zomi.system.version = 8\nk = " + std::string(65531, 'v') + "\n");
  EXPECT_TRUE(edge.Load());
}

// Checks both sides of the limits: entries that must be refused with an exact message, and close
// neighbours that must be saved and read back. Messages give the key, never the value; a key with
// a line break is shown escaped, and a very long one is cut to 64 characters with its length
// added.
TEST(PropertiesFile, RefusesEntriesTheFormatCannotCarry) {
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"bad\nkey", "v", "refuse to save key \"bad\\nkey\": a key must not contain a line break"},
      {"bad = key", "v", "refuse to save key bad = key: a key must not contain \" = \""},
      {"yub.host", "two\nlines", "refuse to save value of yub.host: a value must not contain a line break"},
      {"yub.host", "cr\r", "refuse to save value of yub.host: a value must not contain a line break"},
      {"yub.host", "a = b", "refuse to save value of yub.host: a value must not contain \" = \""},
      {"yub.host", "ENC:x", "refuse to save value of yub.host: a plain value must not begin with \"ENC:\" or \"B64:\""},
      {"yub.host", "B64:eA==", "refuse to save value of yub.host: a plain value must not begin with \"ENC:\" or \"B64:\""},
      // A key ending in " =" would read back as a shorter key ("k = = v" is the key "k").
      {"zomi.system.info =", "b",
       "refuse to save key zomi.system.info =: the properties file would read it back as the key \"zomi.system.info\""},
      {"wyx.plr-endpoint.password =", "s",
       "refuse to save key wyx.plr-endpoint.password =: the properties file would read it back as the key "
       "\"wyx.plr-endpoint.password\""},
      {"free.key =", "", "refuse to save key free.key =: the properties file would read it back as the key \"free.key\""},
      // The written line with its line feed must fit in 64 KiB; enciphered values take 4/3 and "ENC:".
      {"k", std::string(65532, 'v'),
       "refuse to save value of k: its line in the properties file would take 65537 bytes, more than the limit "
       "of 65536 bytes"},
      {"wyx.extension.a.secret", std::string(49129, 's'),
       "refuse to save value of wyx.extension.a.secret: its line in the properties file would take 65538 bytes, "
       "more than the limit of 65536 bytes"},
      {std::string(65534, 'k'), "",
       "refuse to save key " + std::string(64, 'k') + "... (65534 bytes): its line in the properties file would "
       "take 65538 bytes, more than the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    Files f;
    // The refusal must come before anything is written: the earlier content has to survive
    // untouched. For the size cases, 49129 secret bytes become 65508 of base64; with the 22-byte
    // key, " = ", "ENC:" and the line feed that makes 65538. One byte less gives 65504 and 65534,
    // which fits.
    WriteFile(f.path, "old content\n");
    ConfigProperties map = {{"zomi.system.info", kKey}, {"zomi.system.version", "8"}, {c.key, c.value}};
    auto r = FileSystemStore(f.path).Save(map, f.aes, "");
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(ReadFile(f.path), "old content\n");
  }
  // The longest lines that fit are written and read back.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"k", std::string(65531, 'v')}, {"wyx.extension.a.secret", std::string(49128, 's')},
           // Lines near the separator that still split into the same key and value.
           {"free.key=", "= b"}, {"k", "= b"}, {"k", "v ="}, {"k ", "v"}, {"=", "v"}, {"k", " v"}}) {
    // The separator is searched from the left and matches do not overlap: "k = = b" splits after
    // "k", and the remaining "= b" has no blank in front to form a second one. Blanks are not
    // trimmed either, so the key "k " and the value " v" keep theirs.
    Files edge;
    ConfigProperties map = {{"zomi.system.info", kKey}, {"zomi.system.version", "8"}, {key, value}};
    ASSERT_TRUE(FileSystemStore(edge.path).Save(map, edge.aes, "")) << key;
    auto back = edge.Load();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[key], value);
  }
  // Protected values are enciphered: any text survives.
  Files f;
  // Would be refused three times over as a plain value: for its prefix, its separator and its line
  // break. Enciphering turns it into base64, in which none of them can occur.
  ConfigProperties map = {{"zomi.system.info", kKey}, {"zomi.system.version", "8"},
                          {"wyx.plr-endpoint.password", "ENC:a = b\nc"}};
  ASSERT_TRUE(FileSystemStore(f.path).Save(map, f.aes, ""));
  EXPECT_EQ((*f.Load())["wyx.plr-endpoint.password"], "ENC:a = b\nc");
}

// The reader decodes a deciphered "B64:" value once more: a protected value that begins with it
// is written encoded, so that it comes back as itself (and the next load still works).
TEST(PropertiesFile, ProtectedValuesBeginningWithTheEncodedPrefixReadBackAsThemselves) {
  // The value has 36843 bytes. Encoded it takes 49124, with "B64:" 49128, and enciphered as base64
  // 65504; the 22-byte key, " = ", "ENC:" and the line feed bring the line to 65534.
  const std::string edge = "B64:" + std::string(36839, 's');  // the longest that fits
  for (const std::string& value :
       {std::string("B64:QUJD"), std::string("B64:!!"), std::string("B64:!!x"), std::string("B64:"),
        std::string("B64:B64:QUJD"), std::string("ENC:B64:x"), edge}) {
    Files f;
    // (The edge fits the shorter key only.)
    const std::string second = value == edge ? "x" : value;
    ConfigProperties map = {{"zomi.system.info", kKey}, {"zomi.system.version", "8"},
                            {"wyx.extension.a.secret", value}, {"server.ssl.key-store-password", second}};
    ASSERT_TRUE(FileSystemStore::CheckEntries(map)) << value.substr(0, 16);
    ASSERT_TRUE(FileSystemStore(f.path).Save(map, f.aes, "")) << value.substr(0, 16);
    // The second round reads what was saved from the first result, so a prefix added or lost on
    // each pass would show up.
    for (int round = 0; round < 2; ++round) {  // and again after a save of what was read
      auto back = f.Load();
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ((*back)["wyx.extension.a.secret"], value);
      EXPECT_EQ((*back)["server.ssl.key-store-password"], second);
      ASSERT_TRUE(FileSystemStore(f.path).Save(*back, f.aes, ""));
    }
    // Written without the extra encoding, this value would come back as "ABC", as the old file at
    // the end of the test does. The outer "B64:" is what the reader removes.
    if (value == "B64:QUJD") {  // what any reader of the file deciphers and then decodes
      EXPECT_NE(ReadFile(f.path).find("\nwyx.extension.a.secret = ENC:" + Openssl("B64:" + Base64Encode(value)) + "\n"),
                std::string::npos);
    }
  }
  // One byte more starts a new group of three in both encodings: 49128 + 4 = 49132 bytes before
  // enciphering, 65512 after, and 65542 for the whole line.
  auto r = FileSystemStore::CheckEntry("wyx.extension.a.secret", edge + "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refuse to save value of wyx.extension.a.secret: its line in the properties file would take "
                       "65542 bytes, more than the limit of 65536 bytes");
  // A file written before, whose deciphered value is encoded, still reads as it always did.
  Files old;
  WriteFile(old.path, "zomi.system.version = 8\nzomi.system.info = B64:" + Base64Encode(kKey) +
                          "\nwyx.plr-endpoint.password = ENC:" + Openssl("B64:QUJD") + "\n");
  auto back = old.Load();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["wyx.plr-endpoint.password"], "ABC");
}

// Save completes a map that lacks the two keys. The caller's map, the cipher service and the file
// must then agree on the same values, or later reads would use a different key from the one the
// file was written with.
TEST(PropertiesFile, DatabaseKeyDefaultAndGeneratedMasterKey) {
  Files f;
  ConfigProperties map = {{"zomi.system.version", "8"}};
  ASSERT_TRUE(FileSystemStore(f.path).Save(map, f.aes, "deployment-key"));
  EXPECT_EQ(map["wyx.db.crypto.master-key"], "deployment-key");
  // The map had no master key, so Save made one of 16 characters, again the AES-128 key size.
  EXPECT_EQ(map["zomi.system.info"].size(), 16u);
  EXPECT_EQ(f.aes.GetMasterKey(), map["zomi.system.info"]);
  EXPECT_NE(ReadFile(f.path).find("\nwyx.db.crypto.master-key = B64:" +
                                  Base64Encode("deployment-key") + "\n"),
            std::string::npos);
  // Without a default the key stays absent rather than becoming a guess.
  ConfigProperties none = {{"zomi.system.version", "8"}, {"zomi.system.info", kKey}};
  ASSERT_TRUE(FileSystemStore(f.path).Save(none, f.aes, ""));
  EXPECT_FALSE(none.count("wyx.db.crypto.master-key"));
  // The first save put this key into the same file. Its absence now shows that a save writes the
  // given map alone and carries nothing over from the previous file.
  EXPECT_EQ(ReadFile(f.path).find("wyx.db.crypto.master-key"), std::string::npos);
}

// The order of steps matters: the first backup runs before the file exists and must report that as
// a failure. The second finds an older backup in place and must replace it, leaving the source as
// it was.
TEST(PropertiesFile, BackupKeepsTheFileAndCopiesIt) {
  Files f;
  std::string bak = f.dir / "halvek-zomi.conf.bak";
  auto none = FileSystemStore(f.path).Backup(bak);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "configuration file does not need to backup as the file is no exist.");
  WriteFile(f.path, "one\n");
  WriteFile(bak, "older\n");
  ASSERT_TRUE(FileSystemStore(f.path).Backup(bak));
  EXPECT_EQ(ReadFile(bak), "one\n");
  EXPECT_EQ(ReadFile(f.path), "one\n");
}

TEST(PropertiesFile, FailedWriteLeavesThePreviousFile) {
  Files f;
  ConfigProperties map = {{"zomi.system.version", "8"}, {"zomi.system.info", kKey}};
  ASSERT_TRUE(FileSystemStore(f.path).Save(map, f.aes, ""));
  const std::string before = ReadFile(f.path);
  // Each value stays below the line limit, so the entries pass the check and the save gets as far
  // as writing. Together they come to about 200000 bytes, far above the 4096 allowed below.
  for (const char* key : {"yub.a", "yub.b", "yub.c", "yub.d"}) map[key] = std::string(50000, 'h');
  // A file size limit makes the write fail part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  // Exceeding the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write call returns an error instead, and that is the path under test.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the old one is put back before the result is
  // examined; a failed assertion would leave the function at once with the small limit still set.
  auto r = FileSystemStore(f.path).Save(map, f.aes, "");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r);
  // "write" rather than "open" in the message shows that the temporary file was made and the
  // failure came later, while it was being filled.
  EXPECT_TRUE(r.error().starts_with("write configuration string into file system, ERROR: write "))
      << r.error();
  EXPECT_EQ(ReadFile(f.path), before);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A folder that is gone: the temporary file cannot be made.
  FileSystemStore gone(f.dir / "missing/halvek-zomi.conf");
  // Covers the other branch, in which no temporary file comes into being; its message names the
  // final path, not a temporary one.
  auto g = gone.Save(map, f.aes, "");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().starts_with("open file " + gone.path() + ", ERROR: open ")) << g.error();
}

// Kills a process that loads, backs up and saves without pause, at varying moments, and loads the
// file after each kill. The rename puts a new file in place as a whole, so the parent must find
// either the previous content or the next one, never a part.
TEST(PropertiesFile, KilledSaveLoopAlwaysLeavesACompleteFile) {
  Files f;
  ConfigProperties seed = {{"zomi.system.version", "8"}, {"zomi.system.info", kKey}};
  ASSERT_TRUE(FileSystemStore(f.path).Save(seed, f.aes, "k"));
  // A fixed seed repeats the same series of delays, from 2 to just under 22 milliseconds, on each
  // run; where a kill strikes still depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 15; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child builds its own cipher service and store and leaves only through _exit or the kill.
    // It thus never returns into the test runner, nor runs the destructors of objects copied from
    // the parent, such as the temporary folder. Codes 3 and 4 tell a failed load from a failed
    // save.
    if (pid == 0) {
      AESServiceObject aes(nullptr, 0, false);
      (void)aes.Init();
      FileSystemStore store(f.path);
      for (int i = 0;; ++i) {
        ConfigProperties map;
        if (!store.Load(map, aes)) _exit(3);
        map["counter"] = std::to_string(i);
        // The length varies from 20000 to 20006, so successive files differ in size; the parent
        // therefore compares only the first 20000 characters.
        map["wyx.plr-endpoint.password"] = std::string(20000 + i % 7, 'p');
        map["yub.host"] = std::string(30000, 'h');
        (void)store.Backup(f.dir / "halvek-zomi.conf.bak");
        if (!store.Save(map, aes, "k")) _exit(4);
      }
    }
    ::usleep(2000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    // Waiting makes sure that the child is gone before the file is read, and gives the status that
    // tells a kill from an exit by its own failure.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
    auto map = f.Load();
    ASSERT_TRUE(map) << "round " << round << ": " << map.error();
    // A child may be killed before its first save is complete. In the first round the file is then
    // still the seed, which has no counter. Later rounds continue with whatever file the previous
    // one left.
    if (map->count("counter")) {
      EXPECT_EQ((*map)["yub.host"], std::string(30000, 'h'));
      EXPECT_EQ((*map)["wyx.plr-endpoint.password"].substr(0, 20000), std::string(20000, 'p'));
    }
  }
}

}  // namespace
}  // namespace yub::keeper::service
