// Linked into the test programs that start the middleware stand-in. The keeper finds the
// middleware through the process table, so two such tests must not overlap on one machine:
// ctest's RESOURCE_LOCK covers one run, this lock covers runs from other build trees too.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

class MachineMiddlewareLock : public ::testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::open("/tmp/yub-test-middleware.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) std::perror("middleware test lock");
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[maybe_unused]] const auto* const kLock =
    ::testing::AddGlobalTestEnvironment(new MachineMiddlewareLock);

}  // namespace
