// What the TLS client engine's files share: limits, message helpers and the downgrade sentinels.
// Included only by client*.cpp.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/transport/internet/tls/client.h"

namespace kh::tls::client_internal {

constexpr std::string_view kComponent = "transport/internet/tls";
// Holds the largest record (16 KiB and the 2 KiB a TLS 1.2 cipher may add) and the start of the
// next; a pool size, so that taking and giving it back per burst costs no allocation.
constexpr size_t kReadBuffer = 32 * 1024;
// What a flow holds while it waits for the peer (the smallest pool size).
constexpr size_t kWaitingReadBuffer = 2048;
// One gathering write carries at most this many sealed bytes (the largest pool size).
constexpr size_t kWriteArea = 128 * 1024;
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxTickets = 8;

inline Error Proto(AlertDescription a, std::string_view msg) { return MakeProtocolError(a, msg); }
inline Error Unexpected(std::string_view msg) { return Proto(AlertDescription::UnexpectedMessage, msg); }

inline uint8_t TypeOf(ByteView msg) { return msg.empty() ? 0xff : msg[0]; }
inline ByteView BodyOf(ByteView msg) { return msg.size() >= 4 ? msg.subspan(4) : ByteView(); }

inline Bytes Message(HandshakeType type, ByteView body) {
  Bytes m;
  Writer w(m);
  w.u8(static_cast<uint8_t>(type));
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return m;
}

inline bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

inline Error RemoteAlert(std::span<const uint8_t> data) {
  if (data.size() != 2) return Proto(AlertDescription::DecodeError, "tls: malformed alert");
  return Error::New(kComponent, "remote error: tls: ", AlertName(data[1]));
}

inline constexpr char kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
inline constexpr char kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

}  // namespace kh::tls::client_internal
