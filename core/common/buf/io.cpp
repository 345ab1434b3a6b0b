/*
 * Moves MultiBuffers between streams: factories pick a reader and a writer to suit the stream,
 * adapters hand out data read earlier or gather small writes, and Copy pumps from one side to the
 * other. A MultiBuffer is moved on into the writer, so it has to be measured or inspected before
 * that call. Streams, wrapped readers and wrapped writers are held by reference and must outlive
 * the objects built on them.
 */
#include "core/common/buf/io.h"

#include <boost/container/small_vector.hpp>

#include "core/common/platform/env.h"
#include "core/common/signal/timer.h"

namespace kh::buf {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kComponent = "common/buf";
constexpr int32_t kMaxScatter = 8;

// Classification wrappers: their text is the cause's text.
Error ReadSide(Error e) { return Error::Wrap(errc::copy_read, std::move(e)); }
Error WriteSide(Error e) { return Error::Wrap(errc::copy_write, std::move(e)); }
}  // namespace

bool ScatterReadEnabled() {
  // Evaluated on the first call and kept for the life of the process; a later change of the flag
  // has no effect.
  static const bool enabled = [] {
    auto v = platform::EnvFlag("vela.buf.readv").GetValue("");
    return v.empty() || v == "auto" || v == "enable";
  }();
  return enabled;
}

std::unique_ptr<Reader> NewReader(stream::Stream& s) {
  // Datagram sockets are tested first, because a scatter read could spread one datagram over
  // several buffers and would not record its sender.
  if (s.is_datagram()) return std::make_unique<PacketReader>(s);
  if (s.native_handle() >= 0 && ScatterReadEnabled()) return std::make_unique<ScatterReader>(s);
  return std::make_unique<SingleReader>(s);
}

std::unique_ptr<Writer> NewWriter(stream::Stream& s) {
  // A gathering write on a datagram socket would join all the buffers into one datagram.
  if (s.is_datagram()) return std::make_unique<SequentialWriter>(s);
  return std::make_unique<GatheringWriter>(s);
}

Task<Result<MultiBuffer>> SingleReader::ReadMultiBuffer() {
  Buffer b = Buffer::New();
  auto space = b.FreeSpace();
  auto n = co_await s_.read_some(asio::mutable_buffer(space.data(), space.size()));
  if (!n) co_return n.error();
  b.Commit(static_cast<int32_t>(*n));
  MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return mb;
}

Task<Result<MultiBuffer>> ScatterReader::ReadMultiBuffer() {
  MultiBuffer mb;
  boost::container::small_vector<asio::mutable_buffer, kMaxScatter> iov;
  for (int32_t i = 0; i < count_; ++i) {
    mb.push_back(Buffer::New());
    auto space = mb.back().FreeSpace();
    iov.emplace_back(space.data(), space.size());
  }
  auto n = co_await s_.read_some(stream::MutableBuffers(iov.data(), iov.size()));
  if (!n) co_return n.error();
  size_t left = *n;
  int32_t filled = 0;
  // Shares the byte count out in order. With four buffers and 20000 bytes, three take 8192, 8192
  // and 3616, the fourth is erased and the next batch is 3. A partly filled buffer counts in
  // filled too.
  for (auto& b : mb) {
    if (left == 0) break;
    int32_t take = static_cast<int32_t>(std::min<size_t>(left, static_cast<size_t>(b.Available())));
    b.Commit(take);
    left -= static_cast<size_t>(take);
    ++filled;
  }
  mb.erase(mb.begin() + filled, mb.end());
  // Adapt the batch: shrink to what was used, grow when every buffer was filled.
  count_ = filled < count_ ? std::max(filled, 1) : std::min(count_ * 2, kMaxScatter);
  co_return mb;
}

Task<Result<MultiBuffer>> PacketReader::ReadMultiBuffer() {
  Buffer b = Buffer::New();
  auto space = b.FreeSpace();
  auto n = co_await s_.read_some(asio::mutable_buffer(space.data(), space.size()));
  if (!n) co_return n.error();
  b.Commit(static_cast<int32_t>(*n));
  b.SetUDP(s_.remote_address());
  MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return mb;
}

Task<Result<void>> GatheringWriter::WriteMultiBuffer(MultiBuffer mb) {
  // The entries point into the buffers of mb, which stay alive through the await because mb is a
  // by-value parameter held in the coroutine frame.
  boost::container::small_vector<asio::const_buffer, 16> iov;
  for (const auto& b : mb) {
    if (b.IsEmpty()) continue;
    iov.emplace_back(b.Bytes().data(), b.Bytes().size());
  }
  if (iov.empty()) co_return Ok();
  auto r = co_await s_.write(stream::ConstBuffers(iov.data(), iov.size()));
  co_return r;
}

Result<void> GatheringWriter::Close() {
  s_.close();
  return {};
}

Task<Result<void>> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  for (const auto& b : mb) {
    if (b.IsEmpty()) continue;
    auto r = co_await s_.write(asio::const_buffer(b.Bytes().data(), b.Bytes().size()));
    if (!r) co_return r;
  }
  co_return Ok();
}

Result<void> SequentialWriter::Close() {
  s_.close();
  return {};
}

Task<Result<MultiBuffer>> BufferedReader::ReadMultiBuffer() {
  if (!buffer_.empty()) {
    MultiBuffer out = std::move(buffer_);
    // A moved-from container has no promised content; clearing it makes sure that the next call
    // goes to r_.
    buffer_.clear();
    co_return out;
  }
  co_return co_await r_.ReadMultiBuffer();
}

Task<Result<size_t>> BufferedReader::Read(std::span<uint8_t> out) {
  if (buffer_.empty()) {
    auto mb = co_await r_.ReadMultiBuffer();
    if (!mb) co_return mb.error();
    buffer_ = std::move(*mb);
  }
  // May give fewer bytes than asked for: with 3 bytes held and 10 wanted it gives 3, without going
  // back to the source.
  co_return SplitBytes(buffer_, out);
}

Task<Result<uint8_t>> BufferedReader::ReadByte() {
  uint8_t c = 0;
  auto n = co_await Read({&c, 1});
  if (!n) co_return n.error();
  co_return c;
}

Task<Result<MultiBuffer>> BufferedReader::ReadAtMost(int32_t n) {
  if (buffer_.empty()) {
    auto mb = co_await r_.ReadMultiBuffer();
    if (!mb) co_return mb.error();
    buffer_ = std::move(*mb);
  }
  co_return SplitSize(buffer_, n);
}

Task<Result<int64_t>> BufferedReader::WriteTo(Writer& w) {
  int64_t total = 0;
  for (;;) {
    auto mb = co_await ReadMultiBuffer();
    if (!mb) {
      if (mb.error().Is(errc::eof)) co_return total;
      co_return mb.error();
    }
    // The length is taken before the move below hands the buffers to the writer.
    total += Len(*mb);
    auto r = co_await w.WriteMultiBuffer(std::move(*mb));
    if (!r) co_return r.error();
  }
}

Task<Result<void>> BufferedWriter::Flush() {
  if (!buffer_.Valid() || buffer_.IsEmpty()) co_return Ok();
  MultiBuffer mb;
  // The move leaves buffer_ invalid, which makes the next buffered Write take a new one. If the
  // write fails, these bytes are gone and are not retried.
  mb.push_back(std::move(buffer_));
  co_return co_await w_.WriteMultiBuffer(std::move(mb));
}

Task<Result<size_t>> BufferedWriter::Write(std::span<const uint8_t> b) {
  if (!buffered_) {
    MultiBuffer mb;
    MergeBytes(mb, b);
    auto r = co_await w_.WriteMultiBuffer(std::move(mb));
    if (!r) co_return r.error();
    co_return b.size();
  }
  size_t total = 0;
  while (total < b.size()) {
    if (!buffer_.Valid()) buffer_ = Buffer::New();
    size_t n = std::min<size_t>(b.size() - total, static_cast<size_t>(buffer_.Available()));
    (void)buffer_.Write(b.subspan(total, n));
    total += n;
    // Flushing as soon as the buffer is full means that each pass starts with free space, so the
    // loop always advances. Writing 20000 bytes into an empty buffer causes two flushes and leaves
    // 3616 bytes held.
    if (buffer_.IsFull()) {
      auto r = co_await Flush();
      if (!r) co_return r.error();
    }
  }
  co_return total;
}

Task<Result<void>> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  if (!buffered_) co_return co_await w_.WriteMultiBuffer(std::move(mb));
  // Cleared before the first write, so the request is used up even when a write below fails.
  bool flush = std::exchange(flush_next_, false);
  for (auto& b : mb) {
    auto r = co_await Write(b.Bytes());
    if (!r) co_return r.error();
  }
  mb.clear();
  if (flush) {
    co_return co_await SetBuffered(false);
  }
  co_return Ok();
}

Task<Result<void>> BufferedWriter::SetBuffered(bool buffered) {
  // The mode changes before the flush, so direct mode stays on even if the flush fails.
  buffered_ = buffered;
  if (!buffered) co_return co_await Flush();
  co_return Ok();
}

DataHandler UpdateActivity(signal::ActivityTimer& timer) {
  // The timer is captured by reference and must outlive the handler; the same goes for the counter
  // in CountSize.
  return [&timer](const MultiBuffer&) { timer.Update(); };
}
DataHandler CountSize(int64_t& counter) {
  return [&counter](const MultiBuffer& mb) { counter += Len(mb); };
}

Task<Result<void>> Copy(Reader& r, Writer& w, std::initializer_list<DataHandler> handlers) {
  // An initializer_list does not own its elements; the vector copy keeps the handlers alive across
  // the awaits of the loop.
  co_return co_await Copy(r, w, std::vector<DataHandler>(handlers));
}

Task<Result<void>> Copy(Reader& r, Writer& w, const std::vector<DataHandler>& handlers) {
  for (;;) {
    auto mb = co_await r.ReadMultiBuffer();
    if (!mb) {
      if (mb.error().Is(errc::eof)) co_return Ok();
      co_return ReadSide(mb.error());
    }
    if (!IsEmpty(*mb)) {
      // Handlers run first because the write takes the buffers away. A byte counter therefore also
      // includes bytes whose write then fails.
      for (const auto& h : handlers) h(*mb);
      auto wr = co_await w.WriteMultiBuffer(std::move(*mb));
      if (!wr) co_return WriteSide(wr.error());
    }
  }
}

Task<Result<void>> CopyOnceTimeout(Reader& r, Writer& w, Duration d) {
  auto* tr = dynamic_cast<TimeoutReader*>(&r);
  if (!tr) co_return Error::New(kComponent, "not a TimeoutReader");
  auto mb = co_await tr->ReadMultiBufferTimeout(d);
  // Errors leave this function as they came, timeouts included, without the read-side or
  // write-side wrapper that Copy adds.
  if (!mb) co_return mb.error();
  co_return co_await w.WriteMultiBuffer(std::move(*mb));
}

bool IsReadError(const Error& e) { return e && e.code() == make_error_code(errc::copy_read); }
bool IsWriteError(const Error& e) { return e && e.code() == make_error_code(errc::copy_write); }

}  // namespace kh::buf
