// The record layer (a pooled read buffer: 2 KiB while the flow waits, 32 KiB while records
// arrive, given back once everything read is delivered; at most one record decrypted per read, in
// place; writes sealed straight from the caller's buffers into a pooled area, several records per
// write) and the stream after the handshake: application data, KeyUpdate, tickets, the switch-off.
#include "core/transport/internet/tls/client.h"

#include <cstring>

#include "core/transport/internet/tls/client_internal.h"

namespace kh::tls {

using namespace client_internal;
namespace asio = boost::asio;

// --- record layer -----------------------------------------------------------------------------

Task<Result<Client::Record>> Client::ReadRecord() {
  // Each pass returns a complete buffered record or makes room and reads more. The returned data
  // points into rbuf_, so it must be consumed before the next call, which may move or replace that
  // area.
  while (true) {
    size_t avail = rend_ - rstart_;
    if (avail >= 5) {
      uint8_t* h = rbuf_.data() + rstart_;
      uint8_t type = h[0];
      // The header is one type byte, two version bytes and a two-byte length. The version bytes
      // are not checked.
      size_t len = Load16(h + 3);
      if (type < 20 || type > 23) {
        if (version_ == 0) co_return Unexpected("tls: first record does not look like a TLS handshake");
        co_return Unexpected(fmt::format("tls: unknown record type {}", type));
      }
      // A ChangeCipherSpec may arrive in the clear during a TLS 1.3 handshake even after read keys
      // are installed, so it must not go through decryption.
      const bool encrypted = read_.valid() && !(type == static_cast<uint8_t>(ContentType::ChangeCipherSpec) &&
                                                 version_ == kVersionTLS13 && state_ == State::Handshaking);
      // The limits are 16384 bytes in the clear, 16640 for TLS 1.3 and 18432 for TLS 1.2. Checking
      // before the body arrives means an oversized length fails on the header alone.
      size_t max = !encrypted ? kMaxPlaintext : (read_.tls13() ? kMaxPlaintext + 256 : kMaxPlaintext + 2048);
      if (len > max)
        co_return Proto(AlertDescription::RecordOverflow, fmt::format("tls: oversized record received with length {}", len));
      if (avail >= 5 + len) {
        std::span<uint8_t> rec(h, 5 + len);
        rstart_ += 5 + len;
        if (!encrypted) co_return Record{type, rec.subspan(5)};
        // TLS 1.3 hides the real type inside the ciphertext, and the outer type is application
        // data. Open() delivers the real one in inner.
        if (read_.tls13() && type != static_cast<uint8_t>(ContentType::ApplicationData))
          co_return Unexpected("tls: unencrypted record after the key change");
        uint8_t inner = 0;
        std::span<uint8_t> pt;
        if (auto r = read_.Open(rec, inner, pt); !r) co_return WithAlert(r.error(), AlertDescription::BadRecordMac);
        // The ciphertext limit leaves room for expansion, so the plaintext needs its own bound.
        if (pt.size() > kMaxPlaintext) co_return Proto(AlertDescription::RecordOverflow, "tls: record overflow");
        co_return Record{inner, pt};
      }
    }
    // Need more bytes: move what is left to the front when nothing before it is still in use.
    if (pt_begin_ == pt_end_ && rstart_ > 0) {
      // With rstart_ 100 and rend_ 130, the 30 unread bytes move to offsets 0 to 29. The ranges
      // may overlap, hence memmove.
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
      pt_begin_ = pt_end_ = 0;
    }
    // A flow that waits holds only a small area; the first read that fills it moves what it
    // read into one that holds a whole record.
    if (!rbuf_.valid()) rbuf_ = PooledArea(kWaitingReadBuffer);
    // Reached when a read has filled the 2 KiB area without completing a record. Undelivered
    // plaintext blocks the move because its offsets refer to the old area.
    if (rend_ == rbuf_.size() && rbuf_.size() < kReadBuffer && pt_begin_ == pt_end_) {
      PooledArea larger(kReadBuffer);
      std::memcpy(larger.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = pt_begin_ = pt_end_ = 0;
      rbuf_ = std::move(larger);
    }
    // Without this a full buffer would lead to a zero-length read that makes no progress.
    if (rend_ == rbuf_.size()) co_return Error::New(kComponent, "tls: read buffer full");
    auto n = co_await lower_->read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!n) {
      // End of stream in mid-handshake gets its own message, with the original error kept as its
      // base.
      if (state_ == State::Handshaking && n.error().Is(errc::eof))
        co_return Error::New(kComponent, "tls: connection closed during the handshake").Base(n.error());
      co_return n.error();
    }
    rend_ += *n;
  }
}

Task<Result<Bytes>> Client::ReadHandshake() {
  while (true) {
    // One record can carry several messages, and one message can span several records, so buffered
    // messages are served before another record is read.
    auto m = hs_.Next();
    if (!m) co_return m.error();
    if (m->has_value()) co_return std::move(**m);
    auto rec = co_await ReadRecord();
    if (!rec) co_return rec.error();
    switch (static_cast<ContentType>(rec->type)) {
      case ContentType::Handshake:
        if (rec->data.empty()) co_return Proto(AlertDescription::DecodeError, "tls: empty handshake record");
        hs_.Append(rec->data);
        break;
      case ContentType::ChangeCipherSpec:
        if (rec->data.size() != 1 || rec->data[0] != 1)
          co_return Proto(AlertDescription::DecodeError, "tls: malformed ChangeCipherSpec");
        if (version_ == kVersionTLS13) break;  // middlebox compatibility: ignored
        // In TLS 1.2 this is the moment the read keys change. It is accepted once, when expected,
        // and not in the middle of a message, which would otherwise straddle two keys.
        if (version_ == kVersionTLS12 && expect_ccs_ && !hs_.partial()) {
          read_ = std::move(pending_read_);
          expect_ccs_ = false;
          break;
        }
        co_return Unexpected("tls: unexpected ChangeCipherSpec");
      case ContentType::Alert:
        co_return RemoteAlert(rec->data);
      default:
        co_return Unexpected("tls: unexpected record during the handshake");
    }
  }
}

void Client::QueueRecord(ContentType type, ByteView data) {
  size_t off = 0;
  // The do-while emits one record even for empty data. A 40000-byte message becomes records of
  // 16384, 16384 and 7232 bytes.
  do {
    size_t n = std::min(data.size() - off, kMaxPlaintext);
    ByteView frag = data.subspan(off, n);
    // ChangeCipherSpec is written in the clear even when write keys are installed.
    if (write_.valid() && type != ContentType::ChangeCipherSpec) {
      (void)write_.Seal(static_cast<uint8_t>(type), frag, wbuf_);
    } else {
      Writer w(wbuf_);
      w.u8(static_cast<uint8_t>(type));
      // The shape's record version applies to the whole first call, including all fragments of a
      // long hello, because first_record_ is cleared after the loop.
      w.u16(first_record_ ? config_->shape->record_version : kVersionTLS12);
      w.u16(static_cast<uint16_t>(n));
      w.bytes(frag);
    }
    off += n;
  } while (off < data.size());
  first_record_ = false;
}

void Client::QueueHandshake(ByteView message) { QueueRecord(ContentType::Handshake, message); }

Task<Result<void>> Client::Flush() {
  if (wbuf_.empty()) co_return Ok();
  // The queue is emptied whatever the result, so a failed write is reported but its bytes are not
  // sent again.
  auto r = co_await lower_->write(asio::buffer(wbuf_));
  Bytes().swap(wbuf_);  // handshake flights are rare: hold no capacity for them
  co_return r;
}

Task<void> Client::SendAlert(AlertDescription a) {
  // Once detached, the engine must add nothing of its own to the stream beneath.
  if (state_ == State::Detached) co_return;
  const uint8_t alert[2] = {2, static_cast<uint8_t>(a)};
  wbuf_.clear();
  QueueRecord(ContentType::Alert, ByteView(alert, 2));
  (void)co_await Flush();
}

// --- after the handshake ----------------------------------------------------------------------

Result<void> Client::HandlePostHandshake(ByteView message) {
  const uint8_t type = TypeOf(message);
  if (version_ == kVersionTLS12) {
    if (type == static_cast<uint8_t>(HandshakeType::HelloRequest) && BodyOf(message).empty()) return Ok();  // no renegotiation
    return Unexpected("tls: unexpected post-handshake message");
  }
  switch (static_cast<HandshakeType>(type)) {
    case HandshakeType::NewSessionTicket: {
      auto t = ParseNewSessionTicket(BodyOf(message), true);
      if (!t) return t.error();
      // Tickets beyond kMaxTickets are still parsed, so a malformed one fails, but they are not
      // stored.
      if (tickets_.size() < kMaxTickets) tickets_.push_back(std::move(*t));
      return Ok();
    }
    case HandshakeType::KeyUpdate: {
      auto requested = ParseKeyUpdate(BodyOf(message));
      if (!requested) return requested.error();
      // Bytes after the KeyUpdate in the same record would belong to the old key, so the message
      // has to end its record.
      if (hs_.partial()) return Unexpected("tls: KeyUpdate not at a record boundary");
      // Each secret is derived from the one before it, so every KeyUpdate must be applied once and
      // in order.
      read_secret_ = HkdfExpandLabel(suite_->hash, read_secret_, "traffic upd", {}, HashSize(suite_->hash));
      KH_TRY(Install13(read_, read_secret_, false));
      // The answer is left to write(), since a write may be in flight while this read runs.
      // Several requests before the next write get a single answer.
      if (*requested) key_update_pending_ = true;
      ++key_updates_received_;
      return Ok();
    }
    default:
      return Unexpected("tls: unexpected post-handshake message");
  }
}

Task<Result<size_t>> Client::read_some(stream::MutableBuffers buffers) {
  if (state_ == State::Detached) co_return Error::New(kComponent, "tls: reading after the switch to the raw stream");
  if (state_ != State::Open) co_return Error::New(kComponent, "tls: handshake not complete");
  // Loops until there is plaintext, an error or the end. Empty application records, tickets and
  // key updates therefore never surface as a zero-byte read.
  while (pt_begin_ == pt_end_) {
    if (read_closed_) co_return ErrEOF();
    if (read_error_) co_return read_error_;
    auto rec = co_await ReadRecord();
    if (!rec) {
      // Errors are remembered, so later reads return the same one instead of continuing on a
      // broken record stream.
      read_error_ = rec.error();
      co_return read_error_;
    }
    switch (static_cast<ContentType>(rec->type)) {
      case ContentType::ApplicationData:
        if (hs_.partial()) {
          // The break leaves the switch with no plaintext set, and the next pass returns the
          // error.
          read_error_ = Unexpected("tls: application data inside a handshake message");
          break;
        }
        // Kept as offsets into rbuf_, so bytes that do not fit the caller's buffers wait there for
        // the next read.
        pt_begin_ = static_cast<size_t>(rec->data.data() - rbuf_.data());
        pt_end_ = pt_begin_ + rec->data.size();
        break;
      case ContentType::Handshake: {
        hs_.Append(rec->data);
        while (true) {
          auto m = hs_.Next();
          if (!m) {
            read_error_ = m.error();
            break;
          }
          if (!m->has_value()) break;
          if (auto r = HandlePostHandshake(**m); !r) {
            read_error_ = r.error();
            break;
          }
        }
        break;
      }
      case ContentType::Alert:
        if (rec->data.size() == 2 && rec->data[1] == static_cast<uint8_t>(AlertDescription::CloseNotify)) {
          // Only close_notify counts as a clean end. An end of the stream beneath without it comes
          // back as the error from ReadRecord().
          read_closed_ = true;
        } else if (rec->data.size() == 2 && rec->data[0] == 1 && version_ == kVersionTLS12) {
          // TLS 1.2 warning alerts other than close_notify are ignored.
        } else {
          read_error_ = RemoteAlert(rec->data);
        }
        break;
      default:
        read_error_ = Unexpected("tls: unexpected record after the handshake");
        break;
    }
  }
  size_t total = 0;
  for (const auto& b : buffers) {
    // With 100 bytes of plaintext and two 60-byte buffers, the first gets 60 and the second 40.
    // Anything left over is served by the next call without reading a record.
    size_t n = std::min(b.size(), pt_end_ - pt_begin_);
    std::memcpy(b.data(), rbuf_.data() + pt_begin_, n);
    pt_begin_ += n;
    total += n;
    if (pt_begin_ == pt_end_) break;
  }
  ReleaseDrainedReadBuffer();
  co_return total;
}

Task<Result<void>> Client::write(stream::ConstBuffers buffers) {
  // After take_raw_input the reading half has moved to the stream beneath, but the flow may
  // still write through the engine until it switches its writes too.
  if (state_ != State::Open && state_ != State::Detached)
    co_return Error::New(kComponent, "tls: handshake not complete");
  if (key_update_pending_ && state_ == State::Open) {
    // Answer the peer's KeyUpdate before our next application data (RFC 8446, 4.6.3).
    const uint8_t ku[5] = {static_cast<uint8_t>(HandshakeType::KeyUpdate), 0, 0, 1, 0};
    // The message holds type, 24-bit length 1 and value 0, which asks for no update in return. It
    // must be sealed under the old key, so it is queued before Install13() replaces write_.
    QueueRecord(ContentType::Handshake, ByteView(ku, 5));
    write_secret_ = HkdfExpandLabel(suite_->hash, write_secret_, "traffic upd", {}, HashSize(suite_->hash));
    KH_CO_TRY(Install13(write_, write_secret_, true));
    key_update_pending_ = false;
  }
  // A queued KeyUpdate goes out first, in order.
  KH_CO_TRY(co_await Flush());
  size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  // Checked after the flush, so even an empty write sends a pending KeyUpdate.
  if (total == 0) co_return Ok();
  // Full records of max_fragment_ bytes across the caller's buffers and a last partial one, as
  // many as fit sealed into one area per write to the stream beneath.
  const size_t records = (total + max_fragment_ - 1) / max_fragment_;
  const size_t sealed = total + records * (write_.SealedSize(max_fragment_) - max_fragment_);
  // Larger writes reuse one area of kWriteArea bytes. With 22 bytes of overhead a full record
  // takes 16406 bytes, so seven fit, 114842 in all.
  PooledArea out(std::min(sealed, kWriteArea));
  size_t used = 0, fill = 0;
  pieces_.clear();
  // Seals the gathered pieces as one record at offset used. The pieces are views, so the caller's
  // buffers must stay valid until the write completes.
  auto seal = [&]() -> Result<void> {
    KH_TRY(write_.SealInto(static_cast<uint8_t>(ContentType::ApplicationData), pieces_, out.data() + used));
    used += write_.SealedSize(fill);
    pieces_.clear();
    fill = 0;
    return Ok();
  };
  for (const auto& b : buffers) {
    ByteView data(static_cast<const uint8_t*>(b.data()), b.size());
    while (!data.empty()) {
      // A record may span buffers: two of 10000 bytes with a limit of 16384 give one record of
      // 10000 plus 6384 and a last one of 3616.
      size_t n = std::min(data.size(), max_fragment_ - fill);
      pieces_.push_back(data.first(n));
      fill += n;
      data = data.subspan(n);
      if (fill < max_fragment_) continue;
      // When the next record would not fit, the sealed ones are written first. The await completes
      // before the area is reused from its start.
      if (used + write_.SealedSize(fill) > out.size()) {
        KH_CO_TRY(co_await lower_->write(asio::buffer(out.data(), used)));
        used = 0;
      }
      KH_CO_TRY(seal());
    }
  }
  // The last, shorter record needs the same room check as the full ones.
  if (fill > 0) {
    if (used + write_.SealedSize(fill) > out.size()) {
      KH_CO_TRY(co_await lower_->write(asio::buffer(out.data(), used)));
      used = 0;
    }
    KH_CO_TRY(seal());
  }
  co_return co_await lower_->write(asio::buffer(out.data(), used));
}

void Client::ReleaseDrainedReadBuffer() {
  // Both undelivered plaintext and undecrypted bytes live in rbuf_, so either one keeps it.
  if (pt_begin_ != pt_end_ || rstart_ != rend_) return;
  rbuf_.Release();
  // The offsets refer to the released area and must restart at zero for the next one.
  rstart_ = rend_ = pt_begin_ = pt_end_ = 0;
}

Task<Result<void>> Client::shutdown_write() {
  // In other states no close_notify is sent, and only the stream beneath is half-closed.
  if (state_ == State::Open) {
    const uint8_t alert[2] = {1, static_cast<uint8_t>(AlertDescription::CloseNotify)};
    QueueRecord(ContentType::Alert, ByteView(alert, 2));
    KH_CO_TRY(co_await Flush());
  }
  co_return co_await lower_->shutdown_write();
}

void Client::close() { lower_->close(); }

buf::MultiBuffer Client::take_plaintext() {
  buf::MultiBuffer mb;
  if (pt_end_ > pt_begin_) buf::MergeBytes(mb, ByteView(rbuf_.data() + pt_begin_, pt_end_ - pt_begin_));
  // Marks the plaintext as taken but keeps rbuf_, which may still hold raw bytes for
  // take_raw_input().
  pt_begin_ = pt_end_;
  return mb;
}

buf::MultiBuffer Client::take_raw_input() {
  buf::MultiBuffer mb;
  if (rend_ > rstart_) buf::MergeBytes(mb, ByteView(rbuf_.data() + rstart_, rend_ - rstart_));
  rstart_ = rend_;
  // From here read_some() fails and alerts and KeyUpdate answers stop, while write() keeps sealing
  // application data.
  state_ = State::Detached;
  // Plaintext not yet taken keeps rbuf_ alive, so take_plaintext() still works after this call.
  ReleaseDrainedReadBuffer();
  return mb;
}

}  // namespace kh::tls
