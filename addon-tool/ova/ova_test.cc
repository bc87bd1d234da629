/*
 * Checks both package forms against small packages built in temporary folders: descriptor search,
 * envelope parsing, the size limit, error texts and streaming of several entries at once. Most
 * tests go through Load and then GetEnvelop or FindEntry, while ParseEnvelope is also tested
 * directly. Several reuse one Appliance on purpose, because its cache must keep a success and must
 * not keep a failure.
 */
#include "addon-tool/ova/ova.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "addon-tool/platform/file_stream.h"
#include "addon-tool/platform/forwarding_env.h"
#include "addon-tool/utils/limits.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon::ova {
namespace {

using ::testing::HasSubstr;
using testsupport::ZipEntry;

// One system carries a prefix on element and attribute, the other has none; both must be found by
// local name, in document order.
constexpr const char* kTwoSystems = R"(<?xml version="1.0"?>
<ovf:Envelope xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:href="disk1.vmdk" ovf:id="file1"/></References>
  <ovf:VirtualSystem ovf:id="web"><Name>web</Name></ovf:VirtualSystem>
  <VirtualSystem id="db"/>
</ovf:Envelope>)";

// The systems sit one level below the root's children, so the envelope is valid but lists none.
constexpr const char* kCollection = R"(<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1">
  <VirtualSystemCollection id="all"><VirtualSystem id="a"/><VirtualSystem id="b"/></VirtualSystemCollection>
</Envelope>)";

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of this statement, so the data is flushed before
  // the caller goes on. Binary mode keeps line ends as given.
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadAll(ApplianceEntry& e) {
  platform::FileStream in(e);
  // Stream buffer iterators take every byte, white space included, until Read gives 0.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Ids(const Envelope& e) {
  std::vector<std::string> out;
  for (const auto& vs : e.VirtualSystems) out.push_back(vs.Id);
  return out;
}

// Counts the files opened through it.
class CountingEnv final : public platform::ForwardingEnv {
 public:
  errors::Result<std::unique_ptr<platform::SequentialFile>> OpenSequential(const std::string& path) override {
    // Only OpenSequential is counted; listing the folder and asking for file information leave the
    // number unchanged.
    ++opened;
    return ForwardingEnv::OpenSequential(path);
  }
  std::atomic<int> opened{0};
};

TEST(OvaTest, FolderSkipsSubfoldersAndMatchesTheExtensionInAnyCase) {
  testsupport::TempDir dir;
  // "A.ovf" sorts before "APP.OVF", so a search by name alone would stop at this folder and never
  // reach the real descriptor.
  std::filesystem::create_directories(dir / "A.ovf");
  std::filesystem::create_directories(dir / "x.ovf");
  WriteFile(dir / "A.ovf/inner.ovf", "<Envelope/>");
  WriteFile(dir / "APP.OVF", kTwoSystems);
  WriteFile(dir / "disk1.vmdk", "disk bytes");
  CountingEnv env;
  auto ova = Load(dir.path(), &env);
  ASSERT_TRUE(ova) << ova.error().Plain();
  auto envelope = (*ova)->GetEnvelop();
  ASSERT_TRUE(envelope) << envelope.error().Plain();
  EXPECT_EQ(Ids(*envelope), (std::vector<std::string>{"web", "db"}));
  // Read once, then kept.
  ASSERT_TRUE((*ova)->GetEnvelop());
  // Must stand before the disk lookup below, which opens a second file.
  EXPECT_EQ(env.opened, 1);

  auto disk = (*ova)->FindEntry([](std::string_view n) { return n == "disk1.vmdk"; });
  ASSERT_TRUE(disk) << disk.error().Plain();
  EXPECT_EQ((*disk)->Name(), "disk1.vmdk");
  EXPECT_EQ(*(*disk)->Size(), 10u);
  EXPECT_EQ(ReadAll(**disk), "disk bytes");
  EXPECT_TRUE((*disk)->Close());
}

TEST(OvaTest, EnvelopeReadsOnlyTheRootsVirtualSystems) {
  struct Case {
    const char* xml;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {kTwoSystems, {"web", "db"}},
      {kCollection, {}},
      {R"(<anything><x:VirtualSystem xmlns:x="urn:other" x:id="one"/><VirtualSystem/></anything>)", {"one", ""}},
  };
  for (const auto& c : cases) {
    auto e = ParseEnvelope(c.xml);
    ASSERT_TRUE(e) << c.xml << ": " << e.error().Plain();
    EXPECT_EQ(Ids(*e), c.ids) << c.xml;
  }
  // A mismatched end tag fails the whole parse instead of giving the systems seen so far.
  EXPECT_FALSE(ParseEnvelope("<Envelope><VirtualSystem></Envelope>"));
}

TEST(OvaTest, ADescriptorOverTheLimitIsRefusedUnread) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  // Sparse: its size alone is what is looked at.
  std::ofstream(dir / "folder/big.ovf").close();
  // resize_file needs an existing file, hence the empty one created first. One byte over 32 MiB is
  // 33554433.
  std::filesystem::resize_file(dir / "folder/big.ovf", utils::kMaxOvfDescriptorBytes + 1);
  auto folder = Load(dir / "folder");
  ASSERT_TRUE(folder);
  auto e = (*folder)->GetEnvelop();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Plain(), "OVF descriptor 'big.ovf' is larger than the limit of 32 MiB");
  // At the limit it is read (and fails as XML, being no descriptor).
  std::filesystem::resize_file(dir / "folder/big.ovf", utils::kMaxOvfDescriptorBytes);
  // The same Appliance is asked again: its earlier failure was not cached, so it looks up the file
  // anew and sees the smaller size. The content is all zero bytes, which is no XML.
  auto at = (*folder)->GetEnvelop();
  ASSERT_FALSE(at);
  EXPECT_THAT(at.error().Plain(), ::testing::Not(::testing::HasSubstr("larger than the limit")));
}

TEST(OvaTest, MissingDescriptorByForm) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  WriteFile(dir / "folder/disk1.vmdk", "d");
  // "sub.ovf" fits by name but is no regular file, so the archive search passes over it and
  // reaches the end.
  testsupport::WriteTar(dir / "plain.ova", {{"disk1.vmdk", "d"}, {"sub.ovf", "", true}});
  auto folder = Load(dir / "folder");
  ASSERT_TRUE(folder);
  auto e1 = (*folder)->GetEnvelop();
  ASSERT_FALSE(e1);
  // The folder form puts "*.ovf: " in front; the archive form below gives the bare text.
  EXPECT_EQ(e1.error().Plain(), "*.ovf: unable to find file in ova: no descriptor (*.ovf) in " + (dir / "folder"));
  auto tar = Load(dir / "plain.ova");
  ASSERT_TRUE(tar);
  auto e2 = (*tar)->GetEnvelop();
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Plain(), "unable to find file in ova: no descriptor (*.ovf) in " + (dir / "plain.ova"));

  // A failed read keeps nothing: the descriptor added later is found.
  WriteFile(dir / "folder/app.ovf", kCollection);
  auto e3 = (*folder)->GetEnvelop();
  ASSERT_TRUE(e3) << e3.error().Plain();
  // A descriptor without direct systems is a success with an empty list, not an error.
  EXPECT_TRUE(e3->VirtualSystems.empty());
}

TEST(OvaTest, ArchiveEntriesReadInterleavedGiveTheirOwnBytes) {
  testsupport::TempDir dir;
  // Both sizes exceed the 64 KiB source buffer, so each reader must refill it several times while
  // the other is in use.
  std::string big1(200000, 'a'), big2(150001, 'b');
  // Puts a digit at every 997th byte: '0' at 0, '7' at 997, '4' at 1994. Lost or shifted blocks
  // then show up, which a run of equal letters would hide.
  for (size_t i = 0; i < big1.size(); i += 997) big1[i] = static_cast<char>('0' + i % 10);
  testsupport::WriteTar(dir / "app.ova",
                        {{"dir/app.ovf", kTwoSystems}, {"disk1.vmdk", big1}, {"disk2.vmdk", big2}});
  auto ova = Load(dir / "app.ova");
  ASSERT_TRUE(ova) << ova.error().Plain();
  auto envelope = (*ova)->GetEnvelop();
  ASSERT_TRUE(envelope) << envelope.error().Plain();
  EXPECT_EQ(Ids(*envelope), (std::vector<std::string>{"web", "db"}));

  // The later member is opened first. That works because each FindEntry starts its own reader at
  // the front of the archive.
  auto d2 = (*ova)->FindEntry([](std::string_view n) { return n == "disk2.vmdk"; });
  auto d1 = (*ova)->FindEntry([](std::string_view n) { return n == "disk1.vmdk"; });
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*(*d1)->Size(), big1.size());
  EXPECT_EQ(*(*d2)->Size(), big2.size());
  std::string got1, got2;
  char buf[4096];
  // Runs until both entries have given 0; one that has ended is not read again. The unequal read
  // sizes, 1000 and 4096, keep the two positions apart. The shared buf is fine because each piece
  // is copied out before the next Read.
  for (bool more1 = true, more2 = true; more1 || more2;) {
    if (more1) {
      auto n = (*d1)->Read(buf, 1000);
      ASSERT_TRUE(n);
      got1.append(buf, *n);
      more1 = *n > 0;
    }
    if (more2) {
      auto n = (*d2)->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      got2.append(buf, *n);
      more2 = *n > 0;
    }
  }
  EXPECT_EQ(got1, big1);
  EXPECT_EQ(got2, big2);
  EXPECT_TRUE((*d1)->Close());
  EXPECT_TRUE((*d2)->Close());
  // A closed entry gives an error, not the 0 that would look like a normal end.
  EXPECT_FALSE((*d1)->Read(buf, 1));

  // Names are the stored member names, paths included.
  auto nested = (*ova)->FindEntry([](std::string_view n) { return n == "app.ovf"; });
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().Plain(), ::testing::StartsWith("unable to find file in ova: no matching file in "));
}

TEST(OvaTest, LoadFailures) {
  testsupport::TempDir dir;
  // Longer than one 512-byte tar block, so the reader has a full header to reject instead of
  // running out of input.
  WriteFile(dir / "file.ova", "not a tar at all, but long enough to look at: " + std::string(2000, 'z'));
  // Load asks for the path's information first and passes on that error, so its text differs from
  // the "does not exist" of LoadFile and LoadDir.
  auto missing = Load(dir / "nope.ova");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("nope.ova"));
  EXPECT_THAT(missing.error().Plain(), ::testing::Not(HasSubstr("does not exist")));

  // The path exists but has the wrong kind, which gives the same text as a missing one.
  auto as_file = LoadFile(dir.path());
  ASSERT_FALSE(as_file);
  EXPECT_EQ(as_file.error().Plain(), "OVA file '" + dir.path() + "' does not exist");
  auto as_dir = LoadDir(dir / "file.ova");
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().Plain(), "OVA directory '" + dir / "file.ova" + "' does not exist");

  // A damaged archive ends the search with the reader's error, not with "not found".
  auto damaged = Load(dir / "file.ova");
  // Succeeds because loading checks only the kind of the path; the bytes are first read by
  // GetEnvelop below.
  ASSERT_TRUE(damaged);
  auto e = (*damaged)->GetEnvelop();
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().Plain(), ::testing::Not(HasSubstr("unable to find file in ova")));
}

TEST(OvaTest, LabPrintsTheVirtualSystems) {
  testsupport::TempDir dir;
  testsupport::WriteTar(dir / "app.ova", {{"app.ovf", kTwoSystems}});
  // Runs the built program as a separate process, so the exit code and the exact output, with its
  // final newline, are checked as a user would get them.
  auto ok = testsupport::RunProgram({testsupport::Bin("plr-ext-lab"), "ova-envelope", dir / "app.ova"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"virtualSystems\":[\"web\",\"db\"]}\n");
  auto missing = testsupport::RunProgram({testsupport::Bin("plr-ext-lab"), "ova-envelope", dir / "none"});
  // A package that cannot be loaded ends with code 1 and names the path on standard error.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("none"));
}

}  // namespace
}  // namespace yub::addon::ova
