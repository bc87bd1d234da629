// The JSON form of every record plrclient exchanges, held against a checked-in log of it (see
// testing/record_json_log.h): a change of the mapping must leave every written byte and every
// reading outcome as it was.
#include <gtest/gtest.h>

#include <string_view>

#include "operator/plrclient/internal.h"
#include "testing/record_json_log.h"

namespace yub::op::plrclient {
namespace {

// The included text becomes the initializer, so the golden file has to hold string literals and
// nothing else; the lone semicolon below ends the declaration. The log is compiled in, and the
// test opens no file at run time.
constexpr std::string_view kKept =
#include "operator/plrclient/records_json_test.golden"
    ;

// The result is dereferenced unchecked, so text must be a timestamp that Date::Parse accepts.
Date At(std::string_view text) { return *Date::Parse(text); }
// Many records below nest this same reference, so changing it changes all their entries in the
// log.
const Reference kRef{"urn:r:1", "ref"};
// Mixes a number, a string, an object and a null inside an array, so that a free-form field is
// seen to keep nested values of different kinds.
const json kPayload = json::parse(R"({"k": [1, "two", {"three": null}]})");

TEST(RecordJsonTest, EveryRecordWritesAndReadsAsKept) {
  testing::RecordJsonLog log;
  log.Add("JsonValue", JsonValue(kPayload));
  log.Add("Reference", kRef);
  log.Add("Error", Error{"trace", "failed", 400, "BAD_REQUEST"});
  // Milliseconds with leading zeros and a negative half-hour offset: 18:15:07.009-0530 is
  // 23:45:07.009 UTC.
  log.Add("Date", At("2023-06-30T18:15:07.009-0530"));
  log.Add("VersionInfo", VersionInfo{"39.0.0-alpha-7", true});
  log.Add("SupportedVersions", SupportedVersions{{{"38.0", false}, {"39.0", true}}, {"40.0.0-alpha", false}});
  log.Add("SessionRecord", SessionRecord{"s-1", kRef, {"urn:org:1", "org"}, 30});
  log.Add("OAuthToken", OAuthToken{"at", "Bearer", 3600});
  // The four numbers differ from one another, so two exchanged fields would show in the written
  // bytes.
  log.Add("Page", Page{2, 25, 3, 60, {json(1), kPayload}});
  log.Add("LegacyPage", LegacyPage{1, 25, 2, {kPayload, json("x")}});
  DefinedEntity de{"urn:de:1", "urn:type:1", "name", "ext", JsonValue(kPayload), "RESOLVED", kRef,
                   Reference{"urn:org:1", "org"}, "msg"};
  // The etag is set to a recognisable text, so that a mapping which began to write it would change
  // the bytes. On a PUT, an etag travels in the If-Match header instead (see Session::doRequest).
  de.SetETag("etag-not-written");
  log.Add("DefinedEntity", de);
  log.Add("DefinedEntityInterface", DefinedEntityInterface{"vendor", "urn:if:1", "iface", "nss", "1.0.0", true});
  // The free-form fields get an object, a string and a number in turn. The last one, a braced list
  // holding one pair that starts with a string, becomes the object {"PostCreate": "urn:b:1"}.
  log.Add("DefinedEntityType",
          DefinedEntityType{"vendor", "urn:type:1", "type", "desc", "label", "nss", JsonValue(kPayload),
                            "1.0.0", JsonValue(json("0.9.0")), JsonValue(json(7)), {"urn:if:1", "urn:if:2"},
                            true, JsonValue(json{{"PostCreate", "urn:b:1"}})});
  BehaviorExecution exec{"Activity", "exec-1", JsonValue(kPayload)};
  log.Add("BehaviorExecution", exec);
  log.Add("Behavior", Behavior{"urn:b:1", "behave", "desc", exec});
  log.Add("BehaviorAccessGrant", BehaviorAccessGrant{"urn:b:1", "urn:al:FullControl"});
  log.Add("AccessControl", AccessControl{"acl-1", kRef, "MembershipAccessControlGrant", "obj-1",
                                         "urn:al:ReadOnly", "urn:user:1"});
  TaskResult result{"content", kRef};
  log.Add("TaskResult", result);
  // Carries a result and an error at once, so both nested mappings are exercised by one record.
  log.Add("Task", Task{"task-1", kRef, "error", result, Error{"trace", "failed", 500, "INTERNAL"}});
  log.Add("Org", Org{"urn:org:1", "org"});
  KubernetesContext kube{"cluster-1", "ns", "DEPLOYED", true, 7};
  log.Add("KubernetesContext", kube);
  PackageInfo package{"helm", "1.2.3", "sum"};
  log.Add("PackageInfo", package);
  // The dates cover a leap day and an offset that crosses a day: 2024-03-01T00:00 at +0100 is
  // 2024-02-29T23:00 UTC.
  log.Add("App", App{"app-1", "app", kRef, Reference{"urn:org:1", "org"}, "tmpl-1", kube, package,
                     At("2024-02-29T23:59:58.123Z"), At("2024-03-01T00:00:00.000+0100"),
                     At("2024-04-01T12:00:00.000Z"), "RUNNING"});
  log.Add("KubernetesResourceStatus",
          KubernetesResourceStatus{"Deployment", "web", "Deployment", "apps/v1", {{"ready", "1"}, {"e", ""}}});
  log.Add("GlobalRole", GlobalRole{"bk", "desc", "urn:gr:1", "global", true, true});
  log.Add("RightsBundle", RightsBundle{"bk", "desc", "urn:rb:1", "bundle", true, true});
  log.Add("Role", Role{"bk", "desc", "urn:role:1", "role", true});
  log.Add("Right", Right{"urn:right:1", "right", "desc", "bk", "cat", "ns", "MODIFY", {kRef, Reference{"x", ""}}});
  log.Add("User", User{"urn:user:1", "user", "pw", true, "LOCAL", {kRef}, Reference{"urn:org:1", "org"},
                       "desc", "u@example", "Full Name", "src", 3, 4, true});
  log.Add("OIDCRelyingParty", OIDCRelyingParty{"rp-1", "client", "cid", "secret", {"https://a", "https://b"},
                                               {"openid", "profile"}});
  UIPluginMetadata meta{"plugin", "vendor", "desc", "1.0", "MIT", "https://link", true, true, true};
  UploadMetadata upload{"urn:plugin:1", "ready", "/res"};
  log.Add("UIPluginMetadata", meta);
  log.Add("UploadMetadata", upload);
  // UIPlugin derives from both records above. Assigning through a reference to each base fills
  // that half and leaves the other alone.
  UIPlugin plugin;
  static_cast<UIPluginMetadata&>(plugin) = meta;
  static_cast<UploadMetadata&>(plugin) = upload;
  log.Add("UIPlugin", plugin);
  Link link{"l-1", "file.iso", "application/octet-stream", "https://h/l-1", "download:default"};
  log.Add("Link", link);
  // The second link sets only href, which shows how a link with its other fields at their defaults
  // is written.
  File file{"file.iso", {link, Link{.href = "https://h/2"}}, 1024};
  log.Add("File", file);
  log.Add("FilesList", FilesList{{file, File{.name = "b"}}});
  log.Add("Media", Media{"urn:media:1", "https://h/media/1", "media", {link}, FilesList{{file}}});
  // The calls above only collect, so this has to stay last: a record added after it would not be
  // compared.
  log.Compare(kKept);
}

}  // namespace
}  // namespace yub::op::plrclient
