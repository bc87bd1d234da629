// Transaction logs against the fake: chains loaded from entries stored in any order, entries
// added, resumed, finished and popped.
#include "addon-tool/instance/saga/saga.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::instance::saga {
namespace {

using nlohmann::json;

// The fixture realizes the transaction type in its stand before any test runs, because the calls
// under test look the type up first; DeleteTransaction on a stand without it is refused, as the
// last lines of the first test show.
class SagaTest : public ::testing::Test {
 protected:
  SagaTest() {
    auto own = EntityTypeSpec().GetLocalType(s.client);
    EXPECT_TRUE(own.Realize());
  }
  // An entry stored by an earlier run.
  std::string Store(const std::string& id, const std::string& previous, const std::string& instance = "prod") {
    // The entry goes straight into the fake instead of through a Transaction, so a test can store
    // chains that NewLog would not build: orphans, repeated ids and entries in the wrong order.
    auto m = NewModel("acme", "db", instance, id, previous, {});
    auto body = utils::EncodeJsonValue(utils::TypeOf<Model>(), &m);
    EXPECT_TRUE(body);
    return s.entities.AddEntity({{"name", "acme.db-" + instance + ":" + id},
                                 {"entityType", "urn:nebrix:type:halvek:solutions_add_on_saga:1.0.0"},
                                 {"state", "RESOLVED"},
                                 {"entity", *body}});
  }
  Transaction Load(const std::string& instance = "prod") {
    auto t = LoadTransaction(s.client, {"acme", "db", instance});
    EXPECT_TRUE(t) << t.error().Plain();
    return *t;
  }
  // The ids come out in chain order, so one comparison checks both the links and the number of
  // entries.
  std::vector<std::string> Ids(const Transaction& t) {
    std::vector<std::string> out;
    for (const auto& l : t.Logs()) out.push_back(l->Identifier());
    return out;
  }

  plr::rde::RdeStand s;
};

// Stored as B, R, A, the chain must come out as R, A, B, since A names R and B names A. X names an
// id nobody has and Y hangs below X, so neither can be reached from the root.
TEST_F(SagaTest, ChainsLoadFromTheRootWhateverTheStoredOrder) {
  Store("B", "A");
  Store("R", "");
  Store("A", "R");
  std::string orphan = Store("X", "missing");
  Store("Y", "X");
  Store("other", "", "stage");
  // Clearing the journal here keeps the requests of the fixture's constructor out of the count
  // below.
  s.fake.https().ClearJournal();
  Transaction t = Load();
  auto lists = s.Sent("GET", "/cloudapi/1.0.0/entities/types/halvek/solutions_add_on_saga");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("filter"), "entity.addonTransactionId==acme.db-prod");
  EXPECT_EQ(Ids(t), (std::vector<std::string>{"R", "A", "B"}));
  EXPECT_TRUE(t.GetLog("R")->IsRoot());
  EXPECT_FALSE(t.GetLog("A")->IsRoot());
  EXPECT_TRUE(t.GetLog("B")->IsHead());
  EXPECT_EQ(t.GetLog("A")->Previous(), t.GetLog("R"));
  EXPECT_FALSE(t.GetLog("R")->Previous());
  EXPECT_FALSE(t.HasLog("X"));

  // Every entry of the instance goes, the orphans too.
  ASSERT_TRUE(DeleteTransaction(s.client, {"acme", "db", "prod"}));
  // Load never returned the orphan, so the delete has to work from the stored entries and not from
  // the loaded chain.
  EXPECT_FALSE(s.entities.Entity(orphan));
  EXPECT_EQ(Load().Count(), 0u);
  EXPECT_EQ(Load("stage").Count(), 1u);

  // A cycle of predecessor ids loads each entry once.
  Store("r", "");
  // Two entries share the id r. The walk takes the root r, then a, then the second r; the next
  // successor would be a again, which is already used, so it ends at three entries.
  Store("a", "r");
  Store("r", "a");
  EXPECT_EQ(Ids(Load()), (std::vector<std::string>{"r", "a", "r"}));

  s.fake.https().ClearJournal();
  for (const char* instance : {"x,y", "p*", "a;b"}) {
    EXPECT_FALSE(LoadTransaction(s.client, {"acme", "db", instance}));
    auto refused = DeleteTransaction(s.client, {"acme", "db", instance});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Plain().find("contains a reserved character"), std::string::npos);
  }
  // The journal stays empty for all three names, so the refusal comes before any request, the
  // lookup of the type included.
  EXPECT_TRUE(s.Calls().empty());

  plr::rde::RdeStand bare;
  auto missing = DeleteTransaction(bare.client, {"acme", "db", "prod"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "solution transaction type with version 1.0.0 does not exist");
}

TEST_F(SagaTest, EntriesRunResumeAndPop) {
  Transaction t = Load();
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_FALSE(t.Head());
  s.fake.https().ClearJournal();
  // Pop and Purge on an empty chain succeed and send nothing.
  ASSERT_TRUE(t.Pop());
  ASSERT_TRUE(t.Purge());
  EXPECT_TRUE(s.Calls().empty());

  auto x = t.NewLog("X", {});
  ASSERT_TRUE(x) << x.error().Plain();
  // A log entry is resolved as soon as it is made, unlike a task record, which stays pre-created
  // until it finishes.
  EXPECT_EQ(s.entities.Entity((*x)->Entity()->Identifier())->at("state"), "RESOLVED");
  EXPECT_TRUE((*x)->Entity()->Name().starts_with("acme.db-prod:"));
  auto again = t.NewLog("X", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Plain(), "transaction log X already exist");
  auto y = t.NewLog("Y", {{"k", "v"}});
  ASSERT_TRUE(y);
  json stored = s.entities.Entity((*y)->Entity()->Identifier())->at("entity");
  // The link holds the caller's id of the previous entry, not its platform id. The root leaves the
  // field out altogether.
  EXPECT_EQ(stored["previousId"], "X");
  EXPECT_EQ(stored["data"], json({{"k", "v"}}));
  EXPECT_FALSE(s.entities.Entity((*x)->Entity()->Identifier())->at("entity").contains("previousId"));

  // SetData merges: k from the creation is still there after n and list are added.
  ASSERT_TRUE((*y)->SetData({{"n", 1}, {"list", json::array({1, 2})}}));
  stored = s.entities.Entity((*y)->Entity()->Identifier())->at("entity");
  EXPECT_EQ(stored["data"]["n"], 1);  // a double in memory, written in Go's number form
  EXPECT_EQ(stored["data"]["k"], "v");
  EXPECT_TRUE((*y)->GetData().at("n").is_number_float());
  EXPECT_TRUE((*y)->GetData().at("list")[0].is_number_float());

  struct Case {
    const char* what;
    errors::Status result;
    std::string error;
  };
  // X completes although Y is above it, so completing does not need the head position; resuming
  // does, as shown further down.
  ASSERT_TRUE((*x)->Complete());
  ASSERT_TRUE((*y)->Finish(errors::New("boom")));
  EXPECT_TRUE(s.entities.Entity((*y)->Entity()->Identifier())->at("entity")["error"].get<std::string>().starts_with(
      "boom"));
  // The calls run while this array is built, so X must already be in success and Y in error. The
  // refused calls leave both as they are, and the resume of Y below depends on that.
  Case cases[] = {
      {"resume success", (*x)->Resume(), "cannot resume transaction log in status success"},
      {"complete error", (*y)->Complete(), "cannot commit transaction log in status error"},
      {"fail success", (*x)->Fail(errors::New("late")), "cannot commit transaction log in status success"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().Plain(), c.error) << c.what;
  }

  // Resume only at the head.
  auto z = t.NewLog("Z", {});
  ASSERT_TRUE(z);
  // Y is in error, a status that may be resumed, so it is the position below Z alone that refuses
  // it here.
  auto below = (*y)->Resume();
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().Plain(), "cannnot resume transaction log which is not at the head");
  // Popping Z makes Y the head again. The pointer held in z stays usable and reports the deletion.
  ASSERT_TRUE(t.Pop());
  EXPECT_TRUE((*z)->IsDeleted());
  ASSERT_TRUE((*y)->Resume());
  stored = s.entities.Entity((*y)->Entity()->Identifier())->at("entity");
  EXPECT_EQ(stored["status"], "running");
  EXPECT_FALSE(stored.contains("error"));

  // A popped id can be used again; a failed delete leaves the chain as it was.
  ASSERT_TRUE(t.Pop());
  ASSERT_TRUE(t.NewLog("Y", {}));
  // The fault hits a single DELETE: the Pop after it fails and keeps X and Y in the chain, and the
  // Purge that follows gets through.
  s.fake.InjectFault("DELETE", ".*", 1, testsupport::PelloryFake::ErrorFault(409, "busy"));
  EXPECT_FALSE(t.Pop());
  EXPECT_EQ(t.Count(), 2u);
  ASSERT_TRUE(t.Purge());
  EXPECT_EQ(t.Count(), 0u);
  // A fresh load reads the stored entries, so this shows that Purge removed them there and not
  // just in memory.
  EXPECT_EQ(Load().Count(), 0u);
}

}  // namespace
}  // namespace yub::addon::instance::saga
