// The core on a host without IPv6: the client namespace has IPv6 switched off
// (net.ipv6.conf.all.disable_ipv6=1) and the process cannot open AF_INET6 sockets at all (a
// seccomp filter answers EAFNOSUPPORT, as a kernel booted with ipv6.disable=1 does). Name lookups
// through the DNS client's UDP server leave by the "direct" outbound and still get their answer
// from a dnsmasq one router away. Runs as root.
//
// The filter stays for the rest of the process, so this binary holds only tests that want it.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "core/main/register.h"
#include "core/main/testing/lookup.h"
#include "daemon/test_support.h"

namespace kh {
namespace {

using daemon::test::Background;
using daemon::test::Sh;
using daemon::test::TempDir;
using daemon::test::ThreeHosts;

// Every thread of the process (and every program it starts from now on) gets EAFNOSUPPORT from
// socket(AF_INET6, ...).
bool RefuseIPv6Sockets() {
#if defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
#else
  return false;
#endif
}

TEST(NoIPv6, LookupsThroughDirectUseIPv4Sockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(RegisterCoreModules().ok());
  ThreeHosts net;
  TempDir dir;
  // The name server sits behind the client's router (on the remote's loopback), not on its link.
  Background dnsmasq(net.remote,
                     "exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
                     "--listen-address=10.202.0.10 --bind-interfaces --port=53 --pid-file= --user=root --group=root "
                     "--local=/test/ --host-record=svc.test,10.202.0.10 > " + dir.path() + "/dnsmasq.log 2>&1");
  for (int i = 0; i < 100 && Sh(daemon::test::InNs(net.remote, "dig +short +time=1 +tries=1 @10.202.0.10 svc.test")).out.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Sh(daemon::test::InNs(net.client, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1")).status, 0);
  EXPECT_EQ(net.client.Ip("-6 addr show"), "");
  ASSERT_TRUE(RefuseIPv6Sockets()) << "cannot install the seccomp filter";
  ASSERT_LT(::socket(AF_INET6, SOCK_DGRAM, 0), 0);
  ASSERT_EQ(errno, EAFNOSUPPORT);

  auto answer = net.client.Run([] {
    return testing::LookupWithDocument(R"({
      "dns": {"servers": ["10.202.0.10"]},
      "outbounds": [{"protocol": "freedom", "tag": "direct"}]})", "svc.test");
  });
  ASSERT_TRUE(answer.ok()) << answer.error().String() << "\n" << Sh("cat " + dir.path() + "/dnsmasq.log").out;
  EXPECT_EQ(*answer, std::vector<net::Address>{net::ParseAddress("10.202.0.10")});
}

}  // namespace
}  // namespace kh
