// Sized byte pools: 2048, 8192, 32768 and 131072 bytes. A request takes the smallest pool that
// fits and falls back to a plain allocation above 131072; a freed area goes to the largest pool
// whose size it reaches (smaller areas are freed). Each thread keeps a small cache per pool so the
// steady state touches no lock and no allocator; caches spill to and refill from a shared stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kh::buf {

inline constexpr size_t kPoolSizes[] = {2048, 8192, 32768, 131072};
inline constexpr size_t kBufferSize = 8192;

struct PoolArea {
  uint8_t* data = nullptr;
  size_t cap = 0;
};

// An area of at least `size` bytes (its capacity may be larger).
PoolArea Alloc(size_t size);
// Returns an area obtained from Alloc (or any area allocated with ::operator new(cap)).
void Free(PoolArea area);

// Counters for tests and benchmarks: areas currently handed out by the pools.
int64_t OutstandingAreas();

}  // namespace kh::buf
