/*
 * Turns log messages into text and passes each one to the installed handler, or to a
 * standard-error fallback while there is none. A single atomic slot holds that handler;
 * registering, unregistering and recording meet there without a lock. An error logged with a
 * context first gains its session prefix, then its severity, and is then recorded as a general
 * message.
 */
#include "core/common/log/log.h"

#include <atomic>

#include "core/common/log/writer.h"

namespace kh::log {

namespace {

// Being a function-local static, the slot is constructed on first use, so code that logs or
// registers during static initialization finds it ready.
std::atomic<std::shared_ptr<Handler>>& Slot() {
  static std::atomic<std::shared_ptr<Handler>> slot;
  return slot;
}

// The handler used while none is installed: standard error, through a buffered handler so that
// a blocked standard error never blocks the caller. Never destroyed (messages may arrive during
// static destruction).
BufferedHandler& DefaultHandler() {
  static auto* h = new BufferedHandler(StderrSink());
  return *h;
}

// Appends the decimal fraction of `v` / `unit` with trailing zeros removed (".5" for 500/1000).
void AppendFraction(std::string& out, uint64_t v, uint64_t unit) {
  // Without this return a whole multiple would have all its digits trimmed and leave a lone point.
  if (v % unit == 0) return;
  std::string digits;
  // Digits run from the highest place down, so leading zeros survive: 1050 with unit 1000 leaves r
  // = 50, which gives 0, 5, 0 and after trimming ".05".
  for (uint64_t u = unit / 10, r = v % unit; u > 0; u /= 10) {
    digits.push_back(static_cast<char>('0' + (r / u) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string GeneralMessage::String() const {
  return fmt::format("[{}] {}", SeverityName(severity_), content_.String());
}

std::string AccessMessage::String() const {
  std::string out = fmt::format("from {} {} {}", From.String(), Status, To.String());
  if (!Detour.empty()) out += fmt::format(" [{}]", Detour);
  if (!Reason.empty()) out += " " + Reason;
  if (!Email.empty()) out += " email: " + Email;
  return out;
}

std::string DNSLog::String() const {
  std::string out = fmt::format("{} {} {} -> [", Server, Status, Domain);
  for (size_t i = 0; i < Result.size(); ++i) {
    if (i) out += ", ";
    // IPText leaves IPv6 addresses without the brackets that String() would add.
    out += Result[i].IsIP() ? net::IPText(Result[i]) : Result[i].String();
  }
  out += ']';
  if (Elapsed.count() > 0) out += " " + FormatDuration(Elapsed);
  if (Err) out += " <" + Err.String() + ">";
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so that the most negative value has one too.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) {
    out += std::to_string(u / 1000);
    AppendFraction(out, u, 1000);
    return out + "\xC2\xB5s";  // µs
  }
  if (u < 1000000000) {
    out += std::to_string(u / 1000000);
    AppendFraction(out, u, 1000000);
    return out + "ms";
  }
  uint64_t secs = u / 1000000000;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h) out += std::to_string(h) + "h";
  // Zero minutes are still written once there are hours: 7200.5 s has h = 2, m = 0, s = 0 and
  // gives "2h0m0.5s".
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  AppendFraction(out, u % 1000000000, 1000000000);
  return out + "s";
}

void RegisterHandler(std::shared_ptr<Handler> handler) { Slot().store(std::move(handler)); }

void UnregisterHandler(const Handler* handler) {
  auto current = Slot().load();
  // The weak exchange may fail spuriously or because another thread replaced the handler. Either
  // way it reloads `current`, and the loop ends if that is a different handler.
  while (current && current.get() == handler) {
    if (Slot().compare_exchange_weak(current, nullptr)) return;
  }
}

std::shared_ptr<Handler> InstalledHandler() { return Slot().load(); }

void Record(std::unique_ptr<Message> msg) {
  // The loaded pointer shares ownership, so the handler stays alive through this call even if it
  // is unregistered meanwhile.
  if (auto h = Slot().load()) {
    h->Handle(std::move(msg));
    return;
  }
  // Larger severity values are less severe. Access and DNS records fail the cast, so this filter
  // does not apply to them.
  auto* g = dynamic_cast<GeneralMessage*>(msg.get());
  if (g && static_cast<int>(g->severity()) > static_cast<int>(Severity::Warning)) return;
  DefaultHandler().Handle(std::move(msg));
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
