// The block outbound ("blackhole" / "block"): swallows the flows routed to it. Nothing is dialed.
// A TCP flow may first receive a fixed HTTP 403 response; a UDP flow is absorbed until it has been
// idle for 30 to 90 seconds.
#pragma once

#include <memory>

#include "core/common/buf/io.h"
#include "core/core/config.h"
#include "core/core/features/outbound.h"

namespace kh::blackhole {

inline constexpr std::string_view kComponent = "proxy/blackhole";

// The bytes of the "http" response: a 403 with "Connection: close", lines ended by a line feed.
std::string_view HTTPResponseText();

// What the block outbound writes before closing.
class Response {
 public:
  virtual ~Response() = default;
  // Writes the response to `w` as one buffer; gives the number of bytes written (0 for none).
  virtual Task<Result<int32_t>> WriteTo(buf::Writer& w) const = 0;
};

struct NoneResponseConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.blackhole.NoneResponse");
};
struct HTTPResponseConfig final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.blackhole.HTTPResponse");
};

struct Config final : core::TypedSettings {
  KH_SETTINGS_TYPE("proxy.blackhole.Config");
  core::TypedMessage Response;  // NoneResponseConfig, HTTPResponseConfig, or null (none)
};

class Handler final : public core::outbound::Proxy {
 public:
  explicit Handler(const Config& c);
  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  std::unique_ptr<Response> response_;
};

// Registers the "blackhole"/"block" settings record, the "none" and "http" response records, and
// the creator of Handler.
Result<void> RegisterBlackhole();

}  // namespace kh::blackhole
