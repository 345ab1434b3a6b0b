/*
 * Turns links, addresses, routes and policy rules into rtnetlink messages and the kernel's answers
 * back into the structs. A public function builds a Request, takes the family header, appends
 * attributes and ends in Exchange, which blocks until the kernel has finished answering. Lookups
 * and dumps pass a callback that indexes the attributes with AttrCallback and stores its result in
 * the caller's container; changes pass no callback and learn just success or an errno. Socket,
 * buffers and sequence number belong to one exchange, so calls share no state.
 */
#include "daemon/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace kh::daemon::netlink {

namespace {

Error Errno(int e) { return Error(std::error_code(e, std::system_category())); }

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using SocketPtr = std::unique_ptr<mnl_socket, SocketCloser>;

// Large enough for any single rtnetlink message of a link (with statistics) or a route.
constexpr size_t kBufferSize = 32768;

// One message under construction, then its exchange. Header must be called once and before the
// first attribute: libmnl appends both at the current end of the message, and the kernel looks for
// the family header directly after nlmsghdr.
class Request {
 public:
  Request(uint16_t type, uint16_t flags) : buf_(kBufferSize) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  nlmsghdr* nlh() { return nlh_; }
  template <typename T>
  T* Header() {
    // libmnl zeroes the space it adds, so callers set just the fields that differ from 0.
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }

  // Sends the request and feeds every answer message to `cb` until the kernel's
  // acknowledgement or the end of a dump. A kernel error comes back as its errno.
  Result<void> Exchange(mnl_cb_t cb, void* data) {
    SocketPtr sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!sock) return Errno(errno);
    // With AUTOPID the kernel picks the port id, so several sockets of this process can be open at
    // once without clashing.
    if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Errno(errno);
    unsigned portid = mnl_socket_get_portid(sock.get());
    // mnl_cb_run checks the answers against this number and the port id. Exchanges begun in the
    // same second share the number, but each reads from its own socket, so their answers cannot
    // cross.
    unsigned seq = static_cast<unsigned>(time(nullptr));
    nlh_->nlmsg_seq = seq;
    if (mnl_socket_sendto(sock.get(), nlh_, nlh_->nlmsg_len) < 0) return Errno(errno);
    std::vector<char> rx(kBufferSize);
    // A lookup's answer and its acknowledgement can arrive in separate datagrams, and a dump
    // usually takes several, so one successful read does not end the exchange. A request sent with
    // neither NLM_F_ACK nor NLM_F_DUMP could wait here forever after succeeding, because nothing
    // would make mnl_cb_run return MNL_CB_STOP.
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(sock.get(), rx.data(), rx.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno(errno);
      }
      int ret = mnl_cb_run(rx.data(), static_cast<size_t>(n), seq, portid, cb, data);
      // For a kernel refusal mnl_cb_run puts the reported code into errno, so refusals and
      // malformed answers leave by the same path.
      if (ret < 0) return Errno(errno);
      if (ret == MNL_CB_STOP) return {};
    }
  }

 private:
  std::vector<char> buf_;
  // Points into buf_, which therefore must not be resized once the constructor has run.
  nlmsghdr* nlh_;
};

// Files each attribute under its type number; absent types stay null. Types beyond the table are
// dropped, so a kernel newer than these headers can send more without harm. The stored pointers
// refer to the receive buffer and must not outlive the message callback.
int AttrCallback(const nlattr* attr, void* data) {
  auto* table = static_cast<std::vector<const nlattr*>*>(data);
  uint16_t type = mnl_attr_get_type(attr);
  if (type < table->size()) (*table)[type] = attr;
  return MNL_CB_OK;
}

IP IPFromAttr(int family, const nlattr* attr) {
  IP ip;
  ip.family = family;
  // The cap protects the 16-byte array. An IPv4 payload fills the first 4 bytes and leaves the
  // others 0, which matters because operator== compares all 16.
  size_t len = std::min<size_t>(mnl_attr_get_payload_len(attr), ip.bytes.size());
  std::memcpy(ip.bytes.data(), mnl_attr_get_payload(attr), len);
  return ip;
}

int RouteCallback(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  auto* out = static_cast<std::vector<Route>*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  std::vector<const nlattr*> tb(RTA_MAX + 1);
  mnl_attr_parse(nlh, sizeof(*rtm), AttrCallback, &tb);
  Route r;
  r.Family = rtm->rtm_family;
  r.Table = rtm->rtm_table;
  r.Protocol = rtm->rtm_protocol;
  r.Scope = rtm->rtm_scope;
  r.Type = rtm->rtm_type;
  // rtm_table has only 8 bits. A table such as 1000 is given in full in RTA_TABLE, so the
  // attribute overrides the header.
  if (tb[RTA_TABLE]) r.Table = mnl_attr_get_u32(tb[RTA_TABLE]);
  if (tb[RTA_OIF]) r.LinkIndex = static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
  if (tb[RTA_PRIORITY]) r.Priority = mnl_attr_get_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_GATEWAY]) r.Gw = IPFromAttr(r.Family, tb[RTA_GATEWAY]);
  // A length without an address is read as the zero address with that length, so it is not
  // mistaken for the default route. With neither, Dst stays absent.
  if (tb[RTA_DST]) {
    r.Dst = Prefix{IPFromAttr(r.Family, tb[RTA_DST]), rtm->rtm_dst_len};
  } else if (rtm->rtm_dst_len != 0) {
    r.Dst = Prefix{IP{r.Family, {}}, rtm->rtm_dst_len};
  }
  out->push_back(std::move(r));
  return MNL_CB_OK;
}

int LinkCallback(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  auto* out = static_cast<std::optional<Link>*>(data);
  const auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  std::vector<const nlattr*> tb(IFLA_MAX + 1);
  mnl_attr_parse(nlh, sizeof(*ifm), AttrCallback, &tb);
  Link link;
  link.Index = ifm->ifi_index;
  link.Flags = ifm->ifi_flags;
  if (tb[IFLA_IFNAME]) link.Name = mnl_attr_get_str(tb[IFLA_IFNAME]);
  // The kind sits one level deeper, nested inside IFLA_LINKINFO, and needs a table of its own.
  // Links without it keep an empty Kind.
  if (tb[IFLA_LINKINFO]) {
    std::vector<const nlattr*> info(IFLA_INFO_MAX + 1);
    mnl_attr_parse_nested(tb[IFLA_LINKINFO], AttrCallback, &info);
    if (info[IFLA_INFO_KIND]) link.Kind = mnl_attr_get_str(info[IFLA_INFO_KIND]);
  }
  *out = std::move(link);
  return MNL_CB_OK;
}

int RuleCallback(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWRULE) return MNL_CB_OK;
  const auto* frh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  // Returning OK skips the rule and lets the dump continue; a stop value would end it early.
  if (frh->action != FR_ACT_TO_TBL) return MNL_CB_OK;
  std::vector<const nlattr*> tb(FRA_MAX + 1);
  mnl_attr_parse(nlh, sizeof(*frh), AttrCallback, &tb);
  Rule r;
  r.Family = frh->family;
  r.Table = tb[FRA_TABLE] ? mnl_attr_get_u32(tb[FRA_TABLE]) : frh->table;
  r.Invert = (frh->flags & FIB_RULE_INVERT) != 0;
  if (tb[FRA_PRIORITY]) r.Priority = mnl_attr_get_u32(tb[FRA_PRIORITY]);
  if (tb[FRA_FWMARK]) r.Mark = mnl_attr_get_u32(tb[FRA_FWMARK]);
  if (tb[FRA_SUPPRESS_PREFIXLEN]) {
    uint32_t len = mnl_attr_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]);
    // All ones is the kernel's "not set". 0 is a real setting, which ignores answers that are
    // default routes, so it has to stay distinct from an absent value.
    if (len != 0xFFFFFFFFu) r.SuppressPrefixLength = len;
  }
  static_cast<std::vector<Rule>*>(data)->push_back(std::move(r));
  return MNL_CB_OK;
}

Result<void> ChangeRule(uint16_t type, uint16_t flags, const Rule& rule) {
  Request req(type, NLM_F_ACK | flags);
  auto* frh = req.Header<fib_rule_hdr>();
  frh->family = static_cast<unsigned char>(rule.Family);
  frh->action = FR_ACT_TO_TBL;
  // The header field holds 8 bits: table 100 goes in as 100, table 1000 as RT_TABLE_UNSPEC, with
  // the full number in FRA_TABLE below.
  frh->table = static_cast<unsigned char>(rule.Table < 256 ? rule.Table : unsigned{RT_TABLE_UNSPEC});
  if (rule.Invert) frh->flags |= FIB_RULE_INVERT;
  mnl_attr_put_u32(req.nlh(), FRA_PRIORITY, rule.Priority);
  mnl_attr_put_u32(req.nlh(), FRA_TABLE, rule.Table);
  if (rule.Mark) {
    mnl_attr_put_u32(req.nlh(), FRA_FWMARK, *rule.Mark);
    // With every mask bit set the whole mark is compared, so a rule for mark 1 does not match mark
    // 3.
    mnl_attr_put_u32(req.nlh(), FRA_FWMASK, 0xFFFFFFFFu);
  }
  if (rule.SuppressPrefixLength) mnl_attr_put_u32(req.nlh(), FRA_SUPPRESS_PREFIXLEN, *rule.SuppressPrefixLength);
  return req.Exchange(nullptr, nullptr);
}

// Every object of one kind and family (a dump); `family_field` is the family in the request's
// header `Header`, `cb` collects the answers into a vector of `Item`.
template <typename Item, typename Header>
Result<std::vector<Item>> Dump(uint16_t type, unsigned char Header::*family_field, int family, mnl_cb_t cb) {
  // No NLM_F_ACK is needed, as the end-of-dump message stops Exchange.
  Request req(type, NLM_F_DUMP);
  req.Header<Header>()->*family_field = static_cast<unsigned char>(family);
  std::vector<Item> items;
  KH_TRY(req.Exchange(cb, &items));
  return items;
}

void PutIP(nlmsghdr* nlh, uint16_t type, const IP& ip) {
  mnl_attr_put(nlh, type, ip.size(), ip.bytes.data());
}

// Looks a link up by index, or by name with `index` 0.
Result<Link> GetLink(int index, std::string_view name) {
  Request req(RTM_GETLINK, NLM_F_ACK);
  auto* ifm = req.Header<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  if (!name.empty()) {
    // IFNAMSIZ counts the terminating NUL, so 15 characters is the longest name that goes out. A
    // longer one gets the same error as a link that is not there.
    if (name.size() >= IFNAMSIZ) return Errno(ENODEV);
    mnl_attr_put_strz(req.nlh(), IFLA_IFNAME, std::string(name).c_str());
  }
  std::optional<Link> link;
  KH_TRY(req.Exchange(LinkCallback, &link));
  if (!link) return Errno(ENODEV);
  return std::move(*link);
}

// Shared by RouteAdd and RouteDel, which differ in message type and flags. Optional parts are sent
// only when set; the metric is sent even when it is 0.
Result<void> ChangeRoute(uint16_t type, uint16_t flags, const Route& route) {
  Request req(type, NLM_F_ACK | flags);
  auto* rtm = req.Header<rtmsg>();
  rtm->rtm_family = static_cast<unsigned char>(route.Family);
  rtm->rtm_dst_len = static_cast<unsigned char>(route.DstBits());
  rtm->rtm_table = static_cast<unsigned char>(route.Table < 256 ? route.Table : unsigned{RT_TABLE_UNSPEC});
  rtm->rtm_protocol = route.Protocol;
  rtm->rtm_scope = route.Scope;
  rtm->rtm_type = route.Type;
  if (route.Table >= 256) mnl_attr_put_u32(req.nlh(), RTA_TABLE, route.Table);
  if (route.Dst) PutIP(req.nlh(), RTA_DST, route.Dst->ip);
  if (route.Gw) PutIP(req.nlh(), RTA_GATEWAY, *route.Gw);
  if (route.LinkIndex) mnl_attr_put_u32(req.nlh(), RTA_OIF, static_cast<uint32_t>(route.LinkIndex));
  mnl_attr_put_u32(req.nlh(), RTA_PRIORITY, route.Priority);
  return req.Exchange(nullptr, nullptr);
}

}  // namespace

// Every family other than AF_INET counts as 16 bytes, including the 0 of a default-constructed IP.
size_t IP::size() const { return family == AF_INET ? 4 : 16; }

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family == AF_INET ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0) {
      IP v4;
      v4.family = AF_INET;
      std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
      return v4;
    }
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

std::string Prefix::String() const { return ip.String() + "/" + std::to_string(bits); }

Result<Prefix> ParsePrefix(std::string_view text) {
  auto bad = [&] { return Error::New("", "invalid CIDR address: ", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  IP ip;
  std::string a(addr);
  if (inet_pton(AF_INET, a.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, a.c_str(), ip.bytes.data()) == 1) {
    // Unlike ParseIP, this keeps an IPv4-mapped literal as IPv6, so its length may go up to 128.
    ip.family = AF_INET6;
  } else {
    return bad();
  }
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // from_chars stops at the first non-digit, hence the check of `end`: "24x" and "8/9" fail. "0"
  // is accepted but "08" is not, and 33 is too long for IPv4, whose limit is 4 * 8 = 32.
  if (ec != std::errc() || end != len.data() + len.size() || len.empty() || (len.size() > 1 && len[0] == '0') ||
      bits < 0 || bits > static_cast<int>(ip.size() * 8)) {
    return bad();
  }
  return Prefix{ip, bits};
}

Result<std::vector<Route>> RouteGet(const IP& dst, uint32_t mark) {
  Request req(RTM_GETROUTE, NLM_F_ACK);
  auto* rtm = req.Header<rtmsg>();
  rtm->rtm_family = static_cast<unsigned char>(dst.family);
  // The full length, 32 or 128, asks about this single address.
  rtm->rtm_dst_len = static_cast<unsigned char>(dst.size() * 8);
  PutIP(req.nlh(), RTA_DST, dst);
  if (mark) mnl_attr_put_u32(req.nlh(), RTA_MARK, mark);
  std::vector<Route> routes;
  KH_TRY(req.Exchange(RouteCallback, &routes));
  return routes;
}

Result<std::vector<Route>> RouteList(int family) {
  return Dump<Route>(RTM_GETROUTE, &rtmsg::rtm_family, family, RouteCallback);
}

Result<Link> LinkByIndex(int index) { return GetLink(index, {}); }

Result<Link> LinkByName(std::string_view name) {
  // An empty name would make GetLink send a request with index 0 and no name.
  if (name.empty()) return Errno(ENODEV);
  return GetLink(0, name);
}

Result<void> LinkSetUp(const Link& link) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = req.Header<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = link.Index;
  ifm->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the link's other flags keep their values.
  ifm->ifi_change = IFF_UP;
  return req.Exchange(nullptr, nullptr);
}

Result<void> AddrAdd(const Link& link, const Prefix& addr) {
  Request req(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  auto* ifa = req.Header<ifaddrmsg>();
  ifa->ifa_family = static_cast<unsigned char>(addr.ip.family);
  ifa->ifa_prefixlen = static_cast<unsigned char>(addr.bits);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(link.Index);
  PutIP(req.nlh(), IFA_LOCAL, addr.ip);
  // IFA_ADDRESS would name the peer on a point-to-point link; giving it the local address means no
  // separate peer.
  PutIP(req.nlh(), IFA_ADDRESS, addr.ip);
  if (addr.ip.family == AF_INET && addr.bits < 31) {
    IP broadcast = addr.ip;
    uint32_t host_mask = addr.bits == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> addr.bits);
    for (int i = 0; i < 4; ++i) broadcast.bytes[i] |= static_cast<uint8_t>(host_mask >> (24 - 8 * i));
    PutIP(req.nlh(), IFA_BROADCAST, broadcast);
  }
  return req.Exchange(nullptr, nullptr);
}

Result<void> AddrDel(const Link& link, const Prefix& addr) {
  Request req(RTM_DELADDR, NLM_F_ACK);
  auto* ifa = req.Header<ifaddrmsg>();
  ifa->ifa_family = static_cast<unsigned char>(addr.ip.family);
  ifa->ifa_prefixlen = static_cast<unsigned char>(addr.bits);
  ifa->ifa_index = static_cast<unsigned>(link.Index);
  PutIP(req.nlh(), IFA_LOCAL, addr.ip);
  return req.Exchange(nullptr, nullptr);
}

Result<void> RouteAdd(const Route& route) {
  return ChangeRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
}

Result<void> RouteDel(const Route& route) { return ChangeRoute(RTM_DELROUTE, 0, route); }

Result<std::vector<Rule>> RuleList(int family) {
  return Dump<Rule>(RTM_GETRULE, &fib_rule_hdr::family, family, RuleCallback);
}

Result<void> RuleAdd(const Rule& rule) { return ChangeRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule); }

Result<void> RuleDel(const Rule& rule) { return ChangeRule(RTM_DELRULE, 0, rule); }

}  // namespace kh::daemon::netlink
