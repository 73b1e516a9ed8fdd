#pragma once
// Managed states of the shell that hold only a lock around a collection:
// one-time desktop sign-in states, and the files the user picked (declared
// with the local-file commands).

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "bridge/files/local_files.hpp"  // SelectedLocalFiles
#include "support/poison_mutex.hpp"

namespace vaxo {

struct PendingDesktopAuthState {
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::PendingDesktopAuthState";
  // Sign-in state (64 lowercase hex characters) -> wall-clock expiry.
  PoisonMutex<std::map<std::string, std::chrono::system_clock::time_point>> states;
};

}  // namespace vaxo
