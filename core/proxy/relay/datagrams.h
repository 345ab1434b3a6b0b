// Datagram flows of the outbounds that send each datagram on its own (SOCKS relays, Shadowsocks
// over UDP): a writer that turns each datagram of a batch into one datagram of the protocol, and
// a reader that turns each received one back.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/common/buf/io.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"

namespace kh::relay {

// Each datagram of a batch, for its own destination or else `target`, becomes what `seal`
// makes of it; the batch leaves in one write. A datagram `seal` refuses ends the copy with its
// error, and the rest of its batch is released.
class DatagramWriter final : public buf::Writer {
 public:
  using Seal = std::function<Result<buf::Buffer>(const net::Destination& dest, std::span<const uint8_t> payload)>;
  DatagramWriter(buf::Writer& w, net::Destination target, Seal seal)
      : w_(w), target_(std::move(target)), seal_(std::move(seal)) {}
  Task<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  buf::Writer& w_;
  net::Destination target_;
  Seal seal_;
};

// Each received datagram is opened in place by `open`, which leaves the payload in the buffer
// and gives its source, the buffer's UDP tag. A datagram `open` refuses ends the copy with its
// error, or, with `drop_bad`, is logged (Info, under `component`) and dropped.
class DatagramReader final : public buf::Reader {
 public:
  using Open = std::function<Result<net::Destination>(buf::Buffer& b)>;
  DatagramReader(buf::Reader& r, Open open, bool drop_bad, Context ctx, std::string_view component)
      : r_(r), open_(std::move(open)), dropBad_(drop_bad), ctx_(std::move(ctx)), component_(component) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  void Interrupt() override { r_.Interrupt(); }
  int64_t dropped() const { return dropped_; }

 private:
  buf::Reader& r_;
  Open open_;
  bool dropBad_;
  Context ctx_;
  std::string_view component_;
  int64_t dropped_ = 0;
};

}  // namespace kh::relay
