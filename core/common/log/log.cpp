#include "core/common/log/log.h"

#include <atomic>
#include <cstdio>

namespace kh::log {

namespace {
std::atomic<std::shared_ptr<Handler>>& Slot() {
  static std::atomic<std::shared_ptr<Handler>> slot;
  return slot;
}
}  // namespace

std::string GeneralMessage::String() const {
  return fmt::format("[{}] {}", SeverityName(severity_), content_.String());
}

void RegisterHandler(std::shared_ptr<Handler> handler) { Slot().store(std::move(handler)); }

void Record(std::unique_ptr<Message> msg) {
  if (auto h = Slot().load()) {
    h->Handle(std::move(msg));
    return;
  }
  auto* g = dynamic_cast<GeneralMessage*>(msg.get());
  if (g && static_cast<int>(g->severity()) > static_cast<int>(Severity::Warning)) return;
  std::string line = msg->String();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogError(Severity s, const Error& e) {
  Record(std::make_unique<GeneralMessage>(s, e.WithSeverity(s)));
}

}  // namespace kh::log

#include "core/common/session/session.h"

namespace kh::log {

void LogWithContext(const Context& ctx, Severity s, Error e) {
  LogError(s, session::WithSessionPrefix(ctx, std::move(e)));
}

}  // namespace kh::log
