/*
 * Tests the buffered handler, the log file opener and the message texts. The handler tests replace
 * the real output with a recorder that can block writes or refuse to open, and that counts how
 * often it was opened and closed. As writing happens on a detached thread, they wait on a
 * condition or poll with a time limit before they check results. The text tests compare exact
 * strings and need no thread.
 */
#include "core/common/log/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

namespace kh::log {
namespace {

using namespace std::chrono_literals;

class Text final : public Message {
 public:
  explicit Text(std::string t) : t_(std::move(t)) {}
  std::string String() const override { return t_; }

 private:
  std::string t_;
};

// An output that records lines and can be held shut, like a console nobody reads. Shared with
// the sinks it opens: a writer task may outlive its test.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool blocked = false;
  int opened = 0;
  int closed = 0;
  bool fail_open = false;

  SinkOpener Opener() {
    // The opener holds a shared pointer to the recorder, and so does each sink, so a late writer
    // thread never touches a destroyed one.
    return [self = shared_from_this()]() -> Result<std::unique_ptr<LineSink>> {
      std::lock_guard lock(self->mu);
      if (self->fail_open) return Error::New("test", "cannot open");
      ++self->opened;
      return std::unique_ptr<LineSink>(new Sink(self));
    };
  }
  struct Sink : LineSink {
    explicit Sink(std::shared_ptr<Recorder> r) : r(std::move(r)) {}
    ~Sink() override {
      std::lock_guard lock(r->mu);
      ++r->closed;
    }
    void Write(std::string_view line) override {
      std::unique_lock lock(r->mu);
      // Waiting releases the mutex, so the test can still read the recorder or unblock it while a
      // write is held.
      r->cv.wait(lock, [&] { return !r->blocked; });
      r->lines.emplace_back(line);
      // Wakes WaitLines. The same condition variable also serves blocked writes, hence notify_all
      // rather than notify_one.
      r->cv.notify_all();
    }
    std::shared_ptr<Recorder> r;
  };
  // Waits (up to 10 s) until `n` lines were written.
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
  }
  void Block(bool b) {
    std::lock_guard lock(mu);
    blocked = b;
    cv.notify_all();
  }
};

// Polls for up to about 10 s (1000 times 10 ms), for handler state that has no condition variable
// to wait on.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BufferedHandler, WritesLinesWithADateAndTimePrefix) {
  auto rp = std::make_shared<Recorder>();
  Recorder& r = *rp;
  BufferedHandler h(r.Opener());
  h.Handle(std::make_unique<Text>("hello"));
  ASSERT_TRUE(r.WaitLines(1));
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello\n)");
  EXPECT_TRUE(std::regex_match(r.lines[0], line)) << r.lines[0];
}

TEST(BufferedHandler, ABlockedOutputHoldsAtMost128MessagesAndNeverBlocksTheCaller) {
  auto rp = std::make_shared<Recorder>();
  Recorder& r = *rp;
  BufferedHandler h(r.Opener());
  r.Block(true);
  h.Handle(std::make_unique<Text>("first"));  // taken by the writer, which then blocks writing it
  // An empty queue shows that the writer has taken "first" in a batch of its own, so all 128
  // places are free for the messages that follow.
  ASSERT_TRUE(Eventually([&] { return h.Queued() == 0; }));
  for (int i = 0; i < 1000; ++i) h.Handle(std::make_unique<Text>(fmt::format("m{}", i)));  // returns at once
  EXPECT_EQ(h.Queued(), BufferedHandler::kQueueSize);
  r.Block(false);
  ASSERT_TRUE(r.WaitLines(1 + BufferedHandler::kQueueSize));
  // Gives surplus lines, if there were any, time to appear before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.lines.size(), 1 + BufferedHandler::kQueueSize);  // the excess was dropped
  // The oldest messages are kept and later ones dropped: m0 to m127 fill the queue and m128 to
  // m999 are lost.
  EXPECT_NE(r.lines.back().find("m127"), std::string::npos);
}

TEST(BufferedHandler, TheWriterEndsWhenIdleAndTheNextMessageRestartsIt) {
  auto rp = std::make_shared<Recorder>();
  Recorder& r = *rp;
  // The short interval lets the idle end come within the polling limit instead of after a minute
  // or more.
  BufferedHandler h(r.Opener(), 30ms);
  h.Handle(std::make_unique<Text>("a"));
  ASSERT_TRUE(r.WaitLines(1));
  ASSERT_TRUE(Eventually([&] { return !h.WriterRunning(); }));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.opened, 1);
    EXPECT_EQ(r.closed, 1);  // the output closes with the task
  }
  h.Handle(std::make_unique<Text>("b"));
  ASSERT_TRUE(r.WaitLines(2));
  std::lock_guard lock(r.mu);
  // A second opening shows that "b" was written by a new task and not by the first one.
  EXPECT_EQ(r.opened, 2);
}

TEST(BufferedHandler, MessagesWaitWhenTheOutputCannotBeOpened) {
  auto rp = std::make_shared<Recorder>();
  Recorder& r = *rp;
  // Set without the lock because no writer thread exists yet; the later change takes it.
  r.fail_open = true;
  BufferedHandler h(r.Opener());
  h.Handle(std::make_unique<Text>("a"));
  // Handle has already set the running flag when it returns, so seeing it false means that the
  // writer tried to open and gave up.
  ASSERT_TRUE(Eventually([&] { return !h.WriterRunning(); }));
  EXPECT_EQ(h.Queued(), 1u);
  {
    std::lock_guard lock(r.mu);
    r.fail_open = false;
  }
  // This message only triggers the restart; the new writer then writes "a" and "b" together.
  h.Handle(std::make_unique<Text>("b"));
  ASSERT_TRUE(r.WaitLines(2));
}

TEST(BufferedHandler, CloseWritesWhatIsQueuedAndDropsLaterMessages) {
  auto rp = std::make_shared<Recorder>();
  Recorder& r = *rp;
  BufferedHandler h(r.Opener());
  // Blocking the output first makes sure that Close is called while "a" and "b" are still
  // unwritten.
  r.Block(true);
  h.Handle(std::make_unique<Text>("a"));
  h.Handle(std::make_unique<Text>("b"));
  h.Close();
  h.Handle(std::make_unique<Text>("c"));
  r.Block(false);
  ASSERT_TRUE(r.WaitLines(2));
  ASSERT_TRUE(Eventually([&] { return !h.WriterRunning(); }));
  std::lock_guard lock(r.mu);
  // The writer has ended, so no further line can come and "c" was certainly dropped.
  EXPECT_EQ(r.lines.size(), 2u);
}

TEST(OpenLogFile, CreatesWithMode0600AndRefusesSymbolicLinks) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kh-log-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  setenv("vela.location.log", dir, 1);  // the log directory
  std::string path = std::string(dir) + "/a.log";
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.ok()) << fd.error().String();
  struct stat st {};
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(*fd);
  // The link lies in the log directory itself, since the opener keeps only the last path component
  // and would look for the name there.
  std::string link = std::string(dir) + "/link.log";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(OpenLogFile(link).ok());
  // The directory must be empty before rmdir can remove it.
  unlink(link.c_str());
  unlink(path.c_str());
  rmdir(dir);
  unsetenv("vela.location.log");
}

TEST(Messages, AccessAndDnsTexts) {
  AccessMessage a;
  a.From = net::TCPDestination(net::ParseAddress("10.0.0.2"), 5555);
  a.To = net::TCPDestination(net::ParseAddress("example.com"), 443);
  a.Status = AccessMessage::kAccepted;
  EXPECT_EQ(a.String(), "from tcp:10.0.0.2:5555 accepted tcp:example.com:443");
  a.Detour = "tun >> proxy";
  a.Reason = "because";
  a.Email = "u@x";
  // The optional parts appear in a fixed order (detour, reason, email), whatever order they were
  // set in.
  EXPECT_EQ(a.String(), "from tcp:10.0.0.2:5555 accepted tcp:example.com:443 [tun >> proxy] because email: u@x");

  DNSLog d;
  d.Server = "UDP:8.8.8.8:53";
  d.Status = "got answer:";
  d.Domain = "example.com";
  d.Result = {net::ParseAddress("1.2.3.4"), net::ParseAddress("::1")};
  // Elapsed is zero and there is no error yet, so the text ends at the bracket.
  EXPECT_EQ(d.String(), "UDP:8.8.8.8:53 got answer: example.com -> [1.2.3.4, ::1]");
  d.Elapsed = std::chrono::microseconds(12500);
  d.Err = Error::New("app/dns", "timeout");
  EXPECT_EQ(d.String(), "UDP:8.8.8.8:53 got answer: example.com -> [1.2.3.4, ::1] 12.5ms <app/dns: timeout>");
}

TEST(Messages, DurationTexts) {
  using std::chrono::nanoseconds;
  // The cases reach each unit branch, plus zero, a negative value and a zero-minute part between
  // hours and seconds.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "0s"},           {1, "1ns"},          {999, "999ns"},          {1500, "1.5\xC2\xB5s"},
      {12500000, "12.5ms"}, {1200000000, "1.2s"}, {90000000000, "1m30s"}, {7200500000000, "2h0m0.5s"},
      {-1500000, "-1.5ms"},
  };
  for (auto [ns, want] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), want) << ns;
}

}  // namespace
}  // namespace kh::log
