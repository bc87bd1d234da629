// The fixture of the upgrade and rollback end-to-end tests of the real plr-ext: an instance a1
// made from the signed folder acme/db 1.0.0, and a 1.1.0 folder signed with the same vendor key
// that adds the secure input NewSecret and two programs: PreUpgrade "preup" writes the property
// stage=1, PostUpgrade "postup" fails or sleeps when files in a scratch folder say so. Both save
// their standard input and note their runs there.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {

inline constexpr char kKey[] = "K-instance-key";
inline constexpr char kState[] = "__plrext_upgrade__";

inline constexpr const char* kSource = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
inputs:
  - name: Mode
    values:
      a: Mode A
      b: Mode B
)";

inline constexpr const char* kTarget = R"(name: db
version: 1.1.0
vendor: acme
friendlyName: Acme DB
policies:
  upgradesFrom: 1.0.*
inputs:
  - name: Mode
    values:
      a: Mode A
      b: Mode B
  - name: NewSecret
    secure: true
triggers:
  - event: PreUpgrade
    action: preup
  - event: PostUpgrade
    action: postup
)";

class UpgradeTest : public PlrExtTwoVersionsTest {
 protected:
  UpgradeTest() {
    const std::string s = scratch_.path();
    Write(folder_, {{"manifest.yaml", kSource}});
    Write(next_, {{"manifest.yaml", kTarget},
                  {"preup/linux", "#!/bin/sh\ncat > " + s + "/preup.json\necho run >> " + s + "/preup.runs\n" +
                                      "echo 'property:{\"name\":\"stage\",\"value\":1}'\n"},
                  {"postup/linux", "#!/bin/sh\ncat > " + s + "/postup.json\necho run >> " + s + "/postup.runs\necho $$ > " +
                                       s + "/postup.pid\n[ -e " + s + "/slow ] && sleep $(cat " + s + "/slow)\n[ -e " + s +
                                       "/fail ] && echo broken >&2\nexit 0\n"}});
    for (const char* program : {"preup/linux", "postup/linux"}) ::chmod((next_ / program).c_str(), 0755);
    next_.Sign(pki_.rsa, {pki_.ca.pem});
  }

  testsupport::RunResult Create() {
    return RunIn(folder_, {"create", "instance"}, {"--name", "a1", "--encryption-key", kKey, "--input-mode", "a"});
  }
  testsupport::RunResult Upgrade(std::vector<std::string> extra = {"--name", "a1", "--encryption-key", kKey, "--input-newsecret",
                                                      "s3cr3t"}) {
    return RunIn(next_, {"upgrade", "instance"}, std::move(extra));
  }

  nlohmann::json InstanceRecord() { return Of(kInstanceType).at(0); }
  nlohmann::json Instance() { return InstanceRecord()["entity"]; }
  std::string AddonId(const std::string& version) {
    for (const auto& a : Of(kAddonType)) {
      if (a["entity"]["manifest"]["version"] == version) return a["id"];
    }
    return "";
  }
  // The one behaviour invocation that a run without the key asks for; the run is stopped after.
  nlohmann::json Invocation(std::vector<std::string> words, const std::vector<std::string>& flags) {
    testsupport::Background run(Argv(std::move(words), flags),
                                {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = next_.path()});
    EXPECT_TRUE(testsupport::Eventually([&] { return !State()["invocations"].empty(); }, std::chrono::seconds(60)))
        << run.Err();
    nlohmann::json invocations = State()["invocations"];
    EXPECT_EQ(invocations.size(), 1u) << invocations;
    EXPECT_NE(invocations[0]["behavior"].get<std::string>().find("invoke"), std::string::npos);
    EXPECT_EQ(invocations[0]["entityId"], InstanceRecord()["id"]);
    return invocations[0];
  }
  // A run of the command in next_ killed while the fake holds the instance's first save after its
  // request record was made: the request is left running, the instance as it was.
  void KilledAtItsFirstSave(std::vector<std::string> words) {
    const std::string request_path = std::string("/cloudapi/1\\.0\\.0/entityTypes/") + kRequestType;
    fake_.Control("POST", "/_fake/fault",
                  {{"method", "PUT"},
                   {"path", "/cloudapi/1\\.0\\.0/entities/urn:nebrix:entity:halvek:solutions_add_on_instance:.*"},
                   {"status", 503},
                   {"delayMs", 60000},
                   {"times", 1},
                   {"armedBy", {{"method", "POST"}, {"path", request_path}}}});
    const std::size_t before = fake_.Journal().size();
    testsupport::Background run(Argv(std::move(words), {"--name", "a1", "--encryption-key", kKey}),
                                {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = next_.path()});
    const bool held = testsupport::Eventually(
        [&] {
          bool made = false;
          const auto journal = fake_.Journal();
          for (std::size_t i = before; i < journal.size(); ++i) {
            const auto& sent = journal[i];
            const std::string path = sent.value("path", "");
            if (sent["method"] == "POST" && path == std::string("/cloudapi/1.0.0/entityTypes/") + kRequestType) made = true;
            if (made && sent["method"] == "PUT" && path.find("solutions_add_on_instance") != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(held) << run.Out() << run.Err();
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
    // The next run takes the dead run's request over only once its stamp has stopped for the
    // watchdog's stale period (its 15 s interval and 5 s more).
    std::this_thread::sleep_for(std::chrono::seconds(21));
  }
  // The request records of a1 by status, with the error texts of those that failed.
  std::map<std::string, int> RequestStatuses(std::vector<std::string>* errors = nullptr) {
    std::map<std::string, int> out;
    for (const auto& r : Of(kRequestType)) {
      ++out[r["entity"]["status"].get<std::string>()];
      if (errors != nullptr && r["entity"]["status"] == "error") errors->push_back(r["entity"].value("error", ""));
    }
    return out;
  }
  int Runs(const std::string& program) {
    return static_cast<int>(Lines(testsupport::ReadFile(scratch_ / (program + ".runs"))).size());
  }
  std::string Scratch(const std::string& name) { return testsupport::ReadFile(scratch_ / name); }
  void Flag(const std::string& name, const std::string& value = "1") { testsupport::WriteFile(scratch_ / name, value); }
  void Unflag(const std::string& name) { std::remove((scratch_ / name).c_str()); }

  // A READY instance at 1.1.0 with everything the upgrade staged in its own properties.
  void ExpectUpgraded() {
    nlohmann::json record = InstanceRecord();
    const nlohmann::json& instance = record["entity"];
    EXPECT_EQ(record["name"], "acme.db-1.1.0-a1");
    EXPECT_EQ(instance["prototype"], AddonId("1.1.0"));
    EXPECT_EQ(instance["addonInstanceSolutionVersion"], "1.1.0");
    EXPECT_EQ(instance["status"], "READY");
    EXPECT_EQ(instance["requests"].back()["operation"], "UPGRADE");
    EXPECT_EQ(instance["requests"].back()["status"], "READY");
    const nlohmann::json& properties = instance["properties"];
    EXPECT_EQ(properties["stage"], 1) << properties;
    EXPECT_EQ(properties["Mode"], "a");
    EXPECT_FALSE(properties.contains(kState)) << properties;
    EXPECT_TRUE(Of(kSagaType).empty());
  }

  testsupport::TempDir scratch_;
};

}  // namespace yub::addon
