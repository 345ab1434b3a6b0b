// The control server under clients that send too much, too slowly or too many at once: the real
// server in this process on a socket in a temporary directory, real Unix-domain connections.
// Only commands that change nothing on the host are executed here ("status", unknown names);
// long "connect" lines are never finished with a valid document.
#include "daemon/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol.h"

namespace kh::daemon {
namespace {

using namespace std::chrono_literals;

// One client connection with blocking writes.
class Conn {
 public:
  explicit Conn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes all of `bytes`; false when the server has closed the connection meanwhile.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What the server sends until it closes; nullopt when it has not closed within `limit`.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = 30s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;  // end, or reset after the answer
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server has neither answered nor closed yet.
  bool Waiting() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    limits_ = limits;
    char tmpl[] = "/tmp/kh_server_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/daemon.sock";
    // The listener is made here: listen() would create the system's /run/keelhaven.
    Listener l;
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(l.fd, SOMAXCONN), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.ctime = st.st_ctim;
    // The daemon it serves looks for what an earlier run left in the routing tables and removes
    // it; as root that would reach the host's own tables, so this test gets a network of its own.
    static const bool isolated = ::geteuid() != 0 || ::unshare(CLONE_NEWNET) == 0;
    ASSERT_TRUE(isolated) << "cannot leave the host's network namespace: " << std::strerror(errno);
    Options options;
    options.socket = path_;
    options.datDir = dir_;
    server_ = std::make_unique<ControlServer>(options, limits);
    thread_ = std::thread([this, l] { server_->Serve(l); });
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
      server_.reset();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Ask(std::string_view line) {
    Conn c(path_);
    EXPECT_TRUE(c.Send(std::string(line) + "\n"));
    auto answer = c.ReadToEnd();
    EXPECT_TRUE(answer.has_value()) << line;
    return answer.value_or("");
  }

  // Waits (up to 30 s) until `done` holds.
  template <typename F>
  bool Eventually(F done) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  ServerLimits limits_;
  std::string dir_, path_;
  std::unique_ptr<ControlServer> server_;
  std::thread thread_;
};

constexpr std::string_view kStatusOk = "{\"status\":\"ok\"}\n";

// Eight long "connect" lines arrive at once; "status" is answered while every one of them is
// provably still being sent, and each is answered in turn once it ends.
TEST_F(ServerTest, StatusIsAnsweredWhileLongCommandsAreStillBeingSent) {
  Start();
  const std::string part(1 << 20, 'x');
  std::vector<std::unique_ptr<Conn>> connects;
  for (int i = 0; i < 8; ++i) {
    connects.push_back(std::make_unique<Conn>(path_));
    ASSERT_TRUE(connects.back()->Send("{\"cmd\":\"connect\",\"config\":\"" + part));
  }
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), kStatusOk);
  for (auto& c : connects) {
    EXPECT_TRUE(c->Waiting());
    ASSERT_TRUE(c->Send(part));  // still being read
  }
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), kStatusOk);
  // Each line now ends without closing its object: refused after decoding, nothing executed.
  for (auto& c : connects) ASSERT_TRUE(c->Send("\"\n"));
  for (auto& c : connects) {
    auto answer = c->ReadToEnd();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind(R"({"status":"error","message":"invalid command: )", 0), 0u) << *answer;
  }
  EXPECT_TRUE(Eventually([&] { return server_->HeldBytes() == 0; })) << server_->HeldBytes();
}

TEST_F(ServerTest, AHugeUnknownCommandIsEchoedCut) {
  Start();
  const std::string name(2 << 20, 'a');
  EXPECT_EQ(Ask("{\"cmd\":\"" + name + "\"}"),
            fmt::format("{{\"status\":\"error\",\"message\":\"unknown command: {}... ({} bytes)\"}}\n",
                        std::string(kMaxEchoedCommand, 'a'), name.size()));
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), kStatusOk);
}

// The longest line is exact, wherever the line feed falls: a line of the limit is read, one byte
// more is refused even when its feed comes in the same read as the bytes past the limit.
TEST_F(ServerTest, TheLineLimitIsExact) {
  ServerLimits limits;
  limits.maxLine = 10000;
  Start(limits);
  auto line = [](size_t size) {
    std::string prefix = "{\"cmd\":\"";
    return prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
  };
  EXPECT_EQ(Ask(line(10000)).rfind(R"({"status":"error","message":"unknown command: )", 0), 0u);
  EXPECT_EQ(Ask(line(10001)), "{\"status\":\"error\",\"message\":\"invalid command: command line longer than 10000 bytes\"}\n");
}

// 24 clients each start a 63 MiB line and never end it (without a bound the daemon grew to
// 1.6 GiB). With the daemon's own limits it holds at most its budget; the clients beyond it are
// told so and closed, and short commands are still answered from the reserve.
TEST_F(ServerTest, UnfinishedLinesHoldNoMoreThanTheBudget) {
  Start();
  const std::string line = "{\"cmd\":\"connect\",\"config\":\"" + std::string(63 << 20, 'c');
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<Conn>(path_));
  std::vector<std::thread> senders;
  std::vector<char> sent(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) senders.emplace_back([&, i] { sent[i] = clients[i]->Send(line); });
  for (auto& t : senders) t.join();

  size_t held = 0, refused = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (clients[i]->Waiting()) {
      EXPECT_TRUE(sent[i]);
      ++held;
      continue;
    }
    ++refused;
    auto answer = clients[i]->ReadToEnd();
    ASSERT_TRUE(answer.has_value());
    // The answer is best effort: a client still sending may see the reset first.
    if (!answer->empty()) {
      EXPECT_EQ(*answer, fmt::format("{{\"status\":\"error\",\"message\":\"server busy: command lines in progress "
                                     "hold the limit of {} bytes, try again later\"}}\n",
                                     limits_.maxHeldBytes));
    }
  }
  // Which clients fit depends on how their lines grew side by side; at most two of the longest
  // fit beside the reserve.
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, 2u);
  EXPECT_EQ(held + refused, clients.size());
  EXPECT_LE(server_->PeakHeldBytes(), limits_.maxHeldBytes - limits_.maxReading * limits_.shortLine);
  EXPECT_GE(server_->HeldBytes(), held * (63u << 20));

  EXPECT_EQ(Ask(R"({"cmd":"status"})"), kStatusOk);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server_->HeldBytes() == 0; })) << server_->HeldBytes();
}

// A line must be complete within the time-out, counted from the connection's start: a client
// that trickles bytes is closed like an idle one; the others are served meanwhile.
TEST_F(ServerTest, UnfinishedLinesTimeOut) {
  ServerLimits limits;
  limits.lineTimeout = 1000ms;  // long enough for the status asked meanwhile on a busy machine
  Start(limits);
  const std::string want = "{\"status\":\"error\",\"message\":\"invalid command: no complete command line within 1000 ms\"}\n";

  Conn idle(path_);
  ASSERT_TRUE(idle.Send(R"({"cmd":"sta)"));
  Conn trickle(path_);
  std::atomic<bool> closed{false};
  std::thread dripper([&] {
    while (!closed && trickle.Send(" ")) std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), kStatusOk);

  EXPECT_EQ(idle.ReadToEnd(), want);
  auto answer = trickle.ReadToEnd();
  closed = true;
  dripper.join();
  EXPECT_EQ(answer, want);
  EXPECT_TRUE(Eventually([&] { return server_->Reading() == 0; }));
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), kStatusOk);
}

// Clients that open connections and never finish their line cannot use up the daemon's
// descriptors: beyond `maxReading` the one read longest is closed, so a new "status" is always
// read and answered.
TEST_F(ServerTest, TooManyUnfinishedLinesCloseTheOldest) {
  ServerLimits limits;
  limits.maxReading = 4;
  Start(limits);
  const std::string want = "{\"status\":\"error\",\"message\":\"server busy: more than 4 connections are sending their "
                           "command line, closing the oldest\"}\n";
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<Conn>(path_));
    ASSERT_TRUE(clients.back()->Send(R"({"cmd":"status")"));
  }
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), kStatusOk);  // closes client 6, the oldest then
  for (int i = 0; i < 7; ++i) EXPECT_EQ(clients[i]->ReadToEnd(), want) << i;
  for (int i = 7; i < 10; ++i) EXPECT_TRUE(clients[i]->Waiting()) << i;
  EXPECT_LE(server_->Reading(), 4u);
  // The ones left are still served when they end their line.
  ASSERT_TRUE(clients[9]->Send("}\n"));
  EXPECT_EQ(clients[9]->ReadToEnd(), kStatusOk);
}

}  // namespace
}  // namespace kh::daemon
