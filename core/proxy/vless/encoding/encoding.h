// VLESS request and response headers, their addons, and the length-prefixed UDP framing of
// command 2.
//
// Request: version (0), the 16-byte user ID, the addons length and the addons (Protocol Buffers:
// field 1 Flow, field 2 Seed), the command, then for TCP and UDP the address and port block.
// Response: version (must match the request's), the addons length and the addons.
// All integers are big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/proxy/vless/account.h"

namespace kh::vless::encoding {

inline constexpr std::string_view kCaller = "proxy/vless/encoding";

enum class RequestCommand : uint8_t { TCP = 1, UDP = 2, Mux = 3, Rvs = 4 };

struct RequestHeader {
  uint8_t Version = 0;
  RequestCommand Command = RequestCommand::TCP;
  net::Address Address;  // not sent for Mux and Rvs
  net::Port Port = 0;
  vless::ID User{};
};

struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;
  friend bool operator==(const Addons&, const Addons&) = default;
};

// The addons a request carries for an account's flow: the Vision flow name for both Vision
// flows (the UDP/443 variant is sent under the plain name), nothing otherwise.
Addons RequestAddons(std::string_view flow);

// Protocol Buffers form of the addons (empty fields are omitted).
std::vector<uint8_t> MarshalAddons(const Addons& a);
// Unknown fields are skipped; a truncated or malformed message fails with
// "failed to unmarshal addons protobuf value".
Result<Addons> UnmarshalAddons(std::span<const uint8_t> in);

// Appends the whole request header to `b` (at most 1 + 16 + 1 + 255 + 1 + 259 bytes, so it
// always fits an empty buffer). Errors: "failed to encode request header addons" (cause "failed
// to marshal addons protobuf value" when they exceed 255 bytes), "failed to write request address
// and port" (cause: the address codec's error).
Result<void> AppendRequestHeader(buf::Buffer& b, const RequestHeader& request, const Addons& addons);

// Builds the header in one buffer and hands it to `w` in one write ("failed to write request
// header" wrapping the writer's error). Through a buffering writer the header leaves together
// with the first payload.
Task<Result<void>> EncodeRequestHeader(buf::Writer& w, const RequestHeader& request, const Addons& addons);

// The response's version must equal the request's: "unexpected response version. Expecting X but
// actually Y".
Result<void> CheckResponseVersion(uint8_t actual, const RequestHeader& request);

// Parses a complete response header at the front of `in` (for callers that hold the bytes).
// Gives the addons and the bytes used. Errors as DecodeResponseHeader, with the end of `in`
// counting as end of data.
struct ParsedResponse {
  Addons addons;
  size_t consumed = 0;
};
Result<ParsedResponse> ParseResponseHeader(std::span<const uint8_t> in, const RequestHeader& request);

// Reads the response header from `r`; what follows it stays in `r`. Errors: "failed to read
// response version", "unexpected response version. Expecting X but actually Y", "failed to read
// addons protobuf length", "failed to read addons protobuf value", "failed to unmarshal addons
// protobuf value" (read failures wrap the reader's error).
Task<Result<Addons>> DecodeResponseHeader(buf::BufferedReader& r, const RequestHeader& request);

// Command 2: each datagram as a 2-byte length and its bytes.
//
// The writer drops empty datagrams and those longer than 8190 bytes (the frame must fit one
// buffer) and hands all frames of a batch to the inner writer in one write.
class LengthPacketWriter final : public buf::Writer {
 public:
  explicit LengthPacketWriter(buf::Writer& w) : w_(w) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  Result<void> Close() override { return w_.Close(); }

 private:
  buf::Writer& w_;
};

// Frames one batch (exposed for tests and the writer above).
buf::MultiBuffer FrameLengthPackets(buf::MultiBuffer&& mb);

// The reader gives one datagram per call, in one buffer. A length of 0 gives an empty batch. A
// datagram longer than one buffer (8192 bytes) is read and dropped whole, also giving an empty
// batch: its pieces would otherwise reach the UDP side as several datagrams. Errors: "failed to
// read packet length", "failed to read packet payload" (wrapping the reader's error).
class LengthPacketReader final : public buf::Reader {
 public:
  explicit LengthPacketReader(buf::Reader& r) : r_(r) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { r_.Interrupt(); }

 private:
  buf::BufferedReader r_;
};

// Fills `out` completely from `r`; the reader's error (end of data included) otherwise.
Task<Result<void>> ReadFull(buf::BufferedReader& r, std::span<uint8_t> out);

}  // namespace kh::vless::encoding
