// Helpers for tests that run the real keelhaven_daemon as root: network namespaces, the daemon
// process in its own namespaces, and a control-socket client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kh::daemon::test {

struct CommandOutput {
  int status = -1;
  std::string out;  // standard output and error
};
// Runs `command` with /bin/sh -c.
CommandOutput Sh(const std::string& command);

// A named network namespace ("khd-<pid>-<n>") with its loopback up; deleted on destruction.
// Namespaces left behind by an earlier test process that died are removed on first use.
class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  // "ip -n <name> <args>"; fails the calling test when the command fails.
  std::string Ip(const std::string& args) const;
  // Runs `fn` on a thread that has entered the namespace and returns its result.
  template <typename F>
  auto Run(F fn) const {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    std::thread t([&] {
      Enter();
      task();
    });
    t.join();
    return result.get();
  }

 private:
  void Enter() const;
  std::string name_;
};

// Three namespaces shaped like a desktop, its router and the network beyond:
//   client: c0 10.201.0.1/24, fd00:201::1/64; default routes via the router with metric
//           `default_metric` (100 by default, as a DHCP-configured uplink has; 0 as static
//           configurations have);
//   router: r0 10.201.0.2/24, fd00:201::2/64 towards the client, r1 10.203.0.1/24, fd00:203::1/64
//           towards the remote; forwards both families and owns none of the service addresses;
//   remote: s0 10.203.0.2/24, fd00:203::2/64, default routes via the router; service addresses
//           10.202.0.10, 10.202.0.11 and fd00:202::10 on its loopback.
// The client reaches the services only through the router, as a desktop reaches a proxy server:
// its neighbour table never holds them.
struct ThreeHosts {
  explicit ThreeHosts(int default_metric = 100);
  NetNs client;
  NetNs router;
  NetNs remote;
};

// A shell command running inside a namespace in a process group of its own; the group is killed
// on destruction.
class Background {
 public:
  Background(const NetNs& ns, const std::string& command);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A private directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The daemon binary running inside `ns` with its own mount namespace, where /run is a fresh
// tmpfs (the daemon's "/run/keelhaven" never touches the host) and /etc/group is replaced by a
// file that has the group "keelhaven" with gid `group_id`, or no such group when it is empty.
// With `resolv_conf`, that file is the daemon's /etc/resolv.conf (the host's name servers).
class DaemonProcess {
 public:
  DaemonProcess(const NetNs& ns, const TempDir& dir, std::optional<gid_t> group_id = 4242,
                std::string socket_name = "daemon.sock", std::string resolv_conf = {});
  ~DaemonProcess();  // kills a daemon that is still running

  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  // Waits until the socket accepts connections (false after 20 s or when the process ended).
  bool WaitReady();
  // Waits until the daemon has logged `text` (false after 20 s).
  bool WaitLogged(std::string_view text) const;
  // The exit status of a process that ended while WaitReady waited, else -1.
  int exit_status() const { return exit_status_; }
  // Sends `signo` and waits for the process; its exit status, or -1 when it did not exit normally.
  int Stop(int signo);
  // What the daemon wrote to standard error so far.
  std::string Log() const;

 private:
  std::string socket_;
  std::string log_path_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// One connection to the control socket.
class Client {
 public:
  explicit Client(const std::string& socket);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  void Write(std::string_view bytes);
  void ShutdownWrite();
  // Reads until the daemon closes the connection; nullopt when it has not within `limit`.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Close();

 private:
  int fd_ = -1;
};

// Sends one command line (a line feed is added) and returns the whole answer, line feed removed.
std::string Ask(const std::string& socket, std::string_view line);

// The "connect" command for a document, with "killSwitch" when asked.
std::string ConnectLine(std::string_view config, bool kill_switch = false);

// `command` run inside the namespace ("ip netns exec <name> <command>").
std::string InNs(const NetNs& ns, const std::string& command);

}  // namespace kh::daemon::test
