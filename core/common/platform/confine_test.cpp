/*
 * Checks the confinement functions against a real directory tree with real links, a FIFO and
 * listening unix sockets. The fixture points the two location variables at a fresh tree for each
 * test; a test then plants the entries it needs, calls a function and compares the error text or
 * the resulting file. Tests in which a file could escape also look into the "outside" directory,
 * which must stay empty. The variables belong to the whole process, so tests of this fixture must
 * not run side by side in threads.
 */
#include "core/common/platform/confine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/common/log/capture.h"
#include "core/common/log/writer.h"

namespace kh::platform {
namespace {

namespace fs = std::filesystem;

// A listening unix socket bound at `path`, closed and removed at the end.
class UnixListener {
 public:
  // The zeroed address and the limit of one byte less than sun_path keep the path zero-terminated.
  // The calls run in order and stop at the first failure, which ok() reports.
  explicit UnixListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing the descriptor leaves the socket's entry in the file system, so it is unlinked
  // separately.
  ~UnixListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// A private temporary tree: "log" (the log directory, not created yet), "hook" (the webhook
// directory) and "outside" (a place no document may reach).
class ConfineTest : public ::testing::Test {
 protected:
  // log_ is only named here, so that a test can see it created or plant something else in its
  // place. hook_ gets mode 0700 whatever the umask, as ConfineWebhookSocket refuses directories
  // that others may write to. Its variable carries a trailing slash, which the expected messages
  // lack because GetWebhookLocation drops it.
  void SetUp() override {
    char t[] = "/tmp/kh-confine-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root_ = t;
    log_ = root_ / "log";
    hook_ = root_ / "hook";
    outside_ = root_ / "outside";
    fs::create_directory(hook_);
    fs::create_directory(outside_);
    fs::permissions(hook_, fs::perms::owner_all);
    setenv("vela.location.log", log_.c_str(), 1);
    setenv("vela.location.webhook", (hook_.string() + "/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("vela.location.log");
    unsetenv("vela.location.webhook");
    fs::remove_all(root_);
  }
  // Every entry of the temporary tree outside the log directory.
  std::vector<std::string> Outside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) out.push_back(e.path().string());
    return out;
  }
  fs::path root_, log_, hook_, outside_;
};

TEST_F(ConfineTest, KeepsOnlyTheFileName) {
  struct Case {
    std::string configured, name;
    bool moved;
  };
  // The first three name the log directory or no directory at all; the doubled slash is trimmed
  // from the parent before the comparison. The "/../log/" case leads to the same directory but
  // differs as text, so it counts as moved.
  const Case cases[] = {
      {"access.log", "access.log", false},
      {log_.string() + "/access.log", "access.log", false},
      {log_.string() + "//access.log", "access.log", false},
      {"/etc/cron.d/evil", "evil", true},
      {"../../x.log", "x.log", true},
      {"logs/x.log", "x.log", true},
      {log_.string() + "/../log/x.log", "x.log", true},
  };
  for (const auto& c : cases) {
    auto p = ConfineFilePath(c.configured);
    ASSERT_TRUE(p.ok()) << c.configured << ": " << p.error().String();
    EXPECT_EQ(p->dir, log_.string()) << c.configured;
    EXPECT_EQ(p->name, c.name) << c.configured;
    EXPECT_EQ(p->moved, c.moved) << c.configured;
  }
  // The length 3 is passed because the constructor would otherwise stop at the zero byte and give
  // "a", which is a valid name.
  for (const std::string& bad : std::vector<std::string>{"", "/", "logs/", ".", "..", "a/..", "/etc/.", std::string("a\0b", 3)}) {
    auto p = ConfineFilePath(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().String(), "common/platform: file path \"" + bad + "\" has no file name");
  }
}

TEST_F(ConfineTest, EscapingPathsLandInsideWithAWarning) {
  const std::string etc = "/etc/kh-confine-" + std::to_string(getpid()) + ".log";
  // Taken relative to the log directory, this path would land in outside_, where the check after
  // the loop would find it.
  const std::string up = "../outside/up.log";
  const std::string deep = outside_.string() + "/deep.log";
  for (const std::string& configured : {etc, up, deep}) {
    log::CapturedLog captured;
    auto f = OpenConfinedFile(configured);
    ASSERT_TRUE(f.ok()) << configured << ": " << f.error().String();
    std::string name = fs::path(configured).filename();
    std::string placed = log_.string() + "/" + name;
    EXPECT_TRUE(captured.Contains("[Warning] common/platform: file path \"" + configured +
                                  "\" is outside the log directory, using " + placed + " instead"))
        << configured;
    ASSERT_EQ(::write(f->fd(), "x\n", 2), 2);
    struct stat st {};
    ASSERT_EQ(::stat(placed.c_str(), &st), 0) << placed;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(etc));
  ::unlink(etc.c_str());  // in case confinement failed as root
  EXPECT_TRUE(Outside().empty());
  // The directory was created private to this user.
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A bare name is no move: no warning.
  log::CapturedLog captured;
  ASSERT_TRUE(OpenConfinedFile("plain.log").ok());
  EXPECT_TRUE(captured.Lines().empty());
}

// Opens the same file twice, each time for one four-byte line. An open that truncated would leave
// only the second line.
TEST_F(ConfineTest, OpensAppendingAndKeepsWhatIsThere) {
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = log::OpenLogFile("/var/log/elsewhere/app.log");
    ASSERT_TRUE(fd.ok()) << fd.error().String();
    ASSERT_EQ(::write(*fd, line, 4), 4);
    ::close(*fd);
  }
  std::ifstream in(log_ / "app.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "one\ntwo\n");
}

TEST_F(ConfineTest, PlantedEntriesInTheLogDirectoryAreRefused) {
  // The directory is made private first; otherwise its own check could refuse it before either
  // planted entry is reached.
  fs::create_directory(log_);
  fs::permissions(log_, fs::perms::owner_all);
  // The link's target does not exist, so an open that followed the link with O_CREAT would create
  // target.log in outside_ and fail the last check.
  fs::create_symlink(outside_ / "target.log", log_ / "evil.log");
  auto f = OpenConfinedFile("/etc/evil.log");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().String(), "common/platform: " + log_.string() + "/evil.log is a symbolic link");
  ASSERT_EQ(::mkfifo((log_ / "fifo.log").c_str(), 0600), 0);
  f = OpenConfinedFile("fifo.log");  // must not wait for a reader
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().String(), "common/platform: " + log_.string() + "/fifo.log is not a regular file");
  EXPECT_TRUE(Outside().empty());
}

TEST_F(ConfineTest, UnsafeLogDirectoriesAreRefused) {
  // The log directory itself a link to somewhere else.
  fs::create_directory_symlink(outside_, log_);
  auto f = OpenConfinedFile("a.log");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().String(), "common/platform: log directory " + log_.string() + " is a symbolic link");
  fs::remove(log_);
  // Writable by others: anyone could plant a link between check and use.
  fs::create_directory(log_);
  fs::permissions(log_, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  f = OpenConfinedFile("a.log");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().String(), "common/platform: log directory " + log_.string() +
                                    " must belong to the daemon's user and not be writable by group or others");
  // fs::remove throws on a directory that is not empty, so this also shows that the refused open
  // left no a.log behind.
  fs::remove(log_);
  std::ofstream(log_) << "file";
  f = OpenConfinedFile("a.log");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().String(), "common/platform: log directory " + log_.string() + " is not a directory");
  EXPECT_TRUE(Outside().empty());
}

TEST_F(ConfineTest, WebhookSocketsOnlyInsideTheWebhookDirectory) {
  fs::create_directory(hook_ / "sub");
  fs::permissions(hook_ / "sub", fs::perms::owner_all);
  UnixListener inside((hook_ / "in.sock").string());
  UnixListener nested((hook_ / "sub" / "n.sock").string());
  UnixListener foreign((outside_ / "foreign.sock").string());
  ASSERT_TRUE(inside.ok() && nested.ok() && foreign.ok());
  std::ofstream(hook_ / "plain") << "x";
  fs::create_symlink(outside_ / "foreign.sock", hook_ / "link.sock");
  fs::create_directory_symlink(outside_, hook_ / "dirlink");

  auto in = ConfineWebhookSocket((hook_ / "in.sock").string());
  ASSERT_TRUE(in.ok()) << in.error().String();
  // The result is the resolved path, so it is compared with the canonical form; that differs from
  // hook_ when the temporary directory is itself reached through a link.
  EXPECT_EQ(*in, fs::canonical(hook_ / "in.sock").string());
  // Doubled slashes and "." are accepted, unlike "..", and vanish when the path is resolved.
  auto n = ConfineWebhookSocket(hook_.string() + "//sub/./n.sock");
  ASSERT_TRUE(n.ok()) << n.error().String();
  EXPECT_EQ(*n, fs::canonical(hook_ / "sub" / "n.sock").string());

  const std::string dir = hook_.string();
  auto outside = [&](const std::string& t) {
    return "common/platform: webhook unix socket \"" + t + "\" is outside the webhook directory " + dir;
  };
  struct Case {
    std::string target, error;
  };
  // link.sock and dirlink lie inside the webhook directory but resolve into outside_, while
  // "/sub/../in.sock" leads to a permitted socket and is refused for its ".." alone.
  const Case cases[] = {
      {outside_.string() + "/foreign.sock", outside(outside_.string() + "/foreign.sock")},
      {dir + "/link.sock", outside(dir + "/link.sock")},
      {dir + "/dirlink/foreign.sock", outside(dir + "/dirlink/foreign.sock")},
      {dir + "/../outside/foreign.sock", outside(dir + "/../outside/foreign.sock")},
      {dir + "/sub/../in.sock", outside(dir + "/sub/../in.sock")},
      {"in.sock", outside("in.sock")},
      {"", outside("")},
      {"@hook", "common/platform: abstract unix socket \"@hook\" is not allowed as a webhook target, use a socket in " + dir},
      {"@@hook", "common/platform: abstract unix socket \"@@hook\" is not allowed as a webhook target, use a socket in " + dir},
      {dir + "/plain", "common/platform: webhook unix socket \"" + dir + "/plain\" is not a socket"},
  };
  for (const auto& c : cases) {
    auto r = ConfineWebhookSocket(c.target);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().String(), c.error);
  }
  auto missing = ConfineWebhookSocket(dir + "/none.sock");
  ASSERT_FALSE(missing.ok());
  // rfind at position 0 tests for a prefix, which leaves the system's own error text after it
  // unchecked.
  EXPECT_EQ(missing.error().String().rfind("common/platform: webhook unix socket \"" + dir + "/none.sock\" not found > ", 0), 0u)
      << missing.error().String();

  // A subdirectory others may write into could have its socket swapped after the check.
  fs::permissions(hook_ / "sub", fs::perms::owner_all | fs::perms::others_all);
  // The same socket was accepted above; only the mode of "sub" has changed, to 0707. The message
  // names the directory by its resolved path.
  auto shared = ConfineWebhookSocket(dir + "/sub/n.sock");
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().String(), "common/platform: webhook unix socket \"" + dir + "/sub/n.sock\" lies in " +
                                         fs::canonical(hook_ / "sub").string() +
                                         ", which must belong to the daemon's user and not be writable by group or others");
}

}  // namespace
}  // namespace kh::platform
