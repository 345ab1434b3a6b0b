/*
 * Hands out byte areas of fixed sizes from free lists: the calling thread's cache first, then a
 * shared stack under a mutex, then operator new. Free picks the list by the area's capacity, so it
 * must be given the capacity that Alloc returned, not the size asked for. Sizes above the largest
 * pool bypass both the lists and the outstanding count.
 */
#include "core/common/buf/pool.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace kh::buf {

namespace {

constexpr int kPools = 4;
constexpr size_t kThreadCacheMax = 64;

struct SharedStack {
  std::mutex mu;
  std::vector<uint8_t*> free;
  ~SharedStack() {
    for (uint8_t* p : free) ::operator delete(p);
  }
};

SharedStack& Shared(int i) {
  static SharedStack stacks[kPools];
  return stacks[i];
}

std::atomic<int64_t> g_outstanding{0};

struct ThreadCache {
  std::vector<uint8_t*> free[kPools];
  ~ThreadCache() {
    // An exiting thread passes its cached areas to the shared stacks, where other threads can pick
    // them up.
    for (int i = 0; i < kPools; ++i) {
      if (free[i].empty()) continue;
      auto& s = Shared(i);
      std::lock_guard lk(s.mu);
      s.free.insert(s.free.end(), free[i].begin(), free[i].end());
    }
  }
};

ThreadCache& Cache() {
  thread_local ThreadCache cache;
  return cache;
}

int PoolFor(size_t size) {
  for (int i = 0; i < kPools; ++i)
    if (size <= kPoolSizes[i]) return i;
  return -1;
}

// Largest pool whose size the area reaches.
int PoolOf(size_t cap) {
  for (int i = kPools - 1; i >= 0; --i)
    if (cap >= kPoolSizes[i]) return i;
  return -1;
}

}  // namespace

PoolArea Alloc(size_t size) {
  int i = PoolFor(size);
  if (i < 0) return {static_cast<uint8_t*>(::operator new(size)), size};
  g_outstanding.fetch_add(1, std::memory_order_relaxed);
  auto& local = Cache().free[i];
  if (local.empty()) {
    auto& s = Shared(i);
    std::lock_guard lk(s.mu);
    // Takes up to 32 areas under one lock, so the next allocations of this size need no mutex.
    size_t take = std::min(s.free.size(), kThreadCacheMax / 2);
    local.insert(local.end(), s.free.end() - take, s.free.end());
    s.free.resize(s.free.size() - take);
  }
  if (!local.empty()) {
    uint8_t* p = local.back();
    local.pop_back();
    return {p, kPoolSizes[i]};
  }
  return {static_cast<uint8_t*>(::operator new(kPoolSizes[i])), kPoolSizes[i]};
}

void Free(PoolArea area) {
  if (!area.data) return;
  int i = PoolOf(area.cap);
  if (i < 0 || area.cap > kPoolSizes[kPools - 1]) {  // plain allocations are freed
    ::operator delete(area.data);
    return;
  }
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  auto& local = Cache().free[i];
  local.push_back(area.data);
  // At 65 entries, 32 move to the shared stack and 33 stay, so a thread that hovers around the
  // limit does not lock on every call.
  if (local.size() > kThreadCacheMax) {
    auto& s = Shared(i);
    std::lock_guard lk(s.mu);
    size_t give = kThreadCacheMax / 2;
    s.free.insert(s.free.end(), local.end() - give, local.end());
    local.resize(local.size() - give);
  }
}

int64_t OutstandingAreas() { return g_outstanding.load(std::memory_order_relaxed); }

}  // namespace kh::buf
