/*
 * Exercises the cache reader together with the indexer it reads from, using small unstructured
 * widgets as objects. The reader tests share a fixture whose store has a namespace index and one
 * field index, and check both the selection and that results are independent copies. The store
 * tests build their own indexers, to follow how objects enter, move between and leave index
 * values, also when an index function fails. The remaining tests pin down the list kind, the slash
 * in keys and the scoped values of field indexes.
 */
#include "operator/informer/pkg/cache/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "operator/informer/pkg/cache/informer_cache.h"
#include "operator/informer/pkg/cache/lister_watcher.h"
#include "operator/kube/errors.h"
#include "operator/kube/types.h"
#include "testing/informer/scripted_lister_watcher.h"

namespace yub::op::informer::cache {
namespace {

using testing::Widget;
using testing::WidgetKind;

// Sorting makes the comparison independent of the order in which the store returns objects. The
// slash is written even without a namespace, so w4 appears as "/w4".
std::vector<std::string> Names(kube::ObjectList& l) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < l.Size(); ++i) out.push_back(l.At(i).Namespace() + "/" + l.At(i).Name());
  std::sort(out.begin(), out.end());
  return out;
}

kube::IndexerFunc SpecValue() {
  return [](const kube::Object& o) {
    // A reference cast throws std::bad_cast for another type, so a store with this index can hold
    // only unstructured objects.
    const auto& u = dynamic_cast<const kube::Unstructured&>(o);
    return std::vector<std::string>{u.Content()["spec"]["value"].get<std::string>()};
  };
}

struct Fixture {
  // Must stay declared before the reader: members are initialized in declaration order, and the
  // reader binds to *store.
  std::unique_ptr<kube::Indexer> store =
      kube::NewIndexer(kube::MetaNamespaceKeyFunc, {{kNamespaceIndex, kube::MetaNamespaceIndexFunc},
                                                    {"field:spec.value", FieldIndexFunc(SpecValue())}});
  CacheReader reader{*store, WidgetKind()};
  base::Context ctx;
  Fixture() {
    // The value x and the tier web occur in a, in b and without a namespace, while w2 differs in
    // both. A selector that ignored the namespace or the field would thus return visibly wrong
    // names.
    for (auto [ns, name, value, tier] : std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
             {"a", "w1", "x", "web"}, {"a", "w2", "y", "db"}, {"b", "w3", "x", "web"}, {"", "w4", "x", "web"}}) {
      EXPECT_TRUE(store->Add(Widget(ns, name, value, {{"tier", tier}})));
    }
  }
};

TEST(CacheReaderTest, GetCopiesAndMissingNamesKindGroupAndName) {
  Fixture f;
  kube::Unstructured got(WidgetKind());
  // A marker that shows below whether a failed Get wrote to the caller's object.
  got.Meta().name = "untouched";
  auto missing = f.reader.Get(f.ctx, {"a", "nope"}, got);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "Widget.example.com \"nope\" not found");
  const auto* st = missing.error().As<kube::StatusError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 404);
  EXPECT_EQ(got.Name(), "untouched");

  ASSERT_TRUE(f.reader.Get(f.ctx, {"a", "w1"}, got));
  EXPECT_EQ(got.Name(), "w1");
  // Both the content and the metadata are changed, since a copy could be deep in one and shared in
  // the other. The second Get then has to show the stored values.
  got.Content()["spec"]["value"] = "changed";
  got.Meta().labels["tier"] = "changed";
  kube::Unstructured again(WidgetKind());
  ASSERT_TRUE(f.reader.Get(f.ctx, {"a", "w1"}, again));
  EXPECT_EQ(again.Content()["spec"]["value"], "x");
  EXPECT_EQ(again.Meta().labels["tier"], "web");
  // An object without namespace is found by its bare name under the namespace key function.
  ASSERT_TRUE(f.reader.Get(f.ctx, {"", "w4"}, again));

  // The key exists, so this reaches the type check: an unstructured object is not converted into a
  // ConfigMap, and the error names both types.
  kube::ConfigMap wrong;
  auto mismatch = f.reader.Get(f.ctx, {"a", "w1"}, wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "cache had type yub::op::kube::Unstructured, but yub::op::kube::ConfigMap was asked for");
}

TEST(CacheReaderTest, ListSelectsByNamespaceFieldAndLabelsAndIgnoresLimit) {
  Fixture f;
  // The wanted names are in sorted order, where "/" comes before the letters, hence "/w4" first.
  // The last case matches x by field and db by label, which no single object has: w2 is the only
  // db widget and its value is y.
  struct Case {
    kube::ListOptions opts;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"/w4", "a/w1", "a/w2", "b/w3"}},
      {{.namespace_ = "a"}, {"a/w1", "a/w2"}},
      {{.namespace_ = "a", .limit = 1}, {"a/w1", "a/w2"}},
      {{.limit = 1, .continue_ = "token"}, {"/w4", "a/w1", "a/w2", "b/w3"}},
      {{.label_selector = "tier=web"}, {"/w4", "a/w1", "b/w3"}},
      {{.namespace_ = "a", .label_selector = "tier!=web"}, {"a/w2"}},
      {{.field_selector = "spec.value=x"}, {"/w4", "a/w1", "b/w3"}},
      {{.namespace_ = "b", .field_selector = "spec.value==x"}, {"b/w3"}},
      {{.label_selector = "tier in (db)", .field_selector = "spec.value=x"}, {}},
  };
  for (auto& c : cases) {
    List out;
    out.SetGroupVersionKind({"example.com", "v1", "WidgetList"});
    ASSERT_TRUE(f.reader.List(f.ctx, out, c.opts)) << c.opts.label_selector << c.opts.field_selector;
    EXPECT_EQ(Names(out), c.want) << c.opts.namespace_ << " " << c.opts.label_selector << " " << c.opts.field_selector;
  }
  // Results are copies.
  List out;
  ASSERT_TRUE(f.reader.List(f.ctx, out, {.namespace_ = "a"}));
  // Changes the label on the listed object only. If the list shared objects with the store, the
  // selector below would find w1 or w2.
  out.At(0).Meta().labels["tier"] = "changed";
  List again;
  ASSERT_TRUE(f.reader.List(f.ctx, again, {.label_selector = "tier=changed"}));
  EXPECT_EQ(again.Size(), 0u);

  // The first selector has one requirement with the wrong operator, the second has two equalities.
  // RequiresExactMatch gives nothing for either, and the reader refuses rather than filtering by
  // hand.
  for (const char* sel : {"spec.value!=x", "spec.value=x,metadata.name=w1"}) {
    auto r = f.reader.List(f.ctx, out, {.field_selector = sel});
    ASSERT_FALSE(r) << sel;
    EXPECT_EQ(r.error().Text(), "non-exact field matches are not supported by the cache");
  }
}

TEST(CacheReaderTest, ListFailsWithTheStoresErrorWithoutTheIndex) {
  // No indexers at all: the reader has no fallback to scanning the store, so a namespace or field
  // list depends on its index being registered.
  auto store = kube::NewIndexer(kube::MetaNamespaceKeyFunc);
  ASSERT_TRUE(store->Add(Widget("a", "w1")));
  CacheReader reader(*store, WidgetKind());
  List out;
  auto r = reader.List(base::Context(), out, {.namespace_ = "a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Index with name namespace does not exist");
  // The field name is appended to the prefix, so "f=v" asks for the index "field:f".
  r = reader.List(base::Context(), out, {.field_selector = "f=v"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Index with name field:f does not exist");
}

TEST(StoreTest, IndexersAreRefusedOnceFilledOrClashing) {
  auto store = kube::NewIndexer(kube::MetaNamespaceKeyFunc, {{kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  // The store is still empty here, so the repeated name is the only ground for refusal.
  auto clash = store->AddIndexers({{kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Text(), "indexer conflict: [namespace]");
  ASSERT_TRUE(store->Add(Widget("a", "w1")));
  // The name is new this time; the refusal comes from the store already holding an object.
  auto late = store->AddIndexers({{"other", kube::MetaNamespaceIndexFunc}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "cannot add indexers to running index");

  // Moving an object between index values, and a failing index function, which changes nothing.
  auto moved = Widget("a", "w1");
  moved->Meta().namespace_ = "a";
  // Files an object under "b" if it has that label and under "a" otherwise, and fails on the label
  // "bad". The labels thus steer each update below.
  auto fails = kube::NewIndexer(kube::MetaNamespaceKeyFunc, {{"v", [](const kube::Object& o) -> base::Result<std::vector<std::string>> {
                                  if (o.Meta().labels.contains("bad")) return base::Fail(base::Error::New("no value"));
                                  return std::vector<std::string>{o.Meta().labels.contains("b") ? "b" : "a"};
                                }}});
  ASSERT_TRUE(fails->Add(Widget("n", "o")));
  ASSERT_TRUE(fails->Update(Widget("n", "o", "", {{"b", ""}})));
  // The update moved n/o: it must leave "a" as well as enter "b".
  EXPECT_EQ(fails->ByIndex("v", "a")->size(), 0u);
  EXPECT_EQ(fails->ByIndex("v", "b")->size(), 1u);
  auto bad = fails->Update(Widget("n", "o", "", {{"bad", ""}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no value");
  // The refused update kept the earlier object and its index entry.
  EXPECT_EQ(fails->ByIndex("v", "b")->size(), 1u);
  // The object passed in has no labels, so the index function would say "a" for it. The entry
  // under "b" must go all the same, which shows that removal follows what was stored under the
  // key.
  ASSERT_TRUE(fails->Delete(*Widget("n", "o")));
  EXPECT_EQ(fails->ByIndex("v", "b")->size(), 0u);
  EXPECT_TRUE(fails->ListKeys().empty());
}

TEST(StoreTest, KeyedUpsertAndDeleteKeepTheIndexes) {
  auto store = kube::NewIndexer(kube::MetaNamespaceKeyFunc, {{"v", FieldIndexFunc(SpecValue())}});
  auto first = store->UpsertByKey("a/w1", Widget("a", "w1", "x"));
  ASSERT_TRUE(first);
  // The call succeeded and its value is null, because the key was not stored before. The second
  // upsert gives an object instead.
  EXPECT_EQ(*first, nullptr);
  auto second = store->UpsertByKey("a/w1", Widget("a", "w1", "y"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Name(), "w1");
  // The field index scopes its values by namespace, so x is filed as "a/x". Replacing the object
  // under the same key has to empty that value and fill "a/y".
  EXPECT_EQ(store->ByIndex("v", "a/x")->size(), 0u);
  EXPECT_EQ(store->ByIndex("v", "a/y")->size(), 1u);
  EXPECT_EQ(store->ListKeys(), std::vector<std::string>{"a/w1"});
  // A null object is refused instead of being stored.
  EXPECT_FALSE(store->UpsertByKey("a/w2", nullptr));
  ASSERT_TRUE(store->DeleteByKey("a/w1", *Widget("a", "w1")));
  EXPECT_EQ(store->ByIndex("v", "a/y")->size(), 0u);
  // Absence is a successful lookup with a null pointer, which CacheReader::Get relies on to report
  // not found.
  EXPECT_EQ(*store->GetByKey("a/w1"), nullptr);
  EXPECT_TRUE(store->DeleteByKey("a/w1", *Widget("a", "w1")));  // absent: nothing to do
}

TEST(StoreTest, KeysInAnyOrderComeOutInKeyOrder) {
  // Ascending, descending and mixed insertion, so an order that merely follows arrival would fail
  // in at least two rounds.
  for (std::vector<const char*> names : {std::vector<const char*>{"w1", "w2", "w3", "w4"},
                                         {"w4", "w3", "w2", "w1"}, {"w3", "w1", "w4", "w2"}}) {
    auto store = kube::NewIndexer(kube::MetaNamespaceKeyFunc, {{kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
    for (const char* n : names) {
      // Namespace a is filled through the keyed upsert and b through Add, so both ways in are held
      // to the same order.
      ASSERT_TRUE(store->UpsertByKey(std::string("a/") + n, Widget("a", n)));
      ASSERT_TRUE(store->Add(Widget("b", n)));
    }
    std::string order = fmt::format("{}", fmt::join(names, ","));
    EXPECT_EQ(store->ListKeys(), (std::vector<std::string>{"a/w1", "a/w2", "a/w3", "a/w4", "b/w1", "b/w2", "b/w3",
                                                           "b/w4"}))
        << order;
    // Lookups by index must come out in key order too, not only the list of keys.
    auto in_b = store->ByIndex(kNamespaceIndex, "b");
    ASSERT_TRUE(in_b);
    std::vector<std::string> got;
    for (const auto& o : *in_b) got.push_back(o->Name());
    EXPECT_EQ(got, (std::vector<std::string>{"w1", "w2", "w3", "w4"})) << order;
  }
}

TEST(StoreTest, ObjectsLeaveTheIndexesTheyWereFiledUnderWhateverTheFunctionNowSays) {
  // An index function that starts failing once objects are stored: replacing and removing them
  // still take them out of the values they were filed under.
  bool broken = false;
  auto store = kube::NewIndexer(kube::MetaNamespaceKeyFunc,
                                {{"v", [&](const kube::Object& o) -> base::Result<std::vector<std::string>> {
                                    // The flag is captured by reference, so setting it later
                                    // changes the behaviour of the function the store already
                                    // holds.
                                    if (broken) return base::Fail(base::Error::New("no value"));
                                    return std::vector<std::string>{o.Name()};
                                  }}});
  ASSERT_TRUE(store->Add(Widget("n", "o1")));
  ASSERT_TRUE(store->Add(Widget("n", "o2")));
  broken = true;
  // Succeeds although the index function now fails: a removal must not depend on computing the
  // values again.
  ASSERT_TRUE(store->Delete(*Widget("n", "o1")));
  EXPECT_FALSE(store->Update(Widget("n", "o2", "changed")));  // the new values cannot be had
  // Mended again because the Add further down needs values for its object.
  broken = false;
  EXPECT_EQ(store->ByIndex("v", "o1")->size(), 0u);
  // The refused update left o2 filed exactly once.
  ASSERT_EQ(store->ByIndex("v", "o2")->size(), 1u);
  EXPECT_EQ(store->ByIndex("v", "o2")->front()->Name(), "o2");
  // Adding o1 again must give one entry, with no remainder of the deleted one.
  ASSERT_TRUE(store->Add(Widget("n", "o1")));
  EXPECT_EQ(store->ByIndex("v", "o1")->size(), 1u);
  EXPECT_EQ(store->ListKeys(), (std::vector<std::string>{"n/o1", "n/o2"}));
}

TEST(StoreTest, AnObjectFiledUnderSeveralValuesMovesBetweenThemAndLeavesTheOthersAlone) {
  // Values from the label "v", comma-separated (one given twice), beside the namespace index.
  auto values = [](const kube::Object& o) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    std::string v = o.Meta().labels.contains("v") ? o.Meta().labels.at("v") : "";
    for (std::size_t at = 0; at < v.size();) {
      // The min turns "no comma left" into the end of the string. For "a,b,a" the pieces start at
      // 0, 2 and 4, and then at becomes 6, past the size of 5, which ends the loop. An empty label
      // gives no values.
      std::size_t end = std::min(v.find(',', at), v.size());
      out.push_back(v.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  auto store = kube::NewIndexer(kube::MetaNamespaceKeyFunc, {{kNamespaceIndex, kube::MetaNamespaceIndexFunc}, {"v", values}});
  auto names = [&](const char* index, const char* value) {
    std::vector<std::string> out;
    // The result is dereferenced unchecked, so index must be one of the two registered above.
    auto found = store->ByIndex(index, value);
    for (const auto& o : *found) out.push_back(o->Name());
    return out;
  };
  using V = std::vector<std::string>;
  // The value a is given twice, yet the lookup below must return o1 once.
  ASSERT_TRUE(store->Add(Widget("n", "o1", "", {{"v", "a,b,a"}})));
  ASSERT_TRUE(store->Add(Widget("n", "o2", "", {{"v", "b,c"}})));
  EXPECT_EQ(names("v", "a"), V{"o1"});
  EXPECT_EQ(names("v", "b"), (V{"o1", "o2"}));
  EXPECT_EQ(names("v", "c"), V{"o2"});
  // From a, b, a to b alone: o1 leaves a, while its place under b beside o2 stays.
  ASSERT_TRUE(store->Update(Widget("n", "o1", "", {{"v", "b"}})));
  EXPECT_EQ(names("v", "a"), V{});
  EXPECT_EQ(names("v", "b"), (V{"o1", "o2"}));
  // From b to c and a: o1 leaves b to o2, returns to the emptied a and joins o2 under c.
  ASSERT_TRUE(store->Update(Widget("n", "o1", "", {{"v", "c,a"}})));
  EXPECT_EQ(names("v", "a"), V{"o1"});
  EXPECT_EQ(names("v", "b"), V{"o2"});
  EXPECT_EQ(names("v", "c"), (V{"o1", "o2"}));
  // No object m/o3 was added before, so this also shows that Update stores an unknown key. Having
  // no values in one index does not keep it out of the namespace index, as checked below.
  ASSERT_TRUE(store->Update(Widget("m", "o3", "", {{"v", ""}})));  // no values: in no entry of "v"
  // o2 was filed under b and c. b is left empty, while c keeps o1.
  ASSERT_TRUE(store->Delete(*Widget("n", "o2")));
  EXPECT_EQ(names("v", "b"), V{});
  EXPECT_EQ(names("v", "c"), V{"o1"});
  EXPECT_EQ(names(kNamespaceIndex, "n"), V{"o1"});
  ASSERT_TRUE(store->Delete(*Widget("n", "o1")));
  EXPECT_EQ(names("v", "a"), V{});
  EXPECT_EQ(names("v", "c"), V{});
  EXPECT_EQ(names(kNamespaceIndex, "n"), V{});
  EXPECT_EQ(names(kNamespaceIndex, "m"), V{"o3"});
  // Values whose last object has gone must be usable again.
  ASSERT_TRUE(store->Add(Widget("n", "o1", "", {{"v", "a"}})));
  EXPECT_EQ(names("v", "a"), V{"o1"});
}

TEST(ListTest, NewListNamesTheListKindAndCountsItems) {
  auto l = NewList(WidgetKind(), std::vector<std::shared_ptr<kube::Object>>{Widget("a", "1"), Widget("a", "2"), Widget("a", "3")});
  EXPECT_EQ(l->GetObjectKind().kind, "WidgetList");
  EXPECT_EQ(l->Meta().remaining_item_count, std::optional<std::int64_t>(3));
  EXPECT_EQ(NewList({"g", "v", "WidgetList"})->GetObjectKind().kind, "WidgetList");
  // The name is shorter than the suffix itself, so it simply gets "List" appended.
  EXPECT_EQ(NewList({"g", "v", "Li"})->GetObjectKind().kind, "LiList");
  // Without an items argument the count is unset, not 0.
  EXPECT_FALSE(NewList(WidgetKind())->Meta().remaining_item_count);
  // Copies share the items.
  auto copy = l->DeepCopyObject();
  // The same pointer in both lists: a change to an item through one is seen through the other,
  // unlike with the lists that CacheReader fills.
  EXPECT_EQ(copy->items[0].get(), l->items[0].get());
  EXPECT_EQ(copy->GetObjectKind().kind, "WidgetList");
}

TEST(KeyFuncTest, ObjectMetaKeyAlwaysHasTheSlash) {
  EXPECT_EQ(*ObjectMetaKeyFunc(*Widget("", "w")), "/w");
  EXPECT_EQ(*ObjectMetaKeyFunc(*Widget("n", "w")), "n/w");
  // So a Get with an empty namespace does not find it.
  auto store = kube::NewIndexer(ObjectMetaKeyFunc);
  // Stored under "/w", whereas the reader looks up the bare "w".
  ASSERT_TRUE(store->Add(Widget("", "w")));
  CacheReader reader(*store, WidgetKind());
  kube::Unstructured got(WidgetKind());
  EXPECT_TRUE(kube::IsNotFound(reader.Get(base::Context(), {"", "w"}, got).error()));
}

TEST(IndexFieldTest, NamespacedValuesThenAllNamespaces) {
  // Ignores the object and gives two values, so the results below show only what the wrapper adds.
  auto fn = FieldIndexFunc([](const kube::Object&) { return std::vector<std::string>{"X", "Y"}; });
  EXPECT_EQ(*fn(*Widget("N", "w")),
            (std::vector<std::string>{"N/X", "N/Y", "__all_namespaces/X", "__all_namespaces/Y"}));
  // Without a namespace there is no scoped pair, leaving two entries instead of four. A list over
  // all namespaces still finds such an object by field.
  EXPECT_EQ(*fn(*Widget("", "w")), (std::vector<std::string>{"__all_namespaces/X", "__all_namespaces/Y"}));
}

}  // namespace
}  // namespace yub::op::informer::cache
