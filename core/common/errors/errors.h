// The core's error value.
//
// Errors are values: an `Error` is either empty (no error) or a shared, immutable record with a
// severity, the short path of the component that raised it ("app/dispatcher"), the message, an
// optional inner error and an optional code. Copying an Error copies one pointer.
//
// Text of an error: each prefix as "[p] ", then "caller: " when the caller is known, the message,
// then " > " and the inner error's text. A wrapper with neither caller nor message prints just its
// inner error, so a classification wrapper (read-side/write-side of a copy) does not change texts.
#pragma once

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kh {

enum class Severity : unsigned char { Unknown = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };
std::string_view SeverityName(Severity s);

// Codes of the conditions the core recognises by identity rather than by text.
enum class errc {
  ok = 0,
  eof = 1,            // end of stream: "EOF"
  closed_pipe = 2,    // "io: read/write on closed pipe"
  io_timeout = 3,     // "IO timeout"
  canceled = 4,       // "context canceled"
  no_clue = 5,        // "not enough information for making a decision"
  buffer_full = 6,    // "buffer is full"
  copy_read = 7,      // read side of a copy failed (wraps the cause)
  copy_write = 8,     // write side of a copy failed (wraps the cause)
  multi = 9,          // several errors combined
  deadline_exceeded = 10,  // "context deadline exceeded"
};
const std::error_category& core_category();
inline std::error_code make_error_code(errc e) { return {static_cast<int>(e), core_category()}; }

class Error {
 public:
  Error() = default;
  // An error carrying a code; the text is the code's message unless one is given.
  Error(std::error_code code);  // NOLINT: implicit so `return ec;` reads naturally
  Error(errc code) : Error(make_error_code(code)) {}  // NOLINT

  // Creates an error at severity Info raised by `caller`; the parts are joined without separators.
  template <typename... Parts>
  static Error New(std::string_view caller, const Parts&... parts) {
    return Make(caller, Join(parts...));
  }

  // A classification wrapper: carries `code`, prints exactly as `inner`.
  static Error Wrap(std::error_code code, Error inner);
  static Error Wrap(errc code, Error inner) { return Wrap(make_error_code(code), std::move(inner)); }

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // Builders: each returns a new error value sharing nothing mutable with the old one.
  Error Base(Error inner) const;
  Error AtDebug() const { return WithSeverity(Severity::Debug); }
  Error AtInfo() const { return WithSeverity(Severity::Info); }
  Error AtWarning() const { return WithSeverity(Severity::Warning); }
  Error AtError() const { return WithSeverity(Severity::Error); }
  Error WithSeverity(Severity s) const;
  Error WithPrefix(std::string prefix) const;
  Error WithCode(std::error_code code) const;

  // Own severity, or the inner error's when that one is more severe (lower number).
  Severity severity() const;
  const std::string& caller() const;
  const std::string& message() const;
  std::error_code code() const;
  Error Unwrap() const;
  // The innermost error of the chain (this one when it has no inner error).
  Error Cause() const;
  // True when this error or any error it wraps carries `code`.
  bool Is(std::error_code code) const;
  bool Is(errc code) const { return Is(make_error_code(code)); }
  // Errors collected by Combine (empty for any other error).
  const std::vector<Error>& Errors() const;

  std::string String() const;

  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

  template <typename T>
  static std::string ToText(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Error>) {
      return v.String();
    } else if constexpr (requires { v.String(); }) {
      return std::string(v.String());
    } else {
      return fmt::format("{}", v);
    }
  }

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  static Error Make(std::string_view caller, std::string message);
  template <typename... Parts>
  static std::string Join(const Parts&... parts) {
    std::string out;
    (out.append(ToText(parts)), ...);
    return out;
  }
  friend Error Combine(std::vector<Error> errors);

  std::shared_ptr<const Data> data_;
};

// Drops the empty errors; nothing left gives no error, otherwise a multi-error whose text is
// "multierr: " followed by each error's text and " | " after each.
Error Combine(std::vector<Error> errors);

// Shared sentinels.
Error ErrEOF();
Error ErrClosedPipe();
Error ErrIOTimeout();
Error ErrCanceled();
Error ErrNoClue();

// Maps an Asio/system error code to a core error; end of file, cancellation and timeouts become
// the core's own codes so that callers test them one way.
Error FromSystem(std::error_code ec);
Error FromSystem(const boost::system::error_code& ec);

// True for the outcomes that end a connection normally: end of stream, closed pipe, cancellation.
bool IsNormalEnd(const Error& e);

// The system's verdict on a dial found anywhere in `e`: connection refused, network unreachable
// or host unreachable; empty when `e` says none of them.
std::error_code ReachabilityCode(const Error& e);
// `e` carrying the ReachabilityCode of `cause`, when there is one; `e` itself otherwise. For
// errors whose text sums up several attempts and would lose what the last one found, which an
// inbound tells its client (a SOCKS reply code).
Error KeepReachability(Error e, const Error& cause);

// Feature retirement texts.
std::string DeprecatedWarningText(std::string_view feature, std::string_view migrate_to = {});
Error RemovedError(std::string_view caller, std::string_view feature, std::string_view migrate_to = {});

}  // namespace kh

template <>
struct std::is_error_code_enum<kh::errc> : std::true_type {};

template <>
struct fmt::formatter<kh::Error> : fmt::formatter<std::string_view> {
  auto format(const kh::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.String(), ctx);
  }
};
