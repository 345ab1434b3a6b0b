/*
 * Resolves host names for the core without the operating system's resolver whenever dialer
 * controllers are registered. A lookup tries an IP literal, then the hosts text, then the
 * configured servers, where each question is a UDP exchange that is repeated over TCP if the reply
 * was cut short. The two parsers take text instead of paths, so file reading stays in StubLookup,
 * and no state is kept from one lookup to the next. Failures travel up as Result errors, and
 * StubLookup decides from the DNS code whether another server is worth asking.
 */
#include "core/app/dns/system_resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/app/dns/message.h"
#include "core/common/log/log.h"
#include "core/common/net/asio_address.h"
#include "core/common/stream/stream.h"
#include "core/core/default_features.h"
#include "core/core/features/dns.h"
#include "core/transport/internet/dialer.h"

namespace kh::app::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kCaller = "app/dns";
// Makes asio operations yield their error code in a tuple instead of throwing, so that failures
// can be returned as Result errors.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Files larger than this are not a resolver configuration or a hosts file anyone maintains.
constexpr std::streamsize kMaxFile = 1 << 20;
constexpr size_t kMaxServers = 3;
constexpr auto kDialTimeout = std::chrono::seconds(16);

// Cuts the line at the first '#' or ';' and splits the rest on whitespace. A blank or comment-only
// line gives an empty vector, so callers must check the size before they index.
std::vector<std::string> Fields(std::string_view line) {
  if (size_t c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// `name` includes the colon. Another option, trailing characters or a number too large for int all
// return `current`, so a caller can pass every option through in turn. With bounds 1 to 30,
// "timeout:100" gives 30 and "timeout:0" gives 1, but "timeout:2z" changes nothing because
// from_chars stops before the end.
int OptionValue(std::string_view option, std::string_view name, int lo, int hi, int current) {
  if (option.substr(0, name.size()) != name) return current;
  int v = 0;
  auto rest = option.substr(name.size());
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end != rest.data() + rest.size()) return current;
  return std::clamp(v, lo, hi);
}

// A file that cannot be opened reads as empty text, so a missing hosts file has no entries and a
// missing resolver configuration leads to the defaults. gcount() trims the buffer to the bytes
// that came, and content past kMaxFile is left out.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string out(static_cast<size_t>(kMaxFile), '\0');
  f.read(out.data(), kMaxFile);
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

std::string Trimmed(std::string_view name) {
  std::string n = LowerName(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// The addresses of `type` in an answer.
std::vector<net::Address> AddressesOf(const PartialAnswer& a, uint16_t type) {
  std::vector<net::Address> out;
  for (const auto& r : a.Answers) {
    // An answer may also carry the CNAME records that lead to an address. They are skipped here,
    // and since the owner name is not compared, the addresses at the end of such a chain are kept.
    if (r.Type != type || r.Class != kClassINET) continue;
    // The length test protects the fixed indexes; a record of another length is dropped without
    // failing the answer.
    if (type == kTypeA && r.Data.size() == 4) out.push_back(net::Address::IPv4({r.Data[0], r.Data[1], r.Data[2], r.Data[3]}));
    if (type == kTypeAAAA && r.Data.size() == 16) {
      std::array<uint8_t, 16> b;
      std::copy(r.Data.begin(), r.Data.end(), b.begin());
      out.push_back(net::Address::IPv6(b));
    }
  }
  return out;
}


// The answer to one question over TCP (2-byte length framing).
Task<Result<PartialAnswer>> AskTCP(net::Destination server, std::vector<uint8_t> query) {
  // The empty Context carries no cancellation or deadline. The time limit comes from Ask, which
  // races this coroutine against its timer.
  auto s = co_await transport::internet::DialSystem(Context(), server, nullptr);
  if (!s) co_return Error::New(kCaller, "failed to dial ", server.NetAddr()).Base(s.error());
  auto& stream = **s;
  std::vector<uint8_t> framed = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto w = co_await stream.write(asio::buffer(framed)); !w) co_return w.error();
  uint8_t len[2];
  if (auto r = co_await stream::ReadFull(stream, asio::buffer(len)); !r) co_return r.error();
  // The length is big-endian: bytes 1 and 44 give 1 << 8 | 44 = 300 bytes to read.
  std::vector<uint8_t> body(static_cast<size_t>(len[0] << 8 | len[1]));
  if (auto r = co_await stream::ReadFull(stream, asio::buffer(body)); !r) co_return r.error();
  stream.close();
  auto a = ParseAnswer(body);
  if (!a) co_return Error::New(kCaller, "failed to parse DNS response").Base(a.error());
  co_return std::move(*a);
}

// One question to one server: UDP on a connected socket that the controllers have seen (so only
// the server's datagrams arrive), answers that are not to this question ignored; a truncated
// answer is asked again over TCP.
Task<Result<std::vector<net::Address>>> Ask(net::Destination server, std::string fqdn, uint16_t type,
                                            std::chrono::milliseconds timeout) {
  // The same ID and packed bytes serve the UDP exchange and the TCP retry.
  uint16_t id = NewQueryID();
  auto m = BuildQuery(id, fqdn, type, QueryOptions{});
  if (!m) co_return m.error();
  auto wire = Pack(*m);
  if (!wire) co_return wire.error();

  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::endpoint remote(net::ToAsio(server.address), server.port);
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(remote.protocol(), ec);
  if (ec) co_return Error::New(kCaller, "failed to open a UDP socket").Base(FromSystem(ec));
  // This has to come after open, which creates the handle, and before connect, where the kernel
  // picks the route and the local address.
  transport::internet::ApplyDialerControllers("udp", server.NetAddr(), sock.native_handle());
  sock.connect(remote, ec);
  if (ec) co_return Error::New(kCaller, "failed to reach ", server.NetAddr()).Base(FromSystem(ec));

  // Captures this frame by reference, which holds because the || below resumes only after both
  // operands have ended, the loser by cancellation.
  auto exchange = [&]() -> Task<Result<PartialAnswer>> {
    if (auto [sec, n] = co_await sock.async_send(asio::buffer(*wire), kTuple); sec) co_return FromSystem(sec);
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto [rec, n] = co_await sock.async_receive(asio::buffer(buf), kTuple);
      // On a connected socket, an ICMP port-unreachable shows up as a receive error, so a host
      // with no name server can fail here well before the timeout.
      if (rec) co_return FromSystem(rec);
      auto a = ParseAnswer(std::span<const uint8_t>(buf.data(), n));
      // A datagram that fails a test does not end the wait; the loop goes on until a match, a
      // socket error or the timer.
      if (!a || !a->Head.Response || a->Head.ID != id || !AnswersQuestion(*a, fqdn, type)) continue;
      co_return std::move(*a);
    }
  };
  asio::steady_timer timer(ex, timeout);
  // Index 0 is the exchange and index 1 the timer. Errors of the exchange are values, not
  // exceptions, so a failed send also ends the race at once.
  auto got = co_await (exchange() || timer.async_wait(kTuple));
  if (got.index() == 1) co_return Error::New(kCaller, "no answer from ", server.NetAddr()).Base(ErrIOTimeout());
  auto answer = std::get<0>(std::move(got));
  if (answer && answer->Head.Truncated) {
    // The dial has the dialer's own 16-second limit; the exchange after it gets the query's.
    timer.expires_after(kDialTimeout + timeout);
    // With the default 5 s timeout, dial and exchange together get 16 + 5 = 21 s.
    auto tcp = co_await (AskTCP(net::TCPDestination(server.address, server.port), *wire) || timer.async_wait(kTuple));
    if (tcp.index() == 1) co_return Error::New(kCaller, "no answer from ", server.NetAddr(), " over TCP").Base(ErrIOTimeout());
    answer = std::get<0>(std::move(tcp));
  }
  if (!answer) co_return answer.error();
  // AskTCP only parses its reply, so the ID and question are compared here; a UDP answer has
  // already passed this test.
  if (answer->Head.ID != id || !AnswersQuestion(*answer, fqdn, type))
    co_return Error::New(kCaller, "DNS response does not match the query");
  // The code is kept in the error because StubLookup reads it back with RCodeOf. Success without
  // addresses is an empty vector, not an error.
  if (answer->Head.RCode != kRCodeSuccess) co_return core::dns::ErrRCode(answer->Head.RCode);
  co_return AddressesOf(*answer, type);
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf c;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == "nameserver" && c.servers.size() < kMaxServers) {
      std::string_view addr = f[1];
      if (size_t zone = addr.find('%'); zone != std::string_view::npos) addr = addr.substr(0, zone);
      // Only addresses that parse take up one of the kMaxServers places, so a bad line does not
      // push out a later good one.
      if (net::Address a = net::ParseAddress(addr); a.IsIP()) c.servers.push_back(a);
    } else if (f.size() >= 2 && f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        // Each option goes through both calls, and the one that does not match hands back the
        // present value. Of repeated options the last valid one wins.
        c.timeout = std::chrono::seconds(
            OptionValue(f[i], "timeout:", 1, 30, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(c.timeout).count())));
        c.attempts = OptionValue(f[i], "attempts:", 1, 5, c.attempts);
      }
    }
  }
  // Keeps the list non-empty, so StubLookup asks at least one server and has a cause for its final
  // error.
  if (c.servers.empty()) c.servers.push_back(net::ParseAddress("127.0.0.1"));
  return c;
}

std::vector<net::Address> FindInHosts(std::string_view text, std::string_view name) {
  std::string want = Trimmed(name);
  std::vector<net::Address> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (size_t c = line.find('#'); c != std::string::npos) line.resize(c);
    auto f = Fields(line);
    if (f.size() < 2) continue;
    net::Address ip = net::ParseAddress(f[0]);
    if (!ip.IsIP()) continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (Trimmed(f[i]) != want) continue;
      // An address listed on several lines is returned once, at its first position. The line has
      // only this one address, so its other names need no look.
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
      break;
    }
  }
  return out;
}

Task<Result<std::vector<net::Address>>> StubLookup(std::string host, StubOptions options) {
  if (net::Address ip = net::ParseAddress(host); ip.IsIP()) co_return std::vector<net::Address>{ip};
  std::string name = Trimmed(host);
  if (name.empty()) co_return Error::New(kCaller, "empty domain name");
  // A hit ends the lookup even if it has addresses of one family only; no server is asked for the
  // other.
  if (auto found = FindInHosts(ReadFile(options.hosts), name); !found.empty()) co_return found;

  ResolvConf conf = ParseResolvConf(ReadFile(options.resolv_conf));
  std::string fqdn = name + ".";
  Error last;
  // Every server gets a turn before any gets a second one. With the defaults and three silent
  // servers this takes 2 * 3 * 5 = 30 s, as the A and AAAA waits overlap.
  for (int round = 0; round < conf.attempts; ++round) {
    for (const auto& address : conf.servers) {
      net::Destination server = net::UDPDestination(address, options.port);
      auto [v4, v6] = co_await (Ask(server, fqdn, kTypeA, conf.timeout) && Ask(server, fqdn, kTypeAAAA, conf.timeout));
      // The server does not know the name: no other server is asked (as the C library does).
      for (const auto* r : {&v4, &v6})
        if (!r->ok() && core::dns::RCodeOf(r->error()) == kRCodeNameError) co_return r->error();
      // One family is enough, so a timeout for AAAA does not lose the A addresses. If the
      // successful answers hold no address, the lookup ends here without trying the next server.
      if (v4.ok() || v6.ok()) {
        std::vector<net::Address> out;
        if (v4.ok()) out = *v4;
        if (v6.ok()) out.insert(out.end(), v6->begin(), v6->end());
        if (out.empty()) co_return core::dns::ErrEmptyResponse();
        co_return out;
      }
      last = v4.error();
      log::LogInfo(Context(), kCaller, "system resolver: ", server.NetAddr(), " failed for ", name, " > ", last);
    }
  }
  co_return Error::New(kCaller, "failed to resolve ", name, " with the system's name servers").Base(last);
}

void InstallSystemResolver() {
  core::SetSystemResolver([](std::string host) -> Task<Result<std::vector<net::Address>>> {
    // Tested on each lookup and not at installation, so controllers registered later count from
    // the next lookup on.
    if (!transport::internet::HasDialerControllers()) co_return co_await core::LookupWithOS(std::move(host));
    // A named value: g++ 12 mis-destroys a braced temporary passed to a coroutine.
    StubOptions system;
    co_return co_await StubLookup(std::move(host), system);
  });
}

}  // namespace kh::app::dns
