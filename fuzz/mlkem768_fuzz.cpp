// ML-KEM-768 entry points that take bytes from the network: the encapsulation-key check and
// encapsulation (a server's long-term or ephemeral key) and decapsulation (a server's
// ciphertext). Besides memory safety it checks the contracts: a key that passes the check
// always encapsulates; a ciphertext of the right size always decapsulates (implicit rejection,
// never an error); a genuine ciphertext gives back the encapsulated secret.
#include <cstdlib>
#include <vector>

#include "core/common/crypto/mlkem768.h"

using namespace kh::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MlKem768KeyPair kKeys = MlKem768KeyGen(std::vector<uint8_t>(64, 7)).value();
  const std::span<const uint8_t> in(data, size);

  // The input as an encapsulation key.
  const uint8_t m[32] = {1, 2, 3};
  if (MlKem768CheckEncapsulationKey(in).ok()) {
    if (!MlKem768EncapsulateDeterministic(in, m).ok()) std::abort();
  } else if (MlKem768EncapsulateDeterministic(in, m).ok()) {
    std::abort();
  }

  // The input as a ciphertext.
  auto k = MlKem768Decapsulate(kKeys.decapsulation_key, in);
  if (k.ok() != (size == kMlKem768CiphertextSize)) std::abort();

  // The input's first bytes as the encapsulation message: a genuine round trip.
  if (size >= 32) {
    auto enc = MlKem768EncapsulateDeterministic(kKeys.encapsulation_key, in.first(32)).value();
    auto back = MlKem768Decapsulate(kKeys.decapsulation_key, enc.ciphertext).value();
    if (back != enc.shared_secret) std::abort();
  }
  return 0;
}
