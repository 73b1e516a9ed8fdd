#pragma once
// Descriptors the program keeps free for its own work. A terminal session or
// a streamed command holds about ten descriptors for as long as it runs;
// everything else the program does takes a few for a moment: an approval's
// connection, a file operation, the teardown of a job, and the web engine's
// messages to and from the page, which are lost rather than failed when no
// descriptor can be had (and the page's calls then get no answer). So a new
// session or command is refused while fewer than the reserve are free: the
// sessions and commands already open keep running, every other call is still
// answered, and once some have ended new ones start again.

#include <cstddef>

namespace vaxo {

inline constexpr std::size_t kDescriptorReserve = 512;

}  // namespace vaxo
