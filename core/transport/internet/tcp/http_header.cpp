/*
 * Parses the "header" settings and carries out the HTTP disguise on a client stream.
 * ParseHeaderSettings fills an HttpHeaderConfig from the defaults and then the configured keys;
 * the Build functions turn one half of it into head text, drawing a random choice wherever a list
 * has several values. HttpHeaderClientStream shares the config read-only, puts a request head
 * before its first write and strips the response head on its first read. Two flags record which of
 * these one-time steps is behind it, and payload that arrived with the response head waits in
 * pending_.
 */
#include "core/transport/internet/tcp/http_header.h"

#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/tls/config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstring>

namespace kh::tcp {

namespace {
constexpr std::string_view kComponent = "transport/internet/headers/http";
constexpr std::string_view kConfComponent = "infra/conf";
namespace json = boost::json;
namespace asio = boost::asio;

// Gives an index below n, for example x = 7 with n = 3 gives 1. For n = 0 it still returns 0,
// which is no valid index, so callers test for an empty list first.
size_t Pick(size_t n) {
  if (n <= 1) return 0;
  uint32_t x = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x);
  return x % n;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wraps the specific error as the cause and raises the severity to Error, so the text reads
// "infra/conf: invalid TCP header config > " followed by the cause.
Error Invalid(const Error& cause) { return Error::New(kConfComponent, "invalid TCP header config").Base(cause).AtError(); }

Result<std::vector<std::string>> StringList(const json::value& v, std::string_view key) {
  return tls::JsonStringList(v, key);
}

Result<std::vector<HeaderEntry>> Headers(const json::value& v) {
  if (!v.is_object()) return Error::New(kConfComponent, "invalid value of \"headers\"");
  std::vector<HeaderEntry> out;
  for (const auto& [name, value] : v.get_object()) {
    auto list = StringList(value, name);
    if (!list) return list.error();
    // An empty list is refused here, so each configured header has at least one value to draw from
    // when a head is built.
    if (list->empty()) return Error::New(kConfComponent, "empty HTTP header value: ", std::string(name));
    out.push_back({std::string(name), std::move(*list)});
  }
  // Configured headers are sent ordered by name.
  std::sort(out.begin(), out.end(), [](const HeaderEntry& a, const HeaderEntry& b) { return a.Name < b.Name; });
  return out;
}

Result<std::string> String(const json::value& v, std::string_view key) {
  if (v.is_string()) return std::string(v.get_string());
  return Error::New(kConfComponent, "invalid value of \"", key, "\"");
}

// Joins the first line, one "Name: value" line per header and the closing blank line. Values are
// drawn anew on every call, so two heads from the same config may differ. With no headers, "GET /
// HTTP/1.1" becomes that line followed by two CRLF pairs, which is still a complete head.
std::string Head(std::string first_line, const std::vector<HeaderEntry>& headers) {
  std::string out = std::move(first_line);
  out += "\r\n";
  for (const auto& h : headers) {
    out += h.Name;
    out += ": ";
    // A header without values is written as its name, the colon and a space; the test keeps Pick's
    // 0 from indexing an empty list.
    if (!h.Value.empty()) out += h.Value[Pick(h.Value.size())];
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}
}  // namespace

RequestConfig DefaultRequest() {
  const utils::Identity& id = utils::Browser();
  RequestConfig r;
  // This order is the order on the wire, since only configured headers are sorted by name.
  r.Header = {
      {"Host", {"www.wikipedia.org", "www.bing.com"}},
      {"User-Agent", {id.ChromeUA}},
      {"Sec-CH-UA", {id.ChromeUACH}},
      {"Sec-CH-UA-Mobile", {"?0"}},
      {"Sec-CH-UA-Platform", {"Windows"}},
      {"Sec-Fetch-Mode", {"no-cors", "cors", "same-origin"}},
      {"Sec-Fetch-Dest", {"empty"}},
      {"Sec-Fetch-Site", {"none"}},
      {"Sec-Fetch-User", {"?1"}},
      {"Accept-Encoding", {"gzip, deflate"}},
      {"Connection", {"keep-alive"}},
      {"Pragma", {"no-cache"}},
  };
  return r;
}

ResponseConfig DefaultResponse() {
  ResponseConfig r;
  r.Header = {
      {"Content-Type", {"application/octet-stream", "video/mpeg"}},
      {"Transfer-Encoding", {"chunked"}},
      {"Connection", {"keep-alive"}},
      {"Pragma", {"no-cache"}},
      {"Cache-Control", {"private", "no-cache"}},
  };
  return r;
}

// Works in two steps because JSON keys may come in any order: the loop finds the type and
// remembers where the request and response are, and these are read only once the type is known to
// be "http".
Result<std::optional<HttpHeaderConfig>> ParseHeaderSettings(const json::value& header) {
  if (header.is_null()) return std::optional<HttpHeaderConfig>();
  if (!header.is_object()) return Invalid(Error::New(kConfComponent, "header settings must be an object"));
  std::string type = "none";
  // These point into the caller's JSON value, which outlives the call, so nothing is copied.
  const json::value* request = nullptr;
  const json::value* response = nullptr;
  for (const auto& [k, v] : header.get_object()) {
    std::string key = Lower(k);
    if (key == "type") {
      auto t = String(v, "type");
      if (!t) return Invalid(t.error());
      type = Lower(*t);
    } else if (key == "request") {
      request = &v;
    } else if (key == "response") {
      response = &v;
    }
  }
  // A missing type counts as "none". Returning here means that the request and response of a
  // disabled header are never checked.
  if (type == "none" || type.empty()) return std::optional<HttpHeaderConfig>();
  if (type != "http") return Invalid(Error::New(kConfComponent, "unknown header type: ", type));

  HttpHeaderConfig c;
  // Defaults go in first and each configured key overwrites its own field, so {"method": "POST"}
  // keeps version 1.1, the path "/" and the default headers.
  c.Request = DefaultRequest();
  c.Response = DefaultResponse();
  if (request && request->is_object()) {
    for (const auto& [k, v] : request->get_object()) {
      std::string key = Lower(k);
      if (key == "version") {
        auto s = String(v, "version");
        if (!s) return Invalid(s.error());
        c.Request.Version = *s;
      } else if (key == "method") {
        auto s = String(v, "method");
        if (!s) return Invalid(s.error());
        c.Request.Method = *s;
      } else if (key == "path") {
        auto l = StringList(v, "path");
        if (!l) return Invalid(l.error());
        // An empty path list keeps the default "/".
        if (!l->empty()) c.Request.Uri = *l;
      } else if (key == "headers") {
        auto h = Headers(v);
        if (!h) return Invalid(h.error());
        c.Request.Header = std::move(*h);  // replaces the whole default list
      }
    }
  }
  if (response && response->is_object()) {
    for (const auto& [k, v] : response->get_object()) {
      std::string key = Lower(k);
      // The three text fields share a branch; the lower-case key picks the field to set and also
      // names it in an error.
      if (key == "version" || key == "status" || key == "reason") {
        auto s = String(v, key);
        if (!s) return Invalid(s.error());
        (key == "version" ? c.Response.Version : key == "status" ? c.Response.Status : c.Response.Reason) = *s;
      } else if (key == "headers") {
        auto h = Headers(v);
        if (!h) return Invalid(h.error());
        c.Response.Header = std::move(*h);
      }
    }
  }
  return std::optional<HttpHeaderConfig>(std::move(c));
}

std::string BuildRequestHead(const RequestConfig& r) {
  // Both arms yield a std::string value, so the reference binds to a temporary that lives until
  // the end of the function.
  const std::string& uri = r.Uri.empty() ? std::string("/") : r.Uri[Pick(r.Uri.size())];
  return Head(r.Method + " " + uri + " HTTP/" + r.Version, r.Header);
}

std::string BuildResponseHead(const ResponseConfig& r) {
  return Head("HTTP/" + r.Version + " " + r.Status + " " + r.Reason, r.Header);
}

HttpHeaderClientStream::HttpHeaderClientStream(stream::StreamPtr inner, std::shared_ptr<const HttpHeaderConfig> config)
    : inner_(std::move(inner)), config_(std::move(config)) {}

Task<Result<void>> HttpHeaderClientStream::write(stream::ConstBuffers buffers) {
  if (request_sent_) co_return co_await inner_->write(buffers);
  // Set before the first suspension, so a later write never adds a second head, even if it starts
  // while this one is waiting.
  request_sent_ = true;
  // The head is a local of the coroutine, so its bytes stay valid until the inner write finishes.
  // Passing it with the caller's buffers in one call sends head and payload together without
  // copying the payload.
  std::string head = BuildRequestHead(config_->Request);
  std::vector<asio::const_buffer> all;
  all.reserve(buffers.size() + 1);
  all.push_back(asio::buffer(head));
  all.insert(all.end(), buffers.begin(), buffers.end());
  co_return co_await inner_->write(stream::ConstBuffers(all.data(), all.size()));
}

Task<Result<size_t>> HttpHeaderClientStream::read_some(stream::MutableBuffers buffers) {
  if (!response_read_) {
    HeadReader reader;
    uint8_t buf[4096];
    // The head may be spread over several reads or share one with payload, so reading goes on
    // until the reader has seen the blank line.
    while (!reader.Done()) {
      auto n = co_await inner_->read_some(asio::buffer(buf));
      if (!n) co_return n.error();
      auto used = reader.Feed(std::span<const uint8_t>(buf, *n));
      if (!used) co_return used.error();
      // Feed stops right after the blank line, and what follows is payload that must not be lost.
      // If 100 bytes arrive and the head ends at 80, the last 20 are kept.
      if (reader.Done()) pending_.assign(reinterpret_cast<const char*>(buf) + *used, *n - *used);
    }
    response_read_ = true;
  }
  // Kept payload is delivered before the inner stream is read again, which preserves byte order.
  // The result may be shorter than the buffers: with 7 bytes kept and buffers of 4 and 8, the
  // copies are 4 and 3 and the call returns 7.
  if (pending_pos_ < pending_.size()) {
    size_t total = 0;
    for (const auto& b : buffers) {
      size_t k = std::min(b.size(), pending_.size() - pending_pos_);
      std::memcpy(b.data(), pending_.data() + pending_pos_, k);
      pending_pos_ += k;
      total += k;
    }
    if (pending_pos_ == pending_.size()) {
      // Text and position are reset together, so the position never points past the end and
      // buffered() gives an empty view.
      pending_.clear();
      pending_pos_ = 0;
    }
    co_return total;
  }
  co_return co_await inner_->read_some(buffers);
}

}  // namespace kh::tcp
