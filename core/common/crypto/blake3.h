// BLAKE3: the plain hash, the keyed hash (a MAC/PRF under a 32-byte key) and key derivation
// (a context string of any bytes, then key material), each with output of any length.
//
// `Blake3` is streaming: Update any number of times, then Finalize into a buffer of any size;
// Finalize does not change the state, so more input may follow and a longer output's first
// bytes equal a shorter one's. The one-shot functions below wrap it.
//
// Constant time: the compression function uses additions, rotations and xors only; the running
// time depends on the input length alone. Keys and derived context keys are wiped when the
// hasher is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kh::crypto {

class Blake3 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kDefaultOutSize = 32;

  // Plain hash.
  Blake3();
  // Keyed hash under `key`.
  static Blake3 Keyed(std::span<const uint8_t, kKeySize> key);
  // Key derivation under `context` (any bytes; by convention a fixed, globally unique string).
  // Update with the key material, then Finalize for the derived key.
  static Blake3 DeriveKey(std::span<const uint8_t> context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();

  void Update(std::span<const uint8_t> data);
  void Finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kDefaultOutSize> Finalize() const;

 private:
  Blake3(const uint32_t key[8], uint32_t flags);
  void PushChunkCv(const uint32_t cv[8], uint64_t total_chunks);
  void CompressBufferedBlock(bool last);

  uint32_t key_[8];
  uint32_t flags_;
  // The chunk being filled: its chaining value, counter, buffered block and progress.
  uint32_t chunk_cv_[8];
  uint64_t chunk_counter_ = 0;
  uint8_t block_[64] = {};
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per set bit of the chunk count (at most 54).
  uint32_t cv_stack_[54][8] = {};
  uint8_t cv_stack_len_ = 0;
};

std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> data);
void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out);
std::array<uint8_t, 32> Blake3KeyedHash(std::span<const uint8_t, 32> key,
                                        std::span<const uint8_t> data);
void Blake3KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data,
                     std::span<uint8_t> out);
std::array<uint8_t, 32> Blake3DeriveKey(std::span<const uint8_t> context,
                                        std::span<const uint8_t> material);
void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material,
                     std::span<uint8_t> out);

}  // namespace kh::crypto
