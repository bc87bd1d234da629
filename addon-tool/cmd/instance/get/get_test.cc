/*
 * Checks the listing without a Pellory connection. Payload builds instances in memory,
 * printInstanceTable renders them into a Console that keeps the text, and the result is compared
 * as a whole, spacing included. The second test calls Options::Validate alone and looks at the
 * wording and order of its messages.
 */
#include "addon-tool/cmd/instance/get/get.h"

#include <gtest/gtest.h>

#include "addon-tool/platform/forwarding_env.h"

namespace yub::addon::cmd::instance::get {
namespace {

namespace inst = ::yub::addon::instance;

class Console final : public platform::ForwardingEnv {
 public:
  std::string out;
  // Both console streams end up in the same string, in the order written.
  errors::Status WriteConsole(platform::Console, std::string_view data) override {
    out += data;
    return {};
  }
};

inst::Instance Payload(std::string name, std::string status, std::vector<std::string> operations,
                       std::vector<std::string> element_statuses, std::optional<bool> tenant, int resources) {
  inst::Instance i;
  i.Name = std::move(name);
  i.Status = std::move(status);
  // The order of operations matters, as StatusLabel names the last one.
  for (auto& op : operations) i.Requests.push_back({.Status = "READY", .Operation = op});
  for (auto& s : element_statuses) i.Elements.push_back({.Name = "e", .Status = s});
  // Without a tenant value the scope stays unset, which differs from a scope whose TenantScoped is
  // false, though both print "provider".
  if (tenant) i.Scope = inst::Scope{.TenantScoped = *tenant};
  for (int n = 0; n < resources; ++n) i.Resources.push_back({.Ref = std::to_string(n)});
  return i;
}

TEST(GetInstances, TableRowsNameReadyStatusScopeAndResources) {
  const std::vector<inst::Instance> payloads = {
      Payload("i1", "READY", {"CREATE"}, {"READY", "READY", "FAILED"}, true, 2),
      Payload("up", "IN_PROGRESS", {"CREATE", "UPGRADE"}, {}, false, 0),
      Payload("rb", "IN_PROGRESS", {"ROLLBACK"}, {"READY"}, std::nullopt, 1),
      Payload("custom", "IN_PROGRESS", {"backup"}, {}, std::nullopt, 0),
      Payload("bare", "IN_PROGRESS", {}, {}, std::nullopt, 0),
      Payload("failed", "FAILED", {"UPGRADE"}, {"FAILED"}, false, 0),
      Payload("new", "PENDING", {}, {}, std::nullopt, 0),
  };
  // Damaged records: their status as far as it can be read, and why.
  const std::vector<inst::DamagedInstance> damaged = {
      {.Id = "urn:x:1", .Name = "bad", .Status = "READY", .Reason = "not a map"},
      {.Id = "urn:x:2", .Name = "", .Status = "", .Reason = "no name"},
  };
  Console console;
  printInstanceTable(OutputOptions{}, payloads, damaged, console);
  // Column widths follow the longest cell: "Ready, damaged: not a map" makes the status column 25
  // wide and "tenant, provider" the scope column 16. The blank statuses are an operation without a
  // label (custom), a run without requests (bare) and a status outside the table (new).
  EXPECT_EQ(console.out,
            " Name     Ready  Status                     Scope             Resources\n"
            " -------  -----  -------------------------  ----------------  ---------\n"
            " i1       2/3    Ready                      tenant, provider  2\n"
            " up       0/0    Upgrading                  provider          0\n"
            " rb       1/1    Rolling back               provider          1\n"
            " custom   0/0                               provider          0\n"
            " bare     0/0                               provider          0\n"
            " failed   0/1    Failed                     provider          0\n"
            " new      0/0                               provider          0\n"
            " bad             Ready, damaged: not a map\n"
            " urn:x:2         Damaged: no name\n");
}

TEST(GetInstances, OutputFormatIsCheckedWithTheConnectionFlags) {
  struct Case {
    std::string format;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"table", true}, {"json", true}, {"yaml", true},
                                         {"JSON", false}, {"", false}, {"xml", false}}) {
    Options o;
    // The connection flags are filled in so that the format alone decides the outcome.
    o.Plr.Host = "127.0.0.1";
    o.Plr.Username = "admin";
    o.Plr.Password = "pw";
    o.Output.OutputFormat = c.format;
    auto s = o.Validate();
    EXPECT_EQ(s.has_value(), c.ok) << c.format;
    if (!c.ok) {
      EXPECT_EQ(s.error().Plain(), "Flag output must be on of: table, json, yaml");
    }
  }
  // With nothing set for the connection, its messages come first and the format's last, one to a
  // line, which shows that an early message does not cut off the later ones.
  Options none;
  none.Output.OutputFormat = "JSON";
  auto both = none.Validate();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Plain(),
            "Flag host is required.\nPellory API token or username and password is required.\n"
            "Flag output must be on of: table, json, yaml");
}

}  // namespace
}  // namespace yub::addon::cmd::instance::get
