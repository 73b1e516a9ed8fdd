#pragma once
// The system and processor this program was compiled for, as one name: the
// key of this build's package in an update manifest ("linux-x86_64").

#include <string_view>

namespace vaxo {

#if !defined(__linux__)
#error "the program is built for Linux only"
#elif defined(__x86_64__)
inline constexpr std::string_view kBuildPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildPlatform = "linux-aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildPlatform = "linux-riscv64";
#else
// A new processor needs the name its update packages are published under.
#error "no update platform name for this processor"
#endif

}  // namespace vaxo
