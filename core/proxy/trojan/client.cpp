/*
 * Carries one proxied connection through a Trojan server. Process takes the target from the
 * context, dials the server over TCP and hands Request and Response to the flow, one for each
 * direction. For a UDP target a PacketWriter sits on top of the ConnWriter and a PacketReader on
 * top of the connection's reader; TCP data passes without framing.
 */
#include "core/proxy/trojan/client.h"

#include <optional>

#include "core/app/policy/manager.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/core/instance.h"
#include "core/core/registry.h"
#include "core/proxy/relay/relay.h"
#include "core/proxy/trojan/protocol.h"

namespace kh::trojan {

namespace {

constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);

Task<Result<void>> Request(relay::Flow& flow, stream::Stream& conn, const std::string& key,
                           const net::Destination& target) {
  auto connWriter = buf::NewWriter(conn);
  ConnWriter header(*connWriter, key, target);
  std::optional<PacketWriter> packets;
  buf::Writer* w = &header;
  // w is the top of the writer chain. For UDP the frames pass from packets into header, which puts
  // the request header before the first of them.
  if (target.network == net::Network::UDP) w = &packets.emplace(header, target);

  // The header waits up to 100 ms for the first payload, so that both leave in one write.
  auto first = co_await flow.FirstPayload(kFirstPayloadWait);
  bool ended = false;
  if (first) {
    flow.timer().Update();
    if (auto r = co_await w->WriteMultiBuffer(std::move(*first)); !r)
      co_return Error::New(kComponent, "failed to write A request payload").Base(r.error()).AtWarning();
  } else if (first.error().Is(errc::eof)) {
    // An end of input before any payload is no failure: the header still has to go out, and only
    // the copy is skipped.
    ended = true;
  } else if (!first.error().Is(errc::io_timeout)) {
    co_return Error::New(kComponent, "failed to write A request payload").Base(first.error()).AtWarning();
  }
  // The header is still unsent after a timeout, after an early end, or when the first UDP batch
  // was empty. The empty batch goes straight to header, because PacketWriter would return without
  // writing. Without this step a target that speaks first would never be contacted while the
  // client stays silent.
  if (!header.header_sent()) {
    if (auto r = co_await header.WriteMultiBuffer({}); !r) co_return r.error().AtWarning();
  }
  if (ended) co_return Ok();

  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto r = co_await buf::Copy(flow.input(), *w, activity); !r)
    co_return Error::New(kComponent, "failed to transfer request payload").Base(r.error()).AtInfo();
  co_return Ok();
}

Task<Result<void>> Response(relay::Flow& flow, stream::Stream& conn, bool udp) {
  auto connReader = buf::NewReader(conn);
  std::optional<PacketReader> packets;
  buf::Reader* r = connReader.get();
  if (udp) r = &packets.emplace(*connReader);
  const std::vector<buf::DataHandler> activity{buf::UpdateActivity(flow.timer())};
  if (auto c = co_await buf::Copy(*r, *flow.link.Writer, activity); !c)
    co_return Error::New(kComponent, "failed to transfer response payload").Base(c.error()).AtInfo();
  co_return Ok();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& config) {
  // A domain passes only with a non-empty name, and an address of another kind only if it is an
  // IP.
  if (config.Address.IsDomain() ? config.Address.Domain().empty() : !config.Address.IsIP())
    return Error::New(kComponent, "no target server found").AtError();
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Client> c(new Client());
  c->config_ = config;
  // Hashed once here, so that each Process call only reuses the digest.
  c->key_ = HexSha224(config.Password);
  return c;
}

Task<Result<void>> Client::Process(Context ctx, pipe::Link& link, core::outbound::Dialer& dialer) {
  auto ob = relay::TakeTarget(ctx, "trojan", session::SpliceState::Never, kComponent);
  if (!ob) co_return ob.error();
  const net::Destination target = (*ob)->Target;
  relay::Flow flow(ctx, link, PolicyFor(config_.Level), co_await boost::asio::this_coro::executor);
  const net::Destination server = net::TCPDestination(config_.Address, config_.Port);
  auto conn = co_await relay::DialWithRetry(flow.DialContext(), dialer, server, kComponent);
  if (!conn) co_return conn.error();
  flow.conn = std::move(*conn);

  log::LogInfo(ctx, kComponent, "tunneling request to ", target.String(), " via ", server.NetAddr());
  stream::Stream& s = *flow.conn;
  const bool udp = target.network == net::Network::UDP;
  // Both coroutines hold references to s, key_ and target. Awaiting Run here keeps this frame, and
  // with it flow and the locals, alive until Run has finished.
  co_return co_await flow.Run([&](relay::Flow& f) { return Request(f, s, key_, target); },
                              [&](relay::Flow& f) { return Response(f, s, udp); }, kComponent);
}

Result<void> RegisterTrojan() {
  // The settings come first; if their registration fails, the creator is not registered.
  KH_TRY(RegisterTrojanConfig());
  return relay::RegisterOutbound<ClientConfig>([](const ClientConfig& c) { return Client::New(c); });
}

}  // namespace kh::trojan
