// The real plr-ext's delete instance against the pellory-fake program, in a signed solution
// folder acme/db 1.0.0 with the deletion inputs Reason and Token (secure), one element (a
// defined-entity instance widget) and add-on delete triggers: PreDelete "predel" and PostDelete
// "postdel". Each program saves its standard input and notes its runs in a scratch folder; a file
// there makes "postdel" fail.
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Every instance is made with this key. Delete must be given the same one, and the tests open
// stored secure values with it.
constexpr char kKey[] = "K-instance-key";
// An unusual text, so that searching a whole dump for it shows whether the value leaked in the
// clear.
constexpr char kToken[] = "t0ken-in-clear";
// The type under which the fake lists the widgets. Its vendor, nss and version repeat those of the
// manifest's element and of the entity type seeded by the fixture, so the three must change
// together.
constexpr char kWidgetType[] = "urn:nebrix:type:acme:widget:1.0.0";

// Mode lacks the delete mark, so Create passes it and Delete does not; Reason and Token are given
// at deletion instead. The name template turns instance a1 into widget "w-a1".
constexpr const char* kDeleteManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
policies:
  supportsMultipleInstances: true
inputs:
  - name: Mode
  - name: Reason
    delete: true
  - name: Token
    delete: true
    secure: true
triggers:
  - event: PreDelete
    action: predel
  - event: PostDelete
    action: postdel
elements:
  - name: widget
    type: defined-entity-instance
    spec:
      name: "w-{{ instance `name` }}"
      vendor: acme
      nss: widget
      version: 1.0.0
      entity:
        size: 3
)";

// Each test gets its own signed folder, fake and scratch folder, so records and run notes never
// pass from one test to another.
class DeleteInstanceTest : public PlrExtFakeTest {
 protected:
  // The programs are written and made executable before the folder is signed, since a file changed
  // after signing no longer matches its signature.
  DeleteInstanceTest() {
    const std::string s = scratch_.path();
    folder_.Put("manifest.yaml", kDeleteManifest);
    // The saved input is overwritten by each run, while "order" is appended to. After several runs
    // predel.json shows the last one only, but "order" still holds the whole sequence.
    folder_.Put("predel/linux", "#!/bin/sh\ncat > " + s + "/predel.json\necho predel >> " + s + "/order\n");
    // The input and the note are written before the check for "fail", so a run that then exits 1
    // still leaves its line in "order".
    folder_.Put("postdel/linux", "#!/bin/sh\ncat > " + s + "/postdel.json\necho postdel >> " + s + "/order\n[ -e " +
                                     s + "/fail ] && { echo 'not now' >&2; exit 1; }\nexit 0\n");
    for (const char* program : {"predel/linux", "postdel/linux"}) ::chmod((folder_ / program).c_str(), 0755);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    // The seeded library certificate is the CA that the folder was just signed with, and the
    // entity type is the one the widget element names.
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"entityTypes", {{{"vendor", "acme"}, {"nss", "widget"}, {"version", "1.0.0"}, {"name", "widget"}}}}});
  }

  // The flags cover creation only: a name, the key and Mode, the one input not meant for deletion.
  RunResult Create(const std::string& name) {
    return RunConnected({"create", "instance"}, {"--name", name, "--encryption-key", kKey, "--input-mode", "m"});
  }
  // No flag is added besides what RunConnected supplies, so a test can leave out the name, the key
  // or the inputs to see what happens.
  RunResult Delete(std::vector<std::string> extra) { return RunConnected({"delete", "instance"}, std::move(extra)); }
  // The records that name the instance.
  std::vector<json> Records(const std::string& name) {
    // Widgets are not among the four types searched, which is why the tests count kWidgetType
    // separately.
    std::vector<json> out;
    for (const char* type : {kInstanceType, kRequestType, kTaskType, kSagaType}) {
      for (auto& rec : Of(type)) {
        // The name is looked for with its quotes anywhere in the record, in whatever field. "a1"
        // therefore matches the JSON string "a1" but neither "w-a1" nor "a12".
        if (rec.dump().find("\"" + name + "\"") != std::string::npos) out.push_back(rec);
      }
    }
    return out;
  }
  // Gives a copy, so edits reach the fake only through Reseed. When no instance has the name the
  // result is a null value, which callers test with is_null.
  json Instance(const std::string& name) {
    for (auto& rec : Of(kInstanceType)) {
      if (rec["entity"]["name"] == name) return rec;
    }
    return json();
  }
  // Tests that expect no program to have run check that this gives empty text for "order", a file
  // which then was never made.
  std::string Scratch(const std::string& name) { return testsupport::ReadFile(scratch_ / name); }

  // Members are built before the constructor's body runs, so the path is ready to be written into
  // the scripts.
  testsupport::TempDir scratch_;
};

// A second instance stays beside the deleted one, to show that the removal is limited to the
// instance named.
TEST_F(DeleteInstanceTest, DeletesTheInstanceWithItsElementsAndRecords) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  // One widget for a1 here and another once b1 exists, so the single one counted after the delete
  // means that exactly one went.
  ASSERT_EQ(Of(kWidgetType).size(), 1u);
  RunResult b1 = Create("b1");
  ASSERT_EQ(b1.exit_code, 0) << b1.err;

  // The flags are in lower case, yet the value arrives as the property Reason, spelled as in the
  // manifest.
  RunResult r = Delete({"--name", "a1", "--encryption-key", kKey, "--input-reason", "x", "--input-token", kToken});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Successfully deleted instance"), std::string::npos) << r.out << r.err;
  // Comparing the whole list proves that each program ran once and that PreDelete came first.
  EXPECT_EQ(Lines(Scratch("order")), (std::vector<std::string>{"predel", "postdel"}));
  json predel = json::parse(Scratch("predel.json"));
  EXPECT_EQ(predel["event"], "PreDelete");
  EXPECT_EQ(predel["operation"], "DELETE");
  EXPECT_EQ(predel["properties"]["Reason"], "x");
  EXPECT_EQ(json::parse(Scratch("postdel.json"))["event"], "PostDelete");

  // Instance, request, task and saga records must all be gone, not just the instance itself.
  EXPECT_TRUE(Records("a1").empty()) << json(Records("a1")).dump(1);
  // Only b1's widget is left; b1 itself is untouched.
  EXPECT_EQ(Of(kWidgetType).size(), 1u);
  EXPECT_EQ(Instance("b1")["entity"]["status"], "READY");
  // The whole state is searched as text, so the token is found in whichever record it might have
  // been stored.
  EXPECT_EQ(State().dump().find(kToken), std::string::npos);
  EXPECT_EQ((r.out + r.err).find(kToken), std::string::npos);
}

// Two deletes of one instance: the first fails in "postdel" and leaves a record to inspect, the
// second is run with the cause removed and must finish the work.
TEST_F(DeleteInstanceTest, AFailedDeleteKeepsNoLogAndTheNextOneRunsEveryStepAgain) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  // The script tests only that the file exists, so empty content is enough.
  testsupport::WriteFile(scratch_ / "fail", "");
  RunResult failed =
      Delete({"--name", "a1", "--encryption-key", kKey, "--input-reason", "x", "--input-token", kToken});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(Said(failed.err, "not now")) << failed.err;
  // A failed delete keeps the instance record, marked FAILED, with the delete as the latest entry
  // of its requests.
  json instance = Instance("a1")["entity"];
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["operation"], "DELETE");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  // The widget went before the failing prologue.
  EXPECT_TRUE(instance["elements"].empty()) << instance["elements"];
  EXPECT_TRUE(Of(kWidgetType).empty());
  // No saga record remains to resume from, which is why the second delete starts from the first
  // step.
  EXPECT_TRUE(Of(kSagaType).empty());
  EXPECT_EQ(instance["properties"]["Reason"], "x");
  // The stored form is "secure@" followed by the ciphertext. The prefix is 7 characters long, so
  // substr(7) drops just that.
  const std::string secure = instance["properties"]["Token"].get<std::string>();
  ASSERT_TRUE(secure.starts_with("secure@")) << secure;
  // The enciphered text is the value's JSON form, so the expected plain text is the token within
  // double quotes.
  EXPECT_EQ(Decipher(kKey, secure.substr(7)), json(kToken).dump());
  // The create request is in the same list, so the loop picks by operation. If no delete request
  // is found this stays null and the assertion after the loop stops the test.
  json request;
  for (const auto& rec : Of(kRequestType)) {
    if (rec["entity"]["operation"] == "delete") request = rec["entity"];
  }
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["status"], "error");
  EXPECT_EQ(request["inputs"]["Reason"], "x");
  // In the request the ciphertext stands without the "secure@" prefix, so it is deciphered whole.
  EXPECT_EQ(Decipher(kKey, request["inputs"]["Token"].get<std::string>()), json(kToken).dump());
  EXPECT_EQ(State().dump().find(kToken), std::string::npos);

  // With the file gone "postdel" exits 0 again.
  std::remove((scratch_ / "fail").c_str());
  // Reason and Token are left out on purpose: the second run has to take them from the instance's
  // stored properties.
  RunResult again = Delete({"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // The first pair comes from the failed run, the second from this one. "predel" runs again
  // although it had succeeded before.
  EXPECT_EQ(Lines(Scratch("order")), (std::vector<std::string>{"predel", "postdel", "predel", "postdel"}));
  // The properties still hold what the first run wrote.
  EXPECT_EQ(json::parse(Scratch("predel.json"))["properties"]["Reason"], "x");
  EXPECT_TRUE(Records("a1").empty()) << json(Records("a1")).dump(1);
}

// Each instance is put into a state that must stop its delete, by editing its record and seeding
// it back. The entities are then compared before and after all the refusals.
TEST_F(DeleteInstanceTest, RefusalsAndWarningsChangeNothing) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  ASSERT_EQ(Create("u1").exit_code, 0);
  ASSERT_EQ(Create("r1").exit_code, 0);
  ASSERT_EQ(Create("v1").exit_code, 0);
  json upgrading = Instance("u1");
  // A pending upgrade is recognised by this property alone; the status of u1 is left as it was.
  upgrading["entity"]["properties"]["__plrext_upgrade__"] = json::object({{"version", "1.1.0"}});
  Reseed(upgrading);
  json running = Instance("r1");
  // The instance and its latest request are both set to running, and the loop below does the same
  // for the separate request record, so that the three agree.
  running["entity"]["status"] = "IN_PROGRESS";
  running["entity"]["requests"].back()["status"] = "IN_PROGRESS";
  Reseed(running);
  // Its request runs, with a stamp that is not stale: a live run's (one that has ended is
  // settled by the delete instead).
  for (json request : Of(kRequestType)) {
    // value() gives the default where a record lacks the field, so other kinds of request are
    // skipped without an exception.
    if (request["entity"].value("addonRequestInstanceName", "") != "r1") continue;
    request["entity"]["status"] = "running";
    // (Ahead of this clock, within what a time point holds: a later year reads as no stamp.)
    request["entity"]["watchdogTimer"] = "2199-01-01T00:00:00Z";
    request["entity"].erase("completedOn");
    Reseed(request);
  }
  // v1 was made from another version of the add-on.
  json older = Of(kAddonType).at(0);
  // Without its id the copy becomes a record of its own instead of replacing the 1.0.0 one. Its
  // new id is looked up by name below, to serve as v1's prototype.
  older.erase("id");
  older["name"] = "acme.db-0.9.0";
  older["entity"]["manifest"]["version"] = "0.9.0";
  Reseed(older);
  json other_version = Instance("v1");
  for (const auto& rec : Of(kAddonType)) {
    if (rec["name"] == "acme.db-0.9.0") other_version["entity"]["prototype"] = rec["id"];
  }
  Reseed(other_version);

  // Deleting an instance that does not exist is no error: the run exits 0 and only says so.
  RunResult unknown = Delete({"--name", "zz", "--encryption-key", kKey});
  EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_NE((unknown.out + unknown.err).find("Instance 'zz' does not exist for solution acme.db-1.0.0"),
            std::string::npos)
      << unknown.out << unknown.err;

  // Only the entities are compared, since other parts of the state, such as the sessions, change
  // with every login.
  const json before = State()["entities"];
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // One row for each ground of refusal. a1 itself is sound and is refused only for the wrong key;
  // the last row lacks the name.
  const Case cases[] = {
      {{"--name", "u1", "--encryption-key", kKey}, "instance 'u1' has a pending upgrade operation"},
      {{"--name", "r1", "--encryption-key", kKey}, "instance has a running operation 'CREATE'"},
      {{"--name", "v1", "--encryption-key", kKey},
       "solution instance v1 was created with version 0.9.0 while current version is 1.0.0"},
      {{"--name", "a1", "--encryption-key", "not-the-key"}, "instance 'a1' has invalid encryption key"},
      {{"--encryption-key", kKey}, "Flag name is required."},
  };
  for (const Case& c : cases) {
    RunResult r = Delete(c.flags);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_TRUE(Said(r.err, c.message)) << c.message << "\n" << r.err;
  }
  EXPECT_EQ(State()["entities"], before);
  // The refusals come before any trigger: not even "predel" was started.
  EXPECT_TRUE(Scratch("order").empty());
}

// Pellory lost the add-on record: the folder's manifest says what to remove. Made again by
// create solution (another id): the instance finds it by its version's name. Neither way may a
// delete end well with anything of the instance left.
TEST_F(DeleteInstanceTest, AnInstanceWhoseAddOnRecordIsLostOrMadeAgainIsDeleted) {
  // at(0) throws when there is no add-on record, so both helpers may be called only while one
  // exists.
  auto addon = [&] { return Of(kAddonType).at(0)["id"]; };
  auto lose_addon = [&] { Control("/_fake/remove", {{"entities", {addon()}}}); };
  // A clean exit code is not enough here: the records must be gone and the PostDelete program must
  // have run.
  auto deleted_whole = [&](const std::string& name) {
    RunResult r = Delete({"--name", name, "--encryption-key", kKey});
    EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.out << r.err;
    EXPECT_TRUE(Records(name).empty()) << name << "\n" << json(Records(name)).dump(1);
    EXPECT_NE(Scratch("order").find("postdel"), std::string::npos) << name;
  };
  ASSERT_EQ(Create("a1").exit_code, 0);
  lose_addon();
  ASSERT_TRUE(Of(kAddonType).empty());
  deleted_whole("a1");
  EXPECT_TRUE(Of(kWidgetType).empty()) << State();

  ASSERT_EQ(Create("a2").exit_code, 0);
  // The id is kept to prove below that create solution made a new record, so that a2's reference
  // to the old one leads nowhere.
  const json old_id = addon();
  lose_addon();
  RunResult remade = RunConnected({"create", "solution"});
  ASSERT_EQ(remade.exit_code, 0) << remade.out << remade.err;
  ASSERT_NE(addon(), old_id);
  deleted_whole("a2");
  EXPECT_TRUE(Of(kWidgetType).empty()) << State();

  // Made from a version whose record is gone and that the folder is not: exit 1, naming what is
  // left, which stays.
  ASSERT_EQ(Create("a3").exit_code, 0);
  json older = Instance("a3");
  // Both ways to the add-on are cut: the version differs from the folder's 1.0.0, and the
  // prototype is an id that no record has.
  older["entity"]["addonInstanceSolutionVersion"] = "0.9.0";
  older["entity"]["prototype"] = "urn:nebrix:entity:halvek:solutions_add_on:00000000-0000-4000-8000-000000000009";
  Reseed(older);
  // Counted before the refused delete, so the comparison afterwards shows that nothing was removed
  // halfway.
  const std::size_t left = Records("a3").size();
  RunResult refused = Delete({"--name", "a3", "--encryption-key", kKey});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_TRUE(Said(refused.err, "instance 'a3' (made from acme.db-0.9.0) is left with its elements and records"))
      << refused.err;
  EXPECT_EQ(Records("a3").size(), left);
  EXPECT_EQ(Of(kWidgetType).size(), 1u);
}

// A record whose payload cannot be read, beside sound ones: listed and marked, and the others'
// commands go on. Damaged secure values are told apart from a wrong key where they show it.
TEST_F(DeleteInstanceTest, ADamagedRecordIsListedAndMarkedAndHoldsNoOtherInstanceBack) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  ASSERT_EQ(Create("b1").exit_code, 0);
  ASSERT_EQ(Create("c1").exit_code, 0);
  json broken = Instance("b1");
  // A string where a map is expected makes the payload of b1 unreadable, while its status stays
  // READY.
  broken["entity"]["properties"] = "not a map";
  Reseed(broken);
  json unsealed = Instance("c1");
  // get_ref gives a reference into the record, so the resize below shortens the stored value in
  // place; a copy would leave the record sound.
  std::string& check = unsealed["entity"]["properties"]["__plrext_encrypted__"].get_ref<std::string&>();
  check.resize(check.size() / 3);
  Reseed(unsealed);

  RunResult table = RunConnected({"get", "instances"});
  ASSERT_EQ(table.exit_code, 0) << table.out << table.err;
  const auto rows = Lines(table.out);
  // The name is matched with a space on either side at the start of the line. An unknown name
  // gives an empty string, in which the searches below find nothing.
  auto row = [&](const std::string& name) {
    for (const auto& l : rows) {
      if (l.starts_with(" " + name + " ")) return l;
    }
    return std::string();
  };
  EXPECT_NE(row("a1").find("Ready"), std::string::npos) << table.out;
  // No key is given when listing, so the cut value of c1 goes unnoticed and it shows as Ready.
  EXPECT_NE(row("c1").find("Ready"), std::string::npos) << table.out;
  EXPECT_NE(row("b1").find("Ready, damaged: "), std::string::npos) << table.out;
  RunResult listed = RunConnected({"get", "instances"}, {"--output", "json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  const json list = json::parse(listed.out);
  ASSERT_EQ(list.size(), 3u) << list;
  // The damaged instance comes last, after c1, although it was created second.
  EXPECT_EQ(list[2]["name"], "b1");
  EXPECT_EQ(list[2]["status"], "READY");
  EXPECT_FALSE(list[2]["damaged"].get<std::string>().empty());

  struct Case {
    std::string name, key, message;
  };
  // b1 and c1 get the right key, so the blame falls on their records. a1 is sound but gets a wrong
  // key, and there the message leaves both causes open.
  for (const Case& c : {Case{"b1", kKey, "instance 'b1' has a damaged record"},
                        Case{"c1", kKey, "instance 'c1' has damaged stored values"},
                        Case{"a1", "not-the-key", "the key is wrong or the stored values are damaged"}}) {
    RunResult r = Delete({"--name", c.name, "--encryption-key", c.key});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(Said(r.err, c.message)) << c.name << "\n" << r.err;
    EXPECT_FALSE(Instance(c.name).is_null()) << c.name;
  }
  // Run last, to show that the damaged neighbours and the earlier refusal do not keep a1 from
  // being deleted.
  RunResult sound = Delete({"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(sound.exit_code, 0) << sound.out << sound.err;
  EXPECT_TRUE(Records("a1").empty()) << json(Records("a1")).dump(1);
}

// The same delete without a key is tried at two server versions: the older one refuses it, the
// newer one is asked to carry it out.
TEST_F(DeleteInstanceTest, WithoutAKeyPelloryIsAskedToRunTheDelete) {
  ASSERT_EQ(Create("d2").exit_code, 0);
  SetVersion("10.4.0.0");
  RunResult old = Delete({"--name", "d2", "--input-reason", "y"});
  EXPECT_EQ(old.exit_code, 1);
  EXPECT_TRUE(Said(old.err, "encryption key is required to create solution instance on Pellory 10.4.0.0")) << old.err;
  // The refusal comes before anything is invoked, so the single invocation counted later belongs
  // to the second run.
  EXPECT_TRUE(State()["invocations"].empty());

  SetVersion("10.6.0.0");
  RunResult r = Delete({"--name", "d2", "--input-reason", "y", "--input-token", kToken});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json invocations = State()["invocations"];
  ASSERT_EQ(invocations.size(), 1u) << invocations;
  EXPECT_NE(invocations[0]["behavior"].get<std::string>().find("invoke"), std::string::npos);
  EXPECT_EQ(invocations[0]["entityId"], Instance("d2")["id"]);
  const json& args = invocations[0]["arguments"];
  EXPECT_EQ(args["operation"], "delete instance");
  EXPECT_EQ(args["name"], "d2");
  // The argument takes its name from the manifest, so the flag --input-reason arrives as
  // "input-Reason".
  EXPECT_EQ(args["input-Reason"], "y");
  // The token is passed on in the clear here, as no key was given to encipher it with.
  EXPECT_EQ(args["input-Token"], kToken);
  EXPECT_FALSE(args.contains("scope"));
  EXPECT_EQ(args.dump().find(kKey), std::string::npos);
  // The agent run removes the instance; here nothing ran.
  EXPECT_EQ(Instance("d2")["entity"]["status"], "READY");
  // The trigger programs were not run on this side either.
  EXPECT_TRUE(Scratch("order").empty());
}

}  // namespace
}  // namespace yub::addon
