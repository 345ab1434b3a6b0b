// DNS messages as the DNS outbound reads and writes them: TCP frames taken from the flow's bytes,
// the query's header and first question, and the answers the outbound builds. Synchronous, so
// that the fuzzer drives them directly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/app/dns/message.h"
#include "core/common/errors/result.h"
#include "core/common/net/address.h"

namespace kh::dns_outbound {

// The largest message accepted from the flow over TCP; answers forwarded from a server may be as
// large as the 2-byte length allows.
inline constexpr size_t kMaxFlowMessage = 8192;
inline constexpr size_t kMaxForwardedMessage = 65535;

// The header fields and first question of a query.
struct Query {
  app::dns::Header head;
  app::dns::Question question;
};

// Reads the header and first question. Errors: "parser start" (no complete header) or "question"
// (no readable first question), each wrapping the cause.
Result<Query> ParseQuery(std::span<const uint8_t> wire);

// The answer to an A or AAAA `query` from a lookup: response, authoritative and recursion
// available set, recursion desired copied from the query, `rcode`, the question, then one record
// per address of the queried family (IPv4 addresses written IPv4-mapped for AAAA, IPv6 ones
// skipped for A) with the queried name and `ttl`. A code above 15 adds an OPT record for its
// upper bits. Fails when the message does not fit one 8192-byte buffer.
Result<std::vector<uint8_t>> BuildIPAnswer(const Query& query, std::span<const net::Address> ips, uint32_t ttl,
                                           uint16_t rcode);
// The answer with `rcode`, the question and no records; header flags as BuildIPAnswer.
Result<std::vector<uint8_t>> BuildCodeAnswer(const Query& query, uint16_t rcode);

// Takes the whole frames (a 2-byte big-endian length, then the message) from the front of
// `pending`, leaving a partial frame in it. A length above 8192 fails with "message size too
// large: " + length (the frames before it are lost with the exchange).
Result<std::vector<std::vector<uint8_t>>> TakeFrames(std::vector<uint8_t>& pending);

// The 2-byte length prefix and `msg`.
std::vector<uint8_t> Frame(std::span<const uint8_t> msg);

}  // namespace kh::dns_outbound
