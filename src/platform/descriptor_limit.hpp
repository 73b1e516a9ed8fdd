#pragma once
// The process's descriptor limit (RLIMIT_NOFILE) and the room left under it.
//
// At start the program lifts its soft limit to the hard one, so that terminal
// sessions and commands are bounded by the reserve the program keeps (see
// free_descriptor_count) and not by the customary 1024. The programs it starts
// get back the soft limit it was started with: programs that use select()
// misbehave with descriptors above 1024, and a terminal here should behave
// like any other terminal of the user's.

#include <sys/resource.h>

#include <cstddef>
#include <optional>

namespace vaxo {

// Raises the soft limit to the hard one and remembers the soft limit found,
// which every child started through launch_child (or another library's spawn
// with set_child_descriptor_limit) gets back. Calling it again
// changes nothing until restore_descriptor_limit.
void raise_descriptor_limit();

// Puts the remembered soft limit back (before the program replaces its own
// image, whose new start raises it again) and forgets it.
void restore_descriptor_limit();

// The limit a child is to start with: the remembered soft limit (never above
// the present hard one) with the present hard limit. Nothing when no limit is
// remembered or it equals the present soft limit: the child inherits ours.
std::optional<rlimit> child_descriptor_limit();

// For a child that another library starts with a setup function run between
// fork and exec (GLib's GSpawnChildSetupFunc): `limit` points at what
// child_descriptor_limit gave in the parent, and is put in place with one
// async-signal-safe call.
void set_child_descriptor_limit(void* limit);

// How many more descriptors this process can open now: the soft limit less
// the descriptors open (counted in /proc/self/fd, which takes about half a
// microsecond per open descriptor); 0 when even the count cannot be taken for
// want of a descriptor.
std::size_t free_descriptor_count();

// Whether at least `count` more descriptors can be opened now. While the
// `count` highest numbers under the limit are all unused, which one poll()
// over them shows, that holds without counting; else the open descriptors are
// counted.
bool descriptors_free(std::size_t count);

}  // namespace vaxo
