// Resource bookkeeping and transaction-log data of the element context, against the fake.
#include "addon-tool/elements/element/context.h"

#include <gtest/gtest.h>

#include <regex>

#include "addon-tool/elements/element/context_stand.h"

namespace yub::addon::elements::element {
namespace {

using nlohmann::json;
using testsupport::PelloryFake;

// A sibling instance with records of its own (not saved in Pellory: only read).
instance::InstanceEntity Sibling(ContextStand& st, std::vector<instance::Resource> resources) {
  auto other = ContextStand::NewInstance("stage");
  for (auto& r : resources) other.Resources.push_back(r);
  // The name differs from the stand's own record, so the two instances stay apart.
  auto made = st.type.CreateEntity("acme.db-1.0.0-stage", other);
  EXPECT_TRUE(made) << made.error().Plain();
  return *made;
}

TEST(ElementContext, AddResourceRecordsOnceAndRenamesAcrossElements) {
  ContextStand st;
  Context web = st.Make("web");
  web.Owner = "";  // the client's user is taken

  auto added = web.AddNewResource("urn:a", "alpha");
  ASSERT_TRUE(added) << added.error().Plain();
  EXPECT_TRUE(*added);
  // Stored reads the fake's copy, so these checks prove that the record was saved and not just
  // changed in memory.
  json stored = st.Stored()["resources"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["ref"], "urn:a");
  EXPECT_EQ(stored[0]["name"], "alpha");
  EXPECT_EQ(stored[0]["owner"], "web");
  EXPECT_EQ(stored[0]["external"], false);
  EXPECT_EQ(stored[0]["createdBy"], "admin");
  const std::string created_on = stored[0]["createdOn"];
  // UTC time with an optional fraction that must not end in zero: "12:00:05Z" and "12:00:05.25Z"
  // match, "12:00:05.250Z" does not.
  EXPECT_TRUE(std::regex_match(created_on, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")))
      << created_on;
  EXPECT_EQ(st.InstanceWrites(), 1u);

  // The same name and flag: nothing changes, nothing is written.
  auto again = web.AddResource("urn:a", "alpha", false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(st.InstanceWrites(), 1u);

  // Another element of the instance, with an owner of its own: the ref is searched over all
  // records, so web's record is renamed and keeps its owner, creator and time.
  Context db = st.Make("db");
  db.Owner = "alice";
  auto renamed = db.AddResource("urn:a", "beta", true);
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  stored = st.Stored()["resources"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "beta");
  EXPECT_EQ(stored[0]["external"], true);
  EXPECT_EQ(stored[0]["owner"], "web");
  EXPECT_EQ(stored[0]["createdBy"], "admin");
  EXPECT_EQ(stored[0]["createdOn"], created_on);
  EXPECT_TRUE(db.HasResource("urn:a"));
  // The renamed record still belongs to web, so db sees the ref through HasResource but has no
  // record of its own.
  EXPECT_TRUE(db.GetResources().empty());
  // Comparing addresses shows that FirstResource gives the record inside the instance, not a copy.
  EXPECT_EQ(web.FirstResource(), &st.record->Object().Resources[0]);

  ASSERT_TRUE(db.AddNewResource("urn:b", "b"));
  // Owner was set on this context, so it becomes the creator in place of the logged-in user.
  EXPECT_EQ(st.Stored()["resources"][1]["createdBy"], "alice");
  // The first add, the rename and this add make three writes; the repeated add in between made
  // none.
  EXPECT_EQ(st.InstanceWrites(), 3u);
}

TEST(ElementContext, ExistingResourcesTakeTheFlagTheirSiblingRecorded) {
  ContextStand st;
  auto sibling = Sibling(st, {{.Name = "own", .Ref = "urn:mine", .Owner = "web", .External = false},
                              {.Name = "ext", .Ref = "urn:ext", .Owner = "web", .External = true}});
  Context web = st.Make("web", {sibling});
  EXPECT_TRUE(web.IsResourceReferencedBySiblings("urn:mine"));
  EXPECT_FALSE(web.IsResourceReferencedBySiblings("urn:none"));
  // HasResource looks at this instance alone; a sibling's record does not count.
  EXPECT_FALSE(web.HasResource("urn:mine"));
  ASSERT_NE(web.FindResourceReferencedBySiblings("urn:ext"), nullptr);
  EXPECT_EQ(web.FindResourceReferencedBySiblings("urn:ext")->Name, "ext");

  struct Case {
    std::string ref;
    bool external;
  };
  // "urn:mine" is the case that tells a copied flag from the default. The other two both end as
  // true, one from the sibling's record and one because no sibling has the ref.
  for (const Case& c : std::vector<Case>{{"urn:mine", false}, {"urn:ext", true}, {"urn:none", true}}) {
    ASSERT_TRUE(web.AddExistingResource(c.ref, "x")) << c.ref;
    ASSERT_NE(st.record->Object().Resources.Find(c.ref), nullptr) << c.ref;
    EXPECT_EQ(st.record->Object().Resources.Find(c.ref)->External, c.external) << c.ref;
  }
}

TEST(ElementContext, RemovalForgetsOnlyTheElementsOwnRecords) {
  ContextStand st;
  // A reference to the instance's own list. Records pushed here skip AddResource and so cause no
  // write, which keeps the write counts below exact.
  auto& records = st.record->Object().Resources;
  records.push_back({.Name = "first", .Ref = "urn:x", .Owner = "web"});
  records.push_back({.Name = "db's", .Ref = "urn:y", .Owner = "db"});
  records.push_back({.Name = "second", .Ref = "urn:x", .Owner = "web"});
  Context web = st.Make("web");

  // Only another element recorded it: nothing removed, nothing written.
  auto none = web.RemoveResource("urn:y");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(st.InstanceWrites(), 0u);

  // Recorded twice: the later record goes.
  auto removed = web.RemoveResource("urn:x");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Three records less "second" leave two. "first" has the same ref and owner, so finding it at
  // index 0 shows which of the pair went.
  ASSERT_EQ(st.Stored()["resources"].size(), 2u);
  EXPECT_EQ(st.Stored()["resources"][0]["name"], "first");

  // Pushed after the context was made, and still removed below: the store works on the live list,
  // not on a snapshot taken in Make.
  records.push_back({.Name = "third", .Ref = "urn:z", .Owner = "web"});
  auto all = web.RemoveAllResource();
  ASSERT_TRUE(all);
  // "first" and "third" are web's; the record of db stays.
  EXPECT_EQ(*all, 2);
  // The record was pushed with a name, ref and owner alone, so this also shows that a false flag
  // and empty texts are written out, not left out.
  EXPECT_EQ(st.Stored()["resources"], json::array({{{"name", "db's"}, {"ref", "urn:y"}, {"owner", "db"},
                                                    {"external", false}, {"createdBy", ""}, {"createdOn", ""}}}));
  // Counted before the second call, so that an equal count afterwards proves an empty removal
  // writes nothing.
  const auto writes = st.InstanceWrites();
  auto nothing = web.RemoveAllResource();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0);
  EXPECT_EQ(st.InstanceWrites(), writes);
}

TEST(ElementContext, WithoutTheRecordOrWithAFailedSaveTheChangeStaysInMemory) {
  ContextStand st;
  Context web = st.Make("web");
  web.EntityInstance = nullptr;
  ASSERT_TRUE(web.AddNewResource("urn:a", "a"));
  // Takes "urn:a" out of memory again, so the count of two further down can come from "urn:b" and
  // "urn:c" alone.
  ASSERT_TRUE(web.RemoveAllResource());
  // The stand clears the journal at the end of its setup, so an empty list means that neither call
  // above reached Pellory.
  EXPECT_TRUE(st.s.Calls().empty());

  web.EntityInstance = st.record.get();
  st.s.fake.InjectFault("PUT", "/cloudapi/1\\.0\\.0/entities/.*", -1, PelloryFake::ErrorFault(500, "boom"));
  auto failed = web.AddNewResource("urn:b", "b");
  // Lifted before the checks, because the add of "urn:c" below needs a working PUT.
  st.s.fake.ClearFaults();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Plain().find("boom"), std::string::npos) << failed.error().Plain();
  // Memory and the stored record now differ: the add is kept here, while the refused write left
  // the stored list empty.
  EXPECT_TRUE(web.HasResource("urn:b"));
  EXPECT_TRUE(st.Stored()["resources"].empty());

  // A later save carries it; a record changed by someone else meanwhile refuses the write.
  ASSERT_TRUE(web.AddNewResource("urn:c", "c"));
  // One write brings both records, since the whole payload is sent and "urn:b" was still in it.
  EXPECT_EQ(st.Stored()["resources"].size(), 2u);
  // The entity is put back with its content unchanged, so the refusal below comes from the tag and
  // not from differing data.
  json changed = *st.s.entities.Entity(st.record->Identifier());
  st.s.entities.AddEntity(changed);  // same id: a new tag
  auto stale = web.RemoveResource("urn:c");
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().Plain().find("entity was modified by another process"), std::string::npos)
      << stale.error().Plain();
}

TEST(ElementContext, TransactionLogDataMergesAndReadsBackTyped) {
  ContextStand st;
  Context web = st.Make("web", {}, "/create/element/web");
  ASSERT_TRUE(web.TransactionLog);
  const TransactionLog& log = *web.TransactionLog;
  EXPECT_FALSE(log.GetValue("a"));
  EXPECT_FALSE(log.GetBool("a"));
  EXPECT_TRUE(log.GetBoolOrDefault("a", true));
  EXPECT_EQ(log.GetInt("n"), 0);
  EXPECT_EQ(log.GetIntOrDefault("n", 7), 7);

  ASSERT_TRUE(log.SetData({{"a", json{{"name", "x"}}}, {"n", 42}, {"f", true}}));
  // The second call adds "b", replaces "n" (42 becomes -3) and leaves "a" and "f" as they were.
  ASSERT_TRUE(log.SetData({{"b", "two"}, {"n", -3}}));
  EXPECT_EQ(log.GetValue("a"), json({{"name", "x"}}));
  EXPECT_EQ(log.GetValue("b"), json("two"));
  EXPECT_EQ(log.GetInt("n"), -3);
  EXPECT_TRUE(log.GetBool("f"));
  // A text is no flag and no number.
  EXPECT_TRUE(log.GetBoolOrDefault("b", true));
  EXPECT_EQ(log.GetIntOrDefault("b", 5), 5);

  // Saved with the log record, and read back from Pellory the same.
  auto chain = instance::saga::LoadTransaction(st.s.client, {"acme", "db", "prod"});
  ASSERT_TRUE(chain);
  // Built on a chain loaded anew, so the values come from the stored log record and not from the
  // object written above.
  TransactionLog loaded(chain->GetLog("/create/element/web"));
  EXPECT_EQ(loaded.GetValue("a"), json({{"name", "x"}}));
  // The number has been through JSON and back; GetInt must give -3 whichever number type it
  // returned as.
  EXPECT_EQ(loaded.GetInt("n"), -3);
  EXPECT_EQ(loaded.GetValue("b"), json("two"));

  // A default-made TransactionLog holds no log: SetData reports an error, while reading just finds
  // nothing.
  EXPECT_FALSE(TransactionLog().SetData({{"a", 1}}));
  EXPECT_FALSE(TransactionLog().GetValue("a"));
}

}  // namespace
}  // namespace yub::addon::elements::element
