// Handlers over a store in memory: debug settings, Java options and the small handlers.
#include <gtest/gtest.h>

#include "keeper/server/debug_settings.h"
#include "keeper/server/keeper_handlers.h"
#include "keeper/service/config.h"

namespace yub::keeper::server {
namespace {

using service::ConfigProperties;
using service::Result;
using service::Status;

// A ConfigService over a plain map, so a test can plant keys past the checks in DebugSetting and
// look at what is left afterwards.
class MemoryStore final : public service::ConfigService {
 public:
  ConfigProperties map;
  int saves = 0;
  std::string save_error;  // when set, Save fails with it

  Status Init() override { return {}; }
  Status DelConfigValue(const std::string& key) override {
    // erase returns how many entries went, so 0 means the key was absent; Refusals expects this
    // very error from DebugSetting.
    if (map.erase(key) == 0) return service::Fail(service::kKeyNotExist);
    return {};
  }
  ConfigProperties GetAllConfig() override { return map; }
  std::string GetCertPassword() override { return ""; }
  std::string GetConfigPath() override { return ""; }
  std::string GetConfigValue(const std::string& key) override {
    auto it = map.find(key);
    // An absent key and a stored empty value both read as ""; GetConfigValueWithCheck tells them
    // apart, which ShowYUBURL needs.
    return it == map.end() ? "" : it->second;
  }
  std::optional<std::string> GetConfigValueWithCheck(const std::string& key) override {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  std::string GetMasterKey() override { return ""; }
  std::pair<std::string, std::string> GetVersions() override {
    return {GetConfigValue("zomi.system.version.from"), GetConfigValue("zomi.system.version")};
  }
  Status LoadFromExternalDB(const service::EndpointConfig&) override { return {}; }
  Status Save() override {
    // The call is counted before it can fail, so saves tells how often a save was tried, not how
    // often it worked.
    ++saves;
    if (!save_error.empty()) return service::Fail(save_error);
    return {};
  }
  Status SetCertPassword(const std::string&) override { return {}; }
  Status SetConfigValue(const std::string& key, const std::string& value) override {
    map[key] = value;
    return {};
  }
  Result<ConfigProperties> ReplaceAndSave(ConfigProperties m) override {
    std::swap(map, m);
    return m;
  }
  void UpdateFromVersion() override {}
  Result<std::string> Validate() override { return std::string(); }
};

// type is a plain int so that a test can send numbers that name no operation, such as 7 and 9 in
// Refusals.
messages::DebugBody Body(const std::string& key, int type, const std::string& value = "") {
  messages::DebugBody b;
  b.set_key(key);
  b.set_value(value);
  b.set_type(static_cast<messages::DebugBody::BodyType>(type));
  return b;
}

constexpr int kSet = messages::DebugBody::Set, kGet = messages::DebugBody::Get, kDel = messages::DebugBody::Del;

TEST(DebugSettings, GuardedKeysAreNeitherWrittenNorReadNorDeleted) {
  for (const char* key : {"wyx.plr-endpoint.password", "zomi.system.version.from", "yub.host",
                          "wyx.platform.ceph.s3.endpoint", "wyx.platform.x.enabled", "yubJavaOptions",
                          "wyx.db.crypto.master-key", "server.ssl.key-store-password",
                          "wyx.extension.foo.secret"}) {
    MemoryStore store;
    // The key is present, so a Get or Del that fails does so because the key is guarded and not
    // because it is missing.
    store.map[key] = "secret value";
    for (int type : {kSet, kGet, kDel}) {
      auto r = DebugSetting(store, Body(key, type, "new"));
      ASSERT_FALSE(r) << key << " " << type;
      EXPECT_EQ(r.error(), kKeyForbidden);
    }
    EXPECT_EQ(store.map[key], "secret value");
    EXPECT_EQ(store.saves, 0);
  }
  // Only the exact names and the five patterns are built in.
  EXPECT_TRUE(IsBuiltInKey("wyx.client.ecs.s3.ssl-fingerprint"));
  EXPECT_TRUE(IsBuiltInKey("wyx.client.cloudian.iam.ssl-signature"));
  // The s3 endpoint of the same platform is guarded in the list above, but its console endpoint
  // stays free; SetGetDelOfAFreeKey relies on that.
  EXPECT_FALSE(IsBuiltInKey("wyx.platform.ceph.console.endpoint"));
  EXPECT_FALSE(IsBuiltInKey("YUB.HOST"));
  EXPECT_FALSE(IsBuiltInKey("wyx.platform.enabled"));  // prefix and suffix may not overlap
  EXPECT_FALSE(IsBuiltInKey(""));
}

TEST(DebugSettings, SetGetDelOfAFreeKey) {
  MemoryStore store;
  auto set = DebugSetting(store, Body("wyx.platform.ceph.console.endpoint", kSet, "https://c"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->type(), messages::DebugBody::Ret);
  EXPECT_EQ(set->value(), "https://c");
  EXPECT_EQ(store.saves, 1);
  // An empty value is a legal Set, and the key must then exist in the map rather than count as
  // deleted.
  EXPECT_EQ(DebugSetting(store, Body("empty.ok", kSet, ""))->value(), "");
  EXPECT_EQ(store.map.count("empty.ok"), 1u);

  auto got = DebugSetting(store, Body("wyx.platform.ceph.console.endpoint", kGet));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), "https://c");
  EXPECT_EQ(got->type(), messages::DebugBody::Ret);

  auto del = DebugSetting(store, Body("wyx.platform.ceph.console.endpoint", kDel));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->key(), "wyx.platform.ceph.console.endpoint");
  EXPECT_EQ(del->value(), "");
  EXPECT_EQ(store.map.count("wyx.platform.ceph.console.endpoint"), 0u);
  // Two Sets and one Del make three saves; the Get adds none.
  EXPECT_EQ(store.saves, 3);
}

TEST(DebugSettings, Refusals) {
  MemoryStore store;
  struct Case {
    messages::DebugBody body;
    std::string error;
  };
  // The key is checked before the type: an empty key with the unknown type 7 still gives
  // kKeyEmpty. Ret marks replies, so as a request it is refused just like the unknown 9.
  for (const Case& c : std::vector<Case>{
           {Body("", kSet, "v"), kKeyEmpty},
           {Body("", 7), kKeyEmpty},
           {Body("absent", kGet), service::kKeyNotExist},
           {Body("absent", kDel), service::kKeyNotExist},
           {Body("k", messages::DebugBody::Ret), kNotSupportOperation},
           {Body("k", 9), kNotSupportOperation},
       }) {
    auto r = DebugSetting(store, c.body);
    ASSERT_FALSE(r) << c.body.ShortDebugString();
    EXPECT_EQ(r.error(), c.error);
  }
  // A value the file cannot carry is refused before it reaches the map.
  for (const char* value : {"a\nb", "ENC:x", "a = b"}) {
    auto r = DebugSetting(store, Body("k", kSet, value));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().find(value), std::string::npos) << "the value must not be in the text";
  }
  EXPECT_TRUE(store.map.empty());
  EXPECT_EQ(store.saves, 0);

  // Near misses of built-in keys, and keys that would split their line, for every operation.
  store.map["zomi.system.info"] = "k";
  // The explicit length 18 keeps the zero byte inside the key: 16 characters of zomi.system.info,
  // the zero and the x. Without it the string would stop at the zero and be the plain built-in
  // key. The last key ends in a UTF-8 no-break space.
  for (const std::string& key : std::vector<std::string>{"zomi.system.info ", " zomi.system.info", "zomi.system.info\t", "a\tb",
                                std::string("zomi.system.info\0x", 18), "a\vb", "key\xC2\xA0"}) {
    // Planted so that kKeyMalformed can only come from the form of the key, and so that an
    // overwrite or a removal would show below.
    store.map[key] = "present";
    for (int type : {kSet, kGet, kDel}) {
      auto r = DebugSetting(store, Body(key, type, "v"));
      ASSERT_FALSE(r) << key << " " << type;
      EXPECT_EQ(r.error(), kKeyMalformed);
    }
    EXPECT_EQ(store.map[key], "present");
    store.map.erase(key);
  }
  EXPECT_EQ(store.saves, 0);
  store.map.clear();

  store.save_error = "write file, ERROR: disk full";
  auto r = DebugSetting(store, Body("k", kSet, "v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write file, ERROR: disk full");
  EXPECT_EQ(store.map["k"], "v");  // stays in memory
}

TEST(DebugSettings, ListLeavesOutGuardedKeys) {
  MemoryStore store;
  // Each of these keys is guarded, so the list comes back as an empty object with code 200, not as
  // an error.
  store.map = {{"zomi.system.version", "8"}, {"yub.host", "h"}, {"wyx.platform.x.admin.password", "p"},
               {"wyx.extension.a.secret", "s"}};
  auto r = DebugList(store);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code(), 200);
  EXPECT_EQ(r->message(), "{}");
  store.map["z.key"] = "1";
  store.map["B.key"] = "a<b&c>";
  EXPECT_EQ(DebugList(store)->message(), R"({"B.key":"a\u003cb\u0026c\u003e","z.key":"1"})");
}

TEST(SmallHandlers, TestRPCAndYUBURL) {
  EXPECT_EQ(TestRPC().code(), 200);
  EXPECT_EQ(TestRPC().message(), "ok");
  MemoryStore store;
  auto url = ShowYUBURL(store);
  EXPECT_EQ(url.code(), 404);
  EXPECT_EQ(url.url(), "");
  store.map["yub.host"] = "yub.example";
  EXPECT_EQ(ShowYUBURL(store).url(), "https://yub.example:443");
  EXPECT_EQ(ShowYUBURL(store).code(), 200);
  store.map["server.port"] = "8443";
  store.map["yub.host"] = "";  // present counts
  EXPECT_EQ(ShowYUBURL(store).url(), "https://:8443");
}

TEST(SmallHandlers, YUBInfoDocument) {
  struct Case {
    std::string from, to, want_from, want_to;
  };
  // ReleaseOf maps 4 to 1.0.1, 1 and 3 to 1.0.0, 5 to 1.5.0 and 6 to 2.1.0; 8 is not in its table
  // and gives an empty string.
  for (const Case& c : std::vector<Case>{{"4", "8", "1.0.1", ""}, {"8", "8", "", ""}, {"1", "6", "1.0.0", "2.1.0"},
                                         {"5", "3", "1.5.0", "1.0.0"}}) {
    MemoryStore store;
    store.map = {{"zomi.system.version.from", c.from}, {"zomi.system.version", c.to}};
    // The %s marks are expected literally, and the names stand in alphabetical order although
    // GetYUBInfo lists yub_url ahead of the user name, password and port.
    EXPECT_EQ(GetYUBInfo(store).message(), R"({"from":")" + c.want_from + R"(","to":")" + c.want_to +
                                               R"(","yub_password":"","yub_port":"443",)"
                                               R"("yub_url":"https://%s:%s","yub_username":""})");
  }
  MemoryStore store;
  store.map = {{"wyx.plr-endpoint.username", "admin<1>"}, {"wyx.plr-endpoint.password", "p&\"w"},
               {"server.port", "8443"}};
  EXPECT_EQ(GetYUBInfo(store).message(),
            R"({"from":"","to":"","yub_password":"p\u0026\"w","yub_port":"8443",)"
            R"("yub_url":"https://%s:%s","yub_username":"admin\u003c1\u003e"})");
}

TEST(JavaOptions, SetShowDelete) {
  MemoryStore store;
  messages::OperateReply req;
  // Quotes, a semicolon and a dollar sign show that the text is stored and returned as it is, with
  // nothing expanded.
  req.set_message("-Xmx2g -Dx='a;b' $HOME");
  auto set = SetJvmargs(store, req);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->code(), 200);
  EXPECT_EQ(set->message(), req.message());
  EXPECT_EQ(store.map["yubJavaOptions"], req.message());
  EXPECT_EQ(ShowJvmargs(store).message(), req.message());
  auto del = DeleteJvmargs(store);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->message(), "");
  EXPECT_EQ(ShowJvmargs(store).message(), "");
  EXPECT_EQ(ShowJvmargs(store).code(), 200);
  EXPECT_TRUE(DeleteJvmargs(store));  // absent is no error
  // One Set and two Deletes: the Delete that found no key saved as well.
  EXPECT_EQ(store.saves, 3);

  store.save_error = "rename file, ERROR: no space";
  EXPECT_EQ(SetJvmargs(store, req).error(), "rename file, ERROR: no space");
  EXPECT_EQ(DeleteJvmargs(store).error(), "rename file, ERROR: no space");
}

}  // namespace
}  // namespace yub::keeper::server
