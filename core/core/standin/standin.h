// Temporary stand-ins for core/common types that are not on this branch yet (see README).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace kh {

// Immutable chain of typed values; no cancellation in the stand-in.
class Context {
 public:
  Context() = default;
  // Puts a new node in front of this chain and leaves this context as it was; the two share the
  // older nodes.
  template <typename T>
  Context With(std::shared_ptr<T> value) const {
    Context c;
    c.node_ = std::make_shared<const Node>(Node{node_, &TypeKey<T>::key, std::move(value)});
    return c;
  }
  template <typename T>
  std::shared_ptr<T> Value() const {
    // The walk starts at the newest node, so a later With of the same T hides an earlier one. The
    // cast back from void is sound because the key matched T.
    for (const Node* n = node_.get(); n; n = n->parent.get())
      if (n->key == &TypeKey<T>::key) return std::static_pointer_cast<T>(n->value);
    return nullptr;
  }
  Context WithoutCancel() const { return *this; }

 private:
  template <typename T>
  struct TypeKey {
    // The address of this member identifies T, not its value: each T has its own object and so its
    // own address.
    static constexpr char key = 0;
  };
  struct Node {
    std::shared_ptr<const Node> parent;
    const void* key;
    std::shared_ptr<void> value;
  };
  std::shared_ptr<const Node> node_;
};

namespace platform {

struct EnvFlag {
  std::string Name;
  // Tries Name as it stands, then upper-cased with dots as underscores: "a.b" becomes "A_B". A
  // variable set to nothing still counts as found.
  std::optional<std::string> Lookup() const {
    if (const char* v = std::getenv(Name.c_str())) return std::string(v);
    std::string alt;
    for (char c : Name) alt += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* v = std::getenv(alt.c_str())) return std::string(v);
    return std::nullopt;
  }
  std::string GetValue(std::string_view fallback) const {
    auto v = Lookup();
    return v ? *v : std::string(fallback);
  }
  int32_t GetValueAsInt(int32_t fallback) const {
    auto v = Lookup();
    if (!v || v->empty()) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    // Trailing text such as "12x" gives the fallback. On overflow strtoll returns its own limit,
    // which the range check then refuses.
    if (*end != '\0' || n < INT32_MIN || n > INT32_MAX) return fallback;
    return static_cast<int32_t>(n);
  }
};

}  // namespace platform

namespace log {
void LogError(Severity s, const Error& e);
}

namespace net {

enum class AddressFamily : uint8_t { IPv4, IPv6, Domain };

class Address {
 public:
  static Address IPv4(std::array<uint8_t, 4> b) {
    Address a;
    // IPv4 fills the first 4 of 16 bytes; the rest stay zero, so equal addresses compare equal
    // over the whole array.
    std::copy(b.begin(), b.end(), a.ip_.begin());
    return a;
  }
  static Address IPv6(const std::array<uint8_t, 16>& b) {
    Address a;
    a.family_ = AddressFamily::IPv6;
    a.ip_ = b;
    return a;
  }
  AddressFamily Family() const { return family_; }
  bool IsIPv4() const { return family_ == AddressFamily::IPv4; }
  bool IsIPv6() const { return family_ == AddressFamily::IPv6; }
  friend bool operator==(const Address&, const Address&) = default;

 private:
  AddressFamily family_ = AddressFamily::IPv4;
  std::array<uint8_t, 16> ip_{};
};

}  // namespace net
}  // namespace kh
