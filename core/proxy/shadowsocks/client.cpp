#include "core/proxy/shadowsocks/client.h"

#include "core/app/policy/manager.h"
#include "core/common/crypto/secret.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/proxy/relay/relay.h"
#include "core/proxy/shadowsocks/protocol.h"
#include "core/proxy/shadowsocks/ss2022.h"

namespace kh::shadowsocks {

namespace {

constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);

Task<Result<void>> TcpRequest(relay::Flow& flow, stream::Stream& conn, CipherType type, std::span<const uint8_t> key,
                              const net::Destination& target) {
  buf::Buffer address = buf::Buffer::New();
  auto a = vless::encoding::WriteAddressPort(address, target.address, target.port, kAddressLayout);
  std::vector<uint8_t> header(address.Bytes().begin(), address.Bytes().end());
  address.Release();
  if (!a) co_return Error::New(kComponent, "failed to write request").Base(
      Error::New(kComponent, "failed to write address").Base(a.error()));
  auto connWriter = buf::NewWriter(conn);
  auto sealed = ChunkWriter::New(*connWriter, type, key, std::move(header));
  if (!sealed) co_return Error::New(kComponent, "failed to create encoding stream").Base(sealed.error()).AtError();
  ChunkWriter& w = **sealed;

  // Salt, address chunk and first payload leave in one write when the payload comes within 100 ms.
  auto first = co_await flow.FirstPayload(kFirstPayloadWait);
  bool ended = false;
  buf::MultiBuffer mb;
  if (first) {
    flow.timer().Update();
    mb = std::move(*first);
  } else if (first.error().Is(errc::eof)) {
    ended = true;
  } else if (!first.error().Is(errc::io_timeout)) {
    co_return Error::New(kComponent, "failed to write A request payload").Base(first.error()).AtWarning();
  }
  if (auto r = co_await w.WriteMultiBuffer(std::move(mb)); !r)
    co_return Error::New(kComponent, "failed to write request").Base(r.error());
  if (ended) co_return Ok();

  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto r = co_await buf::Copy(flow.input(), w, activity); !r)
    co_return Error::New(kComponent, "failed to transfer request payload").Base(r.error()).AtInfo();
  co_return Ok();
}

Task<Result<void>> TcpResponse(relay::Flow& flow, stream::Stream& conn, CipherType type, std::vector<uint8_t> key) {
  auto connReader = buf::NewReader(conn);
  ChunkReader r(*connReader, type, std::move(key));
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto c = co_await buf::Copy(r, *flow.link.Writer, activity); !c)
    co_return Error::New(kComponent, "failed to transfer response payload").Base(c.error()).AtInfo();
  co_return Ok();
}

// Seals each datagram of a batch into a datagram of its own.
class PacketSealer final : public buf::Writer {
 public:
  PacketSealer(buf::Writer& w, CipherType type, std::span<const uint8_t> key, net::Destination target)
      : w_(w), type_(type), key_(key), target_(std::move(target)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    buf::MultiBuffer out;
    for (auto& b : mb) {
      auto p = SealPacket(type_, key_, b.UDP() ? *b.UDP() : target_, b.Bytes());
      if (!p) {
        // The rest of the batch goes with the one that could not be sealed.
        (void)buf::ReleaseMulti(std::move(mb));
        (void)buf::ReleaseMulti(std::move(out));
        co_return p.error();
      }
      out.push_back(std::move(*p));
    }
    (void)buf::ReleaseMulti(std::move(mb));
    co_return co_await w_.WriteMultiBuffer(std::move(out));
  }

 private:
  buf::Writer& w_;
  CipherType type_;
  std::span<const uint8_t> key_;
  net::Destination target_;
};

// Opens each received datagram and tags its payload with the source it names.
class PacketOpener final : public buf::Reader {
 public:
  PacketOpener(buf::Reader& r, CipherType type, std::span<const uint8_t> key) : r_(r), type_(type), key_(key) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto in = co_await r_.ReadMultiBuffer();
    if (!in) co_return in.error();
    for (size_t i = 0; i < in->size(); ++i) {
      buf::Buffer& b = (*in)[i];
      auto src = OpenPacket(type_, key_, b);
      if (!src) {
        (void)buf::ReleaseMulti(std::move(*in));
        co_return src.error();
      }
      b.SetUDP(*src);
    }
    co_return std::move(*in);
  }
  void Interrupt() override { r_.Interrupt(); }

 private:
  buf::Reader& r_;
  CipherType type_;
  std::span<const uint8_t> key_;
};

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& config) {
  if (KeySize(config.Cipher) == 0 && config.Cipher != CipherType::NONE)
    return Error::New(kComponent, "failed to get cipher").Base(Error::New(kComponent, "Unsupported cipher."));
  std::shared_ptr<Client> c(new Client());
  c->config_ = config;
  c->key_ = PasswordKey(config.Password, KeySize(config.Cipher));
  return c;
}

Task<Result<void>> Client::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty()) co_return Error::New(kComponent, "target not specified").AtError();
  std::shared_ptr<session::Outbound> ob = obs->back();
  const net::Destination target = ob->Target;
  if (!target.IsValid()) co_return Error::New(kComponent, "target not specified").AtError();
  ob->Name = "shadowsocks";
  forward::DeclareSplice(*ob, session::SpliceState::Never);

  const auto policy = policy_ ? policy_->ForLevel(config_.Level) : app::policy::DefaultSession();
  relay::Flow flow(ctx, link, policy, co_await boost::asio::this_coro::executor);
  const bool udp = target.network == net::Network::UDP;
  const net::Destination server =
      udp ? net::UDPDestination(config_.Address, config_.Port) : net::TCPDestination(config_.Address, config_.Port);
  auto dialed = co_await relay::DialWithRetry(flow.DialContext(), dialer, server, kComponent);
  if (!dialed) co_return dialed.error();
  flow.conn = std::move(*dialed);
  log::LogInfo(ctx, kComponent, "tunneling request to ", target.String(), " via ", udp ? "udp" : "tcp", ":",
               server.NetAddr());

  stream::Stream& s = *flow.conn;
  const CipherType type = config_.Cipher;
  const std::span<const uint8_t> key = key_;
  if (!udp) {
    co_return co_await flow.Run([&](relay::Flow& f) { return TcpRequest(f, s, type, key, target); },
                                [&](relay::Flow& f) { return TcpResponse(f, s, type, key_); }, kComponent);
  }

  relay::AcceptOnlyFrom(s, server);
  co_return co_await flow.Run(
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto w = buf::NewWriter(s);
        PacketSealer sealer(*w, type, key, target);
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        if (auto r = co_await buf::Copy(f.input(), sealer, activity); !r)
          co_return Error::New(kComponent, "failed to transport all UDP request").Base(r.error());
        co_return Ok();
      },
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto r = buf::NewReader(s);
        PacketOpener opener(*r, type, key);
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        if (auto c = co_await buf::Copy(opener, *f.link.Writer, activity); !c)
          co_return Error::New(kComponent, "failed to transport all UDP response").Base(c.error());
        co_return Ok();
      },
      kComponent);
}

}  // namespace kh::shadowsocks

namespace kh::shadowsocks_2022 {

namespace {

constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Seals each datagram of a batch for the association.
class SessionWriter final : public buf::Writer {
 public:
  SessionWriter(buf::Writer& w, UdpSession& s, net::Destination target) : w_(w), s_(s), target_(std::move(target)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    buf::MultiBuffer out;
    for (auto& b : mb) {
      auto p = s_.Seal(b.UDP() ? *b.UDP() : target_, b.Bytes(), Now());
      if (!p) {
        (void)buf::ReleaseMulti(std::move(mb));
        (void)buf::ReleaseMulti(std::move(out));
        co_return p.error();
      }
      out.push_back(std::move(*p));
    }
    (void)buf::ReleaseMulti(std::move(mb));
    co_return co_await w_.WriteMultiBuffer(std::move(out));
  }

 private:
  buf::Writer& w_;
  UdpSession& s_;
  net::Destination target_;
};

// Opens the server's datagrams; one that does not open (late, replayed, damaged) is dropped.
class SessionReader final : public buf::Reader {
 public:
  SessionReader(buf::Reader& r, UdpSession& s, Context ctx) : r_(r), s_(s), ctx_(std::move(ctx)) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    for (;;) {
      auto in = co_await r_.ReadMultiBuffer();
      if (!in) co_return in.error();
      buf::MultiBuffer out;
      for (auto& b : *in) {
        auto src = s_.Open(b, Now());
        if (!src) {
          log::LogInfo(ctx_, kComponent, "dropped a datagram: ", src.error().String());
          b.Release();
          continue;
        }
        b.SetUDP(*src);
        out.push_back(std::move(b));
      }
      in->clear();
      if (!out.empty()) co_return out;
    }
  }
  void Interrupt() override { r_.Interrupt(); }

 private:
  buf::Reader& r_;
  UdpSession& s_;
  Context ctx_;
};

Task<Result<void>> TcpRequest(relay::Flow& flow, buf::Writer& w) {
  // The headers leave with the first payload when it comes within 100 ms, else alone.
  auto first = co_await flow.FirstPayload(kFirstPayloadWait);
  bool ended = false;
  buf::MultiBuffer mb;
  if (first) {
    flow.timer().Update();
    mb = std::move(*first);
  } else if (first.error().Is(errc::eof)) {
    ended = true;
  } else if (!first.error().Is(errc::io_timeout)) {
    co_return Error::New(kComponent, "read payload").Base(first.error());
  }
  const bool empty = mb.empty();
  if (auto r = co_await w.WriteMultiBuffer(std::move(mb)); !r)
    co_return Error::New(kComponent, empty ? "client handshake" : "write payload").Base(r.error());
  if (ended) co_return Ok();
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto r = co_await buf::Copy(flow.input(), w, activity); !r)
    co_return Error::New(kComponent, "failed to transfer request payload").Base(r.error()).AtInfo();
  co_return Ok();
}

}  // namespace

Result<std::shared_ptr<Outbound>> Outbound::New(const shadowsocks::ClientConfig& config) {
  auto m = MethodOf(config.Method);
  if (!m) return m.error();
  if (config.Password.empty()) return Error::New(kComponent, "missing psk");
  auto key = DecodeKey(*m, config.Password);
  if (!key) return Error::New(kComponent, "create method").Base(key.error());
  std::shared_ptr<Outbound> o(new Outbound());
  o->config_ = config;
  o->method_ = static_cast<uint8_t>(*m);
  o->key_ = std::move(*key);
  return o;
}

Task<Result<void>> Outbound::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  auto obs = session::OutboundsFromContext(ctx);
  if (!obs || obs->empty()) co_return Error::New(kComponent, "target not specified").AtError();
  std::shared_ptr<session::Outbound> ob = obs->back();
  const net::Destination target = ob->Target;
  if (!target.IsValid()) co_return Error::New(kComponent, "target not specified").AtError();
  ob->Name = "shadowsocks";
  forward::DeclareSplice(*ob, session::SpliceState::Never);

  const auto policy = policy_ ? policy_->ForLevel(config_.Level) : app::policy::DefaultSession();
  relay::Flow flow(ctx, link, policy, co_await boost::asio::this_coro::executor);
  const bool udp = target.network == net::Network::UDP;
  const net::Destination server =
      udp ? net::UDPDestination(config_.Address, config_.Port) : net::TCPDestination(config_.Address, config_.Port);
  auto dialed = co_await relay::DialWithRetry(flow.DialContext(), dialer, server, kComponent);
  if (!dialed) co_return Error::New(kComponent, "failed to connect to server").Base(dialed.error());
  flow.conn = std::move(*dialed);
  log::LogInfo(ctx, kComponent, "tunneling request to ", target.String(), " via ", server.NetAddr());

  stream::Stream& s = *flow.conn;
  const Method m = static_cast<Method>(method_);
  if (!udp) {
    auto connWriter = buf::NewWriter(s);
    auto rs = NewRequestStream(*connWriter, m, key_, target, Now());
    if (!rs) co_return Error::New(kComponent, "client handshake").Base(rs.error());
    const std::vector<uint8_t> salt = rs->salt;
    buf::Writer& w = *rs->writer;
    co_return co_await flow.Run(
        [&](relay::Flow& f) { return TcpRequest(f, w); },
        [&](relay::Flow& f) -> Task<Result<void>> {
          auto r = buf::NewReader(s);
          ResponseReader reader(*r, m, key_, salt);
          const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
          if (auto c = co_await buf::Copy(reader, *f.link.Writer, activity); !c)
            co_return Error::New(kComponent, "failed to transfer response payload").Base(c.error()).AtInfo();
          co_return Ok();
        },
        kComponent);
  }

  relay::AcceptOnlyFrom(s, server);
  UdpSession session(m, key_);
  co_return co_await flow.Run(
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto w = buf::NewWriter(s);
        SessionWriter sealer(*w, session, target);
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        co_return co_await buf::Copy(f.input(), sealer, activity);
      },
      [&](relay::Flow& f) -> Task<Result<void>> {
        auto r = buf::NewReader(s);
        SessionReader opener(*r, session, f.ctx());
        const std::vector<buf::DataHandler> activity{buf::UpdateActivity(f.timer())};
        co_return co_await buf::Copy(opener, *f.link.Writer, activity);
      },
      kComponent);
}

}  // namespace kh::shadowsocks_2022

namespace kh::shadowsocks {

Result<void> RegisterShadowsocks() {
  KH_TRY(RegisterShadowsocksConfig());
  return core::RegisterConfig<ClientConfig>([](const Context& ctx, const ClientConfig& c) -> Result<core::ObjectPtr> {
    if (Is2022Method(c.Method)) {
      auto o = shadowsocks_2022::Outbound::New(c);
      if (!o) return o.error();
      std::shared_ptr<shadowsocks_2022::Outbound> h = *o;
      KH_TRY(core::RequireFeatures(ctx, [h](std::shared_ptr<core::policy::Manager> pm) { h->SetPolicyManager(std::move(pm)); }));
      return core::ObjectPtr(std::static_pointer_cast<core::outbound::Proxy>(h));
    }
    auto client = Client::New(c);
    if (!client) return client.error();
    std::shared_ptr<Client> h = *client;
    KH_TRY(core::RequireFeatures(ctx, [h](std::shared_ptr<core::policy::Manager> pm) { h->SetPolicyManager(std::move(pm)); }));
    return core::ObjectPtr(std::static_pointer_cast<core::outbound::Proxy>(h));
  });
}

}  // namespace kh::shadowsocks
