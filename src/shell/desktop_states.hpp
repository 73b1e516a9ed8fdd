#pragma once
// Managed states of the shell that hold only a lock around a collection:
// one-time desktop sign-in states and the files the user picked.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "support/poison_mutex.hpp"

namespace vaxo {

struct PendingDesktopAuthState {
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::PendingDesktopAuthState";
  // Sign-in state (64 lowercase hex characters) -> wall-clock expiry.
  PoisonMutex<std::map<std::string, std::chrono::system_clock::time_point>> states;
};

struct SelectedLocalFiles {
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::SelectedLocalFiles";
  // Canonical paths of the files the user picked in the open dialog.
  PoisonMutex<std::set<std::string>> paths;
};

}  // namespace vaxo
