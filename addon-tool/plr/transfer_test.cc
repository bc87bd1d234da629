// Chunked uploads against the Pellory fake's transfer service.
#include "addon-tool/plr/transfer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "addon-tool/platform/forwarding_env.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/client_stand.h"
#include "addon-tool/retry/virtual_clock.h"
#include "testing/pellory_fake.h"
#include "testing/pellory_transfer.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::plr {
namespace {

using testsupport::PelloryTransfer;

// Written out apart from kTransferChunkSize, so a change to that constant makes the cases below
// fail.
constexpr int64_t kMiB50 = 52428800;

std::string Content(int64_t size) { return testsupport::PatternBytes(static_cast<std::size_t>(size)); }

// Each test gets its own fake, transfer service, clock and logged-in client. The order of the
// fields matters: transfer_ is built on fake_, and client_ comes last so that it is destroyed
// before the clock and the fake it was configured with.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() : transfer_(fake_) {
    client_ = Make(5);
    // Drops what the client's creation sent, so that tests can expect an empty journal when an
    // upload sends nothing.
    fake_.https().ClearJournal();
  }

  // Clients made here share clock_, so their retry waits can be counted there. A null env leaves
  // TransferWithProgress on the default environment.
  ClientPtr Make(int retries, platform::Env* env = nullptr) {
    auto c = NewClient(FakeClientConfig(fake_, &clock_, retries, env));
    EXPECT_TRUE(c) << c.error().Plain();
    return *c;
  }

  // Every PUT the fake received for the file, refused and dropped attempts included;
  // transfer_.Ranges lists only the chunks that were accepted.
  std::vector<testsupport::FakeRequest> Puts(const std::string& file) {
    return fake_.https().Requests("PUT", "/transfer/up-1/" + file);
  }

  testsupport::PelloryFake fake_;
  PelloryTransfer transfer_;
  retry::VirtualClock clock_;
  ClientPtr client_;
};

TEST(TransferChunks, ChunkEnds) {
  struct Case {
    int64_t total;
    std::vector<int64_t> ends;
  };
  // The cases sit on both sides of the minimum rest: 1023 bytes over a full chunk join it, 1024
  // get a chunk of their own. 104857700 is two full chunks and 100 bytes, so the second chunk
  // takes the 100 and ends at the total.
  for (const Case& k : {Case{1, {1}}, Case{1024, {1024}}, Case{kMiB50, {kMiB50}},
                        Case{kMiB50 + 500, {kMiB50 + 500}}, Case{kMiB50 + 1023, {kMiB50 + 1023}},
                        Case{kMiB50 + 1024, {kMiB50, kMiB50 + 1024}},
                        Case{104857700, {kMiB50, 104857700}},
                        Case{2 * kMiB50 + 1024, {kMiB50, 2 * kMiB50, 2 * kMiB50 + 1024}}}) {
    std::vector<int64_t> ends;
    // Walks the chunks as TransferReader does, each end being the next start, until the end equals
    // the total.
    for (int64_t start = 0; start < k.total; start = ends.back()) {
      ends.push_back(TransferChunkEnd(start, k.total));
    }
    EXPECT_EQ(ends, k.ends) << k.total;
  }
}

TEST_F(TransferTest, ChunksAndTheirHeaders) {
  struct Case {
    int64_t size;
    std::vector<std::string> ranges;
  };
  const std::string org = "urn:nebrix:org:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  // Rests of 0, 500 and 1024 bytes after one full chunk, then 100 after two. The ranges show the
  // end past the last byte, so neighbouring chunks share a number.
  for (const Case& k : {Case{kMiB50, {"bytes 0 - 52428800 / 52428800"}},
                        Case{52429300, {"bytes 0 - 52429300 / 52429300"}},
                        Case{52429824, {"bytes 0 - 52428800 / 52429824",
                                        "bytes 52428800 - 52429824 / 52429824"}},
                        Case{104857700, {"bytes 0 - 52428800 / 104857700",
                                         "bytes 52428800 - 104857700 / 104857700"}}}) {
    const std::string file = "f" + std::to_string(k.size);
    const std::string content = Content(k.size);
    std::istringstream in(content);
    auto s = client_->TransferReader(transfer_.Link("up-1", file), org, in, k.size);
    ASSERT_TRUE(s) << s.error().Plain();
    EXPECT_EQ(transfer_.Ranges("up-1", file), k.ranges) << k.size;
    // Compared inside EXPECT_TRUE so that a mismatch does not print tens of megabytes.
    EXPECT_TRUE(transfer_.Bytes("up-1", file) == content) << k.size;
    auto puts = Puts(file);
    ASSERT_EQ(puts.size(), k.ranges.size());
    for (const auto& p : puts) {
      EXPECT_EQ(p.Header("Content-Type"), "application/*+xml;charset=utf-8");
      EXPECT_EQ(p.Header("Accept"), client_->HeaderJSONPlusAccept());
      // The urn prefix of the org id is gone; only the UUID is sent.
      EXPECT_EQ(p.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");
      EXPECT_TRUE(p.Header("Authorization").starts_with("Bearer "));
    }
  }
}

TEST_F(TransferTest, StatusesOfAChunk) {
  for (int status : {200, 201, 204}) {
    transfer_.SetStatus(status);
    const std::string file = "ok" + std::to_string(status);
    std::istringstream in("hello");
    auto s = client_->TransferReader(transfer_.Link("up-1", file), "", in, 5);
    EXPECT_TRUE(s) << status;
    EXPECT_EQ(transfer_.Bytes("up-1", file), "hello");
    // With an empty org id the header is not set, and the fake reports it as an empty string.
    EXPECT_EQ(Puts(file)[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
  }
  // Any status from 200 to 299 counts as stored, not just the usual ones.
  for (int status : {202, 206}) {
    transfer_.SetStatus(status);
    std::istringstream in("x");
    EXPECT_TRUE(client_->TransferReader(transfer_.Link("up-1", "s" + std::to_string(status)), "", in, 1));
  }
  // A redirect is not followed: 301 lies outside the accepted range and ends the upload.
  transfer_.SetStatus(301);
  std::istringstream in("x");
  auto moved = client_->TransferReader(transfer_.Link("up-1", "moved"), "", in, 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Plain(), "write to transfer endpoint returned response with status code 301");
}

TEST_F(TransferTest, ARefusedChunkEndsTheUploadAndEarlierChunksStay) {
  // Three chunks: two full ones and a rest of 2048 bytes, large enough to stand alone.
  const int64_t size = 2 * kMiB50 + 2048;
  const std::string content = Content(size);
  // Without a count the refusal holds for every attempt at the chunk that starts at this offset.
  transfer_.RefuseChunk(kMiB50, {.status = 500});
  std::istringstream in(content);
  auto s = client_->TransferReader(transfer_.Link("up-1", "big"), "", in, size);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Plain(), "write to transfer endpoint returned response with status code 500");
  EXPECT_TRUE(transfer_.Bytes("up-1", "big") == content.substr(0, kMiB50));
  // The pipeline's five retries, each resending the chunk's bytes; the third chunk is never sent.
  auto puts = Puts("big");
  // One PUT for the first chunk, then six for the second: the first attempt and five retries.
  ASSERT_EQ(puts.size(), 7u);
  for (std::size_t i = 1; i < puts.size(); ++i) {
    EXPECT_EQ(puts[i].Header("Content-Range"), "bytes 52428800 - 104857600 / 104859648");
    EXPECT_EQ(puts[i].body_size, static_cast<std::size_t>(kMiB50));
  }
  // The first and the last attempt at the second chunk carry the same bytes. Hashes stand in for
  // the 50 MiB bodies.
  EXPECT_EQ(puts[1].body_sha256, puts[6].body_sha256);
  // One wait before each retry, taken on the virtual clock.
  EXPECT_EQ(clock_.Waits().size(), 5u);
}

TEST_F(TransferTest, ADroppedConnectionResendsTheChunkWhole) {
  const int64_t size = kMiB50 + 4096;
  const std::string content = Content(size);
  // Only the first attempt at the second chunk loses its connection, so the retry can succeed.
  transfer_.RefuseChunk(kMiB50, {.drop_connection = true, .count = 1});
  std::istringstream in(content);
  auto s = client_->TransferReader(transfer_.Link("up-1", "drop"), "", in, size);
  ASSERT_TRUE(s) << s.error().Plain();
  EXPECT_TRUE(transfer_.Bytes("up-1", "drop") == content);
  EXPECT_EQ(transfer_.Ranges("up-1", "drop"),
            (std::vector<std::string>{"bytes 0 - 52428800 / 52432896",
                                      "bytes 52428800 - 52432896 / 52432896"}));
  auto puts = Puts("drop");
  // The first chunk, the dropped attempt and its resend. The accepted ranges above number only
  // two.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[1].body, puts[2].body);
  // The resend holds all 4096 bytes of the chunk, although the source stream was already read to
  // its end: the retry uses the buffered body, not the stream.
  EXPECT_EQ(puts[2].body, content.substr(kMiB50));
}

TEST_F(TransferTest, NothingToSendAndShortSources) {
  std::istringstream empty;
  // Size 0 succeeds with no request at all, so no empty file is created by an upload.
  EXPECT_TRUE(client_->TransferReader(transfer_.Link("up-1", "empty"), "", empty, 0));
  EXPECT_TRUE(fake_.https().Journal().empty());

  std::istringstream short_source("abc");
  // Ten bytes are promised and three are there. The chunk is checked after the read and before the
  // PUT, so the journal stays empty.
  auto s = client_->TransferReader(transfer_.Link("up-1", "short"), "", short_source, 10);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Plain(), "transfer source ended at byte 3 of 10");
  EXPECT_TRUE(fake_.https().Journal().empty());

  // A transport failure with no retries left is the upload's error.
  auto once = Make(0);
  transfer_.RefuseChunk(0, {.drop_connection = true, .count = 1});
  std::istringstream in("data");
  auto dropped = once->TransferReader(transfer_.Link("up-1", "once"), "", in, 4);
  ASSERT_FALSE(dropped);
  // The error must name the address, so that the failed upload can be told from others.
  EXPECT_NE(dropped.error().Plain().find(transfer_.Link("up-1", "once")), std::string::npos)
      << dropped.error().Plain();
}

TEST_F(TransferTest, WithProgressReadsTheFileThroughTheEnvironment) {
  testsupport::TempDir dir;
  const std::string path = dir / "disk.vmdk";
  const std::string content = Content(kMiB50 + 3000);
  testsupport::WriteFile(path, content);

  // Counts the opens and passes them on to the real environment, which shows that the client uses
  // the environment it was given.
  struct CountingEnv : platform::ForwardingEnv {
    errors::Result<std::unique_ptr<platform::SequentialFile>> OpenSequential(const std::string& p) override {
      ++opened;
      return base_.OpenSequential(p);
    }
    int opened = 0;
  } env;
  auto c = Make(5, &env);
  auto s = c->TransferWithProgress(transfer_.Link("up-1", "disk.vmdk"), "", path);
  ASSERT_TRUE(s) << s.error().Plain();
  // One open serves both chunks; the file is read on from where the first chunk ended.
  EXPECT_EQ(env.opened, 1);
  EXPECT_TRUE(transfer_.Bytes("up-1", "disk.vmdk") == content);
  EXPECT_EQ(transfer_.Ranges("up-1", "disk.vmdk").size(), 2u);

  // The open itself fails here, so the error comes from the environment and names the file.
  auto missing = c->TransferWithProgress(transfer_.Link("up-1", "none"), "", dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Plain().find("none"), std::string::npos);
  EXPECT_TRUE(missing.error().Stack());
}

TEST_F(TransferTest, LabProgram) {
  testsupport::TempDir dir;
  std::string ca = dir / "ca.pem";
  // The program runs as a process of its own and can't share the fixture's client, so it gets the
  // fake's CA certificate as a file to check the server against.
  testsupport::WriteFile(ca, fake_.https().ca().cert_pem);
  const std::string path = dir / "plugin.zip";
  // Far below one chunk, so the whole file goes in a single PUT.
  const std::string content = Content(70000);
  testsupport::WriteFile(path, content);
  auto r = testsupport::RunProgram({testsupport::Bin("plr-ext-lab"), "transfer",
                                    transfer_.Link("up-1", "plugin.zip"), path, "--host", "127.0.0.1",
                                    "--port", std::to_string(fake_.https().port()), "--user", "admin",
                                    "--password", "secret-pw", "--ca-file", ca});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(transfer_.Bytes("up-1", "plugin.zip") == content);
}

}  // namespace
}  // namespace yub::addon::plr

namespace yub::addon::plr {
namespace {

// The session's credentials go to its own origin only: a transfer address elsewhere fails before
// a byte is read or sent, with an error that names it.
TEST_F(TransferTest, AnAddressOffTheSessionsOriginIsRefusedBeforeAnythingIsSent) {
  const std::string port = std::to_string(client_->Port());
  const std::string own = "https://" + client_->Host() + ":" + port;
  struct Case {
    std::string address;
    bool allowed;
  };
  // The scheme is compared without regard to case. Another port, plain http, another host name for
  // the same machine or a user part in the address each make it a different origin. An address
  // without a port means 443 for https, so the last case is allowed only if the fake happens to
  // listen there.
  const std::vector<Case> cases = {
      {own + "/transfer/up-1/a.bin", true},
      {"HTTPS://" + client_->Host() + ":" + port + "/transfer/up-1/a.bin", true},
      {"https://" + client_->Host() + ":1/transfer/up-1/a.bin", false},
      {"http://" + client_->Host() + ":" + port + "/transfer/up-1/a.bin", false},
      {"https://localhost:" + port + "/transfer/up-1/a.bin", false},
      {"https://u:p@" + client_->Host() + ":" + port + "/transfer/up-1/a.bin", false},
      {"https://" + client_->Host() + "/transfer/up-1/a.bin", client_->Port() == 443},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(static_cast<bool>(client_->CheckOrigin(k.address)), k.allowed) << k.address;
    // For allowed addresses the check alone is tested; nothing is uploaded to them.
    if (k.allowed) continue;
    fake_.https().ClearJournal();
    std::istringstream source(Content(2048));
    auto sent = client_->TransferReader(k.address, "", source, 2048);
    ASSERT_FALSE(sent) << k.address;
    EXPECT_NE(sent.error().Plain().find(k.address), std::string::npos) << sent.error().Plain();
    // The stream still stands at its start, so the refusal came before the first chunk was read.
    EXPECT_EQ(source.tellg(), 0) << k.address;
    EXPECT_TRUE(fake_.https().Journal().empty()) << k.address;
    // A request of any kind is held to the same rule.
    auto got = client_->Get(GetRequestParams{.Url = k.address});
    EXPECT_FALSE(got.ok()) << k.address;
    EXPECT_TRUE(fake_.https().Journal().empty()) << k.address;
  }
}

}  // namespace
}  // namespace yub::addon::plr
