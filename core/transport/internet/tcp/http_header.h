// The HTTP header disguise of the raw TCP transport: a fake HTTP/1.1 request before the first
// bytes sent and a fake response before the first bytes received.
//
// The settings (`HttpHeaderConfig`) are built from the "header" object of "rawSettings" with
// the defaults filled in. The codec builds a request or response head (one random URI and one
// random value per header) and reads a head up to its blank line; HttpHeaderClientStream wraps a
// stream on the client side.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/stream/stream.h"

namespace boost::json {
class value;
}

namespace kh::tcp {

struct HeaderEntry {
  std::string Name;
  std::vector<std::string> Value;
};

struct RequestConfig {
  std::string Version = "1.1";
  std::string Method = "GET";
  std::vector<std::string> Uri = {"/"};
  std::vector<HeaderEntry> Header;
};

struct ResponseConfig {
  std::string Version = "1.1";
  std::string Status = "200";
  std::string Reason = "OK";
  std::vector<HeaderEntry> Header;
};

struct HttpHeaderConfig {
  RequestConfig Request;
  ResponseConfig Response;
};

// Default request and response settings (the header lists as documented). The request's
// "User-Agent" and "Sec-CH-UA" are the process's Chrome identity (kh_browser).
RequestConfig DefaultRequest();
ResponseConfig DefaultResponse();

// The "header" object of "rawSettings": nothing for type "none" (or no object), the settings for
// "http". Errors are wrapped in "invalid TCP header config".
Result<std::optional<HttpHeaderConfig>> ParseHeaderSettings(const boost::json::value& header);

// Builds a request or response head, ending with the blank line.
std::string BuildRequestHead(const RequestConfig& r);
std::string BuildResponseHead(const ResponseConfig& r);

// Incremental reader of a head: feed bytes until Done(); at most 8192 bytes of head.
class HeadReader {
 public:
  static constexpr size_t kMaxHead = 8192;
  // Consumes from `data` what belongs to the head; gives the number of bytes used. Fails when
  // the head grows beyond the limit.
  Result<size_t> Feed(std::span<const uint8_t> data);
  bool Done() const { return done_; }
  const std::string& head() const { return head_; }

 private:
  std::string head_;
  bool done_ = false;
};

// Client side: the request head goes out with the first write, the response head is read and
// dropped before the first read returns data. Later reads and writes pass through.
class HttpHeaderClientStream final : public stream::Stream {
 public:
  HttpHeaderClientStream(stream::StreamPtr inner, std::shared_ptr<const HttpHeaderConfig> config);
  using Stream::read_some;
  using Stream::write;
  Task<Result<size_t>> read_some(stream::MutableBuffers buffers) override;
  Task<Result<void>> write(stream::ConstBuffers buffers) override;
  Task<Result<void>> shutdown_write() override { co_return co_await inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  Executor get_executor() override { return inner_->get_executor(); }
  net::Destination local_address() const override { return inner_->local_address(); }
  net::Destination remote_address() const override { return inner_->remote_address(); }
  Stream* lower() override { return inner_.get(); }

  // Bytes after the response head not yet read (none once they have been delivered).
  std::string_view buffered() const { return std::string_view(pending_).substr(pending_pos_); }

 private:
  stream::StreamPtr inner_;
  std::shared_ptr<const HttpHeaderConfig> config_;
  bool request_sent_ = false;
  bool response_read_ = false;
  std::string pending_;
  size_t pending_pos_ = 0;
};

}  // namespace kh::tcp
