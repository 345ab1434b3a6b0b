/*
 * Hashes input as a binary tree. Update cuts the data into 1024-byte chunks of sixteen 64-byte
 * blocks, Compress chains the blocks of a chunk, and PushChunkCv merges finished chunks into
 * subtrees kept on a stack. Update closes a block or chunk only once more input arrives, because
 * the last block and the root need flags that only Finalize can set. Finalize then folds the open
 * chunk with the stack and expands the root to the wanted length. The plain, keyed and derivation
 * modes share all of this and differ only in key words and mode flag.
 */
#include "core/common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "core/common/crypto/internal.h"
#include "core/common/crypto/secret.h"

namespace kh::crypto {

namespace {

using internal::LoadLe32;
using internal::StoreLe32;

// The SHA-256 initial values. They serve as the key in the unkeyed modes, and their first four
// words fill the third row of the state in each compression.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Flags are single bits that are or-ed together, so compressions with different roles never share
// an input. A plain hash of at most 64 bytes is one compression with 1 | 2 | 8 = 11.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Message word order of each of the 7 rounds: the identity, then the fixed permutation applied
// again before every round.
constexpr auto kSchedule = [] {
  // Row 1 equals the permutation itself, and row 2 applies it twice: s[2][0] = s[1][2] = 3.
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}();

// n must stay within 1..31, since a shift by 32 is undefined; G passes 16, 12, 8 and 7.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

// The compression function; out receives all 16 words of the extended output.
void Compress(const uint32_t cv[8], const uint8_t block[kBlockLen], uint32_t block_len,
              uint64_t counter, uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLe32(block + 4 * i);
  // clang-format off
  uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],  cv[6],  cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3],
                    uint32_t(counter), uint32_t(counter >> 32), block_len, flags};
  // clang-format on
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const auto& s = kSchedule[r];
    // Four calls mix the columns of the 4x4 state, then four mix its diagonals. Together they use
    // each message word once per round.
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    // The first eight words are the chaining value; the upper eight matter only for root output.
    // cv[i] is read after out[i] is written, so out must not overlap cv.
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

// A node whose compression is still to be done: either a chaining value for its parent or,
// with the root flag, the output stream.
struct Output {
  uint32_t cv[8];
  uint8_t block[kBlockLen];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t words[16];
    Compress(cv, block, block_len, counter, flags, words);
    std::memcpy(out, words, 32);
  }

  // Numbers the output blocks in place of the node's own counter, so each block can be computed
  // independently and a longer output extends a shorter one. For 200 bytes it compresses four
  // times and copies 64, 64, 64 and 8 bytes.
  void RootBytes(std::span<uint8_t> out) const {
    uint64_t output_block = 0;
    for (std::size_t off = 0; off < out.size(); off += kBlockLen, ++output_block) {
      uint32_t words[16];
      Compress(cv, block, block_len, output_block, flags | kRoot, words);
      uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) StoreLe32(bytes + 4 * i, words[i]);
      std::memcpy(out.data() + off, bytes, std::min(kBlockLen, out.size() - off));
    }
  }

  // A node can hold key words in cv and message bytes in block, so temporaries are wiped as well.
  ~Output() { SecureWipe(this, sizeof(*this)); }
};

// A parent's block is its two children's chaining values, left one first, so swapping them changes
// the hash. It starts from the key rather than from any earlier node, and its counter is zero
// wherever it sits in the tree.
Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                    uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  for (int i = 0; i < 8; ++i) {
    StoreLe32(o.block + 4 * i, left[i]);
    StoreLe32(o.block + 32 + 4 * i, right[i]);
  }
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// The first chunk starts from the key, as each later one does in Update.
Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof(key_));
  std::memcpy(chunk_cv_, key, sizeof(chunk_cv_));
}

Blake3::~Blake3() {
  SecureWipe(key_, sizeof(key_));
  SecureWipe(chunk_cv_, sizeof(chunk_cv_));
  SecureWipe(block_, sizeof(block_));
  SecureWipe(cv_stack_, sizeof(cv_stack_));
}

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeySize> key) {
  uint32_t words[8];
  // The key bytes are read as little-endian words, so the result is the same on any host byte
  // order.
  for (int i = 0; i < 8; ++i) words[i] = LoadLe32(key.data() + 4 * i);
  Blake3 h(words, kKeyedHash);
  SecureWipe(words, sizeof(words));
  return h;
}

// Works in two passes: the context is hashed under its own flag to 32 bytes, and these become the
// key for hashing the material under another flag.
Blake3 Blake3::DeriveKey(std::span<const uint8_t> context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.Update(context);
  uint8_t context_key[32];
  context_hasher.Finalize(context_key);
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = LoadLe32(context_key + 4 * i);
  Blake3 h(words, kDeriveKeyMaterial);
  SecureWipe(context_key, sizeof(context_key));
  SecureWipe(words, sizeof(words));
  return h;
}

void Blake3::CompressBufferedBlock(bool last) {
  // A chunk of one block carries both the start and the end flag. chunk_cv_ must still hold the
  // key when blocks_compressed_ is 0.
  uint32_t flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u) | (last ? kChunkEnd : 0u);
  uint32_t words[16];
  Compress(chunk_cv_, block_, block_len_, chunk_counter_, flags, words);
  std::memcpy(chunk_cv_, words, 32);
  ++blocks_compressed_;
  block_len_ = 0;
}

// Adds the chaining value of chunk number total_chunks - 1 to the tree. Every completed pair of
// subtrees is merged at once, which leaves one stack entry per set bit of total_chunks. The last
// chunk is never pushed here, since the root must be compressed with the root flag.
void Blake3::PushChunkCv(const uint32_t cv[8], uint64_t total_chunks) {
  uint32_t merged[8];
  std::memcpy(merged, cv, sizeof(merged));
  // Each trailing zero bit of total_chunks stands for one finished pair. Pushing chunk 4 (binary
  // 100) merges it with chunk 3, then the result with the pair 1-2, leaving one entry; pushing
  // chunk 3 merges nothing. total_chunks must be at least 1, or the loop would not end.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    ParentOutput(cv_stack_[cv_stack_len_], merged, key_, flags_).ChainingValue(merged);
    total_chunks >>= 1;
  }
  std::memcpy(cv_stack_[cv_stack_len_++], merged, sizeof(merged));
}

void Blake3::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // A full chunk with input still to come: it is not the root, so close it.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      CompressBufferedBlock(/*last=*/true);
      PushChunkCv(chunk_cv_, chunk_counter_ + 1);
      ++chunk_counter_;
      // Chunks are independent leaves, so the next one starts from the key and not from the
      // previous chunk's value.
      std::memcpy(chunk_cv_, key_, sizeof(chunk_cv_));
      blocks_compressed_ = 0;
    }
    // Whole chunks straight from the input, as long as at least one more byte follows them.
    if (blocks_compressed_ == 0 && block_len_ == 0 && n > kChunkLen) {
      uint32_t cv[8], words[16];
      // A local chaining value is used, so chunk_cv_ keeps the key for the chunk that will be
      // buffered later.
      std::memcpy(cv, key_, sizeof(cv));
      for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
        uint32_t flags = flags_ | (b == 0 ? kChunkStart : 0u) |
                         (b == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0u);
        Compress(cv, p + b * kBlockLen, kBlockLen, chunk_counter_, flags, words);
        std::memcpy(cv, words, sizeof(cv));
      }
      PushChunkCv(cv, chunk_counter_ + 1);
      ++chunk_counter_;
      p += kChunkLen, n -= kChunkLen;
      continue;
    }
    // A full buffered block with input still to come is not the chunk's last block.
    if (block_len_ == kBlockLen) CompressBufferedBlock(/*last=*/false);
    // block_len_ is below 64 here, so at least one byte is taken and the loop advances. Stopping
    // at the block's end also keeps the data within the chunk, whose length is a multiple of 64.
    std::size_t take = std::min(n, kBlockLen - block_len_);
    std::memcpy(block_ + block_len_, p, take);
    block_len_ += uint8_t(take);
    p += take, n -= take;
  }
}

// Works on a copy of the open chunk, which leaves the hasher unchanged. Empty input needs no
// special case: it is a zero block of length 0.
void Blake3::Finalize(std::span<uint8_t> out) const {
  Output o;
  std::memcpy(o.cv, chunk_cv_, sizeof(o.cv));
  std::memcpy(o.block, block_, sizeof(o.block));
  // block_ may still hold bytes of an earlier block past block_len_, and these must not enter the
  // hash.
  std::memset(o.block + block_len_, 0, kBlockLen - block_len_);
  o.counter = chunk_counter_;
  o.block_len = block_len_;
  o.flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u) | kChunkEnd;
  // The stack top is the newest and smallest subtree, so folding runs downwards with the running
  // node on the right. For 4096 bytes the stack holds 1-2 and 3: open chunk 4 joins 3 first, then
  // 1-2. With an empty stack the chunk itself is the root.
  for (int i = cv_stack_len_; i > 0; --i) {
    uint32_t cv[8];
    o.ChainingValue(cv);
    o = ParentOutput(cv_stack_[i - 1], cv, key_, flags_);
  }
  o.RootBytes(out);
}

std::array<uint8_t, 32> Blake3::Finalize() const {
  std::array<uint8_t, 32> out;
  Finalize(out);
  return out;
}

std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> data) {
  Blake3 h;
  h.Update(data);
  return h.Finalize();
}

void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Blake3 h;
  h.Update(data);
  h.Finalize(out);
}

std::array<uint8_t, 32> Blake3KeyedHash(std::span<const uint8_t, 32> key,
                                        std::span<const uint8_t> data) {
  Blake3 h = Blake3::Keyed(key);
  h.Update(data);
  return h.Finalize();
}

void Blake3KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data,
                     std::span<uint8_t> out) {
  Blake3 h = Blake3::Keyed(key);
  h.Update(data);
  h.Finalize(out);
}

std::array<uint8_t, 32> Blake3DeriveKey(std::span<const uint8_t> context,
                                        std::span<const uint8_t> material) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  return h.Finalize();
}

// The context selects the key before any material is absorbed, so equal material under different
// contexts gives unrelated outputs.
void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material,
                     std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace kh::crypto
