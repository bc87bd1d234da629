// Property bags (prefixed views, secure values, the key check, multi bags) and the instance's
// resource store.
#include "addon-tool/instance/property_bag.h"

#include <gtest/gtest.h>

#include "addon-tool/instance/resource_store.h"

namespace yub::addon::instance {
namespace {

using nlohmann::json;

// Two ciphers made from the same text read each other's output, which the tests rely on when they
// open a map a second time.
CipherPtr Key(std::string pass) { return crypto::NewCipher(std::move(pass)); }

// Gives an empty text when nothing is raised, so a missing fault fails the comparison with the
// expected message. Exceptions of other types pass through to the test framework.
std::string FaultOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Fault& fault) {
    return fault.what();
  }
  return "";
}

TEST(PropertyBagTest, PrefixedViewsShareOneMap) {
  // One ordinary entry, one hidden and one null: GetAll must show just the first of them.
  PropertyMap map{{"other", "x"}, {"__plrext_upgrade__", true}, {"gone", nullptr}};
  auto bag = NewPropertyBag(map);
  auto db = bag->WithPrefix("db.");
  db->Set("user", "admin");
  EXPECT_EQ(map.at("db.user"), "admin");
  EXPECT_EQ(db->Get("user"), json("admin"));
  EXPECT_EQ(bag->Get("db.user"), json("admin"));
  EXPECT_FALSE(db->Get("other"));  // read under the prefix only
  EXPECT_EQ(db->GetAll(), (PropertyMap{{"user", "admin"}, {"other", "x"}}));
  EXPECT_EQ(bag->GetAll(), (PropertyMap{{"db.user", "admin"}, {"other", "x"}}));
  EXPECT_EQ(db->GetInnerMap(), map);
  // Prefixes replace each other and do not add up: the key looked up is "db.user", not
  // "db.vm.db.user".
  EXPECT_EQ(db->WithPrefix("vm.")->WithoutPrefix()->Get("db.user"), json("admin"));

  // A present null is reported present; a null write deletes.
  EXPECT_EQ(bag->Get("gone"), json(nullptr));
  EXPECT_FALSE(bag->Get("missing"));
  // The null goes through the prefixed view, so it is "db.user" that leaves the map.
  db->Set("user", nullptr);
  EXPECT_FALSE(map.contains("db.user"));

  // A stripped key equal to an unprefixed one: the unprefixed value stays.
  map["db.other"] = "inner";
  EXPECT_EQ(db->GetAll().at("other"), "x");
}

TEST(PropertyBagTest, SecureValuesAndTheKeyCheck) {
  PropertyMap map;
  auto plain = NewPropertyBag(map);
  EXPECT_FALSE(plain->SupportEncryption());
  EXPECT_FALSE(plain->ValidateEncryption());
  // The marker is written to the map shared with the plain view, not to a copy.
  auto bag = plain->WithNewEncryption(Key("right"));
  ASSERT_TRUE(map.contains(kEncryptionMarker));
  EXPECT_TRUE(map.at(kEncryptionMarker).get<std::string>().starts_with("secure@"));
  EXPECT_TRUE(bag->SupportEncryption());
  EXPECT_TRUE(bag->ValidateEncryption());

  // A number and, below, an object: both must come back with their JSON types, not as strings.
  bag->SetSecure("answer", 42);
  bag->WithPrefix("db.")->SetSecure("pw", json{{"k", "v"}});
  const std::string stored = map.at("answer").get<std::string>();
  EXPECT_TRUE(stored.starts_with("secure@"));
  EXPECT_EQ(bag->Get("answer"), json(42));
  EXPECT_EQ(bag->WithPrefix("db.")->Get("pw"), json({{"k", "v"}}));
  // The plain view has no cipher and hands out the stored text unchanged.
  EXPECT_EQ(plain->Get("answer"), json(stored));
  EXPECT_EQ(bag->GetAll(), (PropertyMap{{"answer", 42}, {"db.pw", {{"k", "v"}}}}));

  auto again = plain->WithEncryption(Key("right"));
  EXPECT_TRUE(again->ValidateEncryption());
  auto wrong = plain->WithEncryption(Key("wrong"));
  EXPECT_FALSE(wrong->ValidateEncryption());
  // With the wrong key the value reads as present but null, not as absent.
  EXPECT_EQ(wrong->Get("answer"), json(nullptr));
  // The first has the secure prefix but does not decipher, so it reads as null. The second is
  // shorter than the seven characters of the prefix and stays an ordinary string.
  map["damaged"] = "secure@bm90IGEgY2lwaGVy";
  map["short"] = "secure";
  EXPECT_EQ(again->Get("damaged"), json(nullptr));
  EXPECT_EQ(again->Get("short"), json("secure"));
  for (const auto& [key, value] : again->GetAll()) EXPECT_FALSE(key.starts_with("__plrext_")) << key;

  EXPECT_EQ(FaultOf([&] { plain->SetSecure("x", 1); }), "Encryption is not supported for property bag");
  // A null cipher is refused because writing the marker needs one, though the method itself does
  // not test for it.
  EXPECT_EQ(FaultOf([&] { plain->WithNewEncryption(nullptr); }), "Encryption is not supported for property bag");
  // These bytes are not valid UTF-8, so the JSON text cannot be made; the next check shows that no
  // half-written entry stays in the map.
  EXPECT_EQ(FaultOf([&] { bag->SetSecure("bad", std::string("\xff\xfe")); }), "Unable to serialize value");
  EXPECT_FALSE(map.contains("bad"));
  bag->SetSecure("answer", nullptr);
  EXPECT_FALSE(map.contains("answer"));

  // Clear keeps exactly the marker, whatever the view.
  map["__plrext_upgrade__"] = "1.0.0";
  // The marker's name behind a prefix is an ordinary key to Clear, which compares full keys, so
  // this entry must go although the clearing view has that very prefix.
  map["db.__plrext_encrypted__"] = "x";
  bag->WithPrefix("db.")->Clear();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains(kEncryptionMarker));
  EXPECT_TRUE(again->ValidateEncryption());
}

// A failed key check: damage where the stored values show it, else the key is taken for wrong.
TEST(PropertyBagTest, AFailedKeyCheckTellsDamageFromAWrongKey) {
  PropertyMap sound;
  auto bag = NewPropertyBag(sound)->WithNewEncryption(Key("right"));
  bag->SetSecure("pw", "s3cr3t");
  const std::string check = sound.at(kEncryptionMarker);
  // Copies the sound map, so the cases do not affect each other; null stands for a missing check.
  auto with_check = [&](json value) {
    PropertyMap m = sound;
    if (value.is_null()) {
      m.erase(kEncryptionMarker);
    } else {
      m[kEncryptionMarker] = std::move(value);
    }
    return m;
  };
  // The secure prefix fills indexes 0 to 6, so index 20 lies in the Base64 part. Both A and B are
  // Base64 letters and the length stays the same, so the form checks pass and just the deciphering
  // fails.
  std::string flipped = check;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // A map without another secure value, so that nothing but the marker can speak for the key.
  PropertyMap only_check;
  NewPropertyBag(only_check)->WithNewEncryption(Key("right"));
  struct Case {
    std::string what;
    PropertyMap properties;
    std::string key;
    bool damage;
  };
  // Cut to 30 characters, the check keeps 23 after the prefix, which is not a whole number of
  // Base64 groups of four. The last two cases share one altered map: "pw" deciphers with the right
  // key and shows damage, but not with the wrong one.
  const std::vector<Case> cases = {
      {"wrong key", sound, "wrong", false},
      {"wrong key, only the check", only_check, "wrong", false},
      {"check missing", with_check(nullptr), "right", true},
      {"check not secure", with_check("plain"), "right", true},
      {"check not Base64", with_check("secure@!!!"), "right", true},
      {"check cut short", with_check(check.substr(0, 30)), "right", true},
      // The other secure value deciphers: the key is right.
      {"check altered", with_check(flipped), "right", true},
      {"check altered, wrong key", with_check(flipped), "wrong", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyCheckShowsDamage(c.properties, Key(c.key)), c.damage) << c.what;
  }
}

TEST(PropertyBagTest, MultiBagReadsByPriorityAndWritesFirst) {
  // The first map has no cipher and the second has one, so the key check shows which bag it asks.
  PropertyMap upgrade_map{{"name", "new"}}, instance_map{{"name", "old"}, {"size", 3}};
  auto instance_bag = NewPropertyBag(instance_map)->WithNewEncryption(Key("k"));
  auto multi = NewMultiPropertyBag({NewPropertyBag(upgrade_map), instance_bag});
  EXPECT_EQ(multi->Get("name"), json("new"));
  EXPECT_EQ(multi->Get("size"), json(3));
  EXPECT_FALSE(multi->Get("none"));
  EXPECT_EQ(multi->GetAll(), (PropertyMap{{"name", "new"}, {"size", 3}}));
  // The three keys are name, which both maps have, size and the marker.
  EXPECT_EQ(multi->GetInnerMap().size(), 3u);  // the marker too
  EXPECT_FALSE(multi->ValidateEncryption());    // the first bag's

  multi->Set("name", "newer");
  // The prefix is passed on to both bags, but the write lands in the first map, as "db.user".
  multi->WithPrefix("db.")->Set("user", "u");
  EXPECT_EQ(upgrade_map, (PropertyMap{{"name", "newer"}, {"db.user", "u"}}));
  EXPECT_EQ(instance_map.at("name"), "old");
  EXPECT_EQ(multi->WithPrefix("db.")->Get("user"), json("u"));

  // Puts a marker into the first map under its own key; the instance bag goes on using its cipher.
  auto keyed = multi->WithNewEncryption(Key("u"));
  EXPECT_TRUE(keyed->ValidateEncryption());
  keyed->SetSecure("pw", "p");
  EXPECT_EQ(keyed->Get("pw"), json("p"));
  EXPECT_TRUE(upgrade_map.contains("pw"));
  // Leaves just the marker in the first map, although this view has no cipher; the second keeps
  // name, size and its marker.
  multi->Clear();
  EXPECT_EQ(upgrade_map.size(), 1u);
  EXPECT_EQ(instance_map.size(), 3u);
}

TEST(ResourceStoreTest, RecordsAndSiblings) {
  Instance own;
  Instance sibling{.Resources = {{.Name = "shared", .Ref = "net-1", .Owner = "net"}}};
  // No client is given, as the sibling record is built here and not fetched.
  auto spec_type = EntityTypeSpec().GetLocalType(nullptr);
  std::vector<InstanceEntity> siblings;
  auto record = std::make_shared<plr::rde::Entity<Instance>>();
  record->Content = sibling;
  siblings.emplace_back(record, spec_type, nullptr);
  auto store = NewResourceStore(own, siblings);

  Resource* added = store->Add("vm-1", "machine", "vm", "admin", true);
  // The creation time comes from the clock, so it is copied from the result to let the other
  // fields be compared; the next check looks at its form.
  EXPECT_EQ(*added, (Resource{.Name = "machine", .Ref = "vm-1", .Owner = "vm", .External = true,
                              .CreatedBy = "admin", .CreatedOn = added->CreatedOn}));
  EXPECT_TRUE(added->CreatedOn.ends_with("Z"));
  store->Add("vm-2", "second", "vm", "admin", false);
  // A reference may be added twice: both records stay, and Find returns the earlier one,
  // "machine".
  store->Add("vm-1", "again", "vm", "admin", false);
  EXPECT_EQ(own.Resources.size(), 3u);
  EXPECT_EQ(store->Find("vm-1")->Name, "machine");
  EXPECT_EQ(store->FindByElement("vm").size(), 3u);
  EXPECT_EQ(&store->GetAll(), &own.Resources);

  ASSERT_TRUE(store->FindInSiblings("net-1"));
  EXPECT_EQ(store->FindInSiblings("net-1")->Name, "shared");
  // The two searches do not overlap: siblings are searched without the instance's own resources,
  // and Find looks at the own ones alone.
  EXPECT_FALSE(store->FindInSiblings("vm-1"));
  EXPECT_FALSE(store->Find("net-1"));

  // The reference exists but belongs to "vm", so a removal for "net" must change nothing.
  EXPECT_FALSE(store->RemoveByElement("net", "vm-1"));
  EXPECT_EQ(own.Resources.size(), 3u);
  // Of the two records for "vm-1" the later one, "again", is removed, as Find still gives
  // "machine". That leaves "machine" and "second", the 2 removed below.
  ASSERT_TRUE(store->RemoveByElement("vm", "vm-1"));
  EXPECT_EQ(store->Find("vm-1")->Name, "machine");
  EXPECT_EQ(store->RemoveAllByElement("vm"), 2);
  EXPECT_TRUE(own.Resources.empty());
}

}  // namespace
}  // namespace yub::addon::instance
