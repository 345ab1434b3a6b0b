// Result<T>: a value or a client error. Client errors carry only the message text that the
// screens show as it stands.
#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace kh::client {

struct ClientError {
  QString message;
  bool operator==(const ClientError&) const = default;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(ClientError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }

  // The error's message; empty for a value.
  QString errorMessage() const { return ok() ? QString() : std::get<1>(v_).message; }

 private:
  std::variant<T, ClientError> v_;
};

}  // namespace kh::client
