/*
 * Turns DNS wire bytes into a Query and a Query into answer bytes, and handles the length prefix
 * that stream flows put before each message. Both answer builders start from one skeleton made
 * from the query and end in one packing step that enforces the buffer limit. TakeFrames works on a
 * byte vector that the caller keeps between calls; otherwise no state is held here.
 */
#include "core/proxy/dns/message.h"

#include "core/common/buf/buffer.h"
#include "core/proxy/dns/config.h"

namespace kh::dns_outbound {

using app::dns::Message;
using app::dns::Question;
using app::dns::Resource;
using app::dns::kTypeA;
using app::dns::kTypeAAAA;

namespace {

// The ID is copied because a querier matches answers to its queries by it. The question's class is
// written as INET whatever class the query carried.
Message AnswerSkeleton(const Query& q, uint16_t rcode) {
  Message m;
  m.Head.ID = q.head.ID;
  m.Head.Response = true;
  m.Head.OpCode = q.head.OpCode;
  m.Head.Authoritative = true;
  // Recursion desired is the querier's bit: it is copied back as it came.
  m.Head.RecursionDesired = q.head.RecursionDesired;
  m.Head.RecursionAvailable = true;
  m.Head.RCode = rcode;
  m.Questions.push_back(Question{q.question.Name, q.question.Type, app::dns::kClassINET});
  // A code above 15 has its upper bits in an OPT record; without one it cannot be written.
  if (rcode > 15) {
    // Code 16 is binary 1 0000: its low four bits are 0, so the header alone would read as
    // success.
    app::dns::EDNS edns;
    edns.UDPSize = 1232;
    m.SetEDNS(edns);
  }
  return m;
}

Result<std::vector<uint8_t>> PackAnswer(const Message& m) {
  auto wire = app::dns::Pack(m);
  if (!wire) return wire.error();
  // The size is known only after packing; a message of exactly buf::Size bytes still passes.
  if (wire->size() > buf::Size)
    return Error::New(kComponent, "message of ", wire->size(), " bytes does not fit one buffer");
  return wire;
}

}  // namespace

Result<Query> ParseQuery(std::span<const uint8_t> wire) {
  constexpr size_t kHeaderSize = 12;
  // 11 bytes fail here, while 12 go on to the parser, whose failures are reported as "question".
  if (wire.size() < kHeaderSize)
    return Error::New(kComponent, "parser start").Base(Error::New(kComponent, "message of ", wire.size(), " bytes has no header"));
  auto parsed = app::dns::ParseAnswer(wire);
  if (!parsed) return Error::New(kComponent, "question").Base(parsed.error());
  if (parsed->Questions.empty()) return Error::New(kComponent, "question").Base(Error::New(kComponent, "no question"));
  return Query{parsed->Head, parsed->Questions.front()};
}

// Any type but A takes the AAAA branch, so callers must pass only A or AAAA queries. If no address
// qualifies, the answer is still packed, just without records.
Result<std::vector<uint8_t>> BuildIPAnswer(const Query& query, std::span<const net::Address> ips, uint32_t ttl,
                                           uint16_t rcode) {
  Message m = AnswerSkeleton(query, rcode);
  const bool wantA = query.question.Type == kTypeA;
  for (const net::Address& ip : ips) {
    if (!ip.IsIP()) continue;
    // IPAddress folds IPv4-mapped IPv6 addresses into IPv4.
    auto a = net::IPAddress(ip.IP());
    if (!a) continue;
    Resource r;
    r.Name = query.question.Name;
    r.Class = app::dns::kClassINET;
    r.TTL = ttl;
    if (wantA) {
      if (!a->IsIPv4()) continue;
      r.Type = kTypeA;
      r.Data.assign(a->IP().begin(), a->IP().end());
    } else {
      r.Type = kTypeAAAA;
      if (a->IsIPv4()) {
        r.Data.assign(10, 0);
        r.Data.push_back(0xff);
        r.Data.push_back(0xff);
        r.Data.insert(r.Data.end(), a->IP().begin(), a->IP().end());
      } else {
        r.Data.assign(a->IP().begin(), a->IP().end());
      }
    }
    m.Answers.push_back(std::move(r));
  }
  return PackAnswer(m);
}

Result<std::vector<uint8_t>> BuildCodeAnswer(const Query& query, uint16_t rcode) {
  return PackAnswer(AnswerSkeleton(query, rcode));
}

// `at` marks the first byte not yet consumed, and `pending` is cut once, after the loop. The error
// return comes before the cut and leaves `pending` as it was.
Result<std::vector<std::vector<uint8_t>>> TakeFrames(std::vector<uint8_t>& pending) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (pending.size() - at >= 2) {
    // Bytes 00 03 61 62 63 00 give length 3 and the message 61 62 63; `at` becomes 5 and the lone
    // last byte waits for the next call.
    const size_t len = static_cast<size_t>(pending[at]) << 8 | pending[at + 1];
    // Checked before waiting for the body, so an oversized length is refused as soon as its two
    // bytes are in.
    if (len > kMaxFlowMessage) return Error::New(kComponent, "message size too large: ", len);
    if (pending.size() - at - 2 < len) break;
    out.emplace_back(pending.begin() + static_cast<ptrdiff_t>(at + 2), pending.begin() + static_cast<ptrdiff_t>(at + 2 + len));
    at += 2 + len;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
  return out;
}

// `msg` may have at most 65535 bytes, since the length is cut to 16 bits; 300 bytes give the
// prefix 01 2c.
std::vector<uint8_t> Frame(std::span<const uint8_t> msg) {
  std::vector<uint8_t> out;
  out.reserve(msg.size() + 2);
  out.push_back(static_cast<uint8_t>(msg.size() >> 8));
  out.push_back(static_cast<uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

}  // namespace kh::dns_outbound
