/*
 * Routes the process's log messages to an access and an error handler and can mask the IP
 * addresses in their text. A message arrives through a forwarder registered as the process
 * handler, which passes it to the logger; the logger picks a handler by message type, severity and
 * the DNS switch, and wraps the message so that masking happens when its text is asked for. The
 * mutex guards the handlers and the active flag: handling takes it shared, creation and closing
 * take it exclusively. Neither may log while holding it, because the message would come back to
 * the same mutex.
 */
#include "core/app/log/logger.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>

#include "core/app/log/conf.h"
#include "core/core/registry.h"

namespace kh::app::log {

namespace {

constexpr std::string_view kCaller = "app/log";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An index equal to the text size gives 0, which the matchers rely on when the text ends right
// after a dot or colon.
size_t RunOf(std::string_view t, size_t i, bool (*pred)(char)) {
  size_t n = 0;
  while (i + n < t.size() && pred(t[i + n])) ++n;
  return n;
}

// The end of an IPv4 address starting at `i` (four dot-separated runs of one to three digits),
// or 0 when none starts there. The last run takes at most three digits.
size_t MatchIPv4(std::string_view t, size_t i, size_t* starts) {
  size_t p = i;
  for (int part = 0; part < 3; ++part) {
    size_t n = RunOf(t, p, IsDigit);
    // A run such as "1234" fails here and the caller retries one character later, so "1234.5.6.7"
    // matches from the "2".
    if (n == 0 || n > 3 || p + n >= t.size() || t[p + n] != '.') return 0;
    starts[part] = p;
    p += n + 1;
  }
  size_t n = RunOf(t, p, IsDigit);
  if (n == 0) return 0;
  starts[3] = p;
  return p + std::min<size_t>(n, 3);
}

// The end of a run of two to seven "group:" units (a group is up to four hex digits, possibly
// none) and a last group, starting at `i`; 0 when none starts there.
size_t MatchIPv6(std::string_view t, size_t i) {
  size_t p = i;
  int units = 0;
  while (units < 7) {
    size_t n = RunOf(t, p, IsHex);
    // An empty group passes, which is how "::" counts as two units: "::1" is two empty groups and
    // the last group "1".
    if (n > 4 || p + n >= t.size() || t[p + n] != ':') break;
    p += n + 1;
    ++units;
  }
  if (units < 2) return 0;
  return p + std::min<size_t>(RunOf(t, p, IsHex), 4);
}

std::string MaskIPv4(std::string_view t, int mask4) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    size_t starts[4];
    size_t end = IsDigit(t[i]) ? MatchIPv4(t, i, starts) : 0;
    if (!end) {
      out.push_back(t[i++]);
      continue;
    }
    if (mask4 == 0) {
      out += "[Masked IPv4]";
    } else {
      int keep = mask4 / 8;
      for (int part = 0; part < 4; ++part) {
        if (part) out += '.';
        if (part < keep) {
          // The next number's start minus one is the dot, so the kept text excludes it; the dots
          // are written separately above.
          size_t stop = part < 3 ? starts[part + 1] - 1 : end;
          out.append(t.substr(starts[part], stop - starts[part]));
        } else {
          out += '*';
        }
      }
    }
    i = end;
  }
  return out;
}

std::string MaskIPv6(std::string_view t, int mask6) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    size_t end = (IsHex(t[i]) || t[i] == ':') ? MatchIPv6(t, i) : 0;
    if (!end) {
      out.push_back(t[i++]);
      continue;
    }
    std::string_view match = t.substr(i, end - i);
    // Zero bits replaces the run without parsing it, so a clock time such as 12:30:45 is masked
    // too.
    if (mask6 == 0) {
      out += "Masked IPv6";
    } else {
      std::string text(match);
      uint8_t ip[16];
      // inet_pton needs a terminated string, hence the copy. Runs it rejects are written back
      // unchanged.
      if (inet_pton(AF_INET6, text.c_str(), ip) == 1) {
        // Clears the bits from mask6 on, highest bit of each byte first: for 32, the first one
        // cleared is the top bit of ip[4], and 2001:db8:85a3::1 becomes 2001:db8::/32.
        for (int bit = mask6; bit < 128; ++bit) ip[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, ip, buf, sizeof buf);
        out += fmt::format("{}/{}", buf, mask6);
      } else {
        out.append(match);
      }
    }
    i = end;
  }
  return out;
}

// A message whose text is masked when it is written.
class MaskedMessage final : public kh::log::Message {
 public:
  MaskedMessage(std::unique_ptr<kh::log::Message> inner, MaskWidths w) : inner_(std::move(inner)), w_(w) {}
  std::string String() const override { return MaskText(inner_->String(), w_); }

 private:
  std::unique_ptr<kh::log::Message> inner_;
  MaskWidths w_;
};

Result<int> ParseMaskNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "8x" fails. A number too large for int gives the same
  // message.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Error::New("", "strconv.Atoi: parsing \"", s, "\": invalid syntax");
  return v;
}

}  // namespace

std::string_view LogTypeName(LogType t) {
  switch (t) {
    case LogType::None: return "None";
    case LogType::Console: return "Console";
    case LogType::File: return "File";
    case LogType::Event: return "Event";
  }
  return "Unknown";
}

Result<MaskWidths> ParseMaskAddress(std::string_view mask) {
  if (mask.empty()) return MaskWidths{32, 128};
  if (mask == "quarter") return MaskWidths{8, 16};
  if (mask == "half") return MaskWidths{16, 32};
  if (mask == "full") return MaskWidths{0, 0};
  size_t plus = mask.find('+');
  // Without a plus sign, find gives npos and substr takes the whole text, so "8" and "8+" both
  // give 8 and 0.
  auto a = ParseMaskNumber(mask.substr(0, plus));
  if (!a) return a.error();
  // The sign needs its own test because -8 % 8 is 0.
  if (*a < 0 || *a > 32 || *a % 8 != 0)
    return Error::New(kCaller, "Log Mask: ipv4 mask must be divisible by 8 and between 0-32");
  int b = 0;
  if (plus != std::string_view::npos && plus + 1 < mask.size()) {
    auto r = ParseMaskNumber(mask.substr(plus + 1));
    if (!r) return r.error();
    b = *r;
  }
  if (b < 0 || b > 128) return Error::New(kCaller, "Log Mask: ipv6 mask must be between 0-128");
  return MaskWidths{*a, b};
}

std::string MaskText(std::string_view text, MaskWidths w) {
  std::string out(text);
  if (w.mask4 != 32) out = MaskIPv4(out, w.mask4);
  if (w.mask6 != 128) out = MaskIPv6(out, w.mask6);
  return out;
}

Result<std::shared_ptr<kh::log::BufferedHandler>> NewLogHandler(LogType type, const std::string& path) {
  switch (type) {
    case LogType::None:
      // Null is a success here: it means that messages for this target are dropped.
      return std::shared_ptr<kh::log::BufferedHandler>();
    case LogType::Console:
      return std::make_shared<kh::log::BufferedHandler>(kh::log::StdoutSink());
    case LogType::File: {
      // Opening now reports an unusable path while the logger is being created; the sink is given
      // the path, not this descriptor.
      auto fd = kh::log::OpenLogFile(path);
      if (!fd) return fd.error();
      ::close(*fd);
      return std::make_shared<kh::log::BufferedHandler>(kh::log::FileSink(path));
    }
    case LogType::Event:
      break;
  }
  return Error::New(kCaller, "unable to create log handler for ", LogTypeName(type));
}

// The process-wide handler while a logger lives: passes messages to it. Holds it weakly, so that
// a logger dropped without Close (its instance failed to build) hands the process back its
// default handler.
class Instance::Forwarder final : public kh::log::Handler {
 public:
  explicit Forwarder(std::weak_ptr<Instance> l) : logger_(std::move(l)) {}
  void Handle(std::unique_ptr<kh::log::Message> msg) override {
    if (auto l = logger_.lock()) {
      l->Handle(std::move(msg));
      return;
    }
    // Unregister before recording again, or the message could be handed straight back to this
    // forwarder.
    kh::log::UnregisterHandler(this);
    kh::log::Record(std::move(msg));
  }

 private:
  std::weak_ptr<Instance> logger_;
};

Result<std::shared_ptr<Instance>> Instance::New(const Config& config) {
  // A bad mask fails before registration, so the process handler stays untouched.
  auto widths = ParseMaskAddress(config.MaskAddress);
  if (!widths) return widths.error();
  std::shared_ptr<Instance> l(new Instance());
  l->config_ = config;
  l->widths_ = *widths;
  l->mask_ = !config.MaskAddress.empty();
  l->dns_ = config.EnableDnsLog;
  l->active_ = true;
  // From registration on, other threads can enter Handle, so the settings it reads are complete by
  // now. Until the handlers are stored below, both are null and messages are dropped. An early
  // error return releases the last reference, and the destructor unregisters the forwarder.
  l->forwarder_ = std::make_shared<Forwarder>(l);
  kh::log::RegisterHandler(l->forwarder_);

  auto access = NewLogHandler(config.AccessLogType, config.AccessLogPath);
  if (!access) return Error::New(kCaller, "failed to initialize access logger").Base(access.error()).AtWarning();
  auto error = NewLogHandler(config.ErrorLogType, config.ErrorLogPath);
  if (!error) return Error::New(kCaller, "failed to initialize error logger").Base(error.error()).AtWarning();
  {
    std::unique_lock lock(l->mu_);
    l->access_ = std::move(*access);
    l->error_ = std::move(*error);
  }
  kh::log::LogError(Severity::Debug, Error::New(kCaller, "Logger started"));
  return l;
}

// Takes no lock: the forwarder can no longer obtain a reference once destruction begins. It also
// runs after Close, so closing the handlers and unregistering must tolerate being repeated.
Instance::~Instance() {
  if (forwarder_) kh::log::UnregisterHandler(forwarder_.get());
  if (access_) access_->Close();
  if (error_) error_->Close();
}

Result<void> Instance::Close() {
  kh::log::LogError(Severity::Debug, Error::New(kCaller, "Logger closing"));
  // Waits for calls already inside Handle; later ones see the cleared flag and return.
  std::unique_lock lock(mu_);
  active_ = false;
  if (access_) access_->Close();
  if (error_) error_->Close();
  kh::log::UnregisterHandler(forwarder_.get());
  return {};
}

void Instance::Handle(std::unique_ptr<kh::log::Message> msg) {
  std::shared_lock lock(mu_);
  if (!active_) return;
  kh::log::BufferedHandler* target = nullptr;
  if (auto* g = dynamic_cast<const kh::log::GeneralMessage*>(msg.get())) {
    // Lower numbers are more severe: at Warning (2), Error (1) passes and Info (3) is dropped.
    if (static_cast<int>(g->severity()) <= static_cast<int>(config_.ErrorLogLevel)) target = error_.get();
  } else if (dynamic_cast<const kh::log::AccessMessage*>(msg.get())) {
    target = access_.get();
  } else if (dynamic_cast<const kh::log::DNSLog*>(msg.get())) {
    if (dns_) target = access_.get();
  } else {
    // Other message types go to the error handler whatever the level.
    target = error_.get();
  }
  if (!target) return;
  // Wrap last: the casts above would not recognise a wrapped message.
  if (mask_) msg = std::make_unique<MaskedMessage>(std::move(msg), widths_);
  target->Handle(std::move(msg));
}

Result<void> RegisterLogger() {
  KH_TRY(conf::SectionConfigs().Register("log", [] { return std::make_unique<LogRecord>(); }));
  return core::RegisterConfig<Config>([](const Context&, const Config& c) -> Result<core::ObjectPtr> {
    auto l = Instance::New(c);
    if (!l) return l.error();
    return core::ObjectPtr(*l);
  });
}

}  // namespace kh::app::log
