// Payload path benchmark: MultiBuffers through a Pipe between two threads, and the Copy loop
// between two socket pairs, each printed beside a plain memcpy of the same bytes measured in the
// same run, with the heap allocations per MiB moved.
//
//   pipe_bench [--quick]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/common/buf/io.h"
#include "core/common/pipe/pipe.h"
#include "core/common/stream/socket_stream.h"

namespace {

std::atomic<int64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using kh::Task;
using kh::buf::Buffer;
using kh::buf::MultiBuffer;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Baseline: memcpy of `total` bytes in 64 KiB pieces between two 1 MiB areas.
double MemcpyGBps(int64_t total) {
  std::vector<char> src(1 << 20, 'x'), dst(1 << 20);
  auto start = Clock::now();
  for (int64_t done = 0; done < total; done += 65536) {
    size_t off = static_cast<size_t>(done % (1 << 20));
    std::memcpy(dst.data() + off, src.data() + off, 65536);
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  return static_cast<double>(total) / Seconds(Clock::now() - start) / 1e9;
}

struct Figure {
  double gbps;
  double allocs_per_mib;
};

// A writer thread hands MultiBuffers of eight 8 KiB pooled buffers to the pipe; a reader thread
// takes them and releases them. No payload byte is copied on the way.
Figure PipeGBps(int64_t total) {
  auto [reader, writer] = kh::pipe::New(kh::pipe::WithSizeLimit(512 * 1024));
  asio::io_context wio, rio;
  int64_t received = 0;
  asio::co_spawn(wio, [&, w = writer.get()]() -> Task<void> {
    for (int64_t sent = 0; sent < total; sent += 8 * kh::buf::Size) {
      MultiBuffer mb;
      for (int i = 0; i < 8; ++i) {
        Buffer b = Buffer::New();
        b.Commit(kh::buf::Size);
        mb.push_back(std::move(b));
      }
      (void)co_await w->WriteMultiBuffer(std::move(mb));
    }
    (void)w->Close();
  }, asio::detached);
  asio::co_spawn(rio, [&, r = reader.get()]() -> Task<void> {
    for (;;) {
      auto mb = co_await r->ReadMultiBuffer();
      if (!mb) co_return;
      received += kh::buf::Len(*mb);
    }
  }, asio::detached);
  int64_t allocs0 = g_allocs.load();
  auto start = Clock::now();
  std::thread t([&] { wio.run(); });
  rio.run();
  t.join();
  double secs = Seconds(Clock::now() - start);
  int64_t allocs = g_allocs.load() - allocs0;
  return {static_cast<double>(received) / secs / 1e9, static_cast<double>(allocs) / (static_cast<double>(received) / (1 << 20))};
}

// Socket pair A -> Copy (scatter reader, gathering writer) -> socket pair B. A feeder thread
// writes A with plain write(2); a drain thread reads B with plain read(2).
Figure CopyGBps(int64_t total) {
  asio::io_context io;
  using Sock = asio::local::stream_protocol::socket;
  Sock a1(io), a2(io), b1(io), b2(io);
  asio::local::connect_pair(a1, a2);
  asio::local::connect_pair(b1, b2);
  int feed_fd = a1.release();
  int drain_fd = b2.release();
  kh::stream::UnixStream src(std::move(a2)), dst(std::move(b1));
  std::thread feeder([&] {
    std::vector<char> chunk(256 * 1024, 'y');
    for (int64_t sent = 0; sent < total;) {
      ssize_t n = ::write(feed_fd, chunk.data(), std::min<int64_t>(static_cast<int64_t>(chunk.size()), total - sent));
      if (n <= 0) break;
      sent += n;
    }
    ::close(feed_fd);
  });
  int64_t drained = 0;
  std::thread drain([&] {
    std::vector<char> chunk(256 * 1024);
    for (;;) {
      ssize_t n = ::read(drain_fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      drained += n;
    }
    ::close(drain_fd);
  });
  int64_t allocs0 = g_allocs.load();
  auto start = Clock::now();
  asio::co_spawn(io, [&]() -> Task<void> {
    auto r = kh::buf::NewReader(src);
    auto w = kh::buf::NewWriter(dst);
    (void)co_await kh::buf::Copy(*r, *w);
    dst.close();
  }, asio::detached);
  io.run();
  feeder.join();
  drain.join();
  double secs = Seconds(Clock::now() - start);
  int64_t allocs = g_allocs.load() - allocs0;
  return {static_cast<double>(drained) / secs / 1e9, static_cast<double>(allocs) / (static_cast<double>(drained) / (1 << 20))};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int64_t total = (quick ? 256LL : 4096LL) << 20;
  double memcpy_gbps = MemcpyGBps(total);
  Figure pipe = PipeGBps(total);
  Figure copy = CopyGBps(total / 2);
  std::printf("%-34s %10s %10s %14s\n", "case", "GB/s", "x memcpy", "allocs/MiB");
  std::printf("%-34s %10.2f %10.2f %14s\n", "memcpy (baseline)", memcpy_gbps, 1.0, "-");
  std::printf("%-34s %10.2f %10.2f %14.3f\n", "pipe, 2 threads, 64 KiB batches", pipe.gbps, pipe.gbps / memcpy_gbps, pipe.allocs_per_mib);
  std::printf("%-34s %10.2f %10.2f %14.3f\n", "copy, socket pair to socket pair", copy.gbps, copy.gbps / memcpy_gbps, copy.allocs_per_mib);
  return 0;
}
