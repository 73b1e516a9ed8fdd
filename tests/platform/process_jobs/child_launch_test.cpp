// Starting children: what every start promises (checked on each way this
// build can start one), the errors it reports instead of an exit status, and
// helper runs, which start the same way.

#include "platform/process_jobs/child_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fixtures/child_process.hpp"
#include "fixtures/job_support.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/descriptor_limit.hpp"

namespace vaxo {
namespace {

using test::read_lines;

struct ChildStartCase {
  const char* name;
  ChildStart how;
};
// On a build with pidfd_spawn these are two different starts; otherwise both
// are the vfork-style child.
constexpr ChildStartCase kChildStarts[] = {{"default", ChildStart::Default}, {"vfork child", ChildStart::VforkChild}};

int reap_launched(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

ChildLaunch sh_launch(std::string script) {
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.argv = {"sh", "-c", std::move(script)};
  launch.env = {"PATH=/usr/bin:/bin"};
  launch.stdio = {ChildStdio::open("/dev/null", O_RDONLY), ChildStdio::open("/dev/null", O_WRONLY),
                  ChildStdio::open("/dev/null", O_WRONLY)};
  return launch;
}

TEST(JobSpawn, EveryStartGivesTheChildItsOwnSessionSignalsStdioAndFolder) {
  TempDir dir;
  // A descriptor without close-on-exec, an ignored and a blocked signal: none
  // of it may reach the child.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  test::ParentSignalNoise noise;

  for (const ChildStartCase& start : kChildStarts) {
    SCOPED_TRACE(start.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ChildLaunch launch = sh_launch(
        "pwd; ls /proc/$$/fd; grep -E '^Sig(Ign|Blk)' /proc/self/status; "
        "readlink /proc/self/fd/0; cut -d' ' -f5,6 /proc/$$/stat; echo $$; echo to-stderr >&2");
    launch.cwd = dir.path().string();
    // stderr copies the child's own stdout: a lower standard descriptor.
    launch.stdio[1] = ChildStdio::dup(write_end.get());
    launch.stdio[2] = ChildStdio::dup(STDOUT_FILENO);
    auto child = launch_child(launch, start.how);
    write_end.reset();
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child->pidfd);

    const std::string out = read_lines(read_end.get(), 10);
    const std::string pid = std::to_string(child->pid);
    EXPECT_EQ(out, dir.path().string() + "\n0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
                   "/dev/null\n" + pid + " " + pid + "\n" + pid + "\nto-stderr\n");
    const int status = reap_launched(child->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(JobSpawn, AFailedStepIsAnErrorNotAnExitStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    void (*change)(ChildLaunch&, const std::string& dir);
    int error;
  } cases[] = {
      {"no program", [](ChildLaunch& l, const std::string& d) { l.program = d + "/missing"; }, ENOENT},
      {"a folder as program", [](ChildLaunch& l, const std::string& d) { l.program = d; }, EACCES},
      {"no working folder", [](ChildLaunch& l, const std::string& d) { l.cwd = d + "/missing"; }, ENOENT},
      {"no stdin file",
       [](ChildLaunch& l, const std::string& d) { l.stdio[0] = ChildStdio::open(d + "/missing", O_RDONLY); }, ENOENT},
      {"a closed descriptor as stdout", [](ChildLaunch& l, const std::string&) { l.stdio[1] = ChildStdio::dup(1000); },
       EBADF},
  };
  for (const ChildStartCase& start : kChildStarts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(start.name) + ": " + c.name);
      ChildLaunch launch = sh_launch("exit 0");
      c.change(launch, dir.path().string());
      auto child = launch_child(launch, start.how);
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error(), c.error);
    }
  }
}

// Helpers start like commands: nothing of the program's but the standard
// descriptors reaches them. (The shell lists its own descriptors from a
// simple command: a pipeline would show the shell's pipe ends for a moment.)
TEST(RunProgram, AHelperInheritsOnlyTheStandardDescriptors) {
  UniqueFd stray(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_TRUE(stray);
  auto ran = run_program_output({"sh", "-c", "ls /proc/$$/fd"}, std::chrono::seconds(10), 4096);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->status, 0);
  EXPECT_EQ(ran->stdout_text, "0\n1\n2\n");
}

// While the program runs with its soft descriptor limit raised to the hard
// one, every child (a command, a terminal, a helper) starts with the soft
// limit the program was started with; once that is given back, children
// inherit the program's own limit again.
TEST(JobSpawn, ChildrenStartWithTheDescriptorLimitTheProgramWasStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 256u);
  struct Restore {
    rlimit old;
    ~Restore() {
      restore_descriptor_limit();
      ::setrlimit(RLIMIT_NOFILE, &old);
    }
  } restore{before};
  rlimit low = before;
  low.rlim_cur = 256;  // as a program started with a low soft limit finds it
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);

  const std::string started = "256\n" + std::to_string(before.rlim_max) + "\n";
  for (const ChildStartCase& start : kChildStarts) {
    SCOPED_TRACE(start.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ChildLaunch launch = sh_launch("ulimit -Sn; ulimit -Hn");
    launch.stdio[1] = ChildStdio::dup(write_end.get());
    auto child = launch_child(launch, start.how);
    write_end.reset();
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(read_lines(read_end.get(), 2), started);
    reap_launched(child->pid);
  }
  auto helper = run_program_output({"sh", "-c", "ulimit -Sn; ulimit -Hn"}, std::chrono::seconds(10), 4096);
  ASSERT_TRUE(helper.ok()) << helper.error();
  EXPECT_EQ(helper->stdout_text, started);

  restore_descriptor_limit();
  rlimit given_back{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given_back), 0);
  EXPECT_EQ(given_back.rlim_cur, 256u);
  EXPECT_FALSE(child_descriptor_limit().has_value());
}

}  // namespace
}  // namespace vaxo
