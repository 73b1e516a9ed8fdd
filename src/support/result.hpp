/*
 * Carries success or failure as a return value in place of an exception. A function returns its
 * value or err("...") and both convert implicitly; callers test ok() before they read either side.
 */
#pragma once
// Errors as values: a Result holds either a value or an error text.

#include <string>
#include <utility>
#include <variant>

namespace vaxo {

// A type of its own, so that err("...") converts to a failed Result even where T is a string too.
struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

// The alternatives are told apart by index, not by type, so Result<std::string> works. Reading the
// side that is not held throws std::bad_variant_access.
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) requires std::is_same_v<E, std::string> : v_(std::in_place_index<1>, std::move(e.message)) {}
  static Result failure(E e) { return Result(std::in_place_index<1>, std::move(e)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  template <std::size_t I, class U>
  Result(std::in_place_index_t<I> i, U&& u) : v_(i, std::forward<U>(u)) {}
  std::variant<T, E> v_;
};

// Has no variant: error() on a success returns a default-made E and does not throw.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Error e) requires std::is_same_v<E, std::string> : failed_(true), e_(std::move(e.message)) {}
  static Result failure(E e) {
    Result r;
    r.failed_ = true;
    r.e_ = std::move(e);
    return r;
  }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return e_; }

 private:
  bool failed_ = false;
  E e_{};
};

using Status = Result<void>;

}  // namespace vaxo
