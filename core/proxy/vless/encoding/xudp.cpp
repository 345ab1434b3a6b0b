/*
 * Derives the global ID of a UDP flow from its source and connects the XUDP frame encoder and
 * decoder to the buffer writer and reader interfaces. The base key and the logging switch sit in
 * one process-wide state, which Init fills from the environment and ComputeGlobalID reads. The key
 * is read without a lock, so Init has to be done before flows are served.
 */
#include "core/proxy/vless/encoding/xudp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/common/crypto/blake3.h"
#include "core/common/crypto/secret.h"
#include "core/common/log/log.h"
#include "core/common/platform/env.h"
#include "core/common/session/session.h"
#include "core/proxy/vless/base64url.h"

namespace kh::vless::xudp {

namespace {

struct Settings {
  crypto::SecretArray<32> base_key;
  std::atomic<bool> show{false};
  std::once_flag once;
  Error outcome;

  // Drawing the key here means the state never exists without one, even if Init is not called or
  // rejects the configured value.
  Settings() {
    // A random key until Init has run; RAND_bytes only fails when the random source is broken.
    if (RAND_bytes(base_key.data(), static_cast<int>(base_key.size())) != 1) std::abort();
  }
};

Settings& State() {
  // Built on first use; the language makes this initialization happen once even with several
  // threads.
  static Settings s;
  return s;
}

std::string BytesText(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s += std::to_string(b[i]);
  }
  s.push_back(']');
  return s;
}

}  // namespace

Result<std::array<uint8_t, 32>> ParseBaseKey(std::string_view value) {
  auto decoded = DecodeBase64RawURL(value);
  // Text that does not decode counts as length 0, so one check covers it and a wrong key size.
  const size_t len = decoded ? decoded->size() : 0;
  std::array<uint8_t, 32> key{};
  if (len != key.size()) {
    if (decoded) crypto::SecureWipe(decoded->data(), decoded->size());
    return Error::New(kCaller, "vela.xudp.basekey: invalid value (BaseKey must be 32 bytes): ", value, " len ", len)
        .AtError();
  }
  std::copy(decoded->begin(), decoded->end(), key.begin());
  crypto::SecureWipe(decoded->data(), decoded->size());
  return key;
}

Result<void> Init() {
  Settings& s = State();
  // The outcome is stored because the body runs once and later callers still need its result. On a
  // bad value the random key stays in place.
  std::call_once(s.once, [&s] {
    if (auto value = platform::EnvFlag("vela.xudp.basekey").Lookup()) {
      auto key = ParseBaseKey(*value);
      if (key) {
        std::copy(key->begin(), key->end(), s.base_key.begin());
        crypto::SecureWipe(key->data(), key->size());
      } else {
        s.outcome = key.error();
      }
    }
    std::string show = platform::EnvFlag("vela.xudp.show").GetValue("");
    std::transform(show.begin(), show.end(), show.begin(), [](unsigned char c) { return std::tolower(c); });
    s.show.store(show == "true", std::memory_order_relaxed);
  });
  return s.outcome;
}

GlobalID ComputeGlobalID(const net::Destination& source) {
  Settings& s = State();
  const std::string text = source.String();
  // The hash fills this array, so its size sets the ID length. The same source text under the same
  // key gives the same ID.
  std::array<uint8_t, 8> id;
  crypto::Blake3KeyedHash(std::span<const uint8_t, 32>(s.base_key),
                          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), id);
  if (s.show.load(std::memory_order_relaxed)) {
    log::LogError(Severity::Info,
                  Error::New(kCaller, "XUDP inbound.Source.String(): ", text, "\tglobalID: ", BytesText(id), "\n"));
  }
  return id;
}

GlobalID GlobalIDFor(bool cone, const session::Inbound* inbound) {
  // The null check must precede the reads of `inbound`. The empty braces give eight zero bytes.
  if (!cone || inbound == nullptr || inbound->Source.network != net::Network::UDP) return {};
  const std::string& kind = inbound->Name;
  if (kind != "dokodemo-door" && kind != "socks" && kind != "shadowsocks" && kind != "tun") return {};
  return ComputeGlobalID(inbound->Source);
}

Task<Result<void>> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  auto frames = encoder_.Encode(std::move(mb));
  // A batch whose datagrams were all dropped causes no write.
  if (frames.empty()) co_return Ok();
  co_return co_await w_.WriteMultiBuffer(std::move(frames));
}

Task<Result<buf::MultiBuffer>> PacketReader::ReadMultiBuffer() {
  for (;;) {
    // A decoding failure is held here until the datagrams decoded before it have been returned;
    // the next call then reports it without reading again.
    if (pending_) co_return pending_;
    auto mb = co_await r_.ReadMultiBuffer();
    if (!mb) co_return mb.error();
    buf::MultiBuffer out;
    for (const auto& b : *mb) {
      if (auto r = decoder_.Feed(b.Bytes(), out); !r) {
        pending_ = r.error();
        break;
      }
    }
    // Input that completes no datagram, such as part of a frame, leads to another read instead of
    // an empty batch.
    if (!out.empty()) co_return out;
  }
}

}  // namespace kh::vless::xudp
