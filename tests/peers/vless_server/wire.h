// The server's side of the VLESS wire, without I/O: the client's request header and the XUDP
// frames a client sends inside a Mux request, and the keep frames the server sends back.
//
// Request: version (0), the 16-byte user ID, the addons length L and L bytes of addons (Protocol
// Buffers), the command (1 TCP, 2 UDP, 3 Mux), then for TCP and UDP the port (2 bytes), the address
// type and the address. All integers are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/common/buf/buffer.h"
#include "core/common/errors/result.h"
#include "core/common/net/address.h"
#include "core/proxy/vless/account.h"
#include "core/proxy/vless/encoding/encoding.h"
#include "core/proxy/vless/encoding/xudp.h"

namespace kh::peers::vless_server {

inline constexpr std::string_view kCaller = "peers/vless_server";

// The longest request header: 18 + 255 bytes of addons + 1 + 3 + 1 + 255.
inline constexpr size_t kMaxRequestLength = 533;

struct Request {
  vless::ID user{};
  vless::encoding::Addons addons;
  vless::encoding::RequestCommand command = vless::encoding::RequestCommand::TCP;
  net::Address address;  // TCP and UDP only
  net::Port port = 0;
};

// How many bytes the request header at the front of `in` needs: its full length once `in` holds
// enough of it to tell, else the least length that tells more (always more than in.size() then).
// Never more than kMaxRequestLength.
size_t RequestLength(std::span<const uint8_t> in);

// Parses a complete request header (`in` holds at least RequestLength(in) bytes). Errors: "invalid
// request version: " + n, the addons' decoding error, "unsupported command: " + n (the reverse
// tunnel is not served), the address codec's errors.
struct ParsedRequest {
  Request request;
  size_t consumed = 0;
};
Result<ParsedRequest> ParseRequest(std::span<const uint8_t> in);

// The metadata of one XUDP frame from a client (the M bytes after the length field).
struct ClientFrame {
  uint16_t session = 0;
  vless::xudp::Status status = vless::xudp::Status::Keep;
  bool has_data = false;
  std::optional<net::Destination> target;  // new frames, and keep frames that name one
  std::optional<vless::xudp::GlobalID> global_id;
};

// Errors: "XUDP metadata too short", "unknown XUDP status: " + n, "XUDP session is not UDP: " + n,
// the address codec's errors.
Result<ClientFrame> ParseClientFrame(std::span<const uint8_t> meta);

// Largest datagram a keep frame carries in one buffer with the longest source address.
inline constexpr int32_t kMaxFramedDatagram = buf::Size - (2 + 4 + 1 + 259 + 2);

// Appends a keep frame for `session` carrying `data` from `source` to the empty buffer `out`.
// Fails for a datagram longer than kMaxFramedDatagram or a source the address block cannot name.
Result<void> AppendKeepFrame(buf::Buffer& out, uint16_t session, const net::Destination& source,
                             std::span<const uint8_t> data);

}  // namespace kh::peers::vless_server
