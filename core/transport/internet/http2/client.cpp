#include "core/transport/internet/http2/client.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include "core/common/signal/notifier.h"

namespace kh::http2 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kCaller = "transport/internet/http2";

// Receive windows: large enough that one bulk body (a download, a gRPC stream) is not throttled
// to a window per round trip, small enough that a peer cannot make us buffer without bound.
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr uint32_t kMaxConcurrentStreams = 100;
// A write gathers at most this much of the session's output.
constexpr size_t kWriteBatch = 64 << 10;
// How long a closing session may take to flush its GOAWAY before the stream is cut.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// The request's header block for nghttp2, pointing into `request` (which must outlive the
// submission; nghttp2 copies the block). HTTP/2 requires lower-case field names; callers may
// pass the usual capitalised forms. Connection-specific fields of HTTP/1.1 make the request
// malformed in HTTP/2 and are left out ("host" is what ":authority" carries).
std::vector<nghttp2_nv> HeaderBlock(Request& request) {
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  std::vector<nghttp2_nv> nva;
  auto add = [&nva](const std::string& name, const std::string& value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  add(kMethod, request.method);
  add(kScheme, request.scheme);
  add(kAuthority, request.authority);
  add(kPath, request.path);
  for (auto& [name, value] : request.headers) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
        name == "upgrade" || name == "host" || (name == "te" && value != "trailers"))
      continue;
    add(name, value);
  }
  return nva;
}

struct StreamState {
  Response response;
  Error error;
  bool done = false;
  bool end_stream = false;   // the peer ended the response
  size_t header_bytes = 0;
  std::vector<uint8_t> request_body;
  size_t body_offset = 0;
  signal::Notifier finished;

  // Streaming requests (Call).
  bool streaming = false;
  bool got_headers = false;  // the final response headers arrived; later HEADERS are trailers
  bool in_trailers = false;
  std::vector<Header> trailers;
  std::vector<uint8_t> recv;  // received body not yet read, from recv_offset
  size_t recv_offset = 0;
  std::vector<uint8_t> send;  // body not yet taken by the session, from send_offset
  size_t send_offset = 0;
  bool send_eof = false;
  bool deferred = false;      // the data source waits for more body
  signal::Notifier readable;  // headers, data, end or failure
  signal::Notifier writable;  // the body taken, or failure

  void Finish(Error e) {
    if (done) return;
    done = true;
    error = std::move(e);
    finished.Signal();
    readable.Signal();
    writable.Signal();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(stream::StreamPtr stream, ConnectionOptions options)
      : stream_(std::move(stream)), options_(options), ex_(stream_->get_executor()) {}

  ~Session() {
    dying_ = true;
    if (session_) nghttp2_session_del(session_);
  }

  bool usable() const { return !failed_ && !closing_ && !goaway_; }

  static Task<Result<Response>> RoundTrip(std::shared_ptr<Session> self, Request request) {
    if (!self->usable()) co_return self->UnusableError();
    if (auto s = self->Start(); !s.ok()) co_return s.error();
    // The loops may run inline as they start: a stream that holds the peer's last bytes and its
    // end (a TLS layer with them buffered) fails the session before this request is registered,
    // and a request registered after that would wait forever.
    if (!self->usable()) co_return self->UnusableError();

    auto state = std::make_shared<StreamState>();
    std::vector<nghttp2_nv> nva = HeaderBlock(request);

    nghttp2_data_provider provider{};
    nghttp2_data_provider* prd = nullptr;
    if (!request.body.empty()) {
      state->request_body = std::move(request.body);
      provider.source.ptr = state.get();
      provider.read_callback = &Session::OnReadBody;
      prd = &provider;
    }
    // nghttp2 copies the header block; the strings above only need to live for this call.
    int32_t id = nghttp2_submit_request(self->session_, nullptr, nva.data(), nva.size(), prd, state.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) self->goaway_ = true;  // stream IDs used up
      co_return Error::New(kCaller, "failed to submit request: ", nghttp2_strerror(id));
    }
    self->streams_[id] = state;
    self->wake_writer_.Signal();

    auto waited = co_await state->finished.Wait();
    if (!waited.ok()) {
      // The caller gave up (cancellation or a time-out around this call): reset the stream so
      // that the peer stops sending; its state is dropped when the stream closes.
      if (!state->done && !self->failed_) {
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        self->wake_writer_.Signal();
      }
      co_return waited.error();
    }
    if (state->error) co_return state->error;
    co_return std::move(state->response);
  }

  // Submits a streaming request; its state is shared with the Call handle.
  static Result<std::pair<int32_t, std::shared_ptr<StreamState>>> OpenCall(std::shared_ptr<Session> self, Request request) {
    if (!self->usable()) return self->UnusableError();
    if (auto s = self->Start(); !s.ok()) return s.error();
    if (!self->usable()) return self->UnusableError();
    auto state = std::make_shared<StreamState>();
    state->streaming = true;
    std::vector<nghttp2_nv> nva = HeaderBlock(request);
    nghttp2_data_provider provider{};
    provider.source.ptr = state.get();
    provider.read_callback = &Session::OnReadCallBody;
    int32_t id = nghttp2_submit_request(self->session_, nullptr, nva.data(), nva.size(), &provider, state.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) self->goaway_ = true;
      return Error::New(kCaller, "failed to submit request: ", nghttp2_strerror(id));
    }
    self->streams_[id] = state;
    self->wake_writer_.Signal();
    return std::make_pair(id, std::move(state));
  }

  // The body a Call wrote has more bytes (or its end): the data source runs again.
  void ResumeCall(int32_t id, StreamState& st) {
    if (failed_ || st.done) return;
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
    wake_writer_.Signal();
  }

  // The reader took `n` bytes of a stream's body: the peer may send as much again.
  void Consumed(int32_t id, size_t n) {
    if (failed_) return;
    nghttp2_session_consume(session_, id, n);
    wake_writer_.Signal();
  }

  void ResetCall(int32_t id, StreamState& st) {
    if (st.done) return;
    st.Finish(Error::New(kCaller, "stream ", id, " canceled"));
    if (failed_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    wake_writer_.Signal();
  }

  void Close() {
    if (closing_ || failed_) return;
    closing_ = true;
    if (!started_) {
      Fail(Error::New(kCaller, "connection closed"));
      return;
    }
    // Requests in flight fail at once; the GOAWAY is flushed by the writer, which then closes the
    // stream. A peer that does not read gets a short grace before the stream is cut.
    for (auto& [id, st] : streams_) {
      st->Finish(Error::New(kCaller, "connection closed"));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer_.Signal();
    auto timer = std::make_shared<asio::steady_timer>(ex_, kCloseGrace);
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) {
      self->Fail(Error::New(kCaller, "connection closed"));
    });
  }

 private:
  Error UnusableError() const {
    if (failed_ && fail_error_) return Error::New(kCaller, "connection is not usable").Base(fail_error_);
    if (goaway_) return Error::New(kCaller, "connection is going away (GOAWAY received)");
    return Error::New(kCaller, "connection closed");
  }

  Result<void> Start() {
    if (started_) return Ok();
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New(kCaller, "out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The header bound is enforced per stream in OnHeader; nghttp2's own table limit stays.
    nghttp2_option_set_max_reserved_remote_streams(opt, 0);
    // Windows reopen as bodies are taken: at once for whole responses, as the reader reads for
    // streaming ones, so that a slow reader is not flooded.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Error::New(kCaller, "failed to create the HTTP/2 session: ", nghttp2_strerror(rv));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
         static_cast<uint32_t>(options_.stream_window > 0 ? options_.stream_window : kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.max_header_bytes)},
    };
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    if (rv != 0) return Error::New(kCaller, "failed to start the HTTP/2 session: ", nghttp2_strerror(rv));
    started_ = true;
    asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached);
    asio::co_spawn(ex_, WriteLoop(shared_from_this()), asio::detached);
    last_read_ = std::chrono::steady_clock::now();
    if (options_.read_idle_timeout.count() > 0) {
      watchdog_ = std::make_unique<asio::steady_timer>(ex_);
      asio::co_spawn(ex_, Watchdog(shared_from_this()), asio::detached);
    }
    return Ok();
  }

  // Ends the session: every request in flight fails with `err`, the stream beneath is closed and
  // both loops end.
  void Fail(Error err) {
    if (failed_) return;
    failed_ = true;
    fail_error_ = err;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) st->Finish(err);
    stream_->close();
    wake_writer_.Signal();
    if (watchdog_) watchdog_->cancel();
  }

  // Sends a PING after a quiet spell and fails the session when the peer stays silent after it.
  static Task<void> Watchdog(std::shared_ptr<Session> self) {
    using clock = std::chrono::steady_clock;
    while (!self->failed_) {
      self->watchdog_->expires_at(self->last_read_ + self->options_.read_idle_timeout);
      auto [ec] = co_await self->watchdog_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->failed_ || (ec && ec != asio::error::operation_aborted)) co_return;
      if (clock::now() - self->last_read_ < self->options_.read_idle_timeout) continue;
      auto pinged = clock::now();
      nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
      self->wake_writer_.Signal();
      self->watchdog_->expires_after(self->options_.ping_timeout);
      (void)co_await self->watchdog_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->failed_) co_return;
      if (self->last_read_ < pinged) {
        self->Fail(Error::New(kCaller, "health check failed: no answer to PING within ",
                              self->options_.ping_timeout.count(), " ms"));
        co_return;
      }
    }
  }

  static Task<void> ReadLoop(std::shared_ptr<Session> self) {
    std::vector<uint8_t> buf(64 << 10);
    while (!self->failed_) {
      auto n = co_await self->stream_->read_some(asio::buffer(buf));
      if (self->failed_) break;
      self->last_read_ = std::chrono::steady_clock::now();
      if (!n.ok()) {
        self->Fail(n.error().Is(errc::eof) ? Error::New(kCaller, "connection closed by peer").Base(n.error())
                                           : Error::New(kCaller, "failed to read from the connection").Base(n.error()));
        break;
      }
      ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.data(), *n);
      if (rv < 0) {
        self->Fail(Error::New(kCaller, "HTTP/2 protocol error: ", nghttp2_strerror(static_cast<int>(rv))));
        break;
      }
      // Received frames may call for output (SETTINGS ack, WINDOW_UPDATE, PING reply).
      self->wake_writer_.Signal();
    }
  }

  static Task<void> WriteLoop(std::shared_ptr<Session> self) {
    std::vector<uint8_t> out;
    while (!self->failed_) {
      out.clear();
      while (out.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->Fail(Error::New(kCaller, "HTTP/2 session error: ", nghttp2_strerror(static_cast<int>(n))));
          co_return;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (!out.empty()) {
        auto w = co_await self->stream_->write(asio::buffer(out));
        if (self->failed_) co_return;
        if (!w.ok()) {
          self->Fail(Error::New(kCaller, "failed to write to the connection").Base(w.error()));
          co_return;
        }
        continue;  // more may be ready (window updates freed room for body data)
      }
      if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
        // Both sides are done: after GOAWAY every remaining stream has ended.
        self->Fail(self->closing_ ? Error::New(kCaller, "connection closed")
                                  : Error::New(kCaller, "connection is going away (GOAWAY received)"));
        co_return;
      }
      if (self->closing_) {
        self->Fail(Error::New(kCaller, "connection closed"));
        co_return;
      }
      (void)co_await self->wake_writer_.Wait();
    }
  }

  static StreamState* StateOf(nghttp2_session* session, int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static ssize_t OnReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* st = static_cast<StreamState*>(source->ptr);
    size_t n = std::min(length, st->request_body.size() - st->body_offset);
    std::memcpy(buf, st->request_body.data() + st->body_offset, n);
    st->body_offset += n;
    if (st->body_offset == st->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static ssize_t OnReadCallBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) {
    auto* st = static_cast<StreamState*>(source->ptr);
    size_t avail = st->send.size() - st->send_offset;
    if (avail == 0) {
      if (st->send_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, avail);
    std::memcpy(buf, st->send.data() + st->send_offset, n);
    st->send_offset += n;
    if (st->send_offset == st->send.size()) {
      st->send.clear();
      st->send_offset = 0;
      st->writable.Signal();
    }
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = StateOf(session, frame->hd.stream_id);
    if (st && st->streaming && st->got_headers) {
      st->in_trailers = true;
      return 0;
    }
    // A final response after an informational (1xx) one replaces it.
    if (st && st->response.status >= 100 && st->response.status < 200) {
      st->response.status = 0;
      st->response.headers.clear();
    }
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (self->dying_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = StateOf(session, frame->hd.stream_id);
    if (!st || st->done) return 0;
    // Counted as HTTP/2 counts a header list: name, value and 32 bytes per field.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self->options_.max_header_bytes) {
      st->Finish(Error::New(kCaller, "response headers exceed ", self->options_.max_header_bytes, " bytes"));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (st->in_trailers) {
      st->trailers.emplace_back(std::string(n), std::string(v));
      return 0;
    }
    if (n == ":status") {
      int status = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
      if (ec != std::errc() || p != v.data() + v.size()) status = 0;
      st->response.status = status;
      return 0;
    }
    st->response.headers.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    if (self->dying_) return 0;
    auto* st = StateOf(session, id);
    if (!st || st->done) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    if (st->streaming) {
      // Bounded by the stream's window: the peer gets more room only as the reader reads.
      st->recv.insert(st->recv.end(), data, data + len);
      st->readable.Signal();
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    if (st->response.body.size() + len > self->options_.max_body) {
      st->Finish(Error::New(kCaller, "response body exceeds ", self->options_.max_body, " bytes"));
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->response.body.insert(st->response.body.end(), data, data + len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (self->dying_) return 0;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Streams above the last one the peer accepted are closed by nghttp2 (REFUSED_STREAM);
      // those below it run to their end. No new request goes out on this session.
      self->goaway_ = true;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto* st = StateOf(session, frame->hd.stream_id);
      if (st && st->streaming && !st->got_headers && st->response.status >= 200) {
        st->got_headers = true;
        st->readable.Signal();
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto* st = StateOf(session, frame->hd.stream_id)) {
        st->end_stream = true;
        st->readable.Signal();
      }
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    auto* self = static_cast<Session*>(user);
    if (self->dying_) return 0;
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto st = std::move(it->second);
    self->streams_.erase(it);
    if (st->end_stream && st->response.status >= 200) {
      st->Finish({});
    } else if (error_code == NGHTTP2_REFUSED_STREAM) {
      st->Finish(Error::New(kCaller, "request refused by the server (stream ", id, ")"));
    } else {
      st->Finish(Error::New(kCaller, "stream ", id, " closed before its response ended: ",
                            nghttp2_http2_strerror(error_code)));
    }
    return 0;
  }

  stream::StreamPtr stream_;
  ConnectionOptions options_;
  Executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  signal::Notifier wake_writer_;
  bool started_ = false;
  bool closing_ = false;
  bool failed_ = false;
  bool goaway_ = false;
  bool dying_ = false;
  Error fail_error_;
  std::chrono::steady_clock::time_point last_read_;
  std::unique_ptr<asio::steady_timer> watchdog_;
};

class CallImpl final : public Call {
 public:
  CallImpl(std::shared_ptr<Session> session, int32_t id, std::shared_ptr<StreamState> st)
      : session_(std::move(session)), id_(id), st_(std::move(st)) {}
  ~CallImpl() override { Cancel(); }

  Task<Result<Response>> ResponseHeaders() override {
    while (!st_->got_headers && !st_->done) (void)co_await st_->readable.Wait();
    if (!st_->got_headers) co_return Failure();
    Response r;
    r.status = st_->response.status;
    r.headers = st_->response.headers;
    co_return r;
  }
  Task<Result<void>> Write(std::span<const uint8_t> data) override {
    if (st_->done || st_->send_eof) co_return st_->done ? Failure() : Error(errc::closed_pipe);
    st_->send.insert(st_->send.end(), data.begin(), data.end());
    session_->ResumeCall(id_, *st_);
    while (st_->send.size() > st_->send_offset && !st_->done) (void)co_await st_->writable.Wait();
    if (st_->send.size() > st_->send_offset) co_return Failure();
    co_return Ok();
  }
  void CloseSend() override {
    if (st_->send_eof) return;
    st_->send_eof = true;
    session_->ResumeCall(id_, *st_);
  }
  Task<Result<size_t>> Read(std::span<uint8_t> out) override {
    for (;;) {
      size_t avail = st_->recv.size() - st_->recv_offset;
      if (avail > 0 && !out.empty()) {
        size_t n = std::min(avail, out.size());
        std::memcpy(out.data(), st_->recv.data() + st_->recv_offset, n);
        st_->recv_offset += n;
        if (st_->recv_offset == st_->recv.size()) {
          st_->recv.clear();
          st_->recv_offset = 0;
        }
        session_->Consumed(id_, n);
        co_return n;
      }
      if (st_->end_stream) co_return Error(errc::eof);
      if (st_->done) co_return Failure();
      (void)co_await st_->readable.Wait();
    }
  }
  const std::vector<Header>& trailers() const override { return st_->trailers; }
  Task<bool> WaitEnded(std::chrono::milliseconds limit) override {
    if (st_->done) co_return true;
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    co_await (st_->finished.Wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return st_->done;
  }
  void Cancel() override {
    if (!st_->done) session_->ResetCall(id_, *st_);
  }

 private:
  Error Failure() const { return st_->error ? st_->error : Error::New(kCaller, "stream ", id_, " ended"); }
  std::shared_ptr<Session> session_;
  int32_t id_;
  std::shared_ptr<StreamState> st_;
};

// The handle callers hold: dropping the last one closes the session, which the two loops would
// otherwise keep alive.
class ConnectionImpl final : public Connection {
 public:
  explicit ConnectionImpl(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  ~ConnectionImpl() override { session_->Close(); }
  Task<Result<Response>> RoundTrip(Request request) override { return Session::RoundTrip(session_, std::move(request)); }
  Result<std::unique_ptr<Call>> OpenCall(Request request) override {
    auto opened = Session::OpenCall(session_, std::move(request));
    if (!opened) return opened.error();
    return std::unique_ptr<Call>(std::make_unique<CallImpl>(session_, opened->first, std::move(opened->second)));
  }
  bool usable() const override { return session_->usable(); }
  void Close() override { session_->Close(); }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<Connection> NewConnection(stream::StreamPtr stream, ConnectionOptions options) {
  return std::make_shared<ConnectionImpl>(std::make_shared<Session>(std::move(stream), options));
}

}  // namespace kh::http2
