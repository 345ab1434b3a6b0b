// The TLS engine's parsers of peer bytes: the server's handshake messages, certificate
// decompression, the handshake reassembler, ClientHello parsing and normal form, ECH
// configuration lists and HTTPS records, and the raw TCP transport's HTTP head reader.
//
// The first byte picks the parser; the rest is its input. Every parser must end with a value
// or an error, never read past its input, and never allocate beyond its documented bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/transport/internet/tcp/http_header.h"
#include "core/transport/internet/tls/ech.h"
#include "core/transport/internet/tls/ech_dns.h"
#include "core/transport/internet/tls/hello_normal.h"
#include "core/transport/internet/tls/messages.h"

using namespace kh::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  static const std::vector<uint16_t> kOffered = {0, 5, 10, 11, 13, 16, 18, 23, 27, 28, 35, 41, 43, 45, 51, 17513, 17613,
                                                 0xfe0d, 0xff01};
  switch (data[0] % 16) {
    case 0: (void)ParseServerHello(in, kOffered); break;
    case 1: (void)ParseEncryptedExtensions(in, kOffered); break;
    case 2: (void)ParseCertificate(in, true); break;
    case 3: (void)ParseCertificate(in, false); break;
    case 4: {
      auto out = DecompressCertificate(in, {1, 2, 3}, 1 << 16);
      if (out && out->size() > (1 << 16)) __builtin_trap();
      if (out) (void)ParseCertificate(*out, true);
      break;
    }
    case 5: (void)ParseCertificateRequest(in, true); (void)ParseCertificateRequest(in, false); break;
    case 6: (void)ParseCertificateVerify(in); (void)ParseKeyUpdate(in); (void)ParseCertificateStatus(in); break;
    case 7: (void)ParseServerKeyExchange(in); break;
    case 8: (void)ParseNewSessionTicket(in, true); (void)ParseNewSessionTicket(in, false); break;
    case 9: {
      HandshakeReassembler r;
      size_t step = in.empty() ? 1 : in[0] % 17 + 1;
      for (size_t off = 0; off < in.size(); off += step) {
        r.Append(in.subspan(off, std::min(step, in.size() - off)));
        while (true) {
          auto m = r.Next();
          if (!m || !m->has_value()) break;
          if ((*m)->size() > HandshakeReassembler::kMaxMessage + 4) __builtin_trap();
        }
      }
      break;
    }
    case 10: (void)ParseClientHello(in); (void)NormalForm(in); break;
    case 11: (void)ParseEchConfigList(in); break;
    case 12: (void)EchFromHttpsRdata(in); break;
    case 13: {
      kh::tcp::HeadReader r;
      auto used = r.Feed(in);
      if (used && *used > in.size()) __builtin_trap();
      break;
    }
    default: (void)ParseServerHello(in, kOffered); break;
  }
  return 0;
}
