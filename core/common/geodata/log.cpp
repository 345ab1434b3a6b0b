/*
 * Wraps a message in a core error and gives it to the installed handler, or to the core log when
 * there is none; it also makes random UUID text. Log copies the shared handler pointer under the
 * mutex and calls it after unlocking, so a handler may itself log or be replaced during the call.
 */
#include "core/common/geodata/log.h"

#include "core/common/log/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace kh::geodata {

namespace {

std::mutex& HandlerMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogHandler>& Handler() {
  static std::shared_ptr<const LogHandler> handler;
  return handler;
}

}  // namespace

void SetLogHandler(LogHandler handler) {
  std::lock_guard lock(HandlerMutex());
  // An empty function is stored as null, which sends Log back to the core log.
  Handler() = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
}

void Log(Severity severity, std::string message, Error inner) {
  Error e = Error::New(kCaller, message).WithSeverity(severity);
  if (inner) e = e.Base(std::move(inner));
  std::shared_ptr<const LogHandler> handler;
  {
    std::lock_guard lock(HandlerMutex());
    handler = Handler();
  }
  if (handler) {
    (*handler)(e);
  } else {
    log::LogError(severity, e);
  }
}

}  // namespace kh::geodata

#include <random>

namespace kh::geodata {

std::string NewUUID() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  uint8_t b[16];
  {
    std::lock_guard lock(mu);
    uint64_t a = rng(), c = rng();
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(a >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
  }
  // Sets the version and variant bits: 0xff becomes 0x4f in b[6] and 0xbf in b[8].
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace kh::geodata
