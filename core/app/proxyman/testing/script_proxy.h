// Test helpers for handler and dispatcher tests: an in-memory outbound protocol whose Process is
// a function given by the test, the handler built around it through the object registry, and a
// reader that drains one side of a link.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/app/proxyman/outbound_handler.h"
#include "core/app/proxyman/outbound_manager.h"
#include "core/common/buf/multi_buffer.h"
#include "core/core/registry.h"

namespace kh::app::proxyman::testing {

using ProcessFn = std::function<Task<Result<void>>(Context, pipe::Link&, core::outbound::Dialer&)>;

struct ScriptSettings final : core::TypedSettings {
  KH_SETTINGS_TYPE("test.ScriptProxy");
  ProcessFn fn;
};

class ScriptProxy final : public core::outbound::Proxy {
 public:
  explicit ScriptProxy(ProcessFn fn) : fn_(std::move(fn)) {}
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override {
    co_return co_await fn_(std::move(ctx), link, dialer);
  }

 private:
  ProcessFn fn_;
};

inline void RegisterScriptProxy() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)core::RegisterConfig<ScriptSettings>([](const Context&, const ScriptSettings& s) -> Result<core::ObjectPtr> {
      return core::ObjectPtr(std::make_shared<ScriptProxy>(s.fn));
    });
  });
}

// A handler tagged `tag` whose protocol runs `fn`; `sender` may be null.
inline std::shared_ptr<Handler> MakeHandler(std::string tag, ProcessFn fn,
                                            std::shared_ptr<conf::SenderConfig> sender = nullptr,
                                            const Context& ctx = Context()) {
  RegisterScriptProxy();
  auto settings = std::make_shared<ScriptSettings>();
  settings->fn = std::move(fn);
  core::OutboundHandlerConfig config;
  config.Tag = std::move(tag);
  config.SenderSettings = std::move(sender);
  config.ProxySettings = std::move(settings);
  auto h = Handler::New(ctx, config);
  if (!h) return nullptr;
  return *h;
}

// A protocol that reads everything the inbound side sends until its end and returns that end.
struct Drained {
  std::mutex mu;
  std::string data;
  Error end;
};

inline Task<Error> Drain(buf::Reader& r, std::string& out) {
  for (;;) {
    auto mb = co_await r.ReadMultiBuffer();
    if (!mb) co_return mb.error();
    out += buf::ToString(*mb);
  }
}

}  // namespace kh::app::proxyman::testing
