// The frame codec of XUDP (no I/O).
#include <algorithm>

#include "core/proxy/vless/encoding/address.h"
#include "core/proxy/vless/encoding/xudp.h"

namespace kh::vless::xudp {

namespace {

// This byte follows the four fixed metadata bytes when a frame names an address; FinishMeta parses
// an address only behind this value.
constexpr uint8_t kNetworkUDP = 2;
constexpr uint8_t kOptionData = 1;

Error Malformed(std::string_view why) {
  // Every decoding failure, an ordinary end of the session included, carries the eof code, so
  // callers can test for it with Is(errc::eof).
  return Error::New(kCaller, "XUDP stream ends: ", why).WithCode(make_error_code(errc::eof));
}

}  // namespace

// Writer ----------------------------------------------------------------------------------------

buf::MultiBuffer FrameEncoder::Encode(buf::MultiBuffer&& mb) {
  buf::MultiBuffer out;
  for (auto& b : mb) {
    const int32_t n = b.Len();
    if (n == 0 || n > kMaxWriteDatagram) continue;
    const net::Destination* own = b.UDP();
    buf::Buffer f = buf::Buffer::New();
    f.Extend(2);  // metadata length, filled in below
    auto fixed = f.Extend(4);
    fixed[0] = fixed[1] = 0;  // session ID
    fixed[3] = kOptionData;
    const net::Destination* target = nullptr;
    if (first_) {
      fixed[2] = static_cast<uint8_t>(Status::New);
      target = &destination_;
    } else {
      fixed[2] = static_cast<uint8_t>(Status::Keep);
      target = own;
    }
    if (target) {
      (void)f.WriteByte(kNetworkUDP);
      if (!encoding::WriteAddressPort(f, target->address, target->port)) {
        continue;  // a destination this framing cannot name: the datagram is dropped
      }
      if (first_ && own) (void)f.Write(global_id_);
    }
    // Cleared only once a frame's metadata is complete, so if the first datagram is dropped the
    // next one still opens the session with status New.
    first_ = false;
    const int32_t meta = f.Len() - 2;
    f.Bytes()[0] = static_cast<uint8_t>(meta >> 8);
    f.Bytes()[1] = static_cast<uint8_t>(meta);
    encoding::AppendUint16(f, static_cast<uint16_t>(n));
    (void)f.Write(b.Bytes());
    out.push_back(std::move(f));
  }
  mb = buf::ReleaseMulti(std::move(mb));
  return out;
}

// Reader ----------------------------------------------------------------------------------------

Result<void> FrameDecoder::Fail(Error e) {
  // The error is kept, so every later Feed returns it at once and a broken stream is never
  // resynchronised.
  failed_ = std::move(e);
  data_.Release();
  source_.reset();
  return failed_;
}

// Runs once the whole metadata has been consumed. The address parser sees only bytes that belong
// to the metadata and were stored, so an address claiming more fails instead of running into the
// payload.
Result<void> FrameDecoder::FinishMeta() {
  const size_t kept = std::min<size_t>(meta_len_, meta_.size());
  const uint8_t status = meta_[2];
  const uint8_t option = meta_[3];
  source_.reset();
  if (status == static_cast<uint8_t>(Status::Keep)) {
    deliver_ = true;
    if (meta_len_ > 4 && meta_[4] == kNetworkUDP) {
      auto parsed = encoding::ParseAddressPort(std::span(meta_).subspan(5, kept - 5));
      if (!parsed) return Fail(Malformed("bad source address").Base(parsed.error()));
      source_ = std::make_unique<net::Destination>(net::UDPDestination(parsed->address, parsed->port));
    }
  } else if (status == static_cast<uint8_t>(Status::KeepAlive)) {
    deliver_ = false;
  } else {
    // New and End both land here: this side accepts only Keep and KeepAlive.
    return Fail(Malformed("status " + std::to_string(status)));
  }
  has_data_ = option == kOptionData;
  state_ = has_data_ ? State::DataLength : State::Length;
  have_ = 0;
  return {};
}

void FrameDecoder::FinishDataLength() {
  const uint32_t n = static_cast<uint32_t>(small_[0] << 8 | small_[1]);
  have_ = 0;
  if (n == 0) {
    state_ = State::Length;
    return;
  }
  data_left_ = n;
  // An unwanted or oversized payload is still counted down through data_left_, which keeps the
  // next frame aligned. With 8192-byte buffers, 8193 is skipped and 8192 delivered.
  if (!deliver_ || n > static_cast<uint32_t>(buf::Size)) {
    state_ = State::Skip;
    return;
  }
  data_ = buf::Buffer::New();
  state_ = State::Data;
}

// All progress lives in members, so input may be cut at any byte. Datagrams completed before a
// failure stay in out.
Result<void> FrameDecoder::Feed(std::span<const uint8_t> in, buf::MultiBuffer& out) {
  if (failed_) return failed_;
  while (!in.empty()) {
    switch (state_) {
      case State::Length:
      case State::DataLength: {
        small_[have_++] = in[0];
        in = in.subspan(1);
        if (have_ < 2) break;
        if (state_ == State::DataLength) {
          FinishDataLength();
          break;
        }
        meta_len_ = static_cast<uint16_t>(small_[0] << 8 | small_[1]);
        have_ = 0;
        // FinishMeta reads status and option at offsets 2 and 3, so anything shorter than 4 bytes
        // has to be refused here.
        if (meta_len_ < 4) return Fail(Malformed("metadata length " + std::to_string(meta_len_)));
        state_ = State::Meta;
        break;
      }
      case State::Meta: {
        const size_t n = std::min<size_t>(in.size(), meta_len_ - have_);
        // Bytes beyond the capacity of meta_ are consumed and counted in have_ but not stored.
        if (have_ < meta_.size()) {
          const size_t keep = std::min(n, meta_.size() - have_);
          std::copy_n(in.begin(), keep, meta_.begin() + static_cast<std::ptrdiff_t>(have_));
        }
        have_ += n;
        in = in.subspan(n);
        if (have_ == meta_len_) KH_TRY(FinishMeta());
        break;
      }
      case State::Data:
      case State::Skip: {
        const size_t n = std::min<size_t>(in.size(), data_left_);
        if (state_ == State::Data) (void)data_.Write(in.first(n));
        data_left_ -= static_cast<uint32_t>(n);
        in = in.subspan(n);
        if (data_left_ > 0) break;
        if (state_ == State::Data) {
          if (source_) data_.SetUDP(*source_);
          out.push_back(std::move(data_));
          data_ = buf::Buffer();
        }
        state_ = State::Length;
        break;
      }
    }
  }
  return {};
}

}  // namespace kh::vless::xudp
