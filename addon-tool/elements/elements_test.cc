/*
 * Checks the registry from outside, through the same lookups the commands use: the kinds' order,
 * names and flags, the landing zone question over small manifests, and the record each kind
 * creates. The expected kinds are written out in two places, the row table and the set of built
 * kinds, so a new kind has to be added to both. The tests only read the shared registry, so their
 * order does not matter.
 */
#include "addon-tool/elements/elements.h"

#include <gtest/gtest.h>

#include <set>

#include "addon-tool/elements/element/kind.h"

namespace yub::addon::elements {
namespace {

TEST(ElementKinds, TheTenKindsWithTheirNamesAndFlags) {
  // The scope column has no counterpart in the registry's table, which passes false for every
  // kind. The three true values, for rights-bundle, role and ui-plugin, therefore come from their
  // records' fields.
  struct Row {
    std::string name, friendly;
    bool deliverables, slz, mutable_, scope;
  };
  const std::vector<Row> rows = {
      {"network-policy", "Network Policy", false, false, false, false},
      {"defined-entity", "Defined Entity Types", true, false, false, false},
      {"defined-entity-instance", "Defined Entity", false, false, false, false},
      {"rights-bundle", "Rights Bundle", false, false, true, true},
      {"role", "Role", false, false, false, true},
      {"service", "Network Service", false, false, false, false},
      {"service-account", "Service Account", false, false, false, false},
      {"ui-plugin", "UI Plugin", true, false, false, true},
      {"user", "User", false, false, false, false},
      {"quelm", "Quelm", true, true, false, false},
  };
  // Each kind once, in the registry's order.
  std::vector<std::string> order, want;
  for (const auto* k : element::Kinds()) order.push_back(k->Name());
  for (const auto& row : rows) want.push_back(row.name);
  // Comparing the whole list stops the test on a missing, extra or moved kind before the rows are
  // checked one by one.
  ASSERT_EQ(order, want);
  for (const auto& row : rows) {
    auto kind = element::GetManifestType(row.name);
    ASSERT_TRUE(kind) << row.name;
    EXPECT_EQ((*kind)->Name(), row.name);
    EXPECT_EQ((*kind)->FriendlyName(), row.friendly);
    EXPECT_EQ((*kind)->HasDeliverables(), row.deliverables) << row.name;
    EXPECT_EQ((*kind)->RequiresSLZ(), row.slz) << row.name;
    EXPECT_EQ((*kind)->IsMutable(), row.mutable_) << row.name;
    EXPECT_EQ((*kind)->HasScope(), row.scope) << row.name;
  }
  // An empty display name falls back to the kind's name.
  EXPECT_EQ(element::elemType("x", "", false, false, false, false).FriendlyName(), "x");
  // "Quelm" and "quelm " show that neither case nor a trailing space is forgiven; the empty name
  // is unknown as well.
  for (const char* unknown : {"database", "", "Quelm", "quelm "}) {
    auto kind = element::GetManifestType(unknown);
    ASSERT_FALSE(kind) << unknown;
    EXPECT_EQ(kind.error().Plain(), std::string("invalid element type ") + unknown);
  }
}

// A manifest with one element for each kind given, in that order, named e0, e1 and so on. Kinds
// are not checked, so unknown ones can be put in.
solution::Manifest WithKinds(const std::vector<std::string>& kinds) {
  solution::Manifest m;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    solution::Element e;
    e.Name = "e" + std::to_string(i);
    e.Type = kinds[i];
    m.Elements.push_back(e);
  }
  return m;
}

TEST(ElementKinds, LandingZoneNeededOnlyForQuelmAndUnknownKindsFailUntilTheAnswer) {
  // Taken from the registry, so a kind added later lands in this list and fails the test if it
  // needs the landing zone.
  std::vector<std::string> nine;
  for (const auto* k : element::Kinds()) {
    if (k->Name() != "quelm") nine.push_back(k->Name());
  }
  struct Case {
    std::vector<std::string> kinds;
    bool want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {nine, false, ""},
      {{"role", "quelm"}, true, ""},
      {{"quelm", "database"}, true, ""},  // answered before the unknown kind
      {{"role", "database", "quelm"}, false, "invalid element type database"},
  };
  for (const auto& c : cases) {
    auto got = HasAnyElementRequiresSLZ(WithKinds(c.kinds));
    // An empty error text marks a case that must succeed; `want` is not looked at in the others.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Plain(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Plain();
    EXPECT_EQ(*got, c.want) << c.kinds.size();
  }
}

TEST(ElementKinds, TheBuiltKindsGetTheirSpecRecordsAtStartUp) {
  // Called twice to show that a repeated call leaves the registry usable.
  RegisterKinds();
  RegisterKinds();
  const std::set<std::string> built = {"network-policy", "defined-entity", "defined-entity-instance", "service", "quelm",
                                       "service-account", "user", "rights-bundle", "role", "ui-plugin"};
  for (const auto* k : element::Kinds()) {
    auto spec = k->NewSpec();
    EXPECT_EQ(spec != nullptr, built.contains(k->Name())) << k->Name();
    if (spec) {
      // The kind's answer about scope must agree with that of a fresh record, since the one is
      // derived from the other.
      EXPECT_EQ(spec->HasScope(), k->HasScope()) << k->Name();
    }
  }
}

}  // namespace
}  // namespace yub::addon::elements
