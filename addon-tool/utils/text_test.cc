#include "addon-tool/utils/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "addon-tool/utils/random.h"
#include "addon-tool/utils/slices.h"
#include "addon-tool/utils/tasks.h"

namespace yub::addon::utils {
namespace {

TEST(TextTest, SplitAndReplace) {
  EXPECT_EQ(StringSplitRemoveEmpty(",a,,b,", ","), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(StringSplitRemoveEmpty("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(StringSplitRemoveEmpty(",,", ",").empty());
  EXPECT_EQ(StringSplitRemoveEmpty("aé", ""), (std::vector<std::string>{"a", "é"}));
  EXPECT_EQ(ReplaceAllNonAlphanumericCharacters("My-Add_on 1.0"), "MyAddon 10");
  EXPECT_EQ(ReplaceAllNonAlphanumericCharacters("Ünï"), "n");
}

TEST(TextTest, ToLower) {
  EXPECT_EQ(ToLower("SA-Widget_1"), "sa-widget_1");
  EXPECT_EQ(ToLower("ÄÖÜ ΩMEGA Straße"), "äöü ωmega straße");
  EXPECT_EQ(ToLower(std::string("A\xff\xc3Z")), std::string("a\xff\xc3z"));  // invalid bytes kept
}

TEST(TextTest, Contains) {
  std::vector<std::string> list = {"Alpha", "straße", "Ωmega"};
  EXPECT_TRUE(StringArrayContains(list, "Alpha"));
  EXPECT_FALSE(StringArrayContains(list, "alpha"));
  EXPECT_TRUE(StringInSlice("Ωmega", list));
  struct Case {
    std::string text;
    bool want;
  };
  for (const auto& [text, want] : std::vector<Case>{
           {"ALPHA", true}, {"STRAßE", true}, {"ωMEGA", true}, {"alph", false}, {"", false}}) {
    EXPECT_EQ(StringArrayContainsIgnoreCase(list, text), want) << text;
  }
  EXPECT_TRUE(IntInSlice(3, {1, 2, 3}));
  EXPECT_FALSE(IntInSlice(4, {1, 2, 3}));
}

TEST(TextTest, AsInt) {
  EXPECT_EQ(AsInt(3.9), 3);
  EXPECT_EQ(AsInt(-3.9), -3);
  EXPECT_EQ(AsInt(std::int64_t{1} << 40), std::int64_t{1} << 40);
  EXPECT_EQ(AsInt(7), 7);
  EXPECT_EQ(AsInt(true), 0);
  EXPECT_EQ(AsInt(std::nan("")), 0);
  EXPECT_EQ(AsInt(1e300), std::numeric_limits<std::int64_t>::max());
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"42", 42}, {"-42", -42}, {"+42", 42}, {"4x", 0}, {"", 0}, {"3.5", 0},
           {"99999999999999999999", 0}, {"+-1", 0}}) {
    EXPECT_EQ(AsInt(text), want) << text;
  }
}

TEST(TextTest, UrlEncoded) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> ok = {
      {"https://host/a b/c", "https://host/a%20b/c"},
      {"https://user:p w@host:8443/x?q=1 2#frag ment", "https://user:p%20w@host:8443/x?q=1 2#frag%20ment"},
      {"https://host/a%2Fb", "https://host/a%2Fb"},
      {"https://host/%41", "https://host/%41"},
      {"HTTP://Host/Path", "http://Host/Path"},
      {"relative/path here", "relative/path%20here"},
      {"mailto:a@b", "mailto:a@b"},
      {"", ""},
  };
  for (const auto& c : ok) {
    auto r = UrlEncoded(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Plain();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  std::vector<Case> bad = {
      {"https://host/%zz", "parse \"https://host/%zz\": invalid URL escape \"%zz\""},
      {"https://ho st/", "parse \"https://ho st/\": invalid character \" \" in host name"},
      {"https://host:x1/", "parse \"https://host:x1/\": invalid port \":x1\" after host"},
      {":nothing", "parse \":nothing\": missing protocol scheme"},
      {"a\nb", "parse \"a\\nb\": net/url: invalid control character in URL"},
  };
  for (const auto& c : bad) {
    auto r = UrlEncoded(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Plain(), c.want);
  }
}

TEST(TextTest, Queries) {
  QueryValues want = {{"b", "x y"}, {"a", "1"}, {"a", ""}, {"k", "="}};
  EXPECT_EQ(ParseQuery("b=x+y&a=1&&a&bad=%zz&semi=1;2&k=%3D"), want);
  EXPECT_EQ(EncodeQuery(want), "a=1&a=&b=x+y&k=%3D");
  auto u = ParseUrl("https://h:8443/a%2Fb?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "h:8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->String(), "https://h:8443/a%2Fb?q=1#f");
}

TEST(RandomTest, Values) {
  std::string a = NewUuid(), b = NewUuid();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ(a[i] == '-', hyphen) << a;
    if (!hyphen) {
      EXPECT_NE(std::string_view("0123456789abcdef").find(a[i]), std::string::npos) << a;
    }
  }
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_NE(a, b);

  EXPECT_EQ(kRandomAlphabet.size(), 62u);
  EXPECT_TRUE(kRandomAlphabet.ends_with("890"));
  std::string s = PseudoRandomString(12);
  EXPECT_EQ(s.size(), 12u);
  EXPECT_EQ(s.find_first_not_of(kRandomAlphabet), std::string::npos);
  EXPECT_EQ(PseudoRandomBytes(33).size(), 33u);
  EXPECT_EQ(PseudoRandomNumberInRange(5, 5), 5);
  EXPECT_EQ(PseudoRandomNumber(1), 0);
  std::vector<int> seen(3, 0);
  for (int i = 0; i < 300; ++i) {
    auto v = PseudoRandomNumberInRange(-1, 1);
    ASSERT_GE(v, -1);
    ASSERT_LE(v, 1);
    ++seen[v + 1];
  }
  for (int n : seen) EXPECT_GT(n, 0);
  EXPECT_THROW(PseudoRandomNumber(0), errors::Fault);

  std::vector<int> list = {1, 2, 3, 4, 5, 6, 7, 8};
  ShuffleSlice(list);
  std::vector<int> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

struct Item {
  std::string key;
  int value = 0;
};

TEST(SlicesTest, ListOperations) {
  std::vector<Item> items = {{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(MapSlice(items, [](const Item& i) { return i.value * 2; }), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(MapSlicePtr(items, [](Item* i) { return i->key; }),
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(FilterSlice(items, [](const Item& i) { return i.key == "a"; }).size(), 2u);

  auto refs = FilterSlicePtr(items, [](Item* i) { return i->key == "a"; });
  ASSERT_EQ(refs.size(), 2u);
  refs[1]->value = 30;
  EXPECT_EQ(items[2].value, 30);
  std::vector<Item> empty;
  EXPECT_TRUE(FilterSlicePtr(empty, [](Item*) { return true; }).empty());

  EXPECT_EQ(FindInSlice(items, [](const Item& i) { return i.key == "b"; }).value, 2);
  EXPECT_EQ(FindInSlice(items, [](const Item& i) { return i.key == "z"; }).key, "");
  EXPECT_EQ(FindInSlicePtr(items, [](Item* i) { return i->key == "a"; }), &items[0]);
  EXPECT_EQ(FindInSlicePtr(items, [](Item* i) { return i->key == "z"; }), nullptr);
  EXPECT_TRUE(ContainsInSlicePtr(items, [](Item* i) { return i->value == 2; }));

  auto by_key = SliceToMap(items, [](const Item& i) { return i.key; });
  EXPECT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key["a"].value, 30);
  EXPECT_EQ(ReverseSlice(std::vector<int>{1, 2, 3}), (std::vector<int>{3, 2, 1}));

  auto clone = ShadowCloneStruct(&items[0]);
  clone->value = 99;
  EXPECT_EQ(items[0].value, 1);
}

TEST(TasksTest, WaitForBackgroundTasks) {
  EXPECT_TRUE(WaitForBackgroundTasks(1, std::chrono::milliseconds(0)));
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(WaitForBackgroundTasks(1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(WaitForBackgroundTasks(1, std::chrono::milliseconds(600)));
  stop = true;
  // The worker ends on its own; the wait sees it gone.
  EXPECT_TRUE(WaitForBackgroundTasks(1, std::chrono::seconds(30)));
  worker.join();
}

TEST(TasksTest, TheEndWaitsForFinishingWorkOnlyAndWakesWhenItEnds) {
  EXPECT_TRUE(WaitForFinishingWork(std::chrono::milliseconds(0)));
  // A thread that never ends on its own (a helper that lives as long as the process) is not waited for.
  std::atomic<bool> stop{false};
  std::thread helper([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(WaitForFinishingWork(std::chrono::milliseconds(0)));
  std::optional<std::thread> report;
  {
    auto held = std::make_shared<FinishingWork>();
    EXPECT_EQ(FinishingWork::Count(), 1);
    EXPECT_FALSE(WaitForFinishingWork(std::chrono::milliseconds(50)));
    report.emplace([held]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held.reset();
    });
  }
  EXPECT_TRUE(WaitForFinishingWork(std::chrono::seconds(30)));
  EXPECT_EQ(FinishingWork::Count(), 0);
  report->join();
  stop = true;
  helper.join();
}

}  // namespace
}  // namespace yub::addon::utils
