// The fixtures of the end-to-end tests of the real plr-ext: a signed solution folder (acme/db
// 1.0.0) to run it in, and the pellory-fake program with the connection flags that reach it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addon-tool/solution/signed_folder_fixture.h"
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

  FakeProgram fake_;
};

}  // namespace yub::addon
