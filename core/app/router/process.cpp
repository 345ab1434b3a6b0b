/*
 * Finds the local process that owns a socket by reading the kernel's text tables, in two steps
 * that meet at the socket's inode number. FindProcess writes the address as the kernel prints it,
 * has FindInode search the table of the network and address family, and hands the inode to
 * FindOwner, which looks through the processes' open descriptors for a link to it. Nothing is kept
 * between calls, and a socket that closes between the two steps ends in an error.
 */
#include "core/app/router/process.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kh::app::router {

namespace {

constexpr std::string_view kCaller = "app/router";

// IPv4-mapped IPv6 addresses become IPv4.
net::Address Unmapped(const net::Address& ip) {
  if (ip.IsIPv6()) {
    if (auto a = net::IPAddress(ip.IP())) return *a;
  }
  return ip;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length. A failure
  // gives an empty string, which FindOwner takes as no match and FindProcess as an error.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The inode of the socket whose local address is `want` (or `wildcard`, when not empty) in one
// table; 0 when none. A table that cannot be read is an error.
Result<uint64_t> FindInode(const std::string& table, const std::string& want, const std::string& wildcard) {
  std::ifstream in(table);
  if (!in) return Error::New(kCaller, "cannot read ", table);
  std::string line;
  std::getline(in, line);  // header
  uint64_t wildcard_inode = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout;
    uint64_t inode = 0;
    // Only the second and tenth fields matter; the others are read to get past them. A line that
    // does not parse is skipped.
    if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    // Inode 0 marks an entry without an owning socket, and it is also this function's answer for
    // "none".
    if (inode == 0) continue;
    if (IEquals(local, want)) return inode;
    // The first wildcard entry is only remembered, because an exact match further down must win
    // over it.
    if (!wildcard.empty() && wildcard_inode == 0 && IEquals(local, wildcard)) wildcard_inode = inode;
  }
  return wildcard_inode;
}

Result<pid_t> FindOwner(const std::string& proc, uint64_t inode) {
  std::string target = fmt::format("socket:[{}]", inode);
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return Error::New(kCaller, "cannot read ", proc);
  pid_t found = 0;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only all-digit names: "self" parses as 0, and "12ab" leaves `end` on the 'a'.
    if (pid <= 0 || *end != '\0') continue;
    std::string fds = fmt::format("{}/{}/fd", proc, e->d_name);
    DIR* fd_dir = ::opendir(fds.c_str());
    if (!fd_dir) continue;  // another user's process, or gone
    while (dirent* f = ::readdir(fd_dir)) {
      if (f->d_name[0] == '.') continue;
      if (ReadLink(fds + "/" + f->d_name) == target) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(fd_dir);
    // Processes can share a socket, for example after a fork; the first one listed is reported.
    if (found) break;
  }
  ::closedir(dir);
  if (!found) return Error::New(kCaller, "no process owns socket inode ", inode);
  return found;
}

}  // namespace

std::string ProcNetAddress(const net::Address& ip, net::Port port) {
  std::string out;
  auto bytes = ip.IP();
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    out += fmt::format("{:08X}", word);
  }
  out += fmt::format(":{:04X}", port);
  return out;
}

bool IsLocalAddress(const net::Address& raw) {
  net::Address ip = Unmapped(raw);
  if (ip.IsIPv4() && ip.IP()[0] == 127) return true;
  if (ip == net::LocalHostIPv6) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool local = false;
  for (ifaddrs* i = list; i && !local; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && ip.IsIPv4()) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      local = std::memcmp(&sin->sin_addr, ip.IP().data(), 4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip.IsIPv6()) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      local = std::memcmp(&sin6->sin6_addr, ip.IP().data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return local;
}

Result<ProcessInfo> FindProcess(net::Network network, const net::Address& raw, net::Port port, const std::string& proc) {
  if (network != net::Network::TCP && network != net::Network::UDP)
    return Error::New(kCaller, "unsupported network: ", net::NetworkSystemName(network));
  net::Address ip = Unmapped(raw);
  std::string kind = network == net::Network::TCP ? "tcp" : "udp";
  bool udp = network == net::Network::UDP;
  uint64_t inode = 0;
  if (ip.IsIPv4()) {
    std::string wildcard = udp ? ProcNetAddress(net::AnyIP, port) : std::string();
    auto r = FindInode(proc + "/net/" + kind, ProcNetAddress(ip, port), wildcard);
    if (!r) return r.error();
    inode = *r;
    if (inode == 0) {
      // A dual-stack IPv6 socket carries IPv4 peers as IPv4-mapped addresses.
      std::array<uint8_t, 16> mapped{};
      mapped[10] = mapped[11] = 0xff;
      std::memcpy(mapped.data() + 12, ip.IP().data(), 4);
      std::string wildcard6 = udp ? ProcNetAddress(net::AnyIPv6, port) : std::string();
      auto r6 = FindInode(proc + "/net/" + kind + "6", ProcNetAddress(net::Address::IPv6(mapped), port), wildcard6);
      // An unreadable IPv6 table is no error here; the inode stays 0 and the lookup ends as "no
      // socket found".
      if (r6) inode = *r6;
    }
  } else {
    std::string wildcard = udp ? ProcNetAddress(net::AnyIPv6, port) : std::string();
    auto r = FindInode(proc + "/net/" + kind + "6", ProcNetAddress(ip, port), wildcard);
    if (!r) return r.error();
    inode = *r;
  }
  if (inode == 0)
    return Error::New(kCaller, "no ", kind, " socket found for ", net::Destination{ip, port, network}.NetAddr());
  auto pid = FindOwner(proc, inode);
  if (!pid) return pid.error();
  ProcessInfo info;
  info.pid = *pid;
  info.path = ReadLink(fmt::format("{}/{}/exe", proc, *pid));
  if (info.path.empty()) return Error::New(kCaller, "cannot read the executable of process ", *pid);
  // "/usr/bin/curl" has its last slash at 8, so the name starts at 9.
  info.name = info.path.substr(info.path.rfind('/') + 1);
  return info;
}

}  // namespace kh::app::router
