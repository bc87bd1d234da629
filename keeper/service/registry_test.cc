#include "keeper/service/registry.h"

#include <gtest/gtest.h>

namespace yub::keeper::service {
namespace {

class Entry : public WYXService {
 public:
  explicit Entry(std::vector<std::string> deps) : deps_(std::move(deps)) {}
  Status Init() override { return {}; }
  std::vector<std::string> Dependencies() const override { return deps_; }

 private:
  std::vector<std::string> deps_;
};

TEST(Registry, InitOrderFollowsTheDependencies) {
  struct Case {
    std::map<std::string, std::vector<std::string>> deps;
    std::vector<std::string> order;
  };
  std::vector<Case> cases = {
      {{}, {}},
      {{{"B", {}}, {"A", {}}}, {"A", "B"}},
      // As in the keeper: the store after the cipher and the database, the servers last.
      {{{"AES", {}}, {"AUTO", {"SYSTEM", "VALIDATE"}}, {"CERT", {"CONFIG"}}, {"CONFIG", {"AES", "DB"}},
        {"DB", {"AES"}}, {"SYSTEM", {"CERT", "CONFIG"}}, {"VALIDATE", {"CERT", "CONFIG"}}},
       {"AES", "DB", "CONFIG", "CERT", "SYSTEM", "VALIDATE", "AUTO"}},
      // A name nobody registered holds nothing back; its Init will fail on its own.
      {{{"A", {"MISSING"}}, {"B", {"A"}}}, {"A", "B"}},
      // A cycle comes last, in name order; itself as a dependency is no cycle.
      {{{"X", {"Y"}}, {"Y", {"X"}}, {"Z", {"Z"}}}, {"Z", "X", "Y"}},
  };
  for (const auto& c : cases) {
    WYXServicesMap reg;
    for (const auto& [name, deps] : c.deps) reg[name] = std::make_unique<Entry>(deps);
    EXPECT_EQ(InitOrder(reg), c.order);
  }
}

TEST(Registry, BindFailsWithTheGivenTextWhenTheEntryIsMissing) {
  WYXServicesMap reg;
  reg["A"] = std::make_unique<Entry>(std::vector<std::string>{});
  Entry* entry = nullptr;
  EXPECT_TRUE(Bind(reg, "A", &entry, "Get A Error"));
  EXPECT_EQ(entry, reg["A"].get());
  EXPECT_EQ(Bind(reg, "a", &entry, "Get A Error").error(), "Get A Error");  // exact name
  EXPECT_EQ(entry, nullptr);
}

}  // namespace
}  // namespace yub::keeper::service
