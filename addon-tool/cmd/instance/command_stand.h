// For in-process tests of the instance commands: the Pellory fake with every family of the fake
// program on 127.0.0.1, and signed solution folders whose vendor it trusts. Run builds the whole
// command tree over a fresh factory of one folder and runs one command line in it, as one run of
// plr-ext would, without leaving this process or its working folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/cmd/cli/cli.h"
#include "addon-tool/cmd/factory_stand.h"
#include "addon-tool/solution/signed_folder_stand.h"
#include "common/httpclient/http_client.h"
#include "testing/pellory_fake_program.h"
#include "testing/temp_dir.h"

namespace yub::addon::cmd::instance {

inline constexpr char kInstanceType[] = "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0";
inline constexpr char kRequestType[] = "urn:nebrix:type:halvek:solutions_add_on_request:1.0.0";
inline constexpr char kAddonType[] = "urn:nebrix:type:halvek:solutions_add_on:1.0.0";

class CommandStand : public solution::fixture::VendorPkiTest {
 protected:
  CommandStand() {
    testsupport::InstallFamilies(program_);
    EXPECT_TRUE(program_.Start());
    Control("/_fake/seed", {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", V().ca.pem}}}}});
  }

  // A folder holding the manifest, signed by the trusted vendor.
  std::unique_ptr<solution::fixture::SignedFolder> Folder(const std::string& manifest) {
    auto folder = std::make_unique<solution::fixture::SignedFolder>();
    folder->Put("manifest.yaml", manifest);
    folder->Sign(V().rsa, {V().ca.pem});
    return folder;
  }

  // The command words and flags, then the connection flags; the run's factory is kept in last_.
  errors::Status Run(const solution::fixture::SignedFolder& folder, std::vector<std::string> args) {
    args.insert(args.begin(), "plr-ext");
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(program_.pellory().https().port()),
                             "--username", "admin", "--password", "pw", "--certificate",
                             program_.pellory().https().ca().cert_pem, "--disable-dorvik"});
    last_ = std::make_unique<FactoryStand>(folder.path());
    auto root = cli::NewCommand(last_->f, args);
    if (!root) return std::unexpected(root.error());
    return cli::Execute(**root, cli::buildCommandArgs(args, last_->store), last_->env);
  }

  // The fake's records of one entity type.
  std::vector<nlohmann::json> Of(const std::string& type) {
    std::vector<nlohmann::json> out;
    const nlohmann::json state = Control("/_fake/state");
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == type) out.push_back(e);
    }
    return out;
  }

  nlohmann::json Control(const std::string& path, const nlohmann::json& body = nullptr) {
    httpclient::HttpRequest r{.method = body.is_null() ? "GET" : "POST",
                              .url = program_.pellory().BaseUrl() + path,
                              .body = body.is_null() ? "" : body.dump()};
    if (!body.is_null()) r.headers.push_back({"Content-Type", "application/json"});
    auto got = http_.Do(r);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    if (!got) return nullptr;
    EXPECT_EQ(got->status, 200) << got->body;
    return nlohmann::json::parse(got->body, nullptr, false);
  }

  testsupport::TempDir dir_{"pellory-fake"};
  testsupport::PelloryFakeProgram program_{dir_.path()};
  httpclient::HttpClient http_{{.roots_pem = program_.pellory().https().ca().cert_pem}};
  std::unique_ptr<FactoryStand> last_;
};

}  // namespace yub::addon::cmd::instance
