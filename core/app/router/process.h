// The local process that owns a socket, found through the kernel's socket tables in /proc/net
// (address and port -> socket inode) and the processes' descriptor lists (inode -> PID).
#pragma once

#include <string>
#include <sys/types.h>

#include "core/common/errors/result.h"
#include "core/common/net/address.h"

namespace kh::app::router {

struct ProcessInfo {
  pid_t pid = 0;
  std::string path;  // absolute path of the executable
  std::string name;  // last element of the path
};

// Whether `ip` is one of this machine's addresses (loopback included).
bool IsLocalAddress(const net::Address& ip);

// The owner of the TCP or UDP socket bound to `ip`:`port` (an IPv4-mapped address is looked up
// as IPv4). A UDP socket bound to the wildcard address owns every local address of its port.
// `proc` is the root of the process file system.
Result<ProcessInfo> FindProcess(net::Network network, const net::Address& ip, net::Port port,
                                const std::string& proc = "/proc");

// The kernel's text of an address and port in /proc/net/{tcp,udp}[6]: each 32-bit word of the
// address as eight hex digits in host byte order, a colon, the port as four hex digits.
std::string ProcNetAddress(const net::Address& ip, net::Port port);

}  // namespace kh::app::router
