// ML-KEM-768 entry points that take bytes from the network: the encapsulation-key check and
// encapsulation (a server's long-term or ephemeral key) and decapsulation (a server's
// ciphertext). Besides memory safety it checks the contracts: a key that passes the check
// always encapsulates, and a key passes exactly when its coefficients are all below q; a
// ciphertext of the right size always decapsulates (implicit rejection, never an error); a
// genuine ciphertext gives back the encapsulated secret, and a changed one gives another secret.
//
// Random bytes almost never make a key of the right size whose 768 coefficients are all in
// range, so the first byte picks how the rest is read:
//   0  a key of exactly the right size (the input cut or zero-padded)
//   1  a key built from coefficients: each two input bytes give one coefficient reduced below q,
//      and the second byte, when odd, names a coefficient set to q or above (the key must fail)
//   2  a ciphertext of exactly the right size, for keys generated from the input's seed
//   3  the input as it is, any size (other sizes must fail)
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/common/crypto/mlkem768.h"

using namespace kh::crypto;

namespace {

constexpr uint16_t kQ = 3329;
constexpr size_t kCoefficients = 768;  // k = 3 polynomials of 256

std::vector<uint8_t> Fit(std::span<const uint8_t> in, size_t n) {
  std::vector<uint8_t> out(n);
  std::copy_n(in.begin(), std::min(n, in.size()), out.begin());
  return out;
}

// Packs 12-bit coefficients two per three bytes, then appends the 32-byte seed rho.
std::vector<uint8_t> KeyFromCoefficients(std::span<const uint8_t> in, int bad_index, uint16_t bad_value) {
  std::vector<uint16_t> c(kCoefficients);
  for (size_t i = 0; i < kCoefficients; ++i) {
    const size_t at = (2 * i) % std::max<size_t>(in.size(), 1);
    const uint16_t v = in.empty() ? 0 : static_cast<uint16_t>(in[at] | (at + 1 < in.size() ? in[at + 1] << 8 : 0));
    c[i] = v % kQ;
  }
  if (bad_index >= 0) c[static_cast<size_t>(bad_index)] = bad_value;
  std::vector<uint8_t> key;
  key.reserve(kMlKem768EncapsulationKeySize);
  for (size_t i = 0; i < kCoefficients; i += 2) {
    key.push_back(static_cast<uint8_t>(c[i]));
    key.push_back(static_cast<uint8_t>((c[i] >> 8) | ((c[i + 1] & 0xf) << 4)));
    key.push_back(static_cast<uint8_t>(c[i + 1] >> 4));
  }
  for (size_t i = 0; i < 32; ++i) key.push_back(in.empty() ? 0 : in[(i * 7) % in.size()]);
  return key;
}

void CheckKey(std::span<const uint8_t> key, bool must_pass, bool must_fail) {
  const uint8_t m[32] = {1, 2, 3};
  const bool passes = MlKem768CheckEncapsulationKey(key).ok();
  if ((must_pass && !passes) || (must_fail && passes)) std::abort();
  if (MlKem768EncapsulateDeterministic(key, m).ok() != passes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MlKem768KeyPair kKeys = MlKem768KeyGen(std::vector<uint8_t>(64, 7)).value();
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);

  switch (data[0] % 4) {
    case 0: CheckKey(Fit(in, kMlKem768EncapsulationKeySize), false, false); break;
    case 1: {
      const bool bad = !in.empty() && (in[0] & 1);
      const int index = bad ? static_cast<int>((in.size() > 1 ? in[1] | in[0] << 8 : in[0]) % kCoefficients) : -1;
      const uint16_t value = static_cast<uint16_t>(kQ + (in.size() > 2 ? in[2] % (4096 - kQ) : 0));
      const auto rest = in.subspan(std::min<size_t>(in.size(), 3));
      CheckKey(KeyFromCoefficients(rest, index, value), !bad, bad);
      break;
    }
    case 2: {
      // Keys from the input's first 64 bytes, the ciphertext from the rest.
      const auto keys = MlKem768KeyGen(Fit(in, kMlKem768SeedSize)).value();
      const auto ct = Fit(in.subspan(std::min(in.size(), kMlKem768SeedSize)), kMlKem768CiphertextSize);
      if (!MlKem768Decapsulate(keys.decapsulation_key, ct).ok()) std::abort();
      // A genuine ciphertext for the same keys, and the same with one byte changed.
      auto enc = MlKem768EncapsulateDeterministic(keys.encapsulation_key, Fit(in, 32)).value();
      auto back = MlKem768Decapsulate(keys.decapsulation_key, enc.ciphertext).value();
      if (back != enc.shared_secret) std::abort();
      auto changed = enc.ciphertext;
      changed[ct[0] % changed.size()] ^= static_cast<uint8_t>(1u << (ct[1] % 8));
      if (MlKem768Decapsulate(keys.decapsulation_key, changed).value() == enc.shared_secret) std::abort();
      break;
    }
    case 3: {
      CheckKey(in, false, in.size() != kMlKem768EncapsulationKeySize);
      auto k = MlKem768Decapsulate(kKeys.decapsulation_key, in);
      if (k.ok() != (in.size() == kMlKem768CiphertextSize)) std::abort();
      break;
    }
  }
  return 0;
}
