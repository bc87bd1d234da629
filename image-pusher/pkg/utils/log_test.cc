/*
 * Checks the text of a record on fixed input, then lets several threads share one Logger and reads
 * both outputs back. The Logger must be gone before the reading starts, because its end closes the
 * descriptor.
 */
#include "image-pusher/pkg/utils/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::image_pusher::pkg::utils {
namespace {

TEST(LogTest, RecordHasTimeLevelMessageThenFieldsByKey) {
  Fields fields = {{"uri", "P/a"}, {"attempt", "1"}, {"will-retry", "true"}, {"progress", "1/2"}};
  EXPECT_EQ(FormatRecord("2026-01-02T03:04:05+01:00", Level::kWarning, "Failed to push image in attempt 1", fields),
            "time=\"2026-01-02T03:04:05+01:00\" level=warning msg=\"Failed to push image in attempt 1\" "
            "attempt=1 progress=1/2 uri=P/a will-retry=true");
  EXPECT_EQ(FormatRecord("t", Level::kError, "x", {}), "time=t level=error msg=x");
  // The clock and the zone differ between machines, so only the shape of the time is checked.
  EXPECT_TRUE(std::regex_match(Rfc3339Local(std::chrono::system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

TEST(LogTest, SharedLoggerWritesWholeLinesToBothOutputs) {
  testsupport::TempDir dir;
  const std::string path = dir / "push.log";
  // Text that is already there shows that the descriptor appends and does not overwrite.
  testsupport::WriteFile(path, "earlier line\n");
  std::FILE* out = std::tmpfile();
  {
    Logger log(out, ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.Info("message from worker", {{"worker", std::to_string(t)}});
      });
    for (auto& th : threads) th.join();
  }
  std::rewind(out);
  std::string stdout_text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) stdout_text.append(buf, n);
  std::fclose(out);
  std::string file_text = testsupport::ReadFile(path);
  ASSERT_TRUE(file_text.starts_with("earlier line\n"));
  // "earlier line" and its line end are 12 + 1 = 13 characters.
  file_text.erase(0, 13);
  // regex_match has to cover the whole line, so two records mixed into each other would fail here.
  const std::regex line(R"(time="[^"]+" level=info msg="message from worker" worker=[0-3])");
  for (const std::string* text : {&stdout_text, &file_text}) {
    size_t lines = 0, start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      // A last record without its line end fails here.
      ASSERT_NE(nl, std::string::npos);
      EXPECT_TRUE(std::regex_match(text->substr(start, nl - start), line)) << text->substr(start, nl - start);
      start = nl + 1;
      ++lines;
    }
    // Four threads with 200 messages each make 800 lines.
    EXPECT_EQ(lines, 800u);
  }
}

}  // namespace
}  // namespace yub::image_pusher::pkg::utils
