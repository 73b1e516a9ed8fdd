// The cgroup mechanism under the jobs: finding the hierarchy, starting inside
// a group, leaving outsiders and what a command left behind alone, removing
// groups, and getting a delegated group from a systemd manager.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/private_bus.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/job_support.hpp"
#include "platform/process_jobs/cgroup_jobs.hpp"
#include "platform/terminals/pty.hpp"
#include "platform/process_jobs/systemd_scope.hpp"
#include "fixtures/child_process.hpp"

namespace vaxo {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(CgroupHierarchy, FindsTheMountAndTheGroupFolder) {
  const std::string mountinfo =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime shared:9 - cgroup cgroup rw,name=systemd\n"
      "42 32 0:39 /ns /sys/fs/cgroup/uni\\040fied rw,relatime shared:10 - cgroup2 cgroup2 rw\n";
  const auto mount = find_cgroup2_mount(mountinfo);
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->mount_point, "/sys/fs/cgroup/uni fied");
  EXPECT_EQ(mount->root, "/ns");
  EXPECT_FALSE(find_cgroup2_mount("41 32 0:38 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw\n"));

  EXPECT_EQ(cgroup2_group_of("1:name=systemd:/x\n0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_FALSE(cgroup2_group_of("1:name=systemd:/x\n"));

  struct Case {
    std::string root, group;
    std::optional<std::string> folder;
  } cases[] = {
      {"/", "/", "/m"},
      {"/", "/a/b", "/m/a/b"},
      {"/ns", "/ns", "/m"},
      {"/ns", "/ns/a", "/m/a"},
      {"/ns", "/nsx/a", std::nullopt},  // a sibling that only shares the prefix
      {"/", "/a/../b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.group);
    EXPECT_EQ(cgroup_folder(Cgroup2Mount{"/m", c.root}, c.group), c.folder);
  }
}

TEST(JobGroups, ACommandIsInItsGroupFromItsFirstInstruction) {
  std::shared_ptr<JobHost> host = job_host_for(false);
  ASSERT_EQ(host->mode(), JobMode::Cgroup);
  // cat's first act is reading its own group: it was never anywhere else.
  auto spawned = spawn_process_job(ProcessSpec{"/bin/cat", {"cat", "/proc/self/cgroup"}, {}, {}, false}, *host);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  const std::string out = read_lines(spawned->pipes.stdout_fd.get(), 1);
  const std::optional<std::string> group = cgroup2_group_of(out);
  ASSERT_TRUE(group) << out;
  const std::string name = group->substr(group->rfind('/') + 1);
  EXPECT_NE(group->find("/" + std::string(kJobGroupsFolder) + "/job-" + std::to_string(::getpid()) + "-"),
            std::string::npos)
      << out;
  const std::string folder = host->groups()->path() + "/" + name;
  EXPECT_TRUE(std::filesystem::exists(folder)) << folder;
  ASSERT_EQ(wait_process_job_leader(*spawned->job, 5s).exit_code, 0);
  spawned->job.reset();
  // An emptied group is in use no more, and goes at the latest when the program ends.
  EXPECT_TRUE(host->groups()->leaves().empty());
  host->remove_empty_groups();
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

// A job's group starts the next job only when nothing of its job can be in it:
// the job ended by itself and left the group empty, unfrozen and with no group
// below it, and nothing moved in while it waited.
TEST(JobGroups, AGroupStartsAnotherJobOnlyWhenNothingCanBeInIt) {
  enum class Touch { None, LeaveAProcess, Stop, GroupBelow, OutsiderMovesIn };
  const struct Case {
    const char* name;
    Touch touch;
    bool reused;
  } cases[] = {
      {"ended by itself", Touch::None, true},
      {"left a process running", Touch::LeaveAProcess, false},
      {"stopped (frozen and killed)", Touch::Stop, false},
      {"made a group below its own", Touch::GroupBelow, false},
      {"an outsider moved into the kept group", Touch::OutsiderMovesIn, false},
  };
  std::shared_ptr<JobHost> host = job_host_for(false);
  ASSERT_EQ(host->mode(), JobMode::Cgroup);
  const auto folder_of = [&](const std::string& proc_cgroup) {
    const std::optional<std::string> group = cgroup2_group_of(proc_cgroup);
    return group ? host->groups()->path() + group->substr(group->rfind('/')) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prints its group, waits for a line, then (for one case) leaves a sleeper behind.
    std::string script = "cat /proc/self/cgroup; read line";
    if (c.touch == Touch::LeaveAProcess) script += "; sleep 300 >/dev/null 2>&1 & echo $!";
    auto first = spawn_process_job(ProcessSpec{"/bin/sh", {"sh", "-c", script}, {}, {}, true}, *host);
    ASSERT_TRUE(first.ok()) << first.error();
    const std::string folder = folder_of(read_lines(first->pipes.stdout_fd.get(), 1));
    ASSERT_FALSE(folder.empty());
    if (c.touch == Touch::GroupBelow) {
      ASSERT_EQ(::mkdir((folder + "/below").c_str(), 0755), 0);
    }
    pid_t left = -1;
    if (c.touch == Touch::Stop) {
      EXPECT_TRUE(stop_process_job(*first->job, JobStopLimits{}).tree_confirmed);
    } else {
      ASSERT_EQ(::write(first->pipes.stdin_fd.get(), "\n", 1), 1);
      if (c.touch == Touch::LeaveAProcess) {
        const std::vector<pid_t> pids = parse_pids(read_lines(first->pipes.stdout_fd.get(), 1));
        ASSERT_EQ(pids.size(), 1u);
        left = pids[0];
      }
      ASSERT_EQ(wait_process_job_leader(*first->job, 5s).exit_code, 0);
    }
    first->job.reset();
    std::optional<Child> outsider;
    if (c.touch == Touch::OutsiderMovesIn) {
      outsider.emplace(std::vector<std::string>{"/bin/sleep", "300"}, std::map<std::string, std::string>{}, "/dev/null");
      std::ofstream(folder + "/cgroup.procs") << outsider->pid() << std::flush;
      ASSERT_EQ(process_cgroup_folder(outsider->pid()), folder);
    }

    // The next job runs to its end (a frozen group would hold it) in a group of its own.
    auto next = spawn_process_job(sh("cat /proc/self/cgroup"), *host);
    ASSERT_TRUE(next.ok()) << next.error();
    const std::string next_folder = folder_of(read_lines(next->pipes.stdout_fd.get(), 1));
    EXPECT_EQ(wait_process_job_leader(*next->job, 5s).exit_code, 0);
    EXPECT_EQ(next_folder == folder, c.reused) << folder << " then " << next_folder;
    next->job.reset();

    if (left > 0) ::kill(left, SIGKILL);
    outsider.reset();
    if (c.touch == Touch::GroupBelow) ::rmdir((folder + "/below").c_str());
    // Whatever was kept or watched goes when the program ends.
    EXPECT_TRUE(eventually([&] {
      host->remove_empty_groups();
      return !std::filesystem::exists(folder);
    })) << folder;
  }
}

// Descriptors 0 to 2 and nothing else, while the program holds one that is
// not close-on-exec.
TEST(JobGroups, ChildrenInheritNoStrayDescriptor) {
  UniqueFd stray(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_TRUE(stray);
  auto count_fds = [](pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
  };
  for (const JobModeCase& mode : kJobModes) {
    SCOPED_TRACE(mode.name);
    std::shared_ptr<JobHost> host = job_host_for(mode.fallback);
    {
      auto spawned = spawn_process_job(sh("echo up; exec sleep 30"), *host);
      ASSERT_TRUE(spawned.ok());
      ASSERT_EQ(read_lines(spawned->pipes.stdout_fd.get(), 1), "up\n");
      EXPECT_TRUE(eventually([&] { return count_fds(spawned->job->leader_pid()) == 3; }, 2s))
          << "a command: " << count_fds(spawned->job->leader_pid());
      stop_process_job(*spawned->job, JobStopLimits{});
    }
    {
      auto pty = open_pty(PtySize{});
      ASSERT_TRUE(pty.ok());
      auto reader = pty->master.clone_reader();
      auto child = pty->slave.spawn(PtyCommand{"/bin/sh", {"-c", "echo up; exec sleep 30"}, {}, {}}, *host);
      ASSERT_TRUE(child.ok()) << child.error();
      ASSERT_TRUE(eventually([&] { return count_fds(child->pid()) == 3; }, 2s))
          << "a terminal: " << count_fds(child->pid());
      EXPECT_TRUE(child->stop_job(JobStopLimits{}));
    }
  }
}

// Someone else holding a copy of the command's pipes (a helper the program
// starts at that moment, say) is not a member and is never signalled.
TEST(JobGroups, AnOutsiderHoldingTheCommandsPipesSurvivesTheStop) {
  for (const JobModeCase& mode : kJobModes) {
    SCOPED_TRACE(mode.name);
    std::shared_ptr<JobHost> host = job_host_for(mode.fallback);
    auto spawned = spawn_process_job(sh("exec sleep 30"), *host);
    ASSERT_TRUE(spawned.ok());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, spawned->pipes.stdout_fd.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, spawned->pipes.stderr_fd.get(), 1);
    pid_t outsider = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&outsider, "/bin/sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const JobStopResult r = stop_process_job(*spawned->job, JobStopLimits{});
    EXPECT_TRUE(r.tree_confirmed);
    EXPECT_EQ(r.leader_exit_code, 1);
    EXPECT_TRUE(process_alive(outsider)) << "a process outside the job was killed";
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, nullptr, 0);
  }
}

// A command that ended by itself keeps what it left running; its group stays
// until that is gone, and then goes without anyone killing it.
TEST(JobGroups, WhatACommandLeftBehindIsNeverKilledForIt) {
  std::shared_ptr<JobHost> host = job_host_for(false);
  auto spawned = spawn_process_job(sh("sleep 300 >/dev/null 2>&1 & echo $!"), *host);
  ASSERT_TRUE(spawned.ok());
  const std::vector<pid_t> left = parse_pids(read_lines(spawned->pipes.stdout_fd.get(), 1));
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(wait_process_job_leader(*spawned->job, 5s).exit_code, 0);
  const std::string group = *process_cgroup_folder(left[0]);
  spawned->job.reset();

  EXPECT_TRUE(process_alive(left[0]));
  EXPECT_TRUE(std::filesystem::exists(group)) << "a group with a live process in it was removed";
  ::kill(left[0], SIGKILL);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(group); }, 10s)) << "the emptied group stayed";
  EXPECT_TRUE(host->groups()->leaves().empty());

  host->remove_empty_groups();
  EXPECT_TRUE(host->groups()->leaves().empty());
}

// --- The systemd path ---

// org.freedesktop.systemd1 on a private bus: StartTransientUnit makes the
// scope's group itself (the test runs as root), moves the pids in, and sends
// JobRemoved for the start job.
class FakeSystemd {
 public:
  FakeSystemd(const std::string& address, std::string slice_folder)
      : slice_(std::move(slice_folder)),
        object_(address, {"org.freedesktop.systemd1", "/org/freedesktop/systemd1", kXml},
                [this](const char* method, const char*, GVariant* parameters, GDBusMethodInvocation* invocation) {
                  on_call(method, parameters, invocation);
                }) {}

  struct Call {
    std::string unit;
    std::vector<guint32> pids;
    bool delegate = false;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.systemd1.Manager'>"
      "<method name='Subscribe'/>"
      "<method name='StartTransientUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a(sv)' direction='in'/><arg type='a(sa(sv))' direction='in'/><arg type='o' direction='out'/></method>"
      "<signal name='JobRemoved'><arg type='u'/><arg type='o'/><arg type='s'/><arg type='s'/></signal>"
      "</interface></node>";

  void on_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (std::string_view(method) == "Subscribe") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* unit = nullptr;
    const gchar* mode = nullptr;
    GVariantIter* props = nullptr;
    GVariantIter* aux = nullptr;
    g_variant_get(parameters, "(&s&sa(sv)a(sa(sv)))", &unit, &mode, &props, &aux);
    Call call{unit, {}, false};
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(props, "(&sv)", &name, &value)) {
      if (std::string_view(name) == "PIDs") {
        GVariantIter it;
        g_variant_iter_init(&it, value);
        guint32 pid;
        while (g_variant_iter_next(&it, "u", &pid)) call.pids.push_back(pid);
      } else if (std::string_view(name) == "Delegate") {
        call.delegate = g_variant_get_boolean(value);
      }
    }
    g_variant_iter_free(props);
    g_variant_iter_free(aux);
    const std::string group = slice_ + "/" + unit;
    ::mkdir(group.c_str(), 0755);
    for (guint32 pid : call.pids) std::ofstream(group + "/cgroup.procs") << pid << "\n";
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    const char* job = "/org/freedesktop/systemd1/job/7";
    GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
    g_object_ref(connection);  // the invocation goes with its answer
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", job));
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                  "JobRemoved", g_variant_new("(uoss)", 7u, job, unit, "done"), nullptr);
    g_object_unref(connection);
  }

  std::string slice_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  BusObject object_;  // last: its thread stops before the state goes
};

TEST(SystemdScope, TheManagersDelegatedScopeHoldsTheJobs) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  const auto own = process_cgroup_folder();
  ASSERT_TRUE(own);
  // A slice of the test's own to put scopes in.
  const std::string slice = *own + "/vaxo-test-slice-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(slice.c_str(), 0755), 0);
  FakeSystemd systemd(bus.address(), slice);

  // Someone to move: the real program moves itself.
  auto holder = spawn_process_job(sh("exec sleep 30"), *job_host_for(true));
  ASSERT_TRUE(holder.ok());
  const pid_t pid = holder->job->leader_pid();
  const Status started = start_delegated_scope({bus.address(), "vaxo-test.scope", pid, 5s});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(systemd.calls().size(), 1u);
  EXPECT_EQ(systemd.calls()[0].unit, "vaxo-test.scope");
  EXPECT_EQ(systemd.calls()[0].pids, std::vector<guint32>{static_cast<guint32>(pid)});
  EXPECT_TRUE(systemd.calls()[0].delegate);
  const auto scope = process_cgroup_folder(pid);
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, slice + "/vaxo-test.scope");

  // Jobs live under the delegated group.
  auto root = JobGroupRoot::open(*scope);
  ASSERT_TRUE(root.ok()) << root.error();
  {
    auto leaf = (*root)->create_leaf();
    ASSERT_TRUE(leaf.ok());
    EXPECT_EQ(leaf->path().rfind(*scope + "/" + std::string(kJobGroupsFolder) + "/", 0), 0u);
  }
  (*root)->remove_empty_groups();
  stop_process_job(*holder->job, JobStopLimits{});
  holder->job.reset();
  EXPECT_TRUE(eventually([&] { return ::rmdir((slice + "/vaxo-test.scope").c_str()) == 0; }));
  EXPECT_EQ(::rmdir(slice.c_str()), 0);

  // No manager on the bus: an error, no wait.
  PrivateBus empty;
  EXPECT_FALSE(start_delegated_scope({empty.address(), "vaxo-test.scope", pid, 5s}));
}

}  // namespace
}  // namespace vaxo
