// The SOCKS outbound: SOCKS version 5 (RFC 1928) to the server, with username/password
// authentication (RFC 1929) when the server entry has a user. TCP targets use CONNECT and then
// relay raw bytes; UDP targets use UDP ASSOCIATE and then exchange SOCKS-framed datagrams with
// the relay address the server named, accepting replies from that address only.
#pragma once

#include <memory>

#include "core/common/buf/io.h"
#include "core/core/features/outbound.h"
#include "core/core/features/policy.h"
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

// Writes each datagram as 00 00 00, its destination (its own, else `target`), and its data in
// one datagram of at most 8192 bytes. A datagram that cannot be framed is dropped with the rest
// of its batch.
class RelayWriter final : public buf::Writer {
 public:
  RelayWriter(buf::Writer& w, net::Destination target) : w_(w), target_(std::move(target)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  buf::Writer& w_;
  net::Destination target_;
};

// Reads relayed datagrams, strips their header and tags the data with the source it names. A
// datagram that is too short ("insufficient length of packet."), fragmented ("discarding
// fragmented payload.") or has a header that does not parse ("failed to read UDP header") is
// logged and dropped: one bad datagram does not end the association.
class RelayReader final : public buf::Reader {
 public:
  RelayReader(buf::Reader& r, Context ctx) : r_(r), ctx_(std::move(ctx)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { r_.Interrupt(); }
  int64_t dropped() const { return dropped_; }

 private:
  buf::Reader& r_;
  Context ctx_;
  int64_t dropped_ = 0;
};

class Client final : public core::outbound::Proxy {
 public:
  static Result<std::shared_ptr<Client>> New(const ClientConfig& config);
  void SetPolicyManager(std::shared_ptr<core::policy::Manager> pm) { policy_ = std::move(pm); }

  // core::outbound::Proxy
  Task<Result<void>> Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) override;

 private:
  Client() = default;
  ClientConfig config_;
  std::shared_ptr<core::policy::Manager> policy_;
};

// Registers the "socks" outbound settings record and the creator of Client.
Result<void> RegisterSocksOutbound();

}  // namespace kh::socks
