// ML-DSA-65 verification of a server's public key and signature (REALITY's extra certificate
// check): public key, signature and message come from the input, each zero-padded to size when
// the input is short, so that the fuzzer reaches the signature decoding (z range, hint layout)
// and the full verification.
#include <algorithm>
#include <vector>

#include "core/common/crypto/mldsa65.h"

using namespace kh::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pk(kMlDsa65PublicKeySize), sig(kMlDsa65SignatureSize);
  size_t off = 0;
  auto take = [&](std::vector<uint8_t>& out) {
    const size_t n = std::min(out.size(), size - off);
    std::copy(data + off, data + off + n, out.begin());
    off += n;
  };
  // Signature first: its layout is what the decoder checks before any heavy work.
  take(sig);
  take(pk);
  const std::span<const uint8_t> message(data + off, size - off);
  (void)MlDsa65Verify(pk, message, sig);
  (void)MlDsa65Verify(pk, message, sig, message.first(std::min<size_t>(message.size(), 255)));
  return 0;
}
