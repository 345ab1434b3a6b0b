/*
 * Turns a dialed connection, secured if the settings ask for it, into a raw byte stream by way of
 * an HTTP/1.1 upgrade. DialUpgrade connects, writes the request from BuildUpgradeRequest in one go
 * and wraps the connection in UpgradedStream, whose ReadReply takes the answer off the wire and
 * passes its head to CheckUpgradeReply. That check happens inside the dial or, with early data,
 * inside the first read. Afterwards the wrapper only forwards, once the bytes that arrived behind
 * the answer have been handed out. Dial adds logging and the destination to errors, and
 * RegisterHttpUpgradeTransport makes it reachable by name.
 */
#include "core/transport/internet/httpupgrade/httpupgrade.h"

#include <boost/asio/buffer.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstring>

#include "core/common/log/log.h"
#include "core/infra/conf/json.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/security.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tcp/http_header.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/websocket/config.h"

namespace kh::httpupgrade {

namespace asio = boost::asio;
namespace internet = transport::internet;
using internet::MemoryStreamConfig;

namespace {

constexpr std::string_view kComponent = "transport/internet/httpupgrade";

// Strips blanks from both ends but a carriage return only from the back, where a line cut at '\n'
// leaves it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Error Malformed(std::string_view what) { return Error::New(kComponent, "malformed HTTP response ", what); }

// The connection after the request: the first read takes the answer off the stream; bytes that
// came after it are kept and delivered before anything else is read.
class UpgradedStream final : public stream::Stream {
 public:
  explicit UpgradedStream(stream::StreamPtr inner) : inner_(std::move(inner)) {}
  using Stream::read_some;
  using Stream::write;

  // Reads and checks the answer (once).
  Task<Result<void>> ReadReply() {
    if (!first_) co_return first_error_;
    // Cleared before the first suspension, so the answer is consumed once even when reading it
    // fails. A second read started while this one waits would skip the check and compete for the
    // answer's bytes, so reads must not overlap.
    first_ = false;
    tcp::HeadReader reader;
    uint8_t chunk[4096];
    // The head may arrive in pieces, so chunks are fed until the reader reports its end.
    while (!reader.Done()) {
      auto n = co_await inner_->read_some(asio::buffer(chunk));
      if (!n) {
        first_error_ = n.error();
        co_return first_error_;
      }
      auto used = reader.Feed(std::span<const uint8_t>(chunk, *n));
      if (!used) {
        first_error_ = Error::New(kComponent, "unrecognized reply").Base(used.error());
        co_return first_error_;
      }
      // Feed reports how many bytes of this chunk belonged to the head; the rest is already
      // payload. If the chunk ends with "hello" after the blank line, those five bytes go to
      // pending_.
      if (reader.Done()) pending_.assign(chunk + *used, chunk + *n);
    }
    if (auto ok = CheckUpgradeReply(reader.head()); !ok) {
      first_error_ = ok.error();
      co_return first_error_;
    }
    co_return Result<void>();
  }

  // Stream
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override {
    // A failed check stays in first_error_, so every later read returns the same error and payload
    // that came with a refused answer is never delivered.
    if (first_ || first_error_) {
      if (auto r = co_await ReadReply(); !r) co_return r.error();
    }
    // Leftovers are handed out in as many reads as the caller's buffers need: "hello" with a
    // 3-byte buffer gives "hel" (pos_ 3), then "lo" (pos_ 5), and the store is reset. Returning
    // here without also reading inner_ avoids waiting for bytes when some are at hand.
    if (pos_ < pending_.size()) {
      size_t n = asio::buffer_copy(buffers, asio::buffer(pending_.data() + pos_, pending_.size() - pos_));
      pos_ += n;
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await inner_->read_some(buffers);
  }
  // Does not wait for the answer, which is what lets early payload follow the request directly.
  Task<Result<void>> write(stream::ConstBuffers buffers) override { co_return co_await inner_->write(buffers); }
  Task<Result<void>> shutdown_write() override { co_return co_await inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  net::Destination local_address() const override { return inner_->local_address(); }
  net::Destination remote_address() const override { return inner_->remote_address(); }
  // Bytes after the answer not yet read are held here: a caller stepping below must take them
  // through read_some first (nothing is pending once the answer's segment has been read).
  Stream* lower() override { return inner_.get(); }

 private:
  stream::StreamPtr inner_;
  bool first_ = true;
  Error first_error_;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
};

// Falls back to one shared default when the settings hold no Config of this type. The result is a
// reference, so the caller must keep the settings alive while using it.
const Config& TransportConfig(const MemoryStreamConfig& settings) {
  static const Config kDefault;
  auto own = core::SettingsAs<Config>(settings.ProtocolSettings);
  return own ? *own : kDefault;
}

// Settings are taken as a shared_ptr by value, so the coroutine frame keeps them, and the
// reference c, valid across each suspension.
Task<Result<stream::StreamPtr>> DialUpgrade(Context ctx, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings) {
  const Config& c = TransportConfig(*settings);
  auto conn = co_await internet::DialSystem(ctx, dest, settings->SocketSettings.get());
  if (!conn) {
    log::LogErrorf(ctx, kComponent, "failed to dial to ", dest.String());
    co_return conn.error();
  }
  std::string server_name;
  if (!settings->SecurityType.empty()) {
    // Only TLS settings supply a server name; with another security type it stays empty and
    // RequestHost has to work from the configured host and the destination.
    if (auto t = core::SettingsAs<tls::Config>(settings->SecuritySettings)) server_name = t->ServerName;
    // The request is HTTP/1.1 text and this kind of upgrade does not exist in HTTP/2, so TLS must
    // not negotiate "h2".
    Context sctx = internet::ContextWithDialSockopt(tls::ContextWithHttp11Only(ctx), settings->SocketSettings);
    auto secured = co_await internet::SecureClient(std::move(*conn), settings->SecurityType, settings->SecuritySettings,
                                                   sctx, dest);
    if (!secured) co_return secured.error();
    conn = std::move(secured);
  }
  std::string request = BuildUpgradeRequest(c, websocket::RequestHost(c.Host, server_name, dest));
  if (auto w = co_await (*conn)->write(asio::buffer(request)); !w) {
    (*conn)->close();
    co_return w.error();
  }
  auto upgraded = std::make_unique<UpgradedStream>(std::move(*conn));
  // Only zero or non-zero matters here: "ed=1" and "ed=2048" both skip the wait and leave a
  // refusal to surface at the first read.
  if (c.Ed == 0) {
    if (auto r = co_await upgraded->ReadReply(); !r) {
      upgraded->close();
      co_return r.error();
    }
  }
  co_return stream::StreamPtr(std::move(upgraded));
}

}  // namespace

Result<Config> ParseHttpUpgradeSettings(const boost::json::value& v) {
  Config c;
  if (v.is_null()) return c;
  conf::Decoder d;
  auto o = conf::Object::Of(d, v, "httpupgradeSettings");
  if (!o) return o.error();
  KH_TRY(o->Get("host", c.Host));
  std::string path;
  KH_TRY(o->Get("path", path));
  KH_TRY(o->Get("acceptproxyprotocol", c.AcceptProxyProtocol));
  if (const boost::json::value* h = o->Find("headers"); h && !h->is_null()) {
    if (!h->is_object()) return Error::New(conf::kCaller, "httpupgradeSettings: \"headers\" must be an object");
    for (const auto& [name, value] : h->as_object()) {
      // Compared in lower case, so "hOST" is refused too. The request builder writes its own Host
      // line, and an entry here would add a second.
      if (conf::Lower(name) == "host") return Error::New(conf::kCaller, "\"headers\" can't contain \"host\"");
      auto text = conf::DecodeString(d, value, "headers");
      if (!text) return text.error();
      c.Header[std::string(name)] = std::move(*text);
    }
  }
  // "/up?ed=1" becomes Path "/up" and Ed 1, so the parameter is not sent to the server.
  auto split = websocket::SplitEarlyDataPath(path);
  c.Path = std::move(split.path);
  c.Ed = split.ed;
  return c;
}

std::string BuildUpgradeRequest(const Config& c, std::string_view host) {
  utils::Headers h;
  // The map yields names in byte order, not in the order of the document.
  for (const auto& [name, value] : c.Header) h.Set(name, value);
  utils::TryDefaultHeadersWith(h, "ws");
  h.Set("Connection", "Upgrade");
  h.Set("Upgrade", "websocket");
  std::string out = "GET " + websocket::RequestPath(c.Path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  for (const auto& [name, value] : h.Fields()) out += name + ": " + value + "\r\n";
  // The blank line ends the head; the GET has no body, so whatever is written next is already
  // payload.
  out += "\r\n";
  return out;
}

// Walks the head line by line, cutting at '\n' and dropping a '\r' before it, so bare line feeds
// are accepted as well.
Result<void> CheckUpgradeReply(std::string_view head) {
  size_t eol = head.find('\n');
  if (eol == std::string_view::npos) return Malformed("status line");
  std::string_view status_line = Trim(head.substr(0, eol));
  if (status_line.rfind("HTTP/", 0) != 0) return Malformed("status line");
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return Malformed("status line");
  // Everything after the first space is the status, reason phrase included: "HTTP/1.1 101
  // Switching" gives "101 Switching" and is refused later. The version before the space is not
  // compared, so HTTP/1.0 passes.
  std::string_view status = Trim(status_line.substr(sp + 1));
  std::optional<std::string> upgrade, connection;
  for (size_t pos = eol + 1; pos < head.size();) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed("header line");
    std::string name = conf::Lower(line.substr(0, colon));
    std::string value = conf::Lower(Trim(line.substr(colon + 1)));
    // Only the first of repeated headers counts: "Upgrade: x" followed by "Upgrade: websocket" is
    // refused.
    if (name == "upgrade" && !upgrade) upgrade = value;
    if (name == "connection" && !connection) connection = value;
  }
  // An absent header is an empty optional, which equals no string, so it is refused like a wrong
  // value. Values must match whole: "keep-alive, upgrade" does not pass.
  if (status != "101 Switching Protocols" || upgrade != "websocket" || connection != "upgrade")
    return Error::New(kComponent, "unrecognized reply");
  return {};
}

stream::StreamPtr NewUpgradedStream(stream::StreamPtr inner) { return std::make_unique<UpgradedStream>(std::move(inner)); }

Task<Result<stream::StreamPtr>> Dial(Context ctx, net::Destination dest, std::shared_ptr<const MemoryStreamConfig> settings) {
  log::LogInfo(ctx, kComponent, "creating connection to ", dest.String());
  auto conn = co_await DialUpgrade(ctx, dest, std::move(settings));
  // Keeps the cause beneath the new message, so the text names the destination first and then the
  // reason.
  if (!conn) co_return Error::New(kComponent, "failed to dial request to ", dest.String()).Base(conn.error());
  co_return conn;
}

// Stops at the first registration that fails and returns its error.
Result<void> RegisterHttpUpgradeTransport() {
  KH_TRY(internet::RegisterTransportDialer(
      "httpupgrade", [](Context ctx, net::Destination dest, internet::MemoryStreamConfigPtr settings) {
        return httpupgrade::Dial(std::move(ctx), std::move(dest), std::move(settings));
      }));
  KH_TRY(internet::RegisterProtocolConfigCreator("httpupgrade", [] { return std::make_shared<const Config>(); }));
  return internet::RegisterTransportSettingsBuilder(
      "httpupgrade", [](const boost::json::value& v) -> Result<core::TypedMessage> {
        auto c = ParseHttpUpgradeSettings(v);
        if (!c) return c.error();
        return core::TypedMessage(std::make_shared<const Config>(std::move(*c)));
      });
}

}  // namespace kh::httpupgrade
