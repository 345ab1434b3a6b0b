/*
 * Tests mask parsing, text masking and the logger's life as the process-wide handler. The logger
 * tests send messages through the global logging calls, so they share process state, and a logger
 * left registered would disturb the tests that expect no installed handler. File tests point the
 * log directory at a temporary one through an environment variable. They poll for expected lines
 * because writing happens on another thread.
 */
#include "core/app/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kh::app::log {
namespace {

using namespace std::chrono_literals;

// "Half" shows that the names are case-sensitive: it falls through to the number parser. "12" is
// in range but not a multiple of 8, while "40+0" and "-8" are multiples outside the range.
TEST(MaskAddress, Widths) {
  const struct {
    std::string_view text;
    int v4, v6;
  } ok[] = {{"", 32, 128}, {"quarter", 8, 16}, {"half", 16, 32}, {"full", 0, 0},
            {"24+64", 24, 64}, {"8", 8, 0}, {"8+", 8, 0}, {"0+128", 0, 128}};
  for (const auto& c : ok) {
    auto w = ParseMaskAddress(c.text);
    ASSERT_TRUE(w.ok()) << c.text << ": " << w.error().String();
    EXPECT_EQ(w->mask4, c.v4) << c.text;
    EXPECT_EQ(w->mask6, c.v6) << c.text;
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"12", "app/log: Log Mask: ipv4 mask must be divisible by 8 and between 0-32"},
      {"40+0", "app/log: Log Mask: ipv4 mask must be divisible by 8 and between 0-32"},
      {"-8", "app/log: Log Mask: ipv4 mask must be divisible by 8 and between 0-32"},
      {"Half", "strconv.Atoi: parsing \"Half\": invalid syntax"},
      {"8+x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"8+129", "app/log: Log Mask: ipv6 mask must be between 0-128"},
  };
  for (auto [text, want] : bad) EXPECT_EQ(ParseMaskAddress(text).error().String(), want) << text;
}

// In the "24+0" case the match starts at the "2" of 1234 and takes 789 as the last number, which
// leaves "1" before it and "0" after it. The brackets in "[Masked IPv6]" come from the input.
// Ports survive the IPv6 pass because ":443" has one colon unit and a match needs two.
TEST(MaskAddress, Texts) {
  const struct {
    std::string_view mask, in, want;
  } cases[] = {
      {"half", "from 192.168.10.20:5000 accepted", "from 192.168.*.*:5000 accepted"},
      {"quarter", "1.2.3.4 and 5.6.7.8", "1.*.*.* and 5.*.*.*"},
      {"full", "to 10.0.0.1", "to [Masked IPv4]"},
      {"24+0", "x1234.5.6.7890", "x1234.5.6.*0"},         // runs of one to three digits
      {"half", "2001:db8:85a3::8a2e:370:7334 ok", "2001:db8::/32 ok"},
      {"quarter", "[2001:db8:1:2::1]:443", "[2001::/16]:443"},
      {"full", "[fe80::1] 12:30:45", "[Masked IPv6] Masked IPv6"},  // every run, valid or not
      {"half", "at 12:30:45", "at 12:30:45"},                        // not an address: unchanged
      {"32+128", "1.2.3.4 ::1", "1.2.3.4 ::1"},
      {"half", "1.2.3", "1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskText(c.in, *ParseMaskAddress(c.mask)), c.want) << c.mask << " " << c.in;
}

// The variable is process-wide, so two of these must not be alive at once. Tests declare it before
// the logger, so the logger is destroyed before its directory is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char t[] = "/tmp/kh-logger-XXXXXX";
    path_ = mkdtemp(t);
    setenv("vela.location.log", path_.c_str(), 1);  // log files are kept in the log directory
  }
  ~TempDir() {
    unsetenv("vela.location.log");
    std::system(("rm -rf " + path_).c_str());
  }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so polling may begin before the file
// exists.
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits until the file holds `part` (the writer task runs on its own thread).
bool FileContains(const std::string& path, std::string_view part) {
  // Gives up after 500 pauses of 10 ms, about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (Read(path).find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Logger, RoutesMessagesByKindAndLevel) {
  TempDir dir;
  Config c;
  c.ErrorLogType = LogType::File;
  c.ErrorLogPath = dir.File("error.log");
  c.AccessLogType = LogType::File;
  c.AccessLogPath = dir.File("access.log");
  c.ErrorLogLevel = Severity::Info;
  c.EnableDnsLog = true;
  c.MaskAddress = "half";
  auto logger = Instance::New(c);
  ASSERT_TRUE(logger.ok()) << logger.error().String();
  // No wait is needed: creating the logger has already opened both files once, before any message
  // is written.
  for (const auto& path : {c.ErrorLogPath, c.AccessLogPath}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  kh::log::LogError(Severity::Debug, Error::New("t", "debug line"));  // above the level: dropped
  kh::log::LogError(Severity::Info, Error::New("t", "info from 10.1.2.3"));
  auto access = std::make_unique<kh::log::AccessMessage>();
  access->From = net::TCPDestination(net::ParseAddress("10.1.2.3"), 1000);
  access->To = net::TCPDestination(net::ParseAddress("example.com"), 443);
  access->Status = "accepted";
  kh::log::Record(std::move(access));
  auto dns = std::make_unique<kh::log::DNSLog>();
  dns->Server = "localhost";
  dns->Status = "got answer:";
  dns->Domain = "example.com";
  kh::log::Record(std::move(dns));

  // "half" keeps 16 bits, the first two numbers, in both logs; the port and the domain name stay
  // readable.
  EXPECT_TRUE(FileContains(c.ErrorLogPath, "[Info] t: info from 10.1.*.*\n"));
  EXPECT_TRUE(FileContains(c.AccessLogPath, "from tcp:10.1.*.*:1000 accepted tcp:example.com:443\n"));
  EXPECT_TRUE(FileContains(c.AccessLogPath, "localhost got answer: example.com -> []\n"));
  // The debug line was recorded before the info line already found above, so with writing in order
  // it would be in the file by now.
  EXPECT_EQ(Read(c.ErrorLogPath).find("debug line"), std::string::npos);
  ASSERT_TRUE((*logger)->Close().ok());
}

// The logger is still the process handler here, but both of its targets are null, so Handle
// returns without passing the message on.
TEST(Logger, LevelNoneWritesNothing) {
  Config c;
  c.ErrorLogType = LogType::None;
  c.AccessLogType = LogType::None;
  auto logger = Instance::New(c);
  ASSERT_TRUE(logger.ok());
  kh::log::LogError(Severity::Error, Error::New("t", "dropped"));  // no handler: nothing happens
  EXPECT_TRUE((*logger)->Close().ok());
}

// Covers the three points of failure in order: the mask, before anything is registered, then the
// access handler, then the error handler.
TEST(Logger, CreationErrors) {
  Config bad_mask;
  bad_mask.MaskAddress = "12";
  EXPECT_EQ(Instance::New(bad_mask).error().String(), "app/log: Log Mask: ipv4 mask must be divisible by 8 and between 0-32");

  Config event;
  event.AccessLogType = LogType::Event;
  auto r = Instance::New(event);
  EXPECT_EQ(r.error().String(), "app/log: failed to initialize access logger > app/log: unable to create log handler for Event");
  EXPECT_EQ(r.error().severity(), Severity::Warning);

  TempDir dir;
  // The link lies inside the log directory, so it is the link itself that is refused, when the
  // file is opened for the check.
  ASSERT_EQ(symlink("/etc/passwd", dir.File("link.log").c_str()), 0);
  Config link;
  link.ErrorLogType = LogType::File;
  link.ErrorLogPath = dir.File("link.log");
  auto l = Instance::New(link);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().String(),
            "app/log: failed to initialize error logger > common/platform: " + link.ErrorLogPath + " is a symbolic link");
  EXPECT_EQ(kh::log::InstalledHandler(), nullptr);  // the failed logger gave the process its default back
}

TEST(Logger, IsTheProcessHandlerUntilClosedOrDropped) {
  Config c;
  c.ErrorLogType = LogType::None;
  auto a = Instance::New(c);
  ASSERT_TRUE(a.ok());
  EXPECT_NE(kh::log::InstalledHandler(), nullptr);
  // The result still owns the instance, so the handler is removed by Close and not by the
  // destructor.
  ASSERT_TRUE((*a)->Close().ok());
  EXPECT_EQ(kh::log::InstalledHandler(), nullptr);

  auto b = Instance::New(c);
  ASSERT_TRUE(b.ok());
  // Overwriting the result releases the last reference, which runs the destructor at once.
  b = Error::New("t", "dropped without Close");  // an instance that failed to build
  EXPECT_EQ(kh::log::InstalledHandler(), nullptr);
}

}  // namespace
}  // namespace kh::app::log
