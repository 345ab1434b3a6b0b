/*
 * Checks the Buffer window, the limits of its reads and writes, the pool count, and the
 * MultiBuffer functions that join, split and pack buffers. The pool count is process-wide, so it
 * is compared with a value taken at the start of the test. The split tests compare both halves
 * with substrings of the source data, so lost, doubled or reordered bytes show up.
 */
#include "core/common/buf/buffer.h"

#include <gtest/gtest.h>

#include "core/common/buf/multi_buffer.h"

namespace kh::buf {
namespace {

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Buffer, WindowOperations) {
  Buffer b = Buffer::New();
  EXPECT_EQ(b.Cap(), 8192);
  ASSERT_TRUE(b.WriteString("hello world").ok());
  EXPECT_EQ(std::string(b.View()), "hello world");
  b.Advance(6);
  EXPECT_EQ(std::string(b.View()), "world");
  // Negative positions count back from the end of the five bytes left: -2 becomes 3, so BytesFrom
  // gives bytes 3 to 4 and BytesTo gives bytes 0 to 2.
  auto tail = b.BytesFrom(-2);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "ld");
  auto head = b.BytesTo(-2);
  EXPECT_EQ(std::string(head.begin(), head.end()), "wor");
  auto mid = b.BytesRange(1, -1);
  EXPECT_EQ(std::string(mid.begin(), mid.end()), "orl");

  // Resize grows into zeroed bytes and can move the start.
  b.Resize(1, 8);
  // Both Resize arguments are relative to the current start: 8 - 1 leaves 7 bytes, the four of
  // "orld" and three new ones. The later Resize(0, -3) counts its end from the length, 7 - 3 = 4.
  ASSERT_EQ(b.Len(), 7);
  EXPECT_EQ(std::string(b.View().substr(0, 4)), "orld");
  EXPECT_EQ(b.Bytes()[4], 0);
  b.Resize(0, -3);
  EXPECT_EQ(std::string(b.View()), "orld");

  auto ext = b.Extend(3);
  EXPECT_EQ(ext.size(), 3u);
  EXPECT_EQ(ext[0], 0);
  EXPECT_EQ(b.Len(), 7);
}

TEST(Buffer, WritePastTheAreaKeepsWhatFits) {
  Buffer b = Buffer::New();
  std::string big(9000, 'x');
  auto r = b.Write(B(big));
  EXPECT_TRUE(r.error().Is(errc::buffer_full));
  EXPECT_EQ(b.Len(), 8192);
  EXPECT_TRUE(b.IsFull());
  EXPECT_FALSE(b.WriteByte('y').ok());
}

TEST(Buffer, ReadsConsumeAndEndAtEmpty) {
  Buffer b = Buffer::New();
  (void)b.WriteString("abc");
  uint8_t two[2];
  ASSERT_TRUE(b.ReadBytes(two).ok());
  EXPECT_EQ(two[0], 'a');
  uint8_t three[3];
  EXPECT_TRUE(b.ReadBytes(three).error().Is(errc::eof));  // consumes nothing
  EXPECT_EQ(*b.ReadByte(), 'c');
  EXPECT_TRUE(b.ReadByte().error().Is(errc::eof));
}

TEST(Buffer, PoolRecyclesAreas) {
  int64_t before = OutstandingAreas();
  {
    Buffer a = Buffer::New();
    Buffer b = Buffer::NewWithSize(100000);
    EXPECT_GE(b.Cap(), 100000);
    EXPECT_EQ(OutstandingAreas(), before + 2);
    Buffer moved = std::move(a);
    // The area must have one owner after the move; if both returned it, the count would end up
    // below its starting value.
    EXPECT_FALSE(a.Valid());
  }
  EXPECT_EQ(OutstandingAreas(), before);
  // Above the largest pool: a plain allocation, not counted.
  Buffer huge = Buffer::NewWithSize(200000);
  EXPECT_EQ(OutstandingAreas(), before);
  // Unmanaged memory is never returned to a pool.
  uint8_t raw[16] = {};
  Buffer u = Buffer::FromBytes(raw, 4, 16);
  EXPECT_EQ(u.Len(), 4);
  u.Release();
}

TEST(MultiBuffer, MergeSplitAndCompact) {
  MultiBuffer mb;
  std::string data(20000, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  MergeBytes(mb, B(data));
  ASSERT_EQ(mb.size(), 3u);
  EXPECT_EQ(Len(mb), 20000);
  EXPECT_EQ(ToString(mb), data);

  // Takes the first buffer whole and copies 1808 bytes out of the second, which keeps 6384; the
  // 5000 bytes split off next come out of those.
  MultiBuffer head = SplitSize(mb, 10000);
  EXPECT_EQ(ToString(head), data.substr(0, 10000));
  EXPECT_EQ(ToString(mb), data.substr(10000));

  std::string out(5000, 0);
  size_t n = SplitBytes(mb, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
  EXPECT_EQ(n, 5000u);
  EXPECT_EQ(out, data.substr(10000, 5000));
  EXPECT_EQ(ToString(mb), data.substr(15000));

  // Compact packs small buffers into the free space of the previous one.
  MultiBuffer small;
  // MergeMulti moves buffers without joining them, so five buffers of 10 bytes remain. MergeBytes
  // on the same list would have put all 50 bytes into one.
  for (int i = 0; i < 5; ++i) MergeMulti(small, [&] {
    MultiBuffer one;
    MergeBytes(one, B("0123456789"));
    return one;
  }());
  ASSERT_EQ(small.size(), 5u);
  small.insert(small.begin() + 2, Buffer::New());  // an empty buffer is dropped
  MultiBuffer packed = Compact(std::move(small));
  EXPECT_EQ(packed.size(), 1u);
  EXPECT_EQ(Len(packed), 50);

  EXPECT_TRUE(IsEmpty(MultiBuffer{}));
  MultiBuffer e;
  e.push_back(Buffer::New());
  EXPECT_TRUE(IsEmpty(e));
  EXPECT_TRUE(ReleaseMulti(std::move(packed)).empty());
}

TEST(MultiBuffer, SplitSizeAtEveryBoundary) {
  std::string data(3 * 8192 + 7, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  // The data takes four buffers, the last holding 7 bytes. The cuts cover nothing, one byte either
  // side of a buffer's end, exact ends, the full length and more than there is.
  for (int cut : {0, 1, 8191, 8192, 8193, 16384, 24583, 30000}) {
    MultiBuffer mb;
    MergeBytes(mb, B(data));
    MultiBuffer head = SplitSize(mb, cut);
    std::string h = ToString(head), t = ToString(mb);
    // substr throws when its start is past the end, so the cut of 30000 is capped at 24583.
    size_t c = std::min<size_t>(static_cast<size_t>(cut), data.size());
    EXPECT_EQ(h, data.substr(0, c)) << cut;
    EXPECT_EQ(t, data.substr(c)) << cut;
  }
}

}  // namespace
}  // namespace kh::buf
