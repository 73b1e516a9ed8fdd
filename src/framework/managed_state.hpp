#pragma once
// Managed state: one shared value per type, registered once and handed to
// commands and handlers by type. Platform-free and thread-safe.

#include <fmt/format.h>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>

namespace vaxo {

// A managed type names itself for the fatal look-up message with
//   static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::Foo";
template <class T>
constexpr std::string_view state_type_name() {
  if constexpr (requires { T::kStateTypeName; }) {
    return T::kStateTypeName;
  } else {
    return "unnamed state";
  }
}

class ManagedStates {
 public:
  // Registers `value` under its type. Returns false when the type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Tolerant look-up: null when the type is not managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Fatal look-up: a missing state is a programming error.
  template <class T>
  std::shared_ptr<T> state() const {
    if (auto s = try_state<T>()) return s;
    std::fputs(fmt::format("state() called before manage() for {}\n", state_type_name<T>()).c_str(), stderr);
    std::abort();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vaxo
