// The SOCKS outbound: SOCKS version 5 (RFC 1928) to the server, with username/password
// authentication (RFC 1929) when the server entry has a user. TCP targets use CONNECT and then
// relay raw bytes; UDP targets use UDP ASSOCIATE and then exchange SOCKS-framed datagrams with
// the relay address the server named, accepting replies from that address only.
#pragma once

#include <memory>

#include "core/common/buf/io.h"
#include "core/proxy/relay/outbound.h"
#include "core/proxy/socks/outbound_config.h"

namespace kh::socks {

inline constexpr std::string_view kOutboundComponent = "proxy/socks";

// The client side of the handshake on `conn`: greeting, the sub-negotiation when `user` is set,
// and the request for `target` (UDP ASSOCIATE for a UDP target, else CONNECT). Gives the bound
// address of the reply; for UDP ASSOCIATE an any-address is replaced by `server`. Errors:
// "unexpected server version: N", "auth method not supported.", "server rejects account: N",
// "server rejects request: N", the reader's error when the server ends early.
Task<Result<net::Destination>> ClientHandshake(stream::Stream& conn, const Account* user,
                                               const net::Destination& target, const net::Address& server);

// A datagram for the relay: 00 00 00, the destination's address and port, the data, in one
// buffer of at most 8192 bytes. Fails for a destination that cannot be written or data that does
// not fit.
Result<buf::Buffer> FrameDatagram(const net::Destination& dest, std::span<const uint8_t> data);

// Strips the header of a relayed datagram in place and gives the source it names: "insufficient
// length of packet." (shorter than 5 bytes), "discarding fragmented payload." (a non-zero
// fragment number), "failed to read UDP header".
Result<net::Destination> UnframeDatagram(buf::Buffer& b);

class Client final : public relay::Outbound {
 public:
  static Result<std::shared_ptr<Client>> New(const ClientConfig& config);

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  Client() = default;
  ClientConfig config_;
};

// Registers the "socks" outbound settings record and the creator of Client.
Result<void> RegisterSocksOutbound();

}  // namespace kh::socks
