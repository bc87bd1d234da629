/*
 * Drives a RotatingFile against real files in a temporary folder and compares the names and bytes
 * it leaves with the expected ones. The clock in the options reads a local variable by reference,
 * so a test moves time by hand and knows each backup's name in advance. Rotation happens inside
 * the Write that would overfill the file, so record sizes alone decide when it occurs.
 */
#include "addon-tool/logging/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::logging {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

constexpr std::size_t kMiB = 1024 * 1024;

// 2026-12-15T23:01:02.345Z
const auto kT0 = std::chrono::system_clock::from_time_t(1797375662) + 345ms;

// ListDir gives ascending names and '-' sorts before '.', so the dated backups come before the
// live file in the expected lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::Env::Default().ListDir(dir);
  for (const auto& e : entries.value()) names.push_back(e.name);
  return names;
}

// A gzip file's contents, read with zlib (apart from the archive library that wrote it); nothing
// when it is no whole, intact gzip stream.
std::optional<std::string> Gunzip(const std::string& gz) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept gzip framing alone; a raw or zlib-wrapped
  // stream fails in inflate.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int r = Z_OK;
  // Truncated or empty input ends the loop as well: with nothing left to consume, inflate returns
  // Z_BUF_ERROR instead of Z_OK.
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Bytes left over after the gzip trailer also count as damage.
  const bool whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

TEST(RotatingFileTest, RotatesBySizeToTimestampedNames) {
  testsupport::TempDir tmp;
  auto now = kT0;
  RotatingFileOptions opt{.file = tmp / "logs/plr-ext.log", .max_size_mb = 1};
  opt.now = [&] { return now; };
  // Each record is 614400 bytes: one fits into 1048576, two would make 1228800.
  std::string a(600 * 1024, 'a'), b(600 * 1024, 'b');
  {
    RotatingFile f(opt);
    EXPECT_EQ(f.max_bytes(), kMiB);
    EXPECT_EQ(f.BackupName(kT0), tmp / "logs/plr-ext-2026-12-15T23-01-02.345.log");
    ASSERT_TRUE(f.Write(a));
    ASSERT_TRUE(f.Write(b));  // would pass 1 MiB: rotated first
  }
  EXPECT_EQ(Names(tmp / "logs"),
            (std::vector<std::string>{"plr-ext-2026-12-15T23-01-02.345.log", "plr-ext.log"}));
  EXPECT_EQ(ReadFile(tmp / "logs/plr-ext-2026-12-15T23-01-02.345.log"), a);
  EXPECT_EQ(ReadFile(tmp / "logs/plr-ext.log"), b);

  // A later run appends to the existing file while the record fits, and rotates it first when not.
  now += 1s;
  {
    RotatingFile f(opt);
    ASSERT_TRUE(f.Write("tail"));
  }
  EXPECT_EQ(ReadFile(tmp / "logs/plr-ext.log"), b + "tail");
  now += 1s;
  {
    // The file holds 614404 bytes by now, and 614400 more would make 1228804, so it is rotated.
    // The backup is named for the moment of rotation, two seconds after kT0, hence 04.345.
    RotatingFile f(opt);
    ASSERT_TRUE(f.Write(a));
  }
  EXPECT_EQ(ReadFile(tmp / "logs/plr-ext-2026-12-15T23-01-04.345.log"), b + "tail");
  EXPECT_EQ(ReadFile(tmp / "logs/plr-ext.log"), a);
}

TEST(RotatingFileTest, RefusesARecordLargerThanTheMaximum) {
  testsupport::TempDir tmp;
  RotatingFile f({.file = tmp / "x.log", .max_size_mb = 1});
  auto r = f.Write(std::string(kMiB + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Plain(), "write length 1048577 exceeds maximum file size 1048576");
  ASSERT_TRUE(f.Write(std::string(kMiB, 'y')));  // exactly the maximum fits
  // The size also shows that the refused record left no bytes behind.
  EXPECT_EQ(ReadFile(tmp / "x.log").size(), kMiB);
  RotatingFile defaults({.file = tmp / "y.log"});
  EXPECT_EQ(defaults.max_bytes(), 100 * kMiB);
}

TEST(RotatingFileTest, BackupsAgeAndCompression) {
  struct Case {
    std::string name;
    int backups, age_days;
    bool compress;
    std::vector<std::string> want;  // rotated files left after five rotations, one day apart
  };
  // A zero turns that limit off. The last rotation is on the 19th, so with two days the backup of
  // the 17th is exactly at the limit and stays, while the 16th goes.
  std::vector<Case> cases = {
      {"all kept", 0, 0, false,
       {"app-2026-12-15T23-01-02.345.log", "app-2026-12-16T23-01-02.345.log",
        "app-2026-12-17T23-01-02.345.log", "app-2026-12-18T23-01-02.345.log",
        "app-2026-12-19T23-01-02.345.log"}},
      {"two backups", 2, 0, false,
       {"app-2026-12-18T23-01-02.345.log", "app-2026-12-19T23-01-02.345.log"}},
      {"not older than two days", 0, 2, false,
       {"app-2026-12-17T23-01-02.345.log", "app-2026-12-18T23-01-02.345.log",
        "app-2026-12-19T23-01-02.345.log"}},
      {"compressed", 3, 0, true,
       {"app-2026-12-17T23-01-02.345.log.gz", "app-2026-12-18T23-01-02.345.log.gz",
        "app-2026-12-19T23-01-02.345.log.gz"}},
  };
  std::string chunk(kMiB, 'c');
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    auto now = kT0;
    RotatingFileOptions opt{.file = tmp / "app.log", .max_size_mb = 1, .max_backups = c.backups,
                            .max_age_days = c.age_days, .compress = c.compress};
    opt.now = [&] { return now; };
    RotatingFile f(opt);
    ASSERT_TRUE(f.Write(chunk));
    // Each write finds a nearly full file and rotates it. The sizes shrink by one byte so that
    // backups can be told apart: the last rotation, at i = 4, moves away the record of i = 3,
    // which is kMiB - 3 bytes long.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(f.Write(chunk.substr(0, kMiB - i))) << c.name;
      now += 24h;
    }
    std::vector<std::string> want = c.want;
    want.push_back("app.log");
    EXPECT_EQ(Names(tmp.path()), want) << c.name;
    if (c.compress) {
      auto unzipped = Gunzip(ReadFile(tmp / c.want.back()));
      ASSERT_TRUE(unzipped) << c.name;
      EXPECT_EQ(*unzipped, chunk.substr(0, kMiB - 3)) << c.name;
    }
  }
}

}  // namespace
}  // namespace yub::addon::logging
