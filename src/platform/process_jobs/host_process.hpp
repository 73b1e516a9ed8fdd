#pragma once
// The job host: a small process of the program's own that starts the
// fallback mode's jobs, so the program itself never adopts an orphan (and
// never needs to wait for one it did not start).
//
// The program starts it as a fresh exec of its own executable (never a bare
// fork of a multithreaded process) with kJobHostMarker in the environment and
// one end of a socketpair on descriptor 0 (1 and 2 on /dev/null); every main()
// calls run_job_host_if_asked() first. The host works on one thread, without
// GLib (it refuses to serve with another: its reapers are clones that
// allocate). Each job runs under a reaper of its own (reaper.hpp,
// reaper_pool.hpp), and the host is the child subreaper above them all: the
// job of a reaper that is lost comes to the host, which ends it and reports
// it in the reaper's place. The messages, and what a lost peer means, are
// described in wire.hpp.

#include <string_view>

namespace vaxo {

// Runs the job host and ends the process when the environment asks for it
// (kJobHostMarker=1, wire.hpp); returns at once otherwise.
void run_job_host_if_asked();

// For a program image that replaced an earlier one (a restart after an
// update): the earlier image's children, its job host among them, are ours
// now and nothing else knows them; each is waited for by its pid once it ends.
// Call at the top of main(), before anything starts a child.
void collect_inherited_children();

}  // namespace vaxo
