/*
 * Checks the random draw, the cutting of lengths and the writer's modes against a stream that
 * records each write separately. The number of recorded writes shows where data was cut, and
 * joining them again shows that no byte was lost, changed or reordered. Since the upper bound of a
 * draw is exclusive, ranges such as 4 to 5 always give 4, which makes the exact counts in several
 * tests possible.
 */
#include "core/proxy/freedom/fragment.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/common/testing/run.h"
#include "core/common/testing/scripted_stream.h"

namespace kh::freedom {
namespace {

namespace asio = boost::asio;

// Every write call is recorded as one block.
using RecordingStream = kh::testing::ScriptedStream;

// The step of 7 shares no factor with 256, so the bytes repeat only after 256 positions, and two
// different seeds differ at every position. Swapped, shifted or mixed-up pieces therefore show up
// in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A TLS handshake record (type 22, version 3.1) around `payload_len` bytes.
std::vector<uint8_t> HandshakeRecord(size_t payload_len) {
  // The length goes in as two big-endian bytes, 512 as 2 and 0, so payload_len must stay below
  // 65536.
  std::vector<uint8_t> r = {22, 3, 1, static_cast<uint8_t>(payload_len >> 8), static_cast<uint8_t>(payload_len)};
  auto p = Pattern(payload_len, 1);
  r.insert(r.end(), p.begin(), p.end());
  return r;
}

struct Record {
  uint8_t type, major, minor;
  std::vector<uint8_t> payload;
};

// Parses consecutive TLS records as a receiver would.
std::vector<Record> ParseRecords(const std::vector<uint8_t>& bytes) {
  std::vector<Record> out;
  size_t pos = 0;
  // Stops when too few bytes remain for a header; the check after the loop then reports any stray
  // bytes.
  while (pos + 5 <= bytes.size()) {
    size_t len = static_cast<size_t>(bytes[pos + 3]) << 8 | bytes[pos + 4];
    EXPECT_LE(pos + 5 + len, bytes.size());
    out.push_back({bytes[pos], bytes[pos + 1], bytes[pos + 2],
                   std::vector<uint8_t>(bytes.begin() + pos + 5, bytes.begin() + pos + 5 + len)});
    pos += 5 + len;
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

void WriteBlocks(asio::io_context& io, FragmentWriter& w, std::vector<std::vector<uint8_t>> blocks) {
  // The coroutine reads blocks and w through the lambda's captures. The lambda is a temporary that
  // lives until the end of this statement, so the task has to finish inside RunTask.
  auto r = testing::RunTask(io, [&]() -> Task<Result<void>> {
    for (auto& b : blocks) {
      // Each block gets its own WriteMultiBuffer call on the same writer, so the writer's count
      // carries on from one block to the next.
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, b);
      KH_CO_TRY(co_await w.WriteMultiBuffer(std::move(mb)));
    }
    co_return Ok();
  }());
  ASSERT_TRUE(r) << r.error().String();
}

TEST(RandBetween, BoundsAndOrder) {
  EXPECT_EQ(RandBetween(5, 5), 5u);
  for (int i = 0; i < 1000; ++i) {
    // Both argument orders must give 10, 11 or 12; the larger bound itself must never appear.
    uint64_t a = RandBetween(10, 13), b = RandBetween(13, 10);
    EXPECT_GE(a, 10u);
    EXPECT_LT(a, 13u);
    EXPECT_GE(b, 10u);
    EXPECT_LT(b, 13u);
  }
}

TEST(CutLengths, PiecesAndMaxSplit) {
  Fragment f{.LengthMin = 3, .LengthMax = 6};
  for (int i = 0; i < 200; ++i) {
    auto cut = CutLengths(100, f, 0);
    EXPECT_EQ(std::accumulate(cut.begin(), cut.end(), size_t{0}), 100u);
    // The last piece is left out because it takes whatever remains and may be shorter than 3.
    for (size_t k = 0; k + 1 < cut.size(); ++k) {
      EXPECT_GE(cut[k], 3u);
      EXPECT_LT(cut[k], 6u);
    }
    // Lengths are 3 to 5, so without a limit 100 bytes need at least 20 pieces. With a limit of 4,
    // the first three take 9 to 15 bytes and the fourth the other 85 to 91.
    auto limited = CutLengths(100, f, 4);
    ASSERT_EQ(limited.size(), 4u);
    EXPECT_EQ(std::accumulate(limited.begin(), limited.end(), size_t{0}), 100u);
  }
  EXPECT_TRUE(CutLengths(0, f, 0).empty());
}

TEST(FragmentWriter, TlsHelloSplitIntoRecordsInOneWrite) {
  const Fragment f{.PacketsFrom = 0, .PacketsTo = 1, .LengthMin = 100, .LengthMax = 200};
  const auto hello = HandshakeRecord(512);  // 517 bytes
  ASSERT_EQ(hello.size(), 517u);
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    RecordingStream s(io.get_executor());
    FragmentWriter w(s, f);
    WriteBlocks(io, w, {hello, Pattern(40, 9)});
    ASSERT_EQ(s.writes().size(), 2u);  // the records in one write, the second block whole
    EXPECT_EQ(s.writes()[1], Pattern(40, 9));
    auto records = ParseRecords(s.writes()[0]);
    // Pieces are 100 to 199 bytes. Two of them cover at most 398 of the 512 bytes, so there are at
    // least three; five of 100 leave 12 bytes, so there are at most six.
    ASSERT_GE(records.size(), 3u);
    ASSERT_LE(records.size(), 6u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].type, 22);
      EXPECT_EQ(records[i].major, 3);
      EXPECT_EQ(records[i].minor, 1);
      // The last record holds the remainder, so the length bounds do not apply to it.
      if (i + 1 < records.size()) {
        EXPECT_GE(records[i].payload.size(), 100u);
        EXPECT_LT(records[i].payload.size(), 200u);
      }
      joined.insert(joined.end(), records[i].payload.begin(), records[i].payload.end());
    }
    // The original header is left out of the comparison, because each new record carries its own.
    EXPECT_EQ(joined, std::vector<uint8_t>(hello.begin() + 5, hello.end()));
  }
}

TEST(FragmentWriter, TlsHelloWithIntervalWritesEachRecordAndTheRest) {
  // The lengths are always 10 and the pauses always 1 ms, so the number of writes is exact.
  const Fragment f{.PacketsFrom = 0, .PacketsTo = 1, .LengthMin = 10, .LengthMax = 11, .IntervalMin = 1,
                   .IntervalMax = 2};
  auto block = HandshakeRecord(35);
  // These bytes share the block with the record but lie beyond its declared length, so they must
  // come out unframed in a write of their own.
  auto tail = Pattern(7, 3);
  block.insert(block.end(), tail.begin(), tail.end());
  asio::io_context io;
  RecordingStream s(io.get_executor());
  FragmentWriter w(s, f);
  WriteBlocks(io, w, {block});
  ASSERT_EQ(s.writes().size(), 5u);  // 10 + 10 + 10 + 5, then the bytes after the record
  std::vector<uint8_t> all;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ParseRecords(s.writes()[i]).size(), 1u);
    all.insert(all.end(), s.writes()[i].begin(), s.writes()[i].end());
  }
  EXPECT_EQ(s.writes()[4], tail);
  auto records = ParseRecords(all);
  std::vector<uint8_t> joined;
  for (const auto& r : records) joined.insert(joined.end(), r.payload.begin(), r.payload.end());
  // Positions 5 to 40 are the 35 payload bytes between the header and the tail.
  EXPECT_EQ(joined, std::vector<uint8_t>(block.begin() + 5, block.begin() + 40));
}

TEST(FragmentWriter, TlsHelloLeavesOtherWritesAlone) {
  const Fragment f{.PacketsFrom = 0, .PacketsTo = 1, .LengthMin = 10, .LengthMax = 20};
  // Each case fails a different condition of SplitTlsHello: the type is 23, the block is one byte
  // short of its declared length, or there is nothing after the header.
  struct Case {
    const char* name;
    std::vector<uint8_t> first;
  } cases[] = {
      {"not a handshake", [] { auto r = HandshakeRecord(50); r[0] = 23; return r; }()},
      {"record incomplete", [] { auto r = HandshakeRecord(50); r.pop_back(); return r; }()},
      {"five bytes only", {22, 3, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RecordingStream s(io.get_executor());
    FragmentWriter w(s, f);
    // The second block would qualify by its content, but the first has already raised the count,
    // even though it was not split.
    WriteBlocks(io, w, {c.first, HandshakeRecord(50)});
    ASSERT_EQ(s.writes().size(), 2u) << c.name;
    EXPECT_EQ(s.writes()[0], c.first) << c.name;
    EXPECT_EQ(s.writes()[1], HandshakeRecord(50)) << c.name;  // only the first write is ever touched
  }
}

TEST(FragmentWriter, PacketRangeCutsOnlyThoseWrites) {
  // Writes are counted from 1 and both ends of the range are included.
  const Fragment f{.PacketsFrom = 1, .PacketsTo = 3, .LengthMin = 4, .LengthMax = 5};
  asio::io_context io;
  RecordingStream s(io.get_executor());
  FragmentWriter w(s, f);
  std::vector<std::vector<uint8_t>> blocks = {Pattern(20, 1), Pattern(20, 2), Pattern(20, 3), Pattern(20, 4)};
  WriteBlocks(io, w, blocks);
  ASSERT_EQ(s.writes().size(), 5u * 3 + 1);  // writes 1 to 3 in five 4-byte pieces, write 4 whole
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(s.writes()[i].size(), 4u);
  EXPECT_EQ(s.writes().back(), blocks[3]);
  std::vector<uint8_t> joined, want;
  // Joining all writes shows that cutting keeps the order across block boundaries as well.
  for (const auto& w2 : s.writes()) joined.insert(joined.end(), w2.begin(), w2.end());
  for (const auto& b : blocks) want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(joined, want);
}

TEST(FragmentWriter, EveryWriteWithMaxSplit) {
  // A range of 0 to 0 selects every write. The lengths are always 1 and the limit always 3, so
  // each 100-byte block becomes 1, 1 and 98 bytes.
  const Fragment f{.PacketsFrom = 0, .PacketsTo = 0, .LengthMin = 1, .LengthMax = 2, .MaxSplitMin = 3,
                   .MaxSplitMax = 4};
  asio::io_context io;
  RecordingStream s(io.get_executor());
  FragmentWriter w(s, f);
  WriteBlocks(io, w, {Pattern(100, 1), Pattern(100, 2)});
  ASSERT_EQ(s.writes().size(), 6u);  // three pieces each: two single bytes, then the rest
  EXPECT_EQ(s.writes()[2].size(), 98u);
  EXPECT_EQ(s.writes()[5].size(), 98u);
}

}  // namespace
}  // namespace kh::freedom
