/*
 * Answers questions about the running process from /proc/self and system calls, and ends, replaces
 * or forks it. Failed lookups come back as empty values rather than errors. The functions share no
 * variables, but replacing the image also changes the process-wide descriptor limit around the
 * exec.
 */
#include "platform/self_process.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/descriptor_limit.hpp"

namespace vaxo {

std::string own_executable() {
  std::string path(4096, '\0');
  // readlink writes no terminating NUL, so the count it returns is what sets the length of the
  // string.
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen("/proc/self/cmdline", "rbe"), &std::fclose);
  if (!f) return args;
  std::string current;
  for (int c; (c = std::fgetc(f.get())) != EOF;) {
    // A NUL ends each argument, so the bytes "a", NUL, NUL, "b", NUL give "a", an empty argument
    // and "b".
    if (c == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  return args;
}

uid_t own_user_id() { return ::geteuid(); }

pid_t own_process_id() { return ::getpid(); }

void end_process_now(int code) { ::_exit(code); }

OsError replace_process_image(const std::string& executable, const std::vector<std::string>& arguments) {
  // execv takes pointers to mutable chars; argv points into these copies, so they must stay
  // unchanged until the call.
  std::vector<std::string> owned(arguments);
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The new image starts with the limit this one was started with, and raises it itself.
  restore_descriptor_limit();
  ::execv(executable.c_str(), argv.data());
  // Taken before the limit is raised again, since that may overwrite errno.
  OsError failed = last_os_error("execv");
  raise_descriptor_limit();
  return failed;
}

Detached detach_into_new_session() {
  const pid_t child = ::fork();
  if (child < 0) return Detached::Failed;
  if (child > 0) return Detached::Parent;
  ::setsid();
  return Detached::Child;
}

std::string own_working_folder() {
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

}  // namespace vaxo
