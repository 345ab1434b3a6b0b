#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-14 (outside the main gcc build) into build/fuzz.
#   fuzz/build.sh            build every target
#   fuzz/build.sh NAME...    build the named targets
# Run one: build/fuzz/NAME [corpus dir] [-max_total_time=60]
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX_FUZZ:-clang++-14}
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)

# Sources each target needs besides its own fuzz/NAME.cpp.
crypto_sources() {
  find core/common/crypto -maxdepth 1 -name '*.cpp' ! -name '*_test.cpp' ! -name constant_time_check.cpp | sort
  echo core/common/errors/errors.cpp
}
# The TLS parsers without Asio.
tls_parser_sources() {
  crypto_sources
  for f in crypto ech hello_normal messages shape; do echo "core/transport/internet/tls/$f.cpp"; done
  echo core/transport/internet/tcp/http_head.cpp
}
# The whole engine: the core's shared types (Asio, compiled once) and the TLS module.
tls_engine_sources() {
  crypto_sources | grep -v errors.cpp
  find core/common -maxdepth 2 -name '*.cpp' ! -name '*_test.cpp' ! -path 'core/common/crypto/*' \
    ! -path 'core/common/geodata/*' ! -name pch.cpp ! -name constant_time_check.cpp | sort
  for f in client crypto ech hello_normal keylog messages shape shapes verify; do
    echo "core/transport/internet/tls/$f.cpp"
  done
}
declare -A sources libs extra
sources[mlkem768_fuzz]=$(crypto_sources); libs[mlkem768_fuzz]="-lcrypto -lfmt"
sources[mldsa65_fuzz]=$(crypto_sources);  libs[mldsa65_fuzz]="-lcrypto -lfmt"
daemon_json="core/common/errors/errors.cpp daemon/json_text.cpp"
sources[daemon_command_fuzz]="$daemon_json daemon/protocol.cpp core/infra/conf/json.cpp"
libs[daemon_command_fuzz]="-lboost_json -lfmt"
sources[daemon_config_fuzz]="$daemon_json daemon/hostnet.cpp daemon/netlink.cpp"
libs[daemon_config_fuzz]="-lboost_json -lfmt -lmnl"
sources[sniff_fuzz]="core/app/dispatcher/sniff/sniff.cpp core/app/dispatcher/sniff/quic.cpp core/app/dispatcher/sniff/fakedns.cpp \
  core/common/net/address.cpp core/common/errors/errors.cpp core/common/log/log.cpp core/common/log/writer.cpp \
  core/common/session/session.cpp core/common/session/context.cpp"
libs[sniff_fuzz]="-lcrypto -lfmt"

sources[vless_fuzz]="core/proxy/vless/encoding/header.cpp core/proxy/vless/encoding/address.cpp \
  core/proxy/vless/encoding/xudp_frame.cpp core/proxy/vless/vision/vision.cpp \
  core/common/buf/buffer.cpp core/common/buf/multi_buffer.cpp core/common/buf/pool.cpp \
  core/common/net/address.cpp core/common/errors/errors.cpp core/common/log/log.cpp core/common/log/writer.cpp \
  core/common/session/session.cpp core/common/session/context.cpp \
  core/common/platform/confine.cpp core/common/platform/filesystem.cpp core/common/platform/env.cpp"
libs[vless_fuzz]="-lcrypto -lfmt -lpthread"

# The VLESS test server's readers of client bytes.
sources[vless_server_fuzz]="tests/peers/vless_server/wire.cpp ${sources[vless_fuzz]}"
libs[vless_server_fuzz]="-lcrypto -lfmt -lpthread"

sources[dns_message_fuzz]="core/app/dns/message.cpp core/common/errors/errors.cpp"
libs[dns_message_fuzz]="-lfmt"
sources[dns_outbound_fuzz]="core/proxy/dns/message.cpp core/app/dns/message.cpp core/common/net/address.cpp \
  core/common/errors/errors.cpp core/common/log/log.cpp core/common/log/writer.cpp \
  core/common/session/session.cpp core/common/session/context.cpp \
  core/common/platform/confine.cpp core/common/platform/filesystem.cpp core/common/platform/env.cpp"
libs[dns_outbound_fuzz]="-lcrypto -lfmt -lpthread"

conf_sources() {
  find core/infra/conf -maxdepth 1 -name '*.cpp' ! -name '*_test.cpp' | sort
  echo core/app/log/logger.cpp core/core/registry.cpp
  echo core/common/errors/errors.cpp core/common/log/log.cpp core/common/log/writer.cpp
  echo core/common/net/address.cpp core/common/platform/env.cpp core/common/platform/filesystem.cpp
  echo core/common/session/session.cpp core/common/session/context.cpp
  find core/common/geodata core/common/geodata/strmatcher -maxdepth 1 -name '*.cpp' ! -name '*_test.cpp' ! -name 'test_util.cpp' | sort
}
sources[conf_fuzz]=$(conf_sources)
libs[conf_fuzz]="-lboost_json -lfmt -lcrypto -lre2"
sources[dns_records_fuzz]="core/transport/internet/dns_records.cpp core/common/errors/errors.cpp"
libs[dns_records_fuzz]="-lresolv -lfmt"
sources[router_rule_fuzz]="$(conf_sources) core/app/router/conf.cpp core/app/router/condition.cpp core/app/router/process.cpp"
libs[router_rule_fuzz]="-lboost_json -lfmt -lcrypto -lre2"
sources[tls_messages_fuzz]=$(tls_parser_sources)
libs[tls_messages_fuzz]="-lcrypto -lfmt -lz -lbrotlidec -lzstd"
sources[tls_handshake_fuzz]=$(tls_engine_sources)
libs[tls_handshake_fuzz]="-lssl -lcrypto -lfmt -lz -lbrotlidec -lzstd -lpthread"
sources[reality_fuzz]="core/transport/internet/reality/settings_text.cpp core/transport/internet/reality/spider.cpp"
libs[reality_fuzz]="-lcrypto"
sources[tun_packet_fuzz]="core/proxy/tun/packet.cpp core/proxy/tun/vnet.cpp"
libs[tun_packet_fuzz]=""
sources[socks_inbound_fuzz]="core/proxy/socks/inbound_protocol.cpp core/common/net/address.cpp \
  core/common/errors/errors.cpp core/common/log/log.cpp core/common/log/writer.cpp \
  core/common/session/session.cpp core/common/session/context.cpp \
  core/common/platform/confine.cpp core/common/platform/filesystem.cpp core/common/platform/env.cpp"
libs[socks_inbound_fuzz]="-lcrypto -lfmt -lpthread"
# The client's subscription parsing and stored-state readers, on QtCore.
sources[subscription_fuzz]="$(find client/utils client/models -maxdepth 1 -name '*.cpp' ! -name '*_test.cpp' | sort)"
libs[subscription_fuzz]="$(pkg-config --libs Qt6Core 2>/dev/null)"
extra[subscription_fuzz]="-fPIC $(pkg-config --cflags Qt6Core 2>/dev/null)"

# clang 14 cannot emit coroutine code built with address, undefined and fuzzer instrumentation
# together ("Cannot represent a difference across sections"): the engine target drops the
# undefined-behaviour checks.
extra[tls_handshake_fuzz]="-fno-sanitize=undefined -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(printf '%s\n' "${!sources[@]}" | sort)
fi
for t in "${targets[@]}"; do
  if [[ -z "${sources[$t]+x}" ]]; then
    echo "fuzz/build.sh: unknown target $t" >&2
    exit 2
  fi
  echo "fuzz: building $t"
  # shellcheck disable=SC2086  # the lists are word lists on purpose
  "$cxx" "${flags[@]}" ${extra[$t]:-} "fuzz/$t.cpp" ${sources[$t]} ${libs[$t]} -o "$out/$t"
done
