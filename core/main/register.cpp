/*
 * Runs a fixed list of registration functions, one after another, the first time it is called. The
 * first step that fails ends the run, and its error is kept for every later caller. The once flag
 * and the kept error are shared by the whole process, so concurrent first callers wait for the one
 * run and then see the same outcome.
 */
#include "core/main/register.h"

#include <mutex>

#include "core/app/balancer/balancer.h"
#include "core/app/dispatcher/dispatcher.h"
#include "core/app/dns/dns.h"
#include "core/app/log/logger.h"
#include "core/app/observatory/observer.h"
#include "core/app/policy/manager.h"
#include "core/app/proxyman/inbound.h"
#include "core/app/router/router.h"
#include "core/infra/conf/loader.h"
#include "core/proxy/blackhole/blackhole.h"
#include "core/proxy/dns/handler.h"
#include "core/proxy/freedom/handler.h"
#include "core/proxy/shadowsocks/client.h"
#include "core/proxy/socks/inbound_handler.h"
#include "core/proxy/socks/outbound_client.h"
#include "core/proxy/trojan/client.h"
#include "core/proxy/tun/handler.h"
#include "core/proxy/vless/config.h"
#include "core/proxy/vless/encoding/xudp.h"
#include "core/proxy/vless/outbound/handler.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/reality/reality.h"
#include "core/transport/internet/stream_settings.h"
#include "core/transport/internet/tcp/config.h"
#include "core/transport/internet/grpc/grpc.h"
#include "core/transport/internet/httpupgrade/httpupgrade.h"
#include "core/transport/internet/tls/security_layer.h"
#include "core/transport/internet/websocket/websocket.h"

namespace kh {

Result<void> RegisterCoreModules() {
  static std::once_flag once;
  // Stays default-constructed when every step succeeds; otherwise it holds the error of the step
  // that failed.
  static Error outcome;
  std::call_once(once, [] {
    // A new module is added here. The braced list needs a single element type, so each function
    // must have the same signature: no arguments, and a result that can be tested with ok().
    for (auto step : {conf::RegisterJsonLoader, app::log::RegisterLogger, app::policy::RegisterPolicy,
                      app::dispatcher::RegisterDispatcher, app::proxyman::RegisterProxyman,
                      app::router::RegisterRouter, app::balancer::RegisterBalancers, app::observatory::RegisterObservatory,
                      transport::internet::RegisterTransport, transport::internet::RegisterStreamSettingsConfig,
                      tls::RegisterTlsSecurity, reality::RegisterRealitySecurity, tcp::RegisterTcpTransport, websocket::RegisterWebSocketTransport,
                      httpupgrade::RegisterHttpUpgradeTransport, grpc::RegisterGrpcTransport,
                      freedom::RegisterFreedom, blackhole::RegisterBlackhole, tun::RegisterTun, socks::RegisterSocksInbound, socks::RegisterSocksOutbound, vless::RegisterVless,
                      vless::outbound::RegisterOutbound, vless::xudp::Init, trojan::RegisterTrojan, shadowsocks::RegisterShadowsocks,
                      app::dns::RegisterDns, dns_outbound::RegisterDnsOutbound}) {
      // The steps after a failed one are skipped, while the earlier ones stay registered.
      // Returning normally still counts as done for call_once, so the list is not tried again.
      if (auto r = step(); !r.ok()) {
        outcome = r.error();
        return;
      }
    }
  });
  return outcome;
}

}  // namespace kh
