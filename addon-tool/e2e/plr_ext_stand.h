// The fixtures of the end-to-end tests of the real plr-ext: a signed solution folder (acme/db
// 1.0.0) to run it in, and the pellory-fake program with the connection flags that reach it.
#pragma once

#include <cctype>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/solution/signed_folder_stand.h"
#include "testing/pellory_fake_process.h"
#include "testing/process.h"

namespace yub::addon {

inline constexpr const char* kManifest = "name: db\nversion: 1.0.0\nvendor: acme\nfriendlyName: Acme DB\n";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The record types of the add-on model in the fake's state.
inline constexpr char kAddonType[] = "urn:nebrix:type:halvek:solutions_add_on:1.0.0";
inline constexpr char kInstanceType[] = "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0";
inline constexpr char kRequestType[] = "urn:nebrix:type:halvek:solutions_add_on_request:1.0.0";
inline constexpr char kTaskType[] = "urn:nebrix:type:halvek:solutions_add_on_task:1.0.0";
inline constexpr char kSagaType[] = "urn:nebrix:type:halvek:solutions_add_on_saga:1.0.0";

// The tool writes an error's first letter in upper case.
inline bool Said(const std::string& text, std::string message) {
  if (text.find(message) != std::string::npos) return true;
  message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  return text.find(message) != std::string::npos;
}

// Deciphers the instance cipher's Base64 text with the key, on Python's cryptography package.
inline std::string Decipher(const std::string& key, const std::string& text) {
  static constexpr const char* kPythonDecipher = R"(
import base64, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
raw = base64.b64decode(sys.argv[2], validate=True)
salt, nonce, sealed = raw[:32], raw[32:44], raw[44:]
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=4096).derive(sys.argv[1].encode())
sys.stdout.write(AESGCM(key).decrypt(nonce, sealed, None).decode())
)";
  auto r = testsupport::RunProgram({"python3", "-c", kPythonDecipher, key, text});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

using FakeProgram = testsupport::PelloryFakeProcess;

class PlrExtTest : public ::testing::Test {
 protected:
  PlrExtTest() {
    folder_.Put("manifest.yaml", kManifest);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
  }

  testsupport::RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                             std::string stdin_data = "", std::string cwd = "") {
    args.insert(args.begin(), testsupport::Bin("plr-ext"));
    testsupport::RunOptions o{.stdin_data = std::move(stdin_data), .env = std::move(env),
                              .cwd = cwd.empty() ? folder_.path() : cwd};
    return testsupport::RunProgram(args, o);
  }

  // The folder's manifest becomes the text, signed again.
  void UseManifest(const std::string& manifest) {
    folder_.Put("manifest.yaml", manifest);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
  }
  solution::fixture::VendorPki pki_;
  solution::fixture::SignedFolder folder_;
};

// With the fake running: Connection() are the flags of admin's session.
class PlrExtFakeTest : public PlrExtTest {
 protected:
  std::vector<std::string> Connection(bool with_host = true) {
    std::vector<std::string> args = {"--port", fake_.port(), "--username", "admin", "--password",
                                     "pw", "--certificate-file", fake_.ca()};
    if (with_host) args.insert(args.begin(), {"--host", "127.0.0.1"});
    return args;
  }
  // The command words, then the connection flags, then extra.
  testsupport::RunResult RunConnected(std::vector<std::string> words, std::vector<std::string> extra = {}) {
    auto c = Connection();
    words.insert(words.end(), c.begin(), c.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return Run(words, {{"PLR_EXT_DISABLE_DORVIK", "true"}});
  }

  nlohmann::json State() { return fake_.Control("GET", "/_fake/state"); }
  // The fake's records of one type.
  std::vector<nlohmann::json> Of(const std::string& type) {
    std::vector<nlohmann::json> out;
    const nlohmann::json state = State();
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == type) out.push_back(e);
    }
    return out;
  }
  void Reseed(nlohmann::json record) { fake_.Control("POST", "/_fake/seed", {{"entities", {std::move(record)}}}); }
  void SetVersion(const std::string& v) { fake_.Control("POST", "/_fake/config", {{"productVersion", v}}); }
  // The payload of the first add-on instance (null without one); its resource records of one
  // element.
  nlohmann::json FirstInstance() {
    auto found = Of(kInstanceType);
    return found.empty() ? nlohmann::json() : found[0]["entity"];
  }
  std::vector<nlohmann::json> ResourcesOf(const std::string& element) {
    std::vector<nlohmann::json> out;
    for (const auto& r : FirstInstance().value("resources", nlohmann::json::array())) {
      if (r.value("owner", "") == element) out.push_back(r);
    }
    return out;
  }
  // The manifest with one element, a catalog entity of kCatalogType, whose type the fake holds,
  // in a Pellory with a Solutions organization.
  static constexpr char kCatalogType[] = "urn:nebrix:type:acme:catalog:1.0.0";
  static constexpr char kCatalogElement[] = R"(  - name: catalog
    type: defined-entity-instance
    spec:
      name: cat
      vendor: acme
      nss: catalog
      version: 1.0.0
      entity:
        size: 1
)";
  void UseCatalogElement(const std::string& manifest) {
    UseManifest(manifest + "elements:\n" + kCatalogElement);
    Control("/_fake/seed",
            {{"entityTypes", {{{"vendor", "acme"}, {"nss", "catalog"}, {"version", "1.0.0"}, {"name", "catalog"}}}}});
    Control("/_fake/config", {{"solutionsOrganization", true}});
  }
  // A control call that the fake must accept (a seed, a setting, a fault).
  void Control(const std::string& path, const nlohmann::json& body) {
    nlohmann::json answer = fake_.Control("POST", path, body);
    EXPECT_FALSE(answer.is_object() && answer.contains("error")) << path << ": " << answer.dump();
  }

  // A create instance with the arguments, killed with SIGKILL while the fake holds the
  // instance's first save after a POST to the path (a regex; the journal must show that save).
  void CreateKilledAtTheSaveAfter(const std::vector<std::string>& args, const std::string& post_path) {
    Control("/_fake/fault",
            {{"method", "PUT"},
             {"path", "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*"},
             {"status", 503},
             {"delayMs", 60000},
             {"times", 1},
             {"armedBy", {{"method", "POST"}, {"path", post_path}}}});
    std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
    for (const auto& a : Connection()) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::regex posted(post_path);
    testsupport::Background run(argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    bool held = testsupport::Eventually(
        [&] {
          bool after = false;
          for (const auto& sent : fake_.Journal()) {
            const std::string path = sent.value("path", "");
            if (sent["method"] == "POST" && std::regex_match(path, posted)) after = true;
            if (after && sent["method"] == "PUT" && path.find("solutions_add_on_instance") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(held) << run.Out() << run.Err();
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }

  FakeProgram fake_;
};

// Two versions of the add-on: folder_ holds 1.0.0 and next_ a newer version, both signed with the
// same vendor key; the fake trusts the vendor.
class PlrExtTwoVersionsTest : public PlrExtFakeTest {
 protected:
  PlrExtTwoVersionsTest() {
    next_.Put("manifest.yaml", "name: db\nversion: 1.1.0\nvendor: acme\nfriendlyName: Acme DB\n");
    next_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}}});
  }
  // Writes the files (the manifest among them) and signs the folder again.
  void Write(solution::fixture::SignedFolder& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) folder.Put(name, content);
    folder.Sign(pki_.rsa, {pki_.ca.pem});
  }
  // RunConnected in that folder.
  testsupport::RunResult RunIn(const solution::fixture::SignedFolder& folder, std::vector<std::string> words,
                               std::vector<std::string> extra = {}) {
    auto c = Connection();
    words.insert(words.end(), c.begin(), c.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return Run(words, {{"PLR_EXT_DISABLE_DORVIK", "true"}}, "", folder.path());
  }
  // The whole command line of plr-ext for a background run.
  std::vector<std::string> Argv(std::vector<std::string> words, const std::vector<std::string>& extra) {
    words.insert(words.begin(), testsupport::Bin("plr-ext"));
    for (const auto& a : Connection()) words.push_back(a);
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  solution::fixture::SignedFolder next_;
};

}  // namespace yub::addon
