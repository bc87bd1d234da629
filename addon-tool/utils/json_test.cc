/*
 * Tests the package's JSON operations on small fixture records: relaxed coercion, number text,
 * decoding from streams, files and zip entries, conversion between records, cloning of untyped
 * maps, and types with a JSON form of their own. The fixtures list their fields in Describe, and
 * TypeOf turns that list into the description the decoder and encoder walk. Most tests call one
 * operation and compare the resulting fields, or the whole record, with expected values. Failures
 * are mostly compared with the text of Plain(), so a change in an error's wording breaks tests
 * here.
 */
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/limits.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/temp_dir.h"

#ifdef _WIN32
#include "common/win32/text.h"
#endif

namespace yub::addon::utils {
namespace {

using nlohmann::json;

// The nested record of Target. Tests build it by position, as in {3, "7"}, so n must stay ahead of
// s.
struct Inner {
  int64_t n = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
  static void Describe(RecordBuilder<Inner>& r) {
    r.Field("N", &Inner::n, R"(json:"n")");
    r.Field("S", &Inner::s, R"(json:"s,omitempty")");
  }
};

// Holds one field for nearly every kind the mapping knows, so that a single record can drive
// coercion and plain decoding. The defaulted comparison covers every member, which lets a test
// notice a write to a field it never named.
struct Target {
  bool enabled = false;
  int64_t port = 0;
  double ratio = 0;
  float f32 = 0;
  std::string name;
  // A deque because the mapping hands out element addresses, which std::vector<bool> cannot give;
  // IsVector rejects that type at compile time.
  std::deque<bool> flags;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> limits;
  Inner inner;
  std::optional<int64_t> opt;
  std::vector<Inner> items;
  int64_t untagged = 0;
  // 16 bits wide and therefore kOtherInt: relaxed coercion skips it, so the number 3 decodes while
  // the text "5" is an error.
  int16_t narrow = 0;
  // A plain int is kInt like port, so text is coerced for it too, but its range is 32 bits. The
  // text "3000000000" becomes a number and is then refused, being above 2147483647.
  int count = 0;
  bool operator==(const Target&) const = default;
  static void Describe(RecordBuilder<Target>& r) {
    r.Field("Enabled", &Target::enabled, R"(json:"enabled")");
    r.Field("Port", &Target::port, R"(json:"port,omitempty")");
    r.Field("Ratio", &Target::ratio, R"(json:"ratio")");
    r.Field("F32", &Target::f32, R"(json:"f32")");
    // The json part stands second in the tag, so the lookup has to search by key and not take the
    // first entry. The yaml name x is what the VisibleFields test looks for.
    r.Field("Name", &Target::name, R"(yaml:"x" json:"name")");
    r.Field("Flags", &Target::flags, R"(json:"flags")");
    r.Field("Tags", &Target::tags, R"(json:"tags")");
    r.Field("Limits", &Target::limits, R"(json:"limits")");
    r.Field("Inner", &Target::inner, R"(json:"inner")");
    r.Field("Opt", &Target::opt, R"(json:"opt")");
    r.Field("Items", &Target::items, R"(json:"items")");
    // Without a tag the JSON key is the field's own name, Untagged. Relaxed coercion leaves such a
    // field alone, so the text "5" reaches the decoder unchanged and fails there.
    r.Field("Untagged", &Target::untagged);
    r.Field("Narrow", &Target::narrow, R"(json:"narrow")");
    r.Field("Count", &Target::count, R"(json:"count")");
  }
};

struct RelaxedCase {
  std::string input;
  // Applied to a copy of the starting record, so a case states only its differences and an empty
  // function means nothing changes. Cases that expect an error pass nullptr, as it is not called
  // for them.
  std::function<void(Target&)> want;  // changes from the starting record
  std::string error;                  // prefix of the expected error, empty for success
  bool untouched_on_error = true;     // coercion failures happen before anything is written
};

TEST(UnmarshalJsonRelaxed, CoercesValuesToFieldKinds) {
  // Numbers and texts follow different rules for integer fields: the number 2.9 is cut towards
  // zero to 2 and -2.9 to -2, whereas the text "8080.0" is refused because a text must be an
  // integer as a whole. Cases ending in false get past coercion and fail in the final decoding.
  const std::vector<RelaxedCase> cases = {
      {R"({"enabled":"true","port":"8080","ratio":"0.5","name":42})",
       [](Target& t) { t.enabled = true, t.port = 8080, t.ratio = 0.5, t.name = "42"; }},
      {R"({"enabled":"t","f32":"1.5","opt":"9","limits":{"a":"5","b":2.7}})",
       [](Target& t) { t.enabled = true, t.f32 = 1.5f, t.opt = 9, t.limits = {{"a", 5}, {"b", 2}}; }},
      {R"({"enabled":"False","port":"-12"})", [](Target& t) { t.enabled = false, t.port = -12; }},
      {R"({"port":"+7","ratio":"-2.5e3","count":"-3"})",
       [](Target& t) { t.port = 7, t.ratio = -2500, t.count = -3; }},
      {R"({"count":"3000000000"})", nullptr, "json: cannot unmarshal number 3000000000 into field count", false},
      {R"({"port":2.9})", [](Target& t) { t.port = 2; }},
      {R"({"port":-2.9})", [](Target& t) { t.port = -2; }},
      {R"({"name":12345678})", [](Target& t) { t.name = "1.2345678e+07"; }},
      {R"({"name":123456})", [](Target& t) { t.name = "123456"; }},
      {R"({"name":0.00001})", [](Target& t) { t.name = "1e-05"; }},
      {R"({"name":true})", [](Target& t) { t.name = "true"; }},
      {R"({"flags":[true,null,"T","0"],"tags":["a",5,null]})",
       [](Target& t) { t.flags = {true, false, true, false}, t.tags = {"a", "5", ""}; }},
      {R"({"inner":{"n":"3","s":7},"items":[{"n":"4"},{"n":1.5}]})",
       [](Target& t) { t.inner = {3, "7"}, t.items = {{4, ""}, {1, ""}}; }},
      // Null keeps what was there; keys without a field are ignored.
      {R"({"port":null,"name":null,"other":"x"})", [](Target&) {}},
      {"null", [](Target&) {}},
      // Not coerced: untagged fields and integers of other widths still decode when already right.
      {R"({"Untagged":5,"narrow":3})", [](Target& t) { t.untagged = 5, t.narrow = 3; }},
      {R"({"untagged":"5"})", nullptr, "json: cannot unmarshal string into field Untagged", false},
      {R"({"narrow":"5"})", nullptr, "json: cannot unmarshal string into field narrow", false},
      // Coercion failures.
      {R"({"enabled":"true","port":"8080.0"})", nullptr, "on field:port: invalid integer"},
      {R"({"enabled":"yes"})", nullptr, R"(on field:enabled: invalid boolean "yes")"},
      {R"({"ratio":"abc"})", nullptr, "on field:ratio: invalid number"},
      {R"({"ratio":"inf"})", nullptr, "on field:ratio: invalid number"},
      {R"({"port":"99999999999999999999"})", nullptr, "on field:port: integer"},
      {R"({"enabled":"1","tags":"a"})", nullptr, "on field: tags: data element is not an array"},
      {R"({"limits":[1]})", nullptr, "on field: limits: data element is not a map"},
      {R"({"flags":["maybe"]})", nullptr, R"(on field: flags: invalid boolean "maybe")"},
      // A nested record's errors come back unchanged.
      {R"({"inner":{"n":"x"}})", nullptr, R"(on field:n: invalid integer "x")"},
      {R"({"items":["x"]})", nullptr, "data element is string, not an object"},
      {R"({"items":[{"n":"x"}]})", nullptr, "on field: items: on field:n: invalid integer"},
      // The final decoding rejects what coercion leaves alone.
      {R"({"enabled":5})", nullptr, "json: cannot unmarshal number into field enabled of type bool", false},
      {"[1,2]", nullptr, "json: cannot unmarshal array"},
      {"{bad", nullptr, "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The starting values differ from the defaults, so a field that was kept can be told from one
    // that was reset: a null port must still read 77.
    Target start;
    start.port = 77;
    start.name = "before";
    // The old element shows that a list is replaced and not merged: after decoding two items that
    // carry only n, the text "one" must not survive in the first.
    start.items = {{1, "one"}};
    Target got = start;
    auto r = UnmarshalJsonRelaxed(c.input, &got);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Plain();
      Target want = start;
      c.want(want);
      EXPECT_EQ(got, want);
    } else {
      ASSERT_FALSE(r);
      // Compares only as many characters as the case gives, so a case may leave out the end of a
      // message. A message shorter than the expected prefix still fails.
      EXPECT_EQ(r.error().Plain().substr(0, c.error.size()), c.error) << r.error().Plain();
      // When the final decoding fails, it may already have filled other fields, so the record is
      // compared with its start only for failures found during coercion.
      if (c.untouched_on_error) {
        EXPECT_EQ(got, start);
      }
    }
  }
}

TEST(NumberText, ShortestRoundTripWithExponentOutsideRange) {
  // The values sit on both sides of the switch to exponent form: 999999 stays plain and 1e6
  // becomes 1e+06, while 0.0001 stays plain and 0.00001234 becomes 1.234e-05. The sum 0.1 + 0.2
  // needs all 17 digits to read back as the same double.
  const std::vector<std::pair<double, std::string>> cases = {
      {12345678, "1.2345678e+07"}, {123456, "123456"},   {999999, "999999"},
      {1e6, "1e+06"},              {-1234567.5, "-1.2345675e+06"},
      {0.0001, "0.0001"},          {0.00001234, "1.234e-05"},
      {0, "0"},                    {-5.5, "-5.5"},       {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},             {1e100, "1e+100"},    {8080, "8080"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(NumberText(v), want) << v;
}

// Has no tags at all, so its keys are Name, Version and Scope, and the lower-case and upper-case
// keys in the archives reach them only because matching ignores case.
struct Manifest {
  std::string name, version;
  std::vector<std::string> scope;
  static void Describe(RecordBuilder<Manifest>& r) {
    r.Field("Name", &Manifest::name);
    r.Field("Version", &Manifest::version);
    r.Field("Scope", &Manifest::scope);
  }
};

// Names are written as UTF-8, flagged so.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:hdrcharset=UTF-8");
  // A fatal assertion returns from the function it stands in, which is why this helper must return
  // void. It ends the helper only, and the calling test carries on.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : files) {
    struct archive_entry* e = archive_entry_new();
#ifdef _WIN32
    // Windows is given the name as wide characters and other platforms as UTF-8 bytes, so a
    // non-ASCII name does not depend on the process's locale or code page.
    archive_entry_copy_pathname_w(e, win32::Wide(name).c_str());
#else
    archive_entry_set_pathname_utf8(e, name.c_str());
#endif
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The header goes out ahead of the data, so the size has to be set before
    // archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory at the end of the zip, so the file is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
}

// The same archive as some tools write it: UTF-8 names without the flag that says so (bit 11 of
// the general purpose flags, in the local and the central headers).
std::string WithoutUtf8Flag(std::string zip) {
  // The second number is the offset of the flags' high byte from the signature. The flags start at
  // byte 6 of a local header and byte 8 of a central one, and are stored low byte first, so bit 11
  // is bit 3 of byte 7 or 9, which is the mask 0x08. Clearing a bit moves nothing, so the offsets
  // stored in the archive stay right.
  for (const auto& [signature, at] : {std::pair{std::string("PK\3\4"), 7}, {std::string("PK\1\2"), 9}}) {
    for (auto i = zip.find(signature); i != std::string::npos; i = zip.find(signature, i + 4)) {
      zip[i + at] = static_cast<char>(zip[i + at] & ~0x08);
    }
  }
  return zip;
}

TEST(ParseJsonFileFromZip, FindsEntryWithoutRegardToCase) {
  testsupport::TempDir dir;
  const std::string zip = dir / "plugin.zip";
  // The entry in docs comes first and has the same last name, so a lookup that compared only the
  // file name would return "wrong" for MANIFEST.JSON.
  WriteZip(zip, {{"docs/manifest.json", R"({"name":"wrong"})"},
                 {"manifest.json", R"({"NAME":"ui","version":"1.2","scope":["tenant"]})"},
                 {"ÄPFEL/\u212Aey.json", R"({"name":"folded"})"}});
  Manifest m;
  ASSERT_TRUE(ParseJsonFileFromZip(zip, "MANIFEST.JSON", &m, kMaxJsonDocumentBytes));
  EXPECT_EQ(m.name, "ui");
  EXPECT_EQ(m.version, "1.2");
  EXPECT_EQ(m.scope, std::vector<std::string>{"tenant"});
  ASSERT_TRUE(ParseJsonFileFromZip(zip, "Docs/Manifest.json", &m, kMaxJsonDocumentBytes));
  EXPECT_EQ(m.name, "wrong");
  ASSERT_TRUE(ParseJsonFileFromZip(zip, "äpfel/key.JSON", &m, kMaxJsonDocumentBytes));  // Unicode folding, Kelvin sign
  EXPECT_EQ(m.name, "folded");
  // Names without the UTF-8 flag, and an archive in a folder whose name is not ASCII.
  std::filesystem::create_directories(std::filesystem::u8path(dir / "Ünïcode-Ключ"));
  const std::string unflagged = dir / "Ünïcode-Ключ/plugin.zip";
  testsupport::WriteFile(unflagged, WithoutUtf8Flag(testsupport::ReadFile(zip)));
  // Proves that a flag was really cleared; otherwise the next lookup would only repeat the one on
  // the flagged archive.
  ASSERT_NE(testsupport::ReadFile(unflagged), testsupport::ReadFile(zip));
  // The previous lookup left "folded" in the record, so without this reset the check below could
  // pass on the old value.
  m = {};
  ASSERT_TRUE(ParseJsonFileFromZip(unflagged, "äpfel/key.JSON", &m, kMaxJsonDocumentBytes));
  EXPECT_EQ(m.name, "folded");

  auto missing = ParseJsonFileFromZip(zip, "other.json", &m, kMaxJsonDocumentBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "file 'other.json' not found in '" + zip + "'");

  // Two entries of the name, and one over the limit (it expands to 5 MiB from a few KiB): refused
  // with the file named, the big one before it is expanded beyond the limit.
  const std::string twice = dir / "twice.zip";
  // The two names differ only in case, and as lookup ignores case both match the request. The
  // error quotes the name as it was asked for.
  WriteZip(twice, {{"manifest.json", R"({"name":"first"})"}, {"Manifest.JSON", R"({"name":"second"})"}});
  auto duplicate = ParseJsonFileFromZip(twice, "manifest.json", &m, kMaxJsonDocumentBytes);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Plain(), "file 'manifest.json' is in '" + twice + "' more than once");
  const std::string big = dir / "big.zip";
  // The content is 5 * 1048576 spaces and two brackets, 5242882 bytes, against the limit of
  // 4194304 passed below.
  WriteZip(big, {{"manifest.json", "[" + std::string(5 << 20, ' ') + "]"}});
  auto large = ParseJsonFileFromZip(big, "manifest.json", &m, std::uint64_t{4} << 20);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Plain(), "file 'manifest.json' in '" + big + "' is larger than the limit of 4 MiB");

  testsupport::WriteFile(dir / "not.zip", "plain text");
  EXPECT_FALSE(ParseJsonFileFromZip(dir / "not.zip", "manifest.json", &m, kMaxJsonDocumentBytes));
  auto absent = ParseJsonFileFromZip(dir / "absent.zip", "manifest.json", &m, kMaxJsonDocumentBytes);
  ASSERT_FALSE(absent);
  // The slash binds tighter than the plus signs, so the path is joined first and the message is
  // built around it.
  EXPECT_EQ(absent.error().Plain(), "open " + dir / "absent.zip" + ": No such file or directory");
}

TEST(ParseJson, StandardMappingIntoRecordsAndUntypedSlots) {
  // The first value of the stream only; keys match without regard to case, unknown keys ignored.
  std::istringstream in(R"({"ENABLED":true,"Port":8080,"unknown":{"x":1},"items":[{"N":2}]} trailing)");
  Target t;
  ASSERT_TRUE(ParseJson(in, &t));
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.port, 8080);
  EXPECT_EQ(t.items, (std::vector<Inner>{{2, ""}}));

  std::istringstream typed(R"({"port":"8080","ratio":1,"enabled":true})");
  Target u;
  auto r = ParseJson(typed, &u);
  ASSERT_FALSE(r);
  // The message calls the type int although the field is an int64_t.
  EXPECT_EQ(r.error().Plain(), "json: cannot unmarshal string into field port of type int");
  EXPECT_TRUE(u.enabled);  // the standard decoder goes on past a mismatch

  std::istringstream untyped(R"({"a":1,"b":[2,{"c":3}],"d":"x"})");
  JsonMap m;
  ASSERT_TRUE(ParseJson(untyped, &m));
  // Untyped slots hold numbers as doubles at every depth, so the whole number 1 is a float here,
  // as is the 3 inside the nested list below.
  EXPECT_TRUE(m["a"].is_number_float());
  EXPECT_TRUE(m["b"][1]["c"].is_number_float());

  // narrow has 16 bits and holds at most 32767, so the plain decoder must report the overflow and
  // not wrap the value.
  std::istringstream range(R"({"narrow":3000000000})");
  EXPECT_FALSE(ParseJson(range, &t));

  testsupport::TempDir dir;
  auto missing = ParseJsonFile(dir / "absent.json", &t);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Plain().find("absent.json"), std::string::npos);
  testsupport::WriteFile(dir / "in.json", R"({"name":"from file"})");
  ASSERT_TRUE(ParseJsonFile(dir / "in.json", &t));
  EXPECT_EQ(t.name, "from file");
}

// Answers, solution-folder files and element specs nested past the bound are refused as they are
// parsed, naming the cause, before any walk over them could run out of stack.
TEST(ParseJson, NestingPastTheBoundIsRefused) {
  // Builds that many arrays inside one another; a depth of 3 gives [[[]]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // With the object around them, 513 arrays make 514 levels, just past the bound, while 100,000 is
  // deep enough to threaten the stack of a recursive walk.
  for (int depth : {513, 100'000}) {
    const std::string deep = R"({"any":)" + nested(depth) + "}";
    std::istringstream in(deep);
    JsonMap m;
    auto r = ParseJson(in, &m);
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().Plain(), "nesting deeper than 512 levels") << depth;
    Target t;
    // Target has no field for the key any, yet the input is still refused: the bound holds for
    // ignored keys as well.
    auto relaxed = UnmarshalJsonRelaxed(deep, &t);
    ASSERT_FALSE(relaxed) << depth;
    EXPECT_EQ(relaxed.error().Plain(), "nesting deeper than 512 levels") << depth;
  }
  // 500 arrays and the object make 501 levels, which is within 512 and must still parse.
  std::istringstream within(R"({"any":)" + nested(500) + "}");
  JsonMap m;
  EXPECT_TRUE(ParseJson(within, &m));
}

// Threads that start, decode and end, as a paged read's tasks do: each sees the one description
// of the record type per tag key, and their exits leave nothing behind to free.
TEST(VisibleFieldsTest, ThreadsThatComeAndGoShareOneDescription) {
  // The addresses are kept and not just the contents, because the threads below check that they
  // are handed the very same object.
  const auto* json_fields = &VisibleFields(TypeOf<Target>(), "json");
  const auto* yaml_fields = &VisibleFields(TypeOf<Target>(), "yaml");
  EXPECT_NE(json_fields, yaml_fields);
  EXPECT_TRUE(std::any_of(yaml_fields->begin(), yaml_fields->end(), [](const auto& f) { return f.key == "x"; }));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> tasks;
    // Shared by all threads of a round, hence atomic. It is read only after the joins, when the
    // count is final.
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop changes it while threads run. The rest is captured
      // by reference, which holds because all threads are joined before the round's variables go
      // away.
      tasks.emplace_back([&, i] {
        for (int page = 0; page < 20; ++page) {
          Target t;
          // Doubled braces are fmt's escape for a single one: thread 3 on page 7 parses
          // {"port":3,"items":[{"n":7}]}. Each thread thus expects values of its own, and a mix-up
          // between threads would show.
          std::istringstream in(fmt::format(R"({{"port":{},"items":[{{"n":{}}}]}})", i, page));
          // The order matters: a failed parse ends the condition before items.at(0), which throws
          // on an empty list.
          if (!ParseJson(in, &t) || t.port != i || t.items.at(0).n != page) ++wrong;
          if (&VisibleFields(TypeOf<Inner>()) != &VisibleFields(TypeOf<Inner>(), "json")) ++wrong;
          if (&VisibleFields(TypeOf<Target>(), "json") != json_fields) ++wrong;
        }
      });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

struct Base {
  std::string id;
  static void Describe(RecordBuilder<Base>& r) { r.Field("ID", &Base::id, R"(json:"id")"); }
};

struct Small {
  Base base;
  int64_t port = 0;
  // The tag "-" keeps this field out of JSON in both directions. The default text is there so that
  // an unwanted write would be seen.
  std::string secret = "kept";
  // A record may refer to its own type because the description stores functions that return a
  // TypeInfo, not the TypeInfo itself, so building it does not recurse.
  std::unique_ptr<Small> next;
  static void Describe(RecordBuilder<Small>& r) {
    // Embedded without a tag, so the fields of Base are flattened and id appears beside port in
    // the JSON object.
    r.Embedded("Base", &Small::base);
    r.Field("Port", &Small::port, R"(json:"port,omitempty")");
    r.Field("Secret", &Small::secret, R"(json:"-")");
    r.Field("Next", &Small::next, R"(json:"next,omitempty")");
  }
};

TEST(ConvertJsonStructs, ThroughJsonWithTheStandardMapping) {
  Target src;
  src.port = 8080;
  src.name = "n";
  Small dst;
  // Fields pair up by JSON key: port exists in both records, while the keys of Target that Small
  // lacks, such as name, are ignored.
  ASSERT_TRUE(ConvertJsonStructs(src, &dst));
  EXPECT_EQ(dst.port, 8080);
  EXPECT_EQ(dst.secret, "kept");

  // An untyped number that is whole reads into an integer field, as its JSON text would.
  json in = {{"id", "x"}, {"port", 3.0}, {"secret", "s"}, {"next", {{"id", "y"}}}};
  ASSERT_TRUE(ConvertJsonStructs(in, &dst));
  EXPECT_EQ(dst.base.id, "x");
  EXPECT_EQ(dst.port, 3);
  // The source did carry a secret key with the value "s", and it must be ignored like an unknown
  // one.
  EXPECT_EQ(dst.secret, "kept");
  ASSERT_TRUE(dst.next);
  EXPECT_EQ(dst.next->base.id, "y");

  json back;
  ASSERT_TRUE(ConvertJsonStructs(dst, &back));
  // The inner object has port 0 and an empty next, so omitempty drops both and only its id
  // remains. The secret is absent altogether.
  EXPECT_EQ(back, json::parse(R"({"id":"x","port":3.0,"next":{"id":"y"}})"));

  // The standard mapping never truncates: 2.5 is an error for port here, whereas relaxed decoding
  // would cut it to 2.
  auto bad = ConvertJsonStructs(json{{"port", 2.5}}, &dst);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Plain(), "json: cannot unmarshal number 2.5 into field port of type int");

  Target nan;
  // JSON has no way to write NaN, so the conversion must fail and not turn the value into
  // something else.
  nan.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(ConvertJsonStructs(nan, &dst));
}

TEST(CloneJsonMap, DeepCopyWithDoubles) {
  // The numbers start out as integers at three depths, so the float checks below show that the
  // copy converted them.
  JsonMap src = {{"n", 5}, {"list", json::array({1, "a", json{{"m", 2}}})}, {"s", "t"}};
  auto copy = CloneJsonMap(src);
  ASSERT_TRUE(copy);
  EXPECT_TRUE((*copy)["n"].is_number_float());
  EXPECT_EQ((*copy)["n"], 5.0);
  EXPECT_TRUE((*copy)["list"][2]["m"].is_number_float());
  EXPECT_EQ((*copy)["s"], "t");
  (*copy)["list"][1] = "changed";
  // The assignment above went to the copy; the source still holding "a" shows that nested lists
  // are not shared.
  EXPECT_EQ(src["list"][1], "a");
}

}  // namespace
}  // namespace yub::addon::utils

namespace yub::addon::utils {
namespace {

// A list whose JSON form is its own: the texts joined by "+".
struct Joined {
  std::vector<std::string> parts;
  bool empty() const { return parts.empty(); }
  // The OwnJson concept casts FromJson and ToJson to exact signatures and also needs empty(). If
  // one stopped matching, Joined would no longer count as a custom type and TypeOf would not
  // compile for it.
  static errors::Status FromJson(const json& v, Joined* target) {
    if (!v.is_string()) return std::unexpected(errors::Foreign("joined: not a text"));
    target->parts.clear();
    std::string s = v.get<std::string>();
    // The bound includes s.size() so that the part after the last plus is kept even when empty.
    // For "a+b" it takes "a" from 0, moves to 2, finds no further plus, takes "b" and stops at 4.
    // An empty text gives one empty part.
    for (std::size_t at = 0; at <= s.size();) {
      // find returns npos when no plus is left, and the minimum turns that into the end of the
      // text.
      std::size_t plus = std::min(s.find('+', at), s.size());
      target->parts.push_back(s.substr(at, plus - at));
      at = plus + 1;
    }
    return {};
  }
  errors::Status ToJson(json* out) const {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : "+") + p;
    *out = s;
    return {};
  }
};

// Puts the custom type in three positions: a plain field, a field with omitempty, which relies on
// its empty(), and the elements of a list.
struct WithJoined {
  Joined always;
  Joined omitted;
  std::vector<Joined> many;
  static void Describe(RecordBuilder<WithJoined>& r) {
    r.Field("Always", &WithJoined::always, R"(json:"always")");
    r.Field("Omitted", &WithJoined::omitted, R"(json:"omitted,omitempty")");
    r.Field("Many", &WithJoined::many, R"(json:"many")");
  }
};

TEST(OwnJsonForm, DecodesEncodesAndFails) {
  WithJoined w;
  ASSERT_TRUE(DecodeJsonValue(json::parse(R"({"ALWAYS":"a+b","omitted":null,"many":["x","y+z"]})"),
                              TypeOf<WithJoined>(), &w));
  EXPECT_EQ(w.always.parts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(w.omitted.empty());
  ASSERT_EQ(w.many.size(), 2u);
  EXPECT_EQ(w.many[1].parts.size(), 2u);
  auto out = EncodeJsonValue(TypeOf<WithJoined>(), &w);
  ASSERT_TRUE(out);
  // omitted was emptied by the null, so its key is missing from the output, while always and many
  // come back in their joined form.
  EXPECT_EQ(*out, json::parse(R"({"always":"a+b","many":["x","y+z"]})"));

  // A null empties it; its own failure is the decoding's first error.
  w.always.parts = {"kept?"};
  auto failed = DecodeJsonValue(json::parse(R"({"always":null,"many":[1]})"), TypeOf<WithJoined>(), &w);
  // always was emptied although the call failed on many, since decoding goes on past an error.
  EXPECT_TRUE(w.always.empty());
  ASSERT_FALSE(failed);
  // The text from FromJson arrives unchanged, with no field name or list position added.
  EXPECT_EQ(failed.error().Plain(), "joined: not a text");
}

}  // namespace
}  // namespace yub::addon::utils
