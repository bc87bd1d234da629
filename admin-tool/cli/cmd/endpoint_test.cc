// The endpoint commands' run functions called with their options, in this process: each
// answers its exit status and the process goes on.
#include "admin-tool/cli/cmd/endpoint.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace yub::admin::cmd {
namespace {

struct Ran {
  int status;
  std::string out, err;
};

// Runs one command with typed standard input, capturing both outputs.
template <class Options>
Ran RunWith(int (*run)(const Options&, const cli::Invocation&), const Options& options,
            std::vector<std::string> args = {}, const std::string& typed = "", long long port = 5198) {
  std::istringstream in(typed);
  std::ostringstream out;
  auto* old_in = std::cin.rdbuf(in.rdbuf());
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  testing::internal::CaptureStderr();
  int status = run(options, cli::Invocation{nullptr, std::move(args), {.port = port}});
  std::string err = testing::internal::GetCapturedStderr();
  std::cin.rdbuf(old_in);
  std::cout.rdbuf(old_out);
  return {status, out.str(), err};
}

TEST(EndpointRun, PellorySetAnswersItsStatus) {
  // Port 0: no keeper call can be made, the first one ends the command with status 4.
  auto token = RunWith(RunPellorySet, PellorySetOptions{.url = "https://plr:443", .api_token = "t"}, {}, "", 0);
  EXPECT_EQ(token.status, 4);
  EXPECT_EQ(token.out, "Use api token as the auth type.\n");
  EXPECT_EQ(token.err, "Error: Fail to set Pellory connection as\nport 0 is invalid\n");

  auto other = RunWith(RunPellorySet, PellorySetOptions{.url = "https://plr:443"}, {}, "\n3\n");
  EXPECT_EQ(other.status, 0);
  EXPECT_NE(other.out.find("Invalid input: 3.\n"), std::string::npos) << other.out;

  auto args = RunWith(RunPellorySet, PellorySetOptions{.url = "https://plr:443"}, {"extra"});
  EXPECT_EQ(args.status, 1);
  EXPECT_EQ(args.err, "Error: Fail to set Pellory connection as\nInput is invalid: accept 0 args, got 1 args\n");
}

TEST(EndpointRun, FamilyMembersTakeTheirRowAndValues) {
  SetOptions s3{.member = {.kind = model::kKindCloudianS3,
                           .phrase = "configure Cloudian S3 API connection",
                           .at_most_one_arg = true},
                .url = "https://s3:8443"};
  auto r = RunWith(RunSet, s3, {"ignored"}, "", 70000);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "Error: Fail to configure Cloudian S3 API connection as\nport 70000 is invalid\n");
  s3.member.at_most_one_arg = false;
  EXPECT_EQ(RunWith(RunSet, s3, {"one"}).status, 1);
  // An empty URL is asked for; no answer ends the command with status 2.
  s3.url.clear();
  EXPECT_EQ(RunWith(RunSet, s3).status, 2);
}

}  // namespace
}  // namespace yub::admin::cmd
