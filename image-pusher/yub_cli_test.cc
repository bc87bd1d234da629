// yub-cli as its users meet it: the real program copied into a package folder, with a stub
// image-bundle tool beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "testing/boxtel_stub.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::image_pusher {
namespace {

namespace fs = std::filesystem;
using testsupport::BoxtelCalls;
using testsupport::Bin;
using testsupport::BuildDir;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

// As wide as "image-pusher: error: " (21 characters), so the further lines of an error stand under
// the start of its message.
const std::string kPad(21, ' ');
// Runs of yub-cli in these tests have these names unset, so that settings in the shell of whoever
// starts the tests cannot change the outcome. A new setting read from the environment belongs here
// too.
const std::vector<std::string> kEnvNames = {"REPO_PROJECT",     "REPO_USERNAME", "REPO_PASSWORD",
                                            "IS_EXTERNAL_CLUSTER", "PUSH_CONCURRENCY", "RETRIES",
                                            "SKIP_VERIFY_CERTS", "CERT_CA"};

void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, content);
}

// A package: the program, two bundles, archives in nested folders, and the stub tool.
void MakePackage(const std::string& root, const std::string& program = "yub-cli") {
  // The program is copied and not linked: /proc/self/exe names the file behind a symbolic link, so
  // a linked program would take the build folder for its package.
  fs::copy_file(Bin(program), root + "/yub-cli", fs::copy_options::overwrite_existing);
  Put(root + "/bundles/operator.tar", "operator");
  Put(root + "/bundles/service/pkg.tar", "service");
  Put(root + "/images/a/b/c.tar", "abc");
  Put(root + "/images/core.tar", "core");
}

// Runs the copied program with the package as its working directory. Some tests pass a name
// through env that kEnvNames also unsets, such as REPO_PROJECT, so they depend on env being
// applied after the unsetting.
RunResult Cli(const std::string& root, std::vector<std::string> args,
              std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), root + "/yub-cli");
  return RunProgram(args, {.env = std::move(env), .unset_env = kEnvNames, .cwd = root});
}

// getline gives no extra empty element after a final line end, so six complete records count as
// six lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The whole argument list that boxtel must receive for one archive. Calls are compared with it as
// lists, so the order of the flags counts as well as their values; tail holds the flags that
// depend on the settings of the run.
std::vector<std::string> Expected(const std::string& tar, const std::string& repo, std::vector<std::string> tail) {
  std::vector<std::string> v = {"copy", "--registry-username", "user", "--registry-password", "pw-secret",
                                "--tar", tar, "--to-repo", repo};
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// Uses one package for four runs in a row, so both the push log and the recorded boxtel calls grow
// from run to run. The later checks depend on the earlier runs having taken place.
TEST(YubCliTest, PushesBundlesThenImagesAndLogsEveryAttempt) {
  TempDir root;
  MakePackage(root.path());
  testsupport::WriteBoxtelStub(root.path());
  Put(root / "ca1.crt", "ca");
  Put(root / "ca2.crt", "ca");
  // The project comes from the environment; the rest from flags.
  auto r = Cli(root.path(),
               {"push-images", "--username", "user", "--password=pw-secret", "--concurrency", "2", "--skip-verify-certs",
                "--cert-ca", root / "ca1.crt", "--cert-ca", root / "ca2.crt"},
               {{"REPO_PROJECT", "reg.local/P/"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  // The two --cert-ca flags reach boxtel as one argument joined by a comma. The project was given
  // as "reg.local/P/", yet the targets below must not contain a doubled slash.
  const std::vector<std::string> tail = {"--registry-verify-certs=false", "--debug", "--registry-ca-cert-path",
                                         root / "ca1.crt" + "," + root / "ca2.crt"};
  auto calls = BoxtelCalls(root.path());
  ASSERT_EQ(calls.size(), 4u);
  // Bundles finish before images start; within a folder the workers may start in either order.
  std::sort(calls.begin(), calls.begin() + 2);
  // Each half is sorted on its own. Sorting all four calls together would hide an image that was
  // pushed before the bundles were done.
  std::sort(calls.begin() + 2, calls.end());
  EXPECT_EQ(calls[0], Expected(root / "bundles/operator.tar", "reg.local/P/operator", tail));
  EXPECT_EQ(calls[1], Expected(root / "bundles/service/pkg.tar", "reg.local/P/service/pkg", tail));
  EXPECT_EQ(calls[2], Expected(root / "images/a/b/c.tar", "reg.local/P/a/b/c", tail));
  EXPECT_EQ(calls[3], Expected(root / "images/core.tar", "reg.local/P/core", tail));

  // The same lines on standard output and in the push log beside the program.
  EXPECT_EQ(ReadFile(root / "push-image.log"), r.out);
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  const std::string time = R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" )";
  // The groups catch the progress number and the target. The message is matched letter for letter,
  // so a change of its text in the program has to be made here as well.
  const std::regex pushing(time + R"(level=info msg="Pushing images in attmept 1" attempt=1 progress=([12])/2 uri=(\S+))");
  const std::regex finish(time + R"(level=info msg="Finish pushing images")");
  std::set<std::string> seen;
  // Records 2 and 5 close the bundles and the images. The other four are pushes, whose order
  // inside a folder is open with two workers, so they are gathered in a set.
  for (size_t i : {0u, 1u, 3u, 4u}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, pushing)) << lines[i];
    seen.insert(m[1].str() + " " + m[2].str());
  }
  EXPECT_TRUE(std::regex_match(lines[2], finish)) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[5], finish)) << lines[5];
  // The progress number belongs to the place of the archive in the list and not to the moment its
  // push began, so each target has a fixed number even when the workers start in another order.
  EXPECT_EQ(seen, (std::set<std::string>{"1 reg.local/P/operator", "2 reg.local/P/service/pkg", "1 reg.local/P/a/b/c",
                                         "2 reg.local/P/core"}));

  // A second run appends.
  auto again = Cli(root.path(), {"push-images", "--project=P", "--username=user", "--password=pw-secret"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(ReadFile(root / "push-image.log"), r.out + again.out);

  // Only the first "{{installer-dir}}" of the log setting is the package root.
  fs::create_directories(root / "logs");
  // The second placeholder has to stay as plain text, which puts braces into the file name. The
  // logs folder is made beforehand because a log in a missing folder cannot be opened, as the next
  // run shows.
  auto named = Cli(root.path(), {"push-images", "--project=P", "--username=user", "--password=pw-secret",
                                 "--push-image-log={{installer-dir}}/logs/{{installer-dir}}.log"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(ReadFile(root / "logs/{{installer-dir}}.log"), named.out);

  // A log that cannot be opened: the lines still reach standard output and the push goes on.
  auto nolog = Cli(root.path(), {"push-images", "--project=P", "--username=user", "--password=pw-secret",
                                 "--push-image-log", root / "missing/push.log"});
  EXPECT_EQ(nolog.exit_code, 0) << nolog.err;
  // The failure to open the log is itself reported as a warning record on standard output, the one
  // output that is left.
  EXPECT_NE(nolog.out.find("level=warning msg=\"Could not open push log " + root / "missing/push.log"),
            std::string::npos) << nolog.out;
  EXPECT_NE(nolog.out.find("msg=\"Finish pushing images\""), std::string::npos);
  // Four runs with four archives each make 16 calls.
  EXPECT_EQ(BoxtelCalls(root.path()).size(), 16u);
}

// The package holds two bundles and two images, so four calls mean that the bundles went out and
// two that they were skipped. Of the values tried here only "false" lets them through; "False" and
// "no" count as external.
TEST(YubCliTest, BundlesAreSkippedUnlessTheClusterIsExactlyNotExternal) {
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {{"--is-external-cluster", "true"}, {}, 2},
      {{"--is-external-cluster=False"}, {}, 2},
      {{"--is-external-cluster", "no"}, {}, 2},
      {{}, {{"IS_EXTERNAL_CLUSTER", "yes"}}, 2},
      {{}, {{"IS_EXTERNAL_CLUSTER", "false"}}, 4},
  };
  for (const auto& c : cases) {
    TempDir root;
    MakePackage(root.path());
    testsupport::WriteBoxtelStub(root.path());
    std::vector<std::string> args = {"push-images", "--project=P", "--username=user", "--password=pw-secret"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Cli(root.path(), args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto calls = BoxtelCalls(root.path());
    ASSERT_EQ(calls.size(), c.calls) << r.out;
    // Element 6 of a call is the path of the archive. With four calls the first two must be
    // bundles and the others not; with two calls neither may be one. The test for 4 comes first,
    // so calls[2] is not touched when there are only two calls.
    for (const auto& call : calls) EXPECT_EQ(call[6].find("/bundles/") != std::string::npos, c.calls == 4 && &call < &calls[2]);
  }
}

TEST(YubCliTest, AnEmptyFolderPushesNothingAndSucceeds) {
  TempDir root;
  MakePackage(root.path());
  testsupport::WriteBoxtelStub(root.path());
  // The images folder is made anew with nothing but an empty subfolder, so there is a folder to
  // walk through but no archive to find.
  fs::remove_all(root / "images");
  fs::create_directories(root / "images/empty");
  auto r = Cli(root.path(), {"push-images", "--project=P", "--username=user", "--password=pw-secret",
                             "--is-external-cluster=true"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With the bundles skipped and no image found, the closing record of the images is the only
  // line.
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(r.out.ends_with(" level=info msg=\"Finish pushing images\"\n")) << r.out;
  EXPECT_EQ(BoxtelCalls(root.path()).size(), 0u);
}

// The stub is set to fail 99 times, far more than the four calls of this run, so no attempt
// succeeds and both archives use up their two attempts.
TEST(YubCliTest, FailedArchivesAreRetriedThenReportedTogetherWithoutThePassword) {
  TempDir root;
  MakePackage(root.path());
  testsupport::WriteBoxtelStub(root.path(), {.fail_times = 99});
  auto r = Cli(root.path(), {"push-images", "--project=P", "--username=user", "--is-external-cluster=true",
                             "--retries=2", "--concurrency=2"},
               {{"REPO_PASSWORD", "pw-secret"}});
  EXPECT_EQ(r.exit_code, 1);
  // Builds the error of one archive from the outside in: the work item, the image, the copy, then
  // what boxtel printed. substr(2) takes off the project, so "P/a/b/c" is named "a/b/c" as the
  // image. Every further line is indented by kPad.
  auto failure = [&](const std::string& rel, const std::string& repo) {
    const std::string tar = root / "images/" + rel;
    return "work item with input (" + rel + ") failed: Failed to push image " + repo.substr(2) + ": Failed to copy " +
           tar + " to destination repo " + repo + ": copy refused for " + tar + "\n" + kPad +
           "registry said no to password ******\n" + kPad;
  };
  // The failures are joined by "; " in item order. The end of the last one is trimmed by 22
  // characters, the 21 of kPad and the line end before it, and a single line end closes the
  // message.
  EXPECT_EQ(r.err, "image-pusher: error: " + failure("a/b/c.tar", "P/a/b/c") + "; " +
                       failure("core.tar", "P/core").substr(0, failure("core.tar", "P/core").size() - kPad.size() - 1) +
                       "\n");
  // Two archives with two attempts each; the failure of one archive does not keep the other from
  // being tried.
  EXPECT_EQ(BoxtelCalls(root.path()).size(), 4u);

  // Per archive: attempt 1 may be retried, attempt 2 is final.
  for (const std::string uri : {"P/a/b/c", "P/core"}) {
    std::vector<std::string> flags;
    for (const auto& line : Lines(r.out)) {
      // The spaces around the uri field keep a target from matching a longer one. There is always
      // a space after it in these records, because fields are sorted by key and will-retry comes
      // after uri.
      if (line.find("level=warning") == std::string::npos || line.find(" uri=" + uri + " ") == std::string::npos)
        continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          line, m, std::regex(R"re(msg="Failed to push image in attempt (\d)" attempt=(\d) uri=\S+ (will-retry=\w+)$)re")));
      // The attempt number stands in the message and in a field of its own, and the two must
      // agree.
      EXPECT_EQ(m[1], m[2]);
      flags.push_back(m[3]);
    }
    EXPECT_EQ(flags, (std::vector<std::string>{"will-retry=true", "will-retry=false"})) << r.out;
  }
  EXPECT_NE(r.out.find("level=error msg=\"Failed to push image a/b/c: Failed to copy "), std::string::npos);
  EXPECT_TRUE(Lines(r.out).back().ends_with("level=error msg=\"Failed to push images, please check the logs\""));
  // The password comes in through the environment and is handed to boxtel as an argument, and
  // boxtel's output becomes part of the error. It must not show up in either stream or in the push
  // log.
  for (const std::string* text : {&r.out, &r.err}) EXPECT_EQ(text->find("pw-secret"), std::string::npos);
  EXPECT_EQ(ReadFile(root / "push-image.log").find("pw-secret"), std::string::npos);
}

// Every case must end with exit code 1, one error, nothing on standard output and no call of
// boxtel, although the package and the stub are otherwise ready for a push.
TEST(YubCliTest, BadSettingsAndStrayFilesFailBeforeAnyCopy) {
  struct Case {
    std::vector<std::string> args;
    std::string stray;  // a file put into the package
    std::string err;
    bool logs_file;     // whether the push log was opened
  };
  // The number of retries is refused only after the push log has been opened, so that case alone
  // leaves a log file behind. The concurrency and the stray files are refused earlier.
  const std::vector<Case> cases = {
      {{"--retries=0"}, "", "image-pusher: error: attempts must be equal or greater than 1\n", true},
      {{"--concurrency=0"}, "", "image-pusher: error: concurrency must be equal or greater than 1\n", false},
      {{"--concurrency=-2"}, "", "image-pusher: error: concurrency must be equal or greater than 1\n", false},
      {{"--is-external-cluster=true"}, "images/a/notes.txt",
       "image-pusher: error: non image archive encountered in image: @/images/a/notes.txt\n", false},
      {{}, "bundles/operator.tar.gz", "image-pusher: error: non image archive encountered in image: @/bundles/operator.tar.gz\n",
       false},
  };
  for (const auto& c : cases) {
    TempDir root;
    MakePackage(root.path());
    testsupport::WriteBoxtelStub(root.path());
    // The name operator.tar.gz shows that ".tar" somewhere in a name is not enough; it has to be
    // the end.
    if (!c.stray.empty()) Put(root / c.stray, "x");
    std::vector<std::string> args = {"push-images", "--project=P", "--username=user", "--password=pw-secret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Cli(root.path(), args);
    EXPECT_EQ(r.exit_code, 1);
    // "@" stands for the package folder, whose path is known only once the case runs.
    EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("@"), root.path()));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(BoxtelCalls(root.path()).size(), 0u);
    EXPECT_EQ(fs::exists(root / "push-image.log"), c.logs_file);
  }
}

// Puts the hashed bytes together by hand and gives them to the separate xxhsum program, so the
// expected value does not come from the code under test.
TEST(YubCliTest, ChecksumEqualsXxhsumOfTheSameByteStream) {
  TempDir root;
  MakePackage(root.path());
  // MakePackage creates no dependencies folder, but the checksum requires one, as the end of this
  // test shows.
  Put(root / "dependencies/boxtel/boxtel", "#!/bin/sh\n");
  // The length is given because the content starts with a zero byte, where a plain C string would
  // end. The two odd bytes and the 7 characters of " binary" make 9.
  Put(root / "images/B/z.tar", std::string("\0\xff binary", 9));
  // Each file adds its path inside the package and then its content, with nothing in between:
  // "bundles/operator.tar" and "operator" run together. Bundles come first, then images, then
  // dependencies. Names are ordered by byte value, so "images/B" comes before "images/a".
  const std::string stream = "bundles/operator.taroperator" "bundles/service/pkg.tarservice"
                             "images/B/z.tar" + std::string("\0\xff binary", 9) +
                             "images/a/b/c.tarabc" "images/core.tarcore" "dependencies/boxtel/boxtel#!/bin/sh\n";
  // The slash at the end of the package path must not find its way into the hashed names.
  auto sum = Cli(root.path(), {"checksum", "--package", root.path() + "/"});
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  auto xxh = RunProgram({"xxhsum", "-H1"}, {.stdin_data = stream});
  ASSERT_EQ(xxh.exit_code, 0) << xxh.err;
  ASSERT_GE(xxh.out.size(), 16u);
  // xxhsum prints the hash first and the name of the input after it. A 64-bit hash is 16
  // hexadecimal digits, so only those are compared.
  EXPECT_EQ(sum.out, xxh.out.substr(0, 16) + "\n");

  // A folder that does not exist is treated as a wrong argument: the usage goes to standard output
  // and the error to standard error.
  auto missing = Cli(root.path(), {"checksum", "--package", root / "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.out.starts_with("Usage: image-pusher checksum --package=STRING")) << missing.out;
  EXPECT_TRUE(missing.err.starts_with("image-pusher: error: --package")) << missing.err;

  fs::remove_all(root / "dependencies");
  // When one of the expected folders is missing, the command fails and does not print a checksum
  // of what is left.
  auto partial = Cli(root.path(), {"checksum", "--package", root.path()});
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_EQ(partial.err, "image-pusher: error: Could not calculate checksum for given path " + root.path() +
                             ": expected path (" + root.path() + "/dependencies) does not exist\n");
}

// The fixture program was built with the checksum of the fixture package, as packaging does.
TEST(YubCliTest, VerifyIntegrityAgainstTheBuiltInChecksum) {
  const std::string fixture = BuildDir("image-pusher/fixture-package");
  // Gives a test folder its own copy of the fixture package together with the program built for
  // it. The package is copied, so a change made by one part of the test does not reach the next.
  auto fresh = [&](const TempDir& root) {
    fs::copy(fixture, root.path(), fs::copy_options::recursive);
    fs::copy_file(Bin("yub-cli-fixture"), root / "yub-cli");
  };
  TempDir root;
  fresh(root);
  WriteFile(root / "notes.txt", "beside the program: outside the checksum");
  auto ok = Cli(root.path(), {"verify-integrity"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "The packages are intact\n");
  // The expected value is asked from the checksum command on the unchanged package, so no number
  // has to be kept up to date here when the fixture changes.
  const std::string expected = Cli(root.path(), {"checksum", "--package", root.path()}).out.substr(0, 16);

  TempDir changed;
  fresh(changed);
  WriteFile(changed / "images/core/middleware.tar", "middleware imagE\n");
  // The checksum command has no opinion on the changed package and just prints the new value; only
  // verify-integrity compares it with the built-in one. The error must name both values.
  const std::string calculated = Cli(changed.path(), {"checksum", "--package", changed.path()}).out.substr(0, 16);
  auto bad = Cli(changed.path(), {"verify-integrity"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "image-pusher: error: The packages are not intact: The checksums are not matched!! Expected: " +
                         expected + ", calculated: " + calculated + "\n");
  EXPECT_NE(expected, calculated);

  TempDir partial;
  fresh(partial);
  fs::remove_all(partial / "bundles");
  auto gone = Cli(partial.path(), {"verify-integrity"});
  EXPECT_EQ(gone.exit_code, 1);
  // verify-integrity speaks of the "current path", while the checksum command, which is told where
  // to look, says "given path".
  EXPECT_EQ(gone.err, "image-pusher: error: The packages are not intact: Could not calculate checksum for current "
                      "path: expected path (" + partial.path() + "/bundles) does not exist\n");
}

// Only the package's own regular files are read: a link is hashed as its target text and never
// followed, anything that is neither fails at once, so none of these hangs or passes.
TEST(YubCliTest, VerifyIntegrityReadsNoLinkTargetsAndNoSpecialFiles) {
  const std::string fixture = BuildDir("image-pusher/fixture-package");
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change;
    std::string error;  // how the message goes on after "The packages are not intact: "
  };
  // Declared before the cases because the last one keeps a reference to it and moves an archive
  // into it.
  TempDir outside;
  const std::vector<Case> cases = {
      {"an archive replaced by a link to /dev/zero",
       [](const TempDir& r) {
         // /dev/zero has no end, so a program that followed this link would read until the timeout
         // stops it.
         fs::remove(r / "images/tools.tar");
         fs::create_symlink("/dev/zero", r / "images/tools.tar");
       },
       "The checksums are not matched!!"},
      {"an archive replaced by a FIFO",
       [](const TempDir& r) {
         // Opening a FIFO for reading normally blocks until someone opens it for writing, which
         // nobody does here. The type has to be found out without such a wait.
         fs::remove(r / "images/tools.tar");
         ASSERT_EQ(::mkfifo((r / "images/tools.tar").c_str(), 0644), 0);
       },
       "Could not calculate checksum for current path: Could not open file @/images/tools.tar to hash: it is not a "
       "regular file"},
      {"an archive moved out of the package and linked back",
       [&outside](const TempDir& r) {
         // Following the link would give exactly the old content, so only hashing the link's own
         // text can reveal the change. A rename works only within one file system, so both
         // temporary folders have to be on the same one.
         fs::rename(r / "images/tools.tar", outside / "tools.tar");
         fs::create_symlink(outside / "tools.tar", r / "images/tools.tar");
       },
       "The checksums are not matched!!"},
  };
  for (const auto& c : cases) {
    TempDir root;
    fs::copy(fixture, root.path(), fs::copy_options::recursive);
    fs::copy_file(Bin("yub-cli-fixture"), root / "yub-cli");
    c.change(root);
    auto start = std::chrono::steady_clock::now();
    // Started directly and not through Cli, which sets no timeout; a program that hangs then ends
    // as a failed check.
    auto r = RunProgram({root / "yub-cli", "verify-integrity"},
                        {.unset_env = kEnvNames, .cwd = root.path(), .timeout = std::chrono::seconds(30)});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The time is printed for information only; the timeout is the limit that counts.
    std::printf("[ figures ] verify-integrity with %s: %.3f s\n", c.name.c_str(), took);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    // Only the start is compared, as the mismatch message goes on with the two checksums.
    EXPECT_TRUE(r.err.starts_with("image-pusher: error: The packages are not intact: " +
                                  std::regex_replace(c.error, std::regex("@"), root.path())))
        << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(YubCliTest, PushRefusesLinksThatLeaveThePackageBeforeAnyCopy) {
  TempDir outside;
  WriteFile(outside / "outside.txt", "not the package's");
  // All three names end in ".tar", so they pass the check for stray files and can be refused only
  // for where they lead.
  for (const std::string link : {"images/outfile.tar", "bundles/service/out.tar", "images/a/up.tar"}) {
    TempDir root;
    MakePackage(root.path());
    testsupport::WriteBoxtelStub(root.path());
    fs::path target = outside / "outside.txt";
    // One link climbs out relatively.
    if (link == "images/a/up.tar") target = fs::relative(target, root / "images/a");
    fs::create_symlink(target, root / link);
    auto r = Cli(root.path(), {"push-images", "--project=P", "--username=user", "--password=pw-secret"});
    EXPECT_EQ(r.exit_code, 1) << link;
    // The error names the resolved target, so the relative link must produce the same text as the
    // two absolute ones.
    EXPECT_EQ(r.err, "image-pusher: error: refusing the link " + root / link + ": its target " + outside /
                         "outside.txt" + " is outside the package\n")
        << r.err;
    EXPECT_EQ(BoxtelCalls(root.path()).size(), 0u) << link;
  }
  // A link that stays inside the package is pushed as before.
  TempDir root;
  MakePackage(root.path());
  testsupport::WriteBoxtelStub(root.path());
  // A relative target is read from the folder of the link, so this one leads to images/core.tar.
  fs::create_symlink("core.tar", root / "images/again.tar");
  auto r = Cli(root.path(), {"push-images", "--project=P", "--username=user", "--password=pw-secret"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The four archives of the package and the link make five calls.
  EXPECT_EQ(BoxtelCalls(root.path()).size(), 5u);
}

// Only the package's own regular files reach boxtel, and only the package's own boxtel runs:
// anything else is refused with one error naming it, before anything is logged or pushed.
TEST(YubCliTest, PushRefusesSpecialFilesHardLinksAndAnOutsideToolBeforeAnyCopy) {
  TempDir outside;
  WriteFile(outside / "secret.tar", "not the package's");
  // A second stub stands outside, in the same subfolder as inside a package. It records its calls
  // in its own folder, so a run of the wrong tool can be told from a run of the right one.
  testsupport::WriteBoxtelStub(outside.path());
  const std::string outside_tool = outside / "dependencies/boxtel/boxtel";
  struct Case {
    std::string name;
    std::function<bool(const TempDir&)> change;  // false: cannot be made here
    std::string error;  // after "image-pusher: error: "; "@" the package, "%" the folder outside
  };
  const std::string tool = "dependencies/boxtel/boxtel";
  const std::vector<Case> cases = {
      {"a FIFO", [](const TempDir& r) { return ::mkfifo((r / "images/a/fifo.tar").c_str(), 0644) == 0; },
       "refusing @/images/a/fifo.tar: it is a FIFO, not a regular file of the package"},
      {"a device",
       [](const TempDir& r) { return ::mknod((r / "bundles/zero.tar").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       "refusing @/bundles/zero.tar: it is a character device, not a regular file of the package"},
      {"a hard link to a file outside",
       [&](const TempDir& r) { return ::link((outside / "secret.tar").c_str(), (r / "images/in.tar").c_str()) == 0; },
       "refusing @/images/in.tar: it has 2 hard links, so it may be a file outside the package"},
      {"boxtel a link to a program outside",
       [&](const TempDir& r) {
         // symlink and link do not replace an existing name, so the package's own tool has to go
         // first.
         fs::remove(r / tool);
         return ::symlink(outside_tool.c_str(), (r / tool).c_str()) == 0;
       },
       "refusing the link @/" + tool + ": its target %/" + tool + " is outside the package"},
      {"boxtel a hard link to a program outside",
       [&](const TempDir& r) {
         fs::remove(r / tool);
         return ::link(outside_tool.c_str(), (r / tool).c_str()) == 0;
       },
       "refusing @/" + tool + ": it has 2 hard links, so it may be a file outside the package"},
      {"boxtel's folder a link to a folder outside",
       [&](const TempDir& r) {
         // Here boxtel itself is an ordinary file and only the folder above it is a link. Looking
         // at the last path element alone would not notice this; the whole path has to be
         // resolved.
         fs::remove_all(r / "dependencies/boxtel");
         return ::symlink((outside / "dependencies/boxtel").c_str(), (r / "dependencies/boxtel").c_str()) == 0;
       },
       "refusing @/" + tool + ": it lies outside the package, in %/" + tool},
  };
  for (const auto& c : cases) {
    TempDir root;
    MakePackage(root.path());
    testsupport::WriteBoxtelStub(root.path());
    // Making a device usually needs special rights, and a hard link cannot cross file systems.
    // Such a case is skipped and not failed. The system call is the last step of each change, so
    // errno tells why it did not work.
    if (!c.change(root)) {
      std::printf("[ skipped ] %s: cannot be made here (%s)\n", c.name.c_str(), std::strerror(errno));
      continue;
    }
    auto r = RunProgram({root / "yub-cli", "push-images", "--project=P", "--username=user", "--password=pw-secret"},
                        {.unset_env = kEnvNames, .cwd = root.path(), .timeout = std::chrono::seconds(30)});
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    // The comparison covers the whole error, so a second message or a usage text would fail it.
    // "@" and "%" are filled in here because the package folder is a new one for each case.
    EXPECT_EQ(r.err, "image-pusher: error: " +
                         std::regex_replace(std::regex_replace(c.error, std::regex("@"), root.path()),
                                            std::regex("%"), outside.path()) +
                         "\n")
        << c.name;
    // Log records go to standard output, so an empty one shows that the refusal came before the
    // first record.
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(BoxtelCalls(root.path()).size(), 0u) << c.name;
    // Looks at the outside stub as well: the package's own record would stay empty if the outside
    // tool had been run.
    EXPECT_EQ(BoxtelCalls(outside.path()).size(), 0u) << c.name;
  }
}

// A boxtel that ends at once but leaves a child holding its output: the run does not wait for
// the child.
TEST(YubCliTest, PushEndsWithBoxtelNotWithAChildItLeftBehind) {
  TempDir root;
  MakePackage(root.path());
  // The sleeping child inherits boxtel's output and keeps it open for 60 seconds after boxtel is
  // gone. Reading until the end of that output would therefore take a minute for each archive.
  Put(root / "dependencies/boxtel/boxtel", "#!/bin/sh\necho copied\n(sleep 60 &)\nexit 0\n");
  // The script is written by hand here and not by the stub helper, so it has to be made executable
  // before it can be started.
  fs::permissions(root / "dependencies/boxtel/boxtel", fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProgram({root / "yub-cli", "push-images", "--project=P", "--username=user", "--password=pw-secret"},
                      {.unset_env = kEnvNames, .cwd = root.path(), .timeout = std::chrono::seconds(60)});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ figures ] push of 4 archives with a boxtel leaving a child: %.2f s\n", took);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Waiting for even one child would take about 60 seconds, so 15 leaves room for a slow machine
  // and still tells the two apart.
  EXPECT_LT(took, 15);
  // Four push records and one closing record each for the bundles and the images.
  EXPECT_EQ(Lines(r.out).size(), 6u) << r.out;
}

// boxtel writing 100 MB before failing: yub-cli keeps the end of it only.
TEST(YubCliTest, BoxtelOutputIsKeptBounded) {
  TempDir root;
  MakePackage(root.path());
  // Leaves images/core.tar as the only archive. Together with --retries=1 this makes boxtel run
  // once, so the sizes below come from a single output.
  fs::remove_all(root / "bundles");
  fs::remove_all(root / "images/a");
  // Writes 100 million characters in lines of 100 and then one line that can be recognised. The
  // exit code 3 makes the copy fail, which is what brings the output into the error and the log.
  Put(root / "dependencies/boxtel/boxtel",
      "#!/bin/sh\nhead -c 100000000 /dev/zero | tr '\\0' 'x' | fold -w 100\necho the last line of boxtel\nexit 3\n");
  fs::permissions(root / "dependencies/boxtel/boxtel", fs::perms::owner_all);
  const std::string log = root / "push-image.log";
  // The time program starts yub-cli, passes its exit code on and adds the peak memory in kB to
  // standard error. run.err therefore holds the error of yub-cli followed by the maxrss line.
  auto run = RunProgram({"/usr/bin/time", "-f", "maxrss=%M", root / "yub-cli", "push-images", "--project=P",
                         "--username=user", "--password=pw-secret", "--is-external-cluster=true", "--retries=1"},
                        {.unset_env = kEnvNames, .cwd = root.path(), .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(run.exit_code, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.err, m, std::regex(R"(maxrss=(\d+))"))) << run.err.substr(run.err.size() - 200);
  const long kb = std::stol(m[1]);
  std::printf("[ figures ] 100 MB of boxtel output: yub-cli peak %ld kB resident, stderr %zu bytes, stdout %zu "
              "bytes, log %zu bytes\n",
              kb, run.err.size(), run.out.size(), ReadFile(log).size());
  // The limit is 100 * 1024 = 102400 kB.
  EXPECT_LT(kb, 100 * 1024);
  EXPECT_NE(run.err.find("the last line of boxtel"), std::string::npos);
  // The marker stands in for the dropped beginning, so a reader can see that the output is not
  // complete.
  EXPECT_NE(run.err.find("[earlier output left out]"), std::string::npos);
  // The kept end appears once in the error and twice in the log (the failure and its push line).
  EXPECT_LT(run.err.size(), 200u * 1024);
  EXPECT_LT(run.out.size(), 300u * 1024);
  EXPECT_LT(ReadFile(log).size(), 300u * 1024);
}

TEST(YubCliTest, AOneLetterPasswordIsMaskedOnlyWhereItStands) {
  // The same failing runs with a long and with a one-letter password read the same.
  auto run = [](const std::vector<std::string>& extra, const std::string& password) {
    TempDir root;
    MakePackage(root.path());
    testsupport::WriteBoxtelStub(root.path(), {.fail_times = 99});
    std::vector<std::string> args{"push-images", "--project=P", "--username=user", "--password", password,
                                  "--is-external-cluster=true", "--retries=1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Cli(root.path(), args);
    // The package folder differs per run.
    for (size_t at; (at = r.err.find(root.path())) != std::string::npos;) r.err.replace(at, root.path().size(), "<root>");
    return r;
  };
  // The first run fails in boxtel after the push has begun, the second while the settings are
  // being read, so masking is checked on both ways to an error.
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--concurrency=abc"}}) {
    // The letter "o" also occurs in "error", "copy" and "to". Replacing it everywhere would change
    // the text of the short run, and the comparison with the long one would fail.
    auto long_one = run(extra, "pw-secret"), short_one = run(extra, "o");
    EXPECT_EQ(short_one.exit_code, 1);
    EXPECT_EQ(short_one.err, long_one.err);
    EXPECT_NE(short_one.err.find(extra.empty() ? "registry said no to password ******" : "Could not convert"),
              std::string::npos)
        << short_one.err;
    EXPECT_EQ(short_one.err.find("pw-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace yub::image_pusher
