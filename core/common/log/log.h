// The process-wide log sink of the core. Messages are built where they happen and handed to the
// installed handler; the logger feature installs a handler with levels, destinations and a
// bounded queue. Until one is installed, messages at Warning or more severe go to standard error.
#pragma once

#include <memory>
#include <string>

#include "core/common/errors/errors.h"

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

class Handler {
 public:
  virtual ~Handler() = default;
  // Must not block: called from network threads.
  virtual void Handle(std::unique_ptr<Message> msg) = 0;
};

// Replaces the handler; nullptr restores the default. Safe to call concurrently with Record.
void RegisterHandler(std::shared_ptr<Handler> handler);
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
