// QUIC streams: writes kept as chunks until acknowledged, reads that reopen the flow-control
// windows as the application takes the data.
#include "core/transport/internet/quic/connection.h"

#include "core/transport/internet/quic/connection_internal.h"

namespace kh::quic {

// Dropping the handle abandons the stream in both directions, unless the stream or the connection
// is already over.
Stream::~Stream() {
  auto* s = conn_->impl_.get();
  auto it = s->streams.find(id_);
  if (it == s->streams.end()) return;
  if (!s->ended && !it->second.closed) {
    // Nobody will read or write this stream any more.
    ngtcp2_conn_shutdown_stream(s->conn, id_, 0);
    s->Flush();
  }
  // Erased by ID rather than by the iterator, which Flush may have outdated.
  s->streams.erase(id_);
}

// Copies the data into a chunk, then waits until all queued bytes, and the FIN if queued, are
// sent, not until they are acknowledged. With end at 3 and sent at 2, it waits for an event and
// returns once sent is 3.
Task<Result<void>> Stream::Write(std::span<const uint8_t> data, bool fin) {
  auto* s = conn_->impl_.get();
  auto it = s->streams.find(id_);
  if (it == s->streams.end() || it->second.fin_queued)
    co_return Error::New(kCaller, "QUIC stream ", id_, " is closed for writing");
  auto& st = it->second;
  if (!data.empty()) {
    st.chunks.emplace_back(data.begin(), data.end());
    st.end += data.size();
  }
  if (fin) st.fin_queued = true;
  s->Flush();
  for (;;) {
    // Looked up again on every turn, because the entry may be erased while this coroutine is
    // suspended.
    it = s->streams.find(id_);
    if (it == s->streams.end()) co_return Error::New(kCaller, "QUIC stream ", id_, " is gone");
    auto& cur = it->second;
    if (cur.write_failed || cur.reset) co_return Error::New(kCaller, "QUIC stream ", id_, " was reset by the peer");
    if (cur.sent == cur.end && (!cur.fin_queued || cur.fin_sent)) co_return Result<void>{};
    if (s->ended) co_return s->Ended();
    if (auto w = co_await s->WaitEvent(); !w.ok()) co_return w.error();
  }
}

// Buffered bytes come first, then the end of the stream as 0, then a reset, then the end of the
// connection, so data that arrived before a failure can still be read. With 10 bytes buffered and
// room for 4, it returns 4 and widens both windows by 4; the next call continues at recv_pos 4.
Task<Result<size_t>> Stream::Read(std::span<uint8_t> out) {
  auto* s = conn_->impl_.get();
  for (;;) {
    auto it = s->streams.find(id_);
    if (it == s->streams.end()) co_return Error::New(kCaller, "QUIC stream ", id_, " is gone");
    auto& st = it->second;
    size_t avail = st.recv.size() - st.recv_pos;
    if (avail > 0 && !out.empty()) {
      size_t n = std::min(avail, out.size());
      std::memcpy(out.data(), st.recv.data() + st.recv_pos, n);
      st.recv_pos += n;
      if (st.recv_pos == st.recv.size()) {
        st.recv.clear();
        st.recv_pos = 0;
      }
      // The consumed bytes open the flow-control windows again.
      if (!s->ended) {
        if (!st.closed) ngtcp2_conn_extend_max_stream_offset(s->conn, id_, n);
        // The connection window counts bytes of all streams, so it grows even when this stream is
        // closed.
        ngtcp2_conn_extend_max_offset(s->conn, n);
        s->Flush();
      }
      co_return n;
    }
    if (st.recv_fin) co_return size_t{0};
    if (st.reset) co_return Error::New(kCaller, "QUIC stream ", id_, " was reset by the peer (code ", st.app_error, ")");
    if (s->ended) co_return s->Ended();
    if (auto w = co_await s->WaitEvent(); !w.ok()) co_return w.error();
  }
}

// The stream ending early gives eof even after some bytes were read: 4 of 10 is an error, and the
// count is not reported.
Task<Result<void>> Stream::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await Read(out.subspan(got));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return Error(errc::eof);
    got += *n;
  }
  co_return Result<void>{};
}

// Ends both directions with the given code. write_failed makes a pending Write fail at its next
// check.
void Stream::Reset(uint64_t app_error) {
  auto* s = conn_->impl_.get();
  auto it = s->streams.find(id_);
  if (it == s->streams.end() || s->ended || it->second.closed) return;
  ngtcp2_conn_shutdown_stream(s->conn, id_, app_error);
  it->second.write_failed = true;
  s->Flush();
}

}  // namespace kh::quic
