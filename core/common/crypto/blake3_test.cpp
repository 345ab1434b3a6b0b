/*
 * Checks BLAKE3 against two outside references, a file of official vectors and the b3sum program,
 * in the plain, keyed and derivation modes. Further tests cover finalizing midway and contexts
 * that contain a zero byte. Random data comes from generators with fixed seeds, so a failing case
 * can be repeated.
 */
#include "core/common/crypto/blake3.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "core/common/crypto/testing/vectors.h"

namespace kh::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// The period 251 is prime and does not divide the block or chunk length, so neighbouring chunks
// differ: byte 0 is 0 while byte 1024 is 20. Mixed-up chunks would therefore change the hash.
std::vector<uint8_t> Pattern(std::size_t len) {
  std::vector<uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = uint8_t(i % 251);
  return v;
}

// Feeds `data` to `h` in pieces of varying size.
void UpdateInPieces(Blake3& h, std::span<const uint8_t> data, uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t off = 0; off < data.size();) {
    // The sizes lie on both sides of the 64-byte block and the 1024-byte chunk, to reach the
    // buffered path and the whole-chunk path of Update.
    const std::size_t sizes[] = {1, 63, 64, 65, 1023, 1024, 1025, 5000};
    std::size_t piece = std::min(data.size() - off, sizes[rng() % 8]);
    h.Update(data.subspan(off, piece));
    off += piece;
  }
}

// The official vectors: inputs 0..102400 bytes, extended outputs of 131 bytes, all three modes.
TEST(Blake3, OfficialVectors) {
  const auto doc = testing::LoadJson("blake3/test_vectors.json");
  const auto& root = doc.as_object();
  const std::string key_text(root.at("key").as_string());
  std::array<uint8_t, 32> key;
  // Must stop the test on a mismatch, because the copy below trusts the text to fit the key array.
  ASSERT_EQ(key_text.size(), key.size());
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context(root.at("context_string").as_string());
  const auto& cases = root.at("cases").as_array();
  // Guards against a shortened file, with which the loop would pass while checking little.
  ASSERT_EQ(cases.size(), 35u);
  for (const auto& c : cases) {
    const auto& o = c.as_object();
    const auto len = std::size_t(o.at("input_len").as_int64());
    const auto input = Pattern(len);
    const auto want_hash = testing::HexField(o, "hash");
    const auto want_keyed = testing::HexField(o, "keyed_hash");
    const auto want_derive = testing::HexField(o, "derive_key");
    // The expected value sets the output length, so the extended output is compared in full.
    std::vector<uint8_t> out(want_hash.size());

    Blake3Hash(input, out);
    EXPECT_EQ(ToHex(out), ToHex(want_hash)) << "hash " << len;
    // The default 32-byte result has to be a prefix of the extended one.
    EXPECT_EQ(ToHex(Blake3Hash(input)), ToHex(std::span(want_hash).first(32))) << len;
    Blake3KeyedHash(key, input, out);
    EXPECT_EQ(ToHex(out), ToHex(want_keyed)) << "keyed " << len;
    EXPECT_EQ(ToHex(Blake3KeyedHash(key, input)), ToHex(std::span(want_keyed).first(32))) << len;
    Blake3DeriveKey(Bytes(context), input, out);
    EXPECT_EQ(ToHex(out), ToHex(want_derive)) << "derive " << len;
    EXPECT_EQ(ToHex(Blake3DeriveKey(Bytes(context), input)),
              ToHex(std::span(want_derive).first(32)))
        << len;

    // The same through the streaming interface with uneven pieces.
    Blake3 streamed = Blake3::Keyed(key);
    // Seeding with the length gives each case its own repeatable split.
    UpdateInPieces(streamed, input, uint32_t(len));
    streamed.Finalize(out);
    EXPECT_EQ(ToHex(out), ToHex(want_keyed)) << "streamed keyed " << len;
  }
}

// The first 1500 bytes leave one finished chunk on the stack and 476 bytes in the open one: seven
// compressed blocks and 28 buffered bytes. Finalize must disturb none of these for the second half
// to match the one-shot hash.
TEST(Blake3, FinalizeLeavesTheStateUsable) {
  const auto data = Pattern(3000);
  Blake3 h;
  h.Update(std::span(data).first(1500));
  const auto early = h.Finalize();
  EXPECT_EQ(early, Blake3Hash(std::span(data).first(1500)));
  h.Update(std::span(data).subspan(1500));
  EXPECT_EQ(h.Finalize(), Blake3Hash(data));
}

TEST(Blake3, ContextIsArbitraryBytes) {
  const uint8_t with_nul[] = {'a', 0, 'b', 0xFF};
  const uint8_t truncated[] = {'a'};
  // A context treated as a C string would end at the zero byte and equal the truncated one.
  EXPECT_NE(Blake3DeriveKey(with_nul, Bytes("material")),
            Blake3DeriveKey(truncated, Bytes("material")));
  EXPECT_EQ(Blake3DeriveKey(with_nul, Bytes("material")),
            Blake3DeriveKey(with_nul, Bytes("material")));
}

// b3sum (the BLAKE3 team's own Rust implementation, packaged by Debian) as an independent oracle
// on random inputs across chunk and tree boundaries, in all three modes, with short and long
// outputs.
std::string B3sum(std::vector<std::string> args, const std::vector<uint8_t>& data,
                  std::span<const uint8_t> key = {}) {
  // b3sum reads the key of its keyed mode from standard input, so the message has to come from a
  // file.
  testing::TempFile file(data);
  args.insert(args.begin(), "b3sum");
  args.push_back("--no-names");
  args.push_back(file.path().string());
  const auto r = testing::RunProgram(args, key);
  EXPECT_EQ(r.exit_status, 0) << "b3sum failed to run";
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sum) {
  std::mt19937 rng(7);
  std::array<uint8_t, 32> key;
  for (auto& b : key) b = uint8_t(rng());
  const std::string context = "keelhaven 2024 b3sum cross-check контекст";
  // 3073 bytes are three chunks plus one byte, while 65536 + 7 leaves 64 finished chunks merged
  // into a single stack entry beside a short open chunk.
  const std::size_t lengths[] = {0, 1, 64, 1023, 1024, 1025, 2048, 3073, 65536 + 7, (1 << 20) + 13};
  for (std::size_t len : lengths) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(rng());
    // One byte cuts the first output block short, and 200 bytes need four blocks.
    for (std::size_t out_len : {std::size_t{32}, std::size_t{1}, std::size_t{200}}) {
      const std::string l = std::to_string(out_len);
      std::vector<uint8_t> out(out_len);
      Blake3Hash(data, out);
      EXPECT_EQ(ToHex(out), B3sum({"-l", l}, data)) << len << "/" << out_len;
      Blake3KeyedHash(key, data, out);
      EXPECT_EQ(ToHex(out), B3sum({"--keyed", "-l", l}, data, key)) << len << "/" << out_len;
      Blake3DeriveKey(Bytes(context), data, out);
      EXPECT_EQ(ToHex(out), B3sum({"--derive-key", context, "-l", l}, data))
          << len << "/" << out_len;
    }
  }
}

}  // namespace
}  // namespace kh::crypto
