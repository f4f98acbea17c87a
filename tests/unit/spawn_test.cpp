// spawnProcess, the one runner of child processes: a setup step that fails is a start
// failure, never a child set up by halves; a child gets the descriptors it is given and none
// of the caller's others.
#include "platform/posix/spawn_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "platform/posix/file_descriptor.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using platform::posix::ChildStream;
using platform::posix::ScopedFd;
using platform::posix::SpawnOptions;
using platform::posix::spawnProcess;

/// A descriptor of ours on the null device, numbered above what a child is given.
ScopedFd highDescriptor() {
  const ScopedFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return ScopedFd(::fcntl(null.get(), F_DUPFD_CLOEXEC, 20));
}

TEST(SpawnProcess, ASetupStepThatFailsStartsNothing) {
  const testsupport::TempDir dir;
  const ScopedFd high = highDescriptor();
  ASSERT_TRUE(high.valid());
  struct Case {
    const char* why;
    std::function<void(SpawnOptions&)> set;
    int expected;
  };
  const Case cases[] = {
      {"an output in a folder that is not there",
       [&](SpawnOptions& o) { o.output = ChildStream::file((dir / "missing/out").string()); },
       ENOENT},
      {"a working folder that is not there",
       [&](SpawnOptions& o) { o.workingFolder = (dir / "missing").string(); }, ENOENT},
      {"a passed descriptor not numbered from 3",
       [&](SpawnOptions& o) {
         o.passed = {{high.get(), 4}};
       },
       EINVAL},
      {"an output that a passed descriptor overwrites first",
       [&](SpawnOptions& o) {
         o.output = ChildStream::descriptor(3);
         o.passed = {{high.get(), 3}};
       },
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SpawnOptions options;
    c.set(options);
    pid_t pid = -1;
    EXPECT_EQ(spawnProcess(NOISY_CHILD_PATH, {NOISY_CHILD_PATH, "exit", "0"}, options, pid),
              c.expected);
    EXPECT_EQ(pid, -1);
  }
  EXPECT_TRUE(testsupport::reapAllChildren(std::chrono::seconds(0)));
}

TEST(SpawnProcess, TheChildGetsItsStreamsAndWhatIsPassedAlone) {
  const testsupport::TempDir dir;
  const ScopedFd high = highDescriptor();  // close-on-exec or not, never the child's
  ASSERT_TRUE(high.valid());
  const ScopedFd inherited(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(inherited.valid());
  struct Case {
    const char* why;
    std::vector<std::pair<int, int>> passed;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing passed", {}, "0,1,2"},
      {"one passed", {{high.get(), 3}}, "0,1,2,3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SpawnOptions options;
    options.passed = c.passed;
    options.output = ChildStream::file((dir / "out").string());
    pid_t pid = -1;
    ASSERT_EQ(spawnProcess(NOISY_CHILD_PATH, {NOISY_CHILD_PATH, "fds"}, options, pid), 0);
    const testsupport::WaitedFor waited(pid);
    int status = -1;
    ASSERT_EQ(platform::posix::retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); }), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::readFile(dir / "out").value_or("<none>"), c.expected);
  }
}

}  // namespace
