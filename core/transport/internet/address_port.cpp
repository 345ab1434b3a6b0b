/*
 * Turns a dial's destination into the one its DNS records name. CheckAddressPortStrategy picks SRV
 * or TXT handling from the strategy, asks whichever resolver EffectiveRecordResolver returns, and
 * writes the record's port, host or both into a copy of the destination. The built-in resolver
 * sends each query to a private thread pool and hands the raw answer to the record parsers. The
 * installed resolver sits in one mutex-guarded slot shared by the whole process.
 */
#include "core/transport/internet/address_port.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/common/log/log.h"

namespace kh::transport::internet {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kComponent = "transport/internet";

// The operating system's resolver. res_nquery blocks, so lookups run on a small pool of their own.
class SystemRecordResolver final : public RecordResolver {
 public:
  Task<Result<std::vector<SrvRecord>>> LookupSRV(std::string service, std::string proto, std::string name) override {
    // With "vless", "tcp" and "example.com" this asks for "_vless._tcp.example.com".
    std::string qname = service.empty() && proto.empty() ? name : "_" + service + "._" + proto + "." + name;
    auto answer = co_await Query(qname, ns_t_srv);
    if (!answer) co_return answer.error();
    auto records = ParseSrvAnswer(*answer);
    if (!records) co_return records.error();
    if (records->empty()) co_return Error::New(kComponent, "lookup ", qname, ": no SRV record");
    // Callers take the front record, so this order decides the outcome: (20, 9), (10, 1), (10, 5)
    // as priority and weight become (10, 5), (10, 1), (20, 9). Full ties keep the order of the
    // answer.
    std::stable_sort(records->begin(), records->end(), [](const SrvRecord& a, const SrvRecord& b) {
      return a.Priority != b.Priority ? a.Priority < b.Priority : a.Weight > b.Weight;
    });
    co_return records;
  }

  Task<Result<std::vector<std::string>>> LookupTXT(std::string name) override {
    auto answer = co_await Query(name, ns_t_txt);
    if (!answer) co_return answer.error();
    auto records = ParseTxtAnswer(*answer);
    if (!records) co_return records.error();
    if (records->empty()) co_return Error::New(kComponent, "lookup ", name, ": no TXT record");
    co_return records;
  }

 private:
  static asio::thread_pool& Pool() {
    // Shared by all lookups, so at most two block at a time and further ones queue.
    static asio::thread_pool pool(2);
    return pool;
  }

  static Task<Result<std::vector<uint8_t>>> Query(std::string qname, ns_type type) {
    // The name and type are captured by value because the body runs later, on a pool thread.
    auto blocking = [qname, type]() -> Task<Result<std::vector<uint8_t>>> {
      // Each query has its own resolver state, so the two pool threads share none.
      struct __res_state state {};
      if (res_ninit(&state) != 0) co_return Error::New(kComponent, "lookup ", qname, ": resolver not available");
      std::vector<uint8_t> buf(65535);
      int n = res_nquery(&state, qname.c_str(), ns_c_in, type, buf.data(), static_cast<int>(buf.size()));
      // Read before res_nclose, while the state is still open.
      int herr = state.res_h_errno;
      res_nclose(&state);
      if (n < 0) co_return Error::New(kComponent, "lookup ", qname, ": ", hstrerror(herr));
      // res_nquery reports the full length of the answer, which can exceed the buffer; the cap
      // keeps resize from adding bytes that were never received.
      buf.resize(static_cast<size_t>(std::min<int>(n, static_cast<int>(buf.size()))));
      co_return buf;
    };
    co_return co_await asio::co_spawn(Pool(), std::move(blocking), asio::use_awaitable);
  }
};

struct ResolverSlot {
  std::mutex mu;
  std::shared_ptr<RecordResolver> resolver;
};
ResolverSlot& Slot() {
  static ResolverSlot s;
  return s;
}

// A port number: decimal digits only, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five characters are enough for 65535, and the limit keeps the parsed value far from overflow.
  // "00443" is accepted as 443, "000443" is not.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "80x"; the range check refuses "70000", which has
  // five digits but is too large.
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

net::Address HostAddress(std::string host) {
  if (host.size() > 1 && host.back() == '.') host.pop_back();  // the root label of a record's name
  return net::ParseAddress(host);
}

bool RewritesPort(AddressPortStrategy s) {
  return s == AddressPortStrategy::SrvPortOnly || s == AddressPortStrategy::SrvPortAndAddress ||
         s == AddressPortStrategy::TxtPortOnly || s == AddressPortStrategy::TxtPortAndAddress;
}
bool RewritesAddress(AddressPortStrategy s) {
  return s == AddressPortStrategy::SrvAddressOnly || s == AddressPortStrategy::SrvPortAndAddress ||
         s == AddressPortStrategy::TxtAddressOnly || s == AddressPortStrategy::TxtPortAndAddress;
}

}  // namespace

RecordResolver& EffectiveRecordResolver() {
  static SystemRecordResolver system;
  // The lock covers only the choice. The returned reference does not own the resolver, so an
  // installed one has to stay in place until lookups through it have finished.
  std::lock_guard lock(Slot().mu);
  return Slot().resolver ? *Slot().resolver : system;
}

void UseRecordResolver(std::shared_ptr<RecordResolver> resolver) {
  std::lock_guard lock(Slot().mu);
  Slot().resolver = std::move(resolver);
}

Task<Result<std::optional<net::Destination>>> CheckAddressPortStrategy(Context ctx, net::Destination dest,
                                                                      AddressPortStrategy strategy) {
  using Out = std::optional<net::Destination>;
  if (strategy == AddressPortStrategy::None || !dest.address.IsDomain()) co_return Out();
  const std::string name = dest.address.Domain();
  switch (strategy) {
    case AddressPortStrategy::SrvPortOnly:
    case AddressPortStrategy::SrvAddressOnly:
    case AddressPortStrategy::SrvPortAndAddress: {
      log::LogDebug(ctx, kComponent, "query SRV record for ", name);
      // For "_vless._tcp.example.com" the dots are at 6 and 11, which gives "vless", "tcp" and
      // "example.com".
      size_t d1 = name.find('.');
      size_t d2 = d1 == std::string::npos ? d1 : name.find('.', d1 + 1);
      // Each part must hold at least its underscore label character; an empty part is refused
      // rather than queried.
      if (d2 == std::string::npos || d1 == 0 || d2 == d1 + 1 || d2 + 1 == name.size())
        co_return Error::New(kComponent, "invalid address format: ", name);
      // The first character of each label is dropped without being compared to an underscore. The
      // check above guarantees d1 >= 1 and d2 - d1 >= 2, so neither length can wrap below zero.
      std::string service = name.substr(1, d1 - 1);
      std::string proto = name.substr(d1 + 2, d2 - d1 - 2);
      std::string rest = name.substr(d2 + 1);
      auto records = co_await EffectiveRecordResolver().LookupSRV(service, proto, rest);
      if (!records) co_return Error::New(kComponent, "failed to lookup SRV record").Base(records.error());
      // An installed resolver might return an empty list, and front() on that would be undefined.
      if (records->empty()) co_return Error::New(kComponent, "failed to lookup SRV record").Base(Error::New(kComponent, "no SRV record"));
      const SrvRecord& r = records->front();
      log::LogDebug(ctx, kComponent, "SRV record: ",
                    fmt::format("addr={}, port={}, priority={}, weight={}", r.Target, r.Port, r.Priority, r.Weight));
      // Starting from a copy keeps whatever the strategy does not rewrite.
      net::Destination out = dest;
      if (RewritesPort(strategy)) out.port = r.Port;
      if (RewritesAddress(strategy)) out.address = HostAddress(r.Target);
      co_return Out(std::move(out));
    }
    case AddressPortStrategy::TxtPortOnly:
    case AddressPortStrategy::TxtAddressOnly:
    case AddressPortStrategy::TxtPortAndAddress: {
      log::LogDebug(ctx, kComponent, "query TXT record for ", name);
      auto records = co_await EffectiveRecordResolver().LookupTXT(name);
      if (!records) {
        log::LogErrorf(ctx, kComponent, "failed to lookup SRV record: ", records.error().String());
        co_return Error::New(kComponent, "failed to lookup SRV record").Base(records.error());
      }
      for (const auto& text : *records) {
        log::LogDebug(ctx, kComponent, "TXT record: ", text);
        auto split = SplitHostPort(text);
        std::string host = split ? split->first : text;
        std::optional<uint16_t> port = split ? ParsePort(split->second) : std::nullopt;
        // A port is required even when only the address is rewritten, so a record holding a bare
        // host name is passed over.
        if (!port) continue;
        net::Destination out = dest;
        if (RewritesPort(strategy)) out.port = *port;
        // A record such as ":53" has no host; the original address then stays.
        if (RewritesAddress(strategy) && !host.empty()) out.address = HostAddress(host);
        co_return Out(std::move(out));
      }
      co_return Out();
    }
    default:
      co_return Error::New(kComponent, "unknown AddressPortStrategy");
  }
}

}  // namespace kh::transport::internet
