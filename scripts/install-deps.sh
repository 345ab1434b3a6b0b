#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking Keelhaven needs.
# Idempotent: packages already present are skipped, so running it twice costs one dpkg query.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # core libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libmnl-dev libre2-dev
  libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # network test tooling
  iproute2 iputils-ping curl procps psmisc python3 python3-cryptography b3sum valgrind
  # the tunnel's end-to-end tests and benchmarks: packet capture, throughput, a DNS server; the
  # benchmark's outside TLS pipes beside the project's roads (stunnel's TLS 1.3 pipe, trojan)
  tcpdump iperf3 stunnel4 trojan
  # rule-file fixtures are encoded by protoc, independently of the project's reader
  protobuf-compiler
  # TLS test peers: openssl s_server (openssl), gnutls-serv, nginx with HTTP/2, tshark for the
  # key-log decryption check (the browsers for tools/tls_capture are installed by hand only)
  openssl gnutls-bin nginx tshark
  # HTTP/2 test peer: a python3-h2 server that misbehaves on request
  python3-h2
  # WebSocket and gRPC test peers of the transports (nginx above is their TLS front)
  python3-websockets python3-grpcio
  # DNS: dnspython is the codec's test oracle; dnsmasq (the binary only, no system service) and
  # dnslib serve the DNS client's tests on loopback
  python3-dnspython python3-dnslib dnsmasq-base
  # DNS over HTTPS peer (the binary is started by the tests; its system service stays off)
  unbound
  # dig asks through the tunnel in the DNS outbound's end-to-end test
  dnsutils
  # client: Qt 6.4 (QtCore, QtNetwork and Qt Test for the logic; Qt Quick, QtSvg and the QML
  # modules, without which no QML loads, for the screens) and the flag images
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-svg-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qttest
  qml6-module-qtquick-dialogs
  iso-flags-svg
  # proxy servers the Trojan, SOCKS and Shadowsocks outbounds are tested against (the binaries are
  # started by the tests inside their namespaces; the packages' system services stay off), and
  # proxychains for the benchmark's runs of the same servers without the tunnel
  trojan shadowsocks-libev dante-server microsocks proxychains4
  # the desktop application's font; an X server, a tray host and xdotool for its tray and
  # screenshot tests
  fonts-inter xvfb trayer xdotool
  # the daemon opens the host firewall for the tunnel with nft and iptables; the tests put
  # nftables, iptables-legacy and ufw rulesets into their namespaces
  nftables iptables ufw
  # the command line's man page is checked by rendering it (man and groff); its test and the demo
  # put a test CA among the trusted roots in /etc/ssl/certs
  man-db ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
