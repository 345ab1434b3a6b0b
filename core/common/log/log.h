// The process-wide log sink of the core. Messages are built where they happen and handed to the
// installed handler; the logger feature installs a handler with levels, destinations and a
// bounded queue. Until one is installed, general messages at Warning or more severe and all other
// messages go to standard error through a buffered handler of the same kind (never blocking the
// caller; see writer.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/net/address.h"

namespace kh::log {

class Message {
 public:
  virtual ~Message() = default;
  virtual std::string String() const = 0;
};

// A general message: a severity and a content value (usually an Error).
class GeneralMessage final : public Message {
 public:
  GeneralMessage(Severity s, Error content) : severity_(s), content_(std::move(content)) {}
  Severity severity() const { return severity_; }
  const Error& content() const { return content_; }
  std::string String() const override;

 private:
  Severity severity_;
  Error content_;
};

// A connection access record: "from <From> <Status> <To>[ [<Detour>]][ <Reason>][ email: <Email>]".
class AccessMessage final : public Message {
 public:
  static constexpr std::string_view kAccepted = "accepted";
  static constexpr std::string_view kRejected = "rejected";

  net::Destination From;
  net::Destination To;
  std::string Status;
  std::string Reason;
  std::string Email;
  std::string Detour;
  std::string String() const override;
};

// A DNS query record: "<Server> <Status> <Domain> -> [<ips joined by ", ">]", then " <elapsed>"
// when Elapsed is above zero (as in "12.5ms"), then " <<error>>" when there is an error.
class DNSLog final : public Message {
 public:
  std::string Server;
  std::string Domain;
  std::vector<net::Address> Result;
  std::string Status;  // "got answer:", "cache HIT:", ...
  std::chrono::nanoseconds Elapsed{0};
  Error Err;
  std::string String() const override;
};

// A duration as a decimal number with its unit: "0s", "750ns", "1.5µs", "12.5ms", "1.2s",
// "1m30s", "2h0m0.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

class Handler {
 public:
  virtual ~Handler() = default;
  // Must not block: called from network threads.
  virtual void Handle(std::unique_ptr<Message> msg) = 0;
};

// Replaces the handler; nullptr restores the default. Safe to call concurrently with Record.
void RegisterHandler(std::shared_ptr<Handler> handler);
// Restores the default when `handler` is still the one installed; otherwise changes nothing.
void UnregisterHandler(const Handler* handler);
// The installed handler, or null while the default is in use.
std::shared_ptr<Handler> InstalledHandler();
void Record(std::unique_ptr<Message> msg);

// Logs `e` as a general message of severity `s`.
void LogError(Severity s, const Error& e);

}  // namespace kh::log

namespace kh {
class Context;
}

namespace kh::log {

// Builds an error in place and logs it as a general message; inside a flow the session id
// becomes the prefix "[id] ".
void LogWithContext(const Context& ctx, Severity s, Error e);

template <typename... Parts>
void LogDebug(const Context& ctx, std::string_view caller, const Parts&... parts) {
  LogWithContext(ctx, Severity::Debug, Error::New(caller, parts...));
}
template <typename... Parts>
void LogInfo(const Context& ctx, std::string_view caller, const Parts&... parts) {
  LogWithContext(ctx, Severity::Info, Error::New(caller, parts...));
}
template <typename... Parts>
void LogWarning(const Context& ctx, std::string_view caller, const Parts&... parts) {
  LogWithContext(ctx, Severity::Warning, Error::New(caller, parts...));
}
template <typename... Parts>
void LogErrorf(const Context& ctx, std::string_view caller, const Parts&... parts) {
  LogWithContext(ctx, Severity::Error, Error::New(caller, parts...));
}
template <typename... Parts>
void LogInfoInner(const Context& ctx, std::string_view caller, const Error& inner, const Parts&... parts) {
  LogWithContext(ctx, Severity::Info, Error::New(caller, parts...).Base(inner));
}

}  // namespace kh::log
