// ClientHello parsing and the order-independent normal form used to compare the engine's hellos
// with hellos captured from real browsers.
//
// The normal form keeps what identifies a browser and drops what changes per connection: GREASE
// values become "GREASE", the extension list becomes a sorted set (Chrome permutes it), the server
// name, key share bytes, random, session ID contents and ECH GREASE AEAD and payload are reduced
// to their presence and lengths; of the key shares' bytes only one property stays: whether the
// x25519 share repeats the X25519 key of the X25519MLKEM768 share. Lists whose order a browser keeps (suites, groups, signature algorithms,
// versions, ALPN) keep their order.
#pragma once

#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/wire.h"

namespace kh::tls {

struct ParsedClientHello {
  uint16_t legacy_version = 0;
  Bytes random;
  Bytes session_id;
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods;
  struct Extension {
    uint16_t type;
    Bytes body;
  };
  std::vector<Extension> extensions;

  const Extension* Find(uint16_t type) const;
};

// Parses a ClientHello handshake message (with its 4-byte header). Every length is checked.
Result<ParsedClientHello> ParseClientHello(ByteView message);

// The normal form as text, one line per property.
Result<std::string> NormalForm(ByteView message);

// Reads a capture file: "#" comment lines, then the hello as hexadecimal.
Result<Bytes> ReadHexFile(const std::string& path);
Result<Bytes> FromHex(std::string_view hex);

}  // namespace kh::tls
