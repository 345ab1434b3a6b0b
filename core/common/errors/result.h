// Result<T>: a value or a core Error. g++ 12 has no std::expected; this is the small subset the
// project uses. Result<void> carries only the error.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "core/common/errors/errors.h"

namespace kh {

template <typename T>
class [[nodiscard]] Result {
 public:
  // An error "no result": what Asio's co_spawn hands over next to an exception.
  Result() : v_(std::in_place_index<1>, Error::New("common/errors", "no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(v_) && "Result built from an empty Error");
  }
  Result(errc code) : Result(Error(code)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: an empty Error means success
  Result(errc code) : e_(code) {}  // NOLINT

  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return e_; }

 private:
  Error e_;
};

inline Result<void> Ok() { return {}; }

}  // namespace kh

// Propagation helpers. KH_TRY returns (or co_returns) the error of a failed Result.
#define KH_TRY(expr)                                   \
  do {                                                 \
    if (auto kh_try_r_ = (expr); !kh_try_r_.ok())      \
      return kh_try_r_.error();                        \
  } while (0)
#define KH_CO_TRY(expr)                                \
  do {                                                 \
    if (auto kh_try_r_ = (expr); !kh_try_r_.ok())      \
      co_return kh_try_r_.error();                     \
  } while (0)
