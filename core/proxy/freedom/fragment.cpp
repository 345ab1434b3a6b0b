/*
 * Cuts outgoing data into smaller writes, or a TLS handshake record into several records.
 * WriteMultiBuffer passes each non-empty buffer to WriteBlock, which counts it and chooses between
 * re-framing, plain cutting and an unchanged write. Piece lengths, piece limits and pauses are all
 * drawn by RandBetween. The count lives as long as the writer, so one writer has to serve the
 * whole connection for the packet range to mean anything.
 */
#include "core/proxy/freedom/fragment.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kh::freedom {

namespace asio = boost::asio;

uint64_t RandBetween(uint64_t a, uint64_t b) {
  if (a == b) return a;
  // For 13 and 10, lo is 10 and span is 3, so the result is 10, 11 or 12.
  uint64_t lo = std::min(a, b), span = std::max(a, b) - lo;
  // Rejection sampling keeps the draw uniform for any span.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  uint64_t r = 0;
  do {
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  } while (r >= limit);
  return lo + r % span;
}

std::vector<size_t> CutLengths(size_t total, const Fragment& f, uint64_t max_split) {
  std::vector<size_t> out;
  size_t pos = 0;
  for (uint64_t n = 1; pos < total; ++n) {
    uint64_t len = RandBetween(f.LengthMin, f.LengthMax);
    // Comparing with what is left avoids an overflowing sum. With total 10 and lengths of 4 the
    // pieces are 4, 4 and 2; with max_split 2 they are 4 and 6.
    if (len >= total - pos || (max_split > 0 && n >= max_split)) len = total - pos;
    out.push_back(static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
  }
  return out;
}

std::optional<TlsHelloSplit> SplitTlsHello(std::span<const uint8_t> block, const Fragment& f, uint64_t max_split) {
  if (block.size() <= 5 || block[0] != 22) return std::nullopt;
  // The length is big-endian: bytes 2 and 0 give 512, so the record takes 517 bytes with its
  // header.
  size_t record = 5 + (static_cast<size_t>(block[3]) << 8 | block[4]);
  if (block.size() < record) return std::nullopt;
  TlsHelloSplit out;
  auto payload = block.subspan(5, record - 5);
  size_t pos = 0;
  for (size_t len : CutLengths(payload.size(), f, max_split)) {
    std::vector<uint8_t> r(block.begin(), block.begin() + 3);
    // Two bytes are enough, since no piece is longer than the payload, whose own length came from
    // two bytes.
    r.push_back(static_cast<uint8_t>(len >> 8));
    r.push_back(static_cast<uint8_t>(len));
    r.insert(r.end(), payload.begin() + pos, payload.begin() + pos + len);
    out.records.push_back(std::move(r));
    pos += len;
  }
  // This is a view into block, not a copy, so the caller's buffer must outlive the split.
  out.rest = block.subspan(record);
  return out;
}

Task<void> FragmentWriter::Pause(uint64_t min_ms, uint64_t max_ms) {
  // Bounded to a day, so that huge settings cannot overflow the clock.
  uint64_t ms = std::min<uint64_t>(RandBetween(min_ms, max_ms), 24ull * 3600 * 1000);
  if (ms == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  // as_tuple returns a wait error as a value instead of throwing, and it is ignored here.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<Result<void>> FragmentWriter::WriteTlsHello(const TlsHelloSplit& split) {
  if (f_.IntervalMax > 0) {
    for (const auto& r : split.records) {
      KH_CO_TRY(co_await s_.write(asio::buffer(r)));
      co_await Pause(f_.IntervalMin, f_.IntervalMax);
    }
  } else {
    // With no pause wanted, the records are joined so that they go out in a single write.
    std::vector<uint8_t> all;
    for (const auto& r : split.records) all.insert(all.end(), r.begin(), r.end());
    KH_CO_TRY(co_await s_.write(asio::buffer(all)));
  }
  if (!split.rest.empty()) KH_CO_TRY(co_await s_.write(asio::buffer(split.rest.data(), split.rest.size())));
  co_return Ok();
}

Task<Result<void>> FragmentWriter::WriteCut(std::span<const uint8_t> block) {
  size_t pos = 0;
  // The piece limit is drawn anew for each block, and 0 means no limit. A pause follows the last
  // piece too, which also separates this block from the next.
  for (size_t len : CutLengths(block.size(), f_, RandBetween(f_.MaxSplitMin, f_.MaxSplitMax))) {
    KH_CO_TRY(co_await s_.write(asio::buffer(block.data() + pos, len)));
    pos += len;
    co_await Pause(f_.IntervalMin, f_.IntervalMax);
  }
  co_return Ok();
}

Task<Result<void>> FragmentWriter::WriteBlock(std::span<const uint8_t> block) {
  ++count_;
  // The range 0 to 1 selects the TLS mode, in which only the first write can change. Any other
  // range starting at 0 cuts every write; otherwise both ends are inclusive.
  if (f_.PacketsFrom == 0 && f_.PacketsTo == 1) {
    if (count_ == 1) {
      auto split = SplitTlsHello(block, f_, RandBetween(f_.MaxSplitMin, f_.MaxSplitMax));
      if (split) co_return co_await WriteTlsHello(*split);
    }
    co_return co_await s_.write(asio::buffer(block.data(), block.size()));
  }
  if (f_.PacketsFrom == 0 || (count_ >= f_.PacketsFrom && count_ <= f_.PacketsTo))
    co_return co_await WriteCut(block);
  co_return co_await s_.write(asio::buffer(block.data(), block.size()));
}

Task<Result<void>> FragmentWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (auto& b : mb) {
    // Skipped buffers do not raise the count, so they cannot use up a place in the packet range.
    if (b.IsEmpty()) continue;
    KH_CO_TRY(co_await WriteBlock(b.Bytes()));
  }
  co_return Ok();
}

}  // namespace kh::freedom
