#pragma once
// Whether this build runs under ThreadSanitizer, whose runtime keeps a thread
// of its own and takes every clone() for a fork: the few places that clone
// or count threads must know.

#if defined(__SANITIZE_THREAD__)
#define VAXO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VAXO_THREAD_SANITIZER 1
#endif
#endif
