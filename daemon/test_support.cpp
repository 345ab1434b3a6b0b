/*
 * Gives tests a small routed network and a live daemon inside it. Namespaces are built by running
 * the ip tool through a shell, while processes are forked, moved into a namespace and then
 * replaced by exec. Each object owns what it created and its destructor ends or deletes it, so a
 * process should be declared after the namespace and directory it uses. The usual order is hosts,
 * directory, daemon, WaitReady, then one connection per command.
 */
#include "daemon/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/json_text.h"

namespace kh::daemon::test {

namespace {

constexpr std::string_view kPrefix = "khd-";

void RemoveStaleNamespaces() {
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // The owner's pid sits between the prefix and the next dash: "khd-4711-2" leaves "4711-2",
    // which atoi reads as 4711.
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + kPrefix.size()));
    // Signal 0 delivers nothing and only tests whether the pid exists. Only ESRCH proves the owner
    // gone, so namespaces of test processes running in parallel stay.
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) Sh("ip netns del " + name);
  }
  ::closedir(dir);
}

}  // namespace

CommandOutput Sh(const std::string& command) {
  CommandOutput r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // A shell ended by a signal gives -1, which no real exit status (0 to 255) can equal; a failed
  // popen leaves the same value.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

NetNs::NetNs() {
  static std::atomic<int> counter{0};
  // A static initializer runs once per process, so the sweep happens before the first namespace is
  // added and not again.
  static bool cleaned = (RemoveStaleNamespaces(), true);
  (void)cleaned;
  // RemoveStaleNamespaces parses this format, so the two must change together.
  name_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto r = Sh("ip netns add " + name_);
  EXPECT_EQ(r.status, 0) << r.out;
  Ip("link set lo up");
}

NetNs::~NetNs() { Sh("ip netns del " + name_); }

std::string NetNs::Ip(const std::string& args) const {
  auto r = Sh("ip -n " + name_ + " " + args);
  EXPECT_EQ(r.status, 0) << "ip " << args << ": " << r.out;
  return r.out;
}

// setns moves only the calling thread, which is why Run calls this on a thread of its own.
// Aborting keeps `fn` from running in the host's network.
void NetNs::Enter() const {
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
  ::close(fd);
}

ThreeHosts::ThreeHosts(int default_metric) {
  const std::string metric = " metric " + std::to_string(default_metric);
  // The peer end is created directly in the other namespace, so r0 already exists when the router
  // is configured below.
  client.Ip("link add c0 type veth peer name r0 netns " + router.name());
  client.Ip("link set c0 up");
  client.Ip("addr add 10.201.0.1/24 dev c0");
  // Without nodad the address would stay tentative during duplicate address detection and could
  // not be used at once.
  client.Ip("-6 addr add fd00:201::1/64 dev c0 nodad");
  // The gateway must be on a connected network, so this needs c0 up and its /24 address set first.
  client.Ip("route add default via 10.201.0.2" + metric);
  client.Ip("-6 route add default via fd00:201::2" + metric);

  router.Ip("link add r1 type veth peer name s0 netns " + remote.name());
  router.Ip("link set r0 up");
  router.Ip("link set r1 up");
  router.Ip("addr add 10.201.0.2/24 dev r0");
  router.Ip("-6 addr add fd00:201::2/64 dev r0 nodad");
  router.Ip("addr add 10.203.0.1/24 dev r1");
  router.Ip("-6 addr add fd00:203::1/64 dev r1 nodad");
  router.Ip("route add 10.202.0.0/24 via 10.203.0.2");
  router.Ip("-6 route add fd00:202::/64 via fd00:203::2");
  auto fwd = Sh(InNs(router, "sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"));
  EXPECT_EQ(fwd.status, 0) << fwd.out;

  remote.Ip("link set s0 up");
  remote.Ip("addr add 10.203.0.2/24 dev s0");
  remote.Ip("-6 addr add fd00:203::2/64 dev s0 nodad");
  remote.Ip("route add default via 10.203.0.1");
  remote.Ip("-6 route add default via fd00:203::1");
  for (const char* a : {"10.202.0.10/32", "10.202.0.11/32"}) remote.Ip(std::string("addr add ") + a + " dev lo");
  remote.Ip("-6 addr add fd00:202::10/128 dev lo nodad");
}

Background::Background(const NetNs& ns, const std::string& command) {
  std::string path = "/run/netns/" + ns.name();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(120);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    ::_exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and the destructor can
  // signal -pid_.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

Background::~Background() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // 50 rounds of 20 ms give the shell about one second to end after SIGTERM.
  for (int i = 0; i < 50; ++i) {
    // The shell is gone here, but others in its group may have outlived SIGTERM, so the group is
    // killed as well.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/khd-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  EXPECT_NE(p, nullptr);
  // An empty path marks a failed mkdtemp and keeps the destructor from running rm.
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) Sh("rm -rf " + path_);
}

DaemonProcess::DaemonProcess(const NetNs& ns, const TempDir& dir, std::optional<gid_t> group_id,
                             std::string socket_name, std::string resolv_conf)
    : socket_(dir.path() + "/" + socket_name) {
  // Everything the child needs is prepared before fork: after it only system calls are made.
  static std::atomic<int> counter{0};
  // The number gives a second daemon in the same directory its own log and group file, so the
  // first log is not truncated.
  std::string file_name = "daemon" + std::to_string(counter++);
  log_path_ = dir.path() + "/" + file_name + ".log";
  std::string group_path = dir.path() + "/group." + file_name;
  {
    // The inner scope closes the stream, so the file is complete before the child mounts it.
    std::ofstream g(group_path);
    g << "root:x:0:\nnogroup:x:65534:\n";
    if (group_id) g << "keelhaven:x:" << *group_id << ":\n";
  }
  int nsfd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  int logfd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(nsfd, 0);
  EXPECT_GE(logfd, 0);
  std::string binary = KH_DAEMON_BINARY;
  std::string datdir = dir.path();
  const char* argv[] = {binary.c_str(), "-socket", socket_.c_str(), "--datDir", datdir.c_str(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    // Each setup step that fails has its own exit code, which WaitReady stores in exit_status_.
    if (::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(120);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(121);
    // Mount propagation must be cut before the mounts below, or they could spread to the host
    // through shared mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(122);
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(123);
    // The daemon creates its log directory under /var/log: a private one, the host's untouched.
    if (::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0) ::_exit(125);
    if (::mount(group_path.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
    if (!resolv_conf.empty() && ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(126);
    // The daemon's own lines go to standard error, the core's log to standard output: Log()
    // holds both, in the order they were written.
    ::dup2(logfd, STDOUT_FILENO);
    ::dup2(logfd, STDERR_FILENO);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(nsfd);
  ::close(logfd);
}

DaemonProcess::~DaemonProcess() {
  // pid_ is -1 once the process has been reaped or if fork failed, and kill with -1 would signal
  // every process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool DaemonProcess::WaitReady() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // Checking for an ended process first reports a failed start at once instead of after 20
    // seconds.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return false;
    }
    Client c(socket_);
    if (c.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool DaemonProcess::WaitLogged(std::string_view text) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole log is searched each time, so text written before the call counts too.
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits without a time limit. A process killed by the signal gives -1, so Stop(SIGKILL) returns -1
// and a normal exit returns its status.
int DaemonProcess::Stop(int signo) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signo);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string DaemonProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Client::Client(const std::string& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  // Close resets fd_ to -1, which is how connected() reports the failure that WaitReady polls on.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

Client::~Client() { Close(); }

void Client::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error here; SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ADD_FAILURE() << "write to daemon: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> Client::ReadToEnd(std::chrono::milliseconds limit) {
  std::string out;
  // One deadline covers the whole answer, so a slow trickle of bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions: 0.9 ms left counts as 0 and ends the wait. Bytes read so far are
    // then discarded.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Relies on the daemon closing the connection after its answer, since ReadToEnd waits for that.
// Failures are recorded as expectations and return an empty string.
std::string Ask(const std::string& socket, std::string_view line) {
  Client c(socket);
  EXPECT_TRUE(c.connected()) << socket;
  if (!c.connected()) return {};
  c.Write(std::string(line) + "\n");
  auto answer = c.ReadToEnd(std::chrono::seconds(60));
  EXPECT_TRUE(answer.has_value()) << "no answer to " << line;
  if (!answer) return {};
  EXPECT_TRUE(!answer->empty() && answer->back() == '\n') << *answer;
  if (!answer->empty() && answer->back() == '\n') answer->pop_back();
  return *answer;
}

std::string ConnectLine(std::string_view config, bool kill_switch) {
  std::string line = "{\"cmd\":\"connect\",\"config\":";
  // The document travels as a JSON string, not a nested object, so its line breaks must be
  // escaped: a line feed ends the command.
  AppendJsonString(line, config);
  if (kill_switch) line += ",\"killSwitch\":true";
  return line + "}";
}

// The command is not quoted, so in "a | b" the calling shell runs b outside the namespace. Pipes
// and lists need their own sh -c '...'.
std::string InNs(const NetNs& ns, const std::string& command) { return "ip netns exec " + ns.name() + " " + command; }

}  // namespace kh::daemon::test
