/*
 * Turns raw bytes into a request header or XUDP frame metadata, and builds the keep frames that go
 * back. A reader calls RequestLength on what it has gathered, reads up to the length returned and
 * repeats until no more is asked; ParseRequest then decodes the header and reports how many bytes
 * it used, so payload behind it can follow in the same span. ParseClientFrame expects metadata
 * with its length prefix already removed, while AppendKeepFrame writes that prefix itself. The
 * functions share no state.
 */
#include "tests/peers/vless_server/wire.h"

#include "core/proxy/vless/encoding/address.h"

namespace kh::peers::vless_server {

namespace encoding = vless::encoding;
using encoding::RequestCommand;

namespace {

constexpr size_t kFixedHead = 1 + 16 + 1;  // version, user ID, addons length
constexpr uint8_t kNetworkUDP = 2;
constexpr uint8_t kOptionData = 1;

uint16_t Be16(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Unknown commands answer false too, so RequestLength ends the header at the command byte and
// ParseRequest gets to report them.
bool CarriesAddress(uint8_t command) {
  return command == static_cast<uint8_t>(RequestCommand::TCP) || command == static_cast<uint8_t>(RequestCommand::UDP);
}

}  // namespace

size_t RequestLength(std::span<const uint8_t> in) {
  if (in.size() < kFixedHead) return kFixedHead;
  // The last fixed byte is the addons length: 0 puts the command at index 18, 2 puts it at 20.
  const size_t command_at = kFixedHead + in[kFixedHead - 1];
  const size_t head = command_at + 1;
  if (in.size() < head) return head;
  if (!CarriesAddress(in[command_at])) return head;
  if (in.size() < head + 3) return head + 3;
  switch (in[head + 2]) {
    case 1: return head + 3 + 4;
    case 3: return head + 3 + 16;
    case 2:
      // A domain has its own length byte, which must arrive before the total is known; 11 there
      // gives head + 15.
      if (in.size() < head + 4) return head + 4;
      return head + 4 + in[head + 3];
    default: return head + 3;  // the parser names the bad type
  }
}

Result<ParsedRequest> ParseRequest(std::span<const uint8_t> in) {
  // This check covers the direct reads below, from the version to the command byte, and turns
  // empty input into eof.
  const size_t need = RequestLength(in);
  if (in.size() < need) return Error::New(kCaller, "request header cut short").WithCode(make_error_code(errc::eof));
  ParsedRequest out;
  if (in[0] != 0) return Error::New(kCaller, "invalid request version: ", int{in[0]});
  std::copy_n(in.begin() + 1, 16, out.request.user.begin());
  const size_t addons_len = in[kFixedHead - 1];
  auto addons = encoding::UnmarshalAddons(in.subspan(kFixedHead, addons_len));
  if (!addons) return addons.error();
  out.request.addons = std::move(*addons);
  const uint8_t command = in[kFixedHead + addons_len];
  if (command < 1 || command > 3) return Error::New(kCaller, "unsupported command: ", int{command});
  out.request.command = static_cast<RequestCommand>(command);
  size_t at = kFixedHead + addons_len + 1;
  if (CarriesAddress(command)) {
    auto a = encoding::ParseAddressPort(in.subspan(at));
    if (!a) return a.error();
    out.request.address = std::move(a->address);
    out.request.port = a->port;
    at += a->consumed;
  }
  out.consumed = at;
  return out;
}

Result<ClientFrame> ParseClientFrame(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return Error::New(kCaller, "XUDP metadata too short");
  ClientFrame f;
  f.session = Be16(meta);
  const uint8_t status = meta[2];
  if (status < 1 || status > 4) return Error::New(kCaller, "unknown XUDP status: ", int{status});
  f.status = static_cast<vless::xudp::Status>(status);
  f.has_data = (meta[3] & kOptionData) != 0;
  auto rest = meta.subspan(4);
  // A new frame must name a target; a keep frame does so only if bytes follow the fixed four.
  // Other statuses leave such bytes unread.
  const bool names_target =
      f.status == vless::xudp::Status::New || (f.status == vless::xudp::Status::Keep && !rest.empty());
  if (names_target) {
    if (rest.empty()) return Error::New(kCaller, "XUDP metadata too short");
    if (rest[0] != kNetworkUDP) return Error::New(kCaller, "XUDP session is not UDP: ", int{rest[0]});
    auto a = encoding::ParseAddressPort(rest.subspan(1));
    if (!a) return a.error();
    f.target = net::UDPDestination(std::move(a->address), a->port);
    rest = rest.subspan(1 + a->consumed);
    // Fewer than 8 bytes left is no error; global_id just stays unset.
    if (f.status == vless::xudp::Status::New && rest.size() >= 8) {
      vless::xudp::GlobalID id;
      std::copy_n(rest.begin(), 8, id.begin());
      f.global_id = id;
    }
  }
  return f;
}

Result<void> AppendKeepFrame(buf::Buffer& out, uint16_t session, const net::Destination& source,
                             std::span<const uint8_t> data) {
  if (data.size() > static_cast<size_t>(kMaxFramedDatagram)) return Error::New(kCaller, "datagram too long to frame");
  out.Extend(2);  // metadata length, filled in below
  auto fixed = out.Extend(5);
  fixed[0] = static_cast<uint8_t>(session >> 8);
  fixed[1] = static_cast<uint8_t>(session);
  fixed[2] = static_cast<uint8_t>(vless::xudp::Status::Keep);
  fixed[3] = kOptionData;
  fixed[4] = kNetworkUDP;
  KH_TRY(encoding::WriteAddressPort(out, source.address, source.port));
  // Counting from the start of the buffer is why `out` must be empty. An IPv4 source gives 5 + 2 +
  // 1 + 4 = 12, stored as 00 0c.
  const int32_t meta = out.Len() - 2;
  out.Bytes()[0] = static_cast<uint8_t>(meta >> 8);
  out.Bytes()[1] = static_cast<uint8_t>(meta);
  encoding::AppendUint16(out, static_cast<uint16_t>(data.size()));
  (void)out.Write(data);
  return {};
}

}  // namespace kh::peers::vless_server
