#pragma once
// The job host: a small process of the program's own that starts the
// fallback mode's jobs, so the program itself never adopts an orphan (and
// never needs to wait for one it did not start).
//
// The program starts it as a fresh exec of its own executable (never a bare
// fork of a multithreaded process) with kJobHostMarker in the environment and
// one end of a socketpair on descriptor 0 (1 and 2 on /dev/null); every main() calls
// run_job_host_if_asked() first. The host works on one thread, without GLib
// (it refuses to serve with another: its reapers are clones that allocate).
// For each job it forks a reaper (job_reaper.hpp), the job's own subreaper,
// which starts the leader and talks to the program over a line of its own.
// The host is the child subreaper above them all: should a reaper be killed
// (or be killed here for staying stopped past its limit), its job (the
// leader and every orphan) comes to the host, which tells the program why,
// ends all of it, reports the leader's end with its wait status, holds it
// unreaped until the program releases it, and says when nothing of the job
// is left. What a released job left running is spared, as its reaper would
// have spared it; a start the program gave up is ended without a word. The
// host names jobs by the program's numbers, never by pids.
//
// The host also kills, for every reaper that asks, what lies below it (what
// left its job's leader's group), with one look through /proc for all, and
// keeps at most two idle reapers (more are let go after two seconds idle),
// with one forked ahead for the next start.
//
// When the program's end of the socket closes (the program ended, or let the
// host go), the reapers see their own lines close and end their jobs, the
// host ends what lost reapers left, and ends.

#include <string_view>

namespace vaxo {

// Runs the job host and ends the process when the environment asks for it
// (kJobHostMarker=1, job_host_wire.hpp); returns at once otherwise.
void run_job_host_if_asked();

// For a program image that replaced an earlier one (a restart after an
// update): the earlier image's children, its job host among them, are ours
// now and nothing else knows them; each is waited for by its pid once it ends.
// Call at the top of main(), before anything starts a child.
void collect_inherited_children();

}  // namespace vaxo
