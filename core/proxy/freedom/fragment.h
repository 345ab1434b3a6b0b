// Write fragmentation for TCP: the TLS-hello writer cuts the first TLS handshake record into
// several records, the general writer cuts chosen writes into pieces with pauses between them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/buf/io.h"
#include "core/proxy/freedom/config.h"

namespace kh::freedom {

// A cryptographically random whole number from the smaller of a and b up to, not including, the
// larger; a when they are equal.
uint64_t RandBetween(uint64_t a, uint64_t b);

// Piece lengths for a block of `total` bytes: each RandBetween(LengthMin, LengthMax), the piece
// that reaches the end (or, when max_split > 0, piece number max_split) takes all the rest.
std::vector<size_t> CutLengths(size_t total, const Fragment& f, uint64_t max_split);

// The TLS-hello split of `block`: when it is longer than 5 bytes, starts a handshake record (type
// 22) and holds that whole record, the record's payload cut by CutLengths, each piece framed as a
// record with the original type and version. `rest` is what follows the first record. Nothing when
// the block does not qualify.
struct TlsHelloSplit {
  std::vector<std::vector<uint8_t>> records;
  std::span<const uint8_t> rest;
};
std::optional<TlsHelloSplit> SplitTlsHello(std::span<const uint8_t> block, const Fragment& f, uint64_t max_split);

// A writer that fragments the writes to `s` as `f` says. Each buffer of a MultiBuffer is one write
// (counted from 1). Pauses between pieces are RandBetween(IntervalMin, IntervalMax) ms.
class FragmentWriter final : public buf::Writer {
 public:
  FragmentWriter(stream::Stream& s, Fragment f) : s_(s), f_(f) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  Task<Result<void>> WriteBlock(std::span<const uint8_t> block);
  Task<Result<void>> WriteTlsHello(const TlsHelloSplit& split);
  Task<Result<void>> WriteCut(std::span<const uint8_t> block);
  Task<void> Pause(uint64_t min_ms, uint64_t max_ms);

  stream::Stream& s_;
  Fragment f_;
  uint64_t count_ = 0;
};

}  // namespace kh::freedom
