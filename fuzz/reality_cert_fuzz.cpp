// REALITY's check of the server's certificate (the leaf of the chain the server sends).
//
// The first byte picks how the rest is read. Bit 0: the client has an ML-DSA-65 key (a fixed test
// key pair), so the certificate's first extension must hold a signature over the hellos.
//   bit 1 clear: the rest is the leaf as sent (any DER, or none).
//   bit 1 set:   a REALITY certificate is built as a REALITY server builds it: its Ed25519 key
//                from the first 32 bytes, the subject name from the rest; with bit 2 its
//                extension holds the genuine ML-DSA-65 signature, otherwise the input's bytes.
//                Then the byte at the position the next two bytes name is XORed with the byte
//                after them (0: unchanged).
// A genuine certificate must pass; one whose ML-DSA-65 signature came from the input must not
// (it cannot be forged); nothing may read past the leaf.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/crypto/testing/mldsa65_sign.h"
#include "core/transport/internet/reality/reality.h"

using namespace kh;
using namespace kh::reality;

namespace {

const std::vector<uint8_t> kAuthKey(32, 0x5a);
const std::vector<uint8_t> kClientHello = {1, 0, 0, 4, 3, 3, 0, 0};
const std::vector<uint8_t> kServerHello = {2, 0, 0, 4, 3, 3, 1, 1};

const crypto::testing::MlDsa65KeyPair& MlDsaKeys() {
  static const auto keys = [] {
    std::array<uint8_t, crypto::testing::kMlDsa65SeedSize> seed{};
    seed.fill(0x65);
    return crypto::testing::MlDsa65KeyFromSeed(seed);
  }();
  return keys;
}

std::vector<uint8_t> Hmac(std::span<const uint8_t> data) { return CertificateHmac(kAuthKey, data); }

// The certificate a REALITY server sends: self-signed, then its signature replaced by the HMAC.
std::vector<uint8_t> Build(std::span<const uint8_t, 32> seed, const std::string& name, int mldsa, std::span<const uint8_t> fake) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return {};
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_set_pubkey(x.get(), key.get());
  uint8_t pub[32];
  size_t n = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
  if (mldsa) {
    std::vector<uint8_t> value(fake.begin(), fake.end());
    if (mldsa == 2) {
      std::vector<uint8_t> data(pub, pub + 32);
      data.insert(data.end(), kClientHello.begin(), kClientHello.end());
      data.insert(data.end(), kServerHello.begin(), kServerHello.end());
      value = crypto::testing::MlDsa65Sign(MlDsaKeys().private_key, Hmac(data)).value();
    }
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.32473.1", 1);
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, v);
    if (ext) X509_add_ext(x.get(), ext, 0);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(v);
    ASN1_OBJECT_free(oid);
  }
  if (X509_sign(x.get(), key.get(), nullptr) <= 0) return {};
  const auto mac = Hmac(std::span<const uint8_t>(pub, 32));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), const_cast<uint8_t*>(mac.data()), static_cast<int>(mac.size()));
  const int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

bool Check(std::span<const uint8_t> leaf, bool with_mldsa) {
  // An exact-size copy: the check must not read past the leaf.
  std::vector<uint8_t> copy(leaf.begin(), leaf.end());
  return IsRealityCertificate(copy, kAuthKey, with_mldsa ? std::span<const uint8_t>(MlDsaKeys().public_key) : std::span<const uint8_t>(),
                              kClientHello, kServerHello);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool with_mldsa = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (!(data[0] & 2)) {
    (void)Check(in, with_mldsa);
    return 0;
  }
  if (in.size() < 35) return 0;
  const auto seed = in.first<32>();
  const size_t pos = static_cast<size_t>(in[32]) << 8 | in[33];
  const uint8_t flip = in[34];
  const auto rest = in.subspan(35);
  const int mldsa = !with_mldsa ? 0 : (data[0] & 4) ? 2 : 1;
  auto der = Build(seed, std::string(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 64)), mldsa, rest);
  if (der.empty()) return 0;
  if (flip == 0) {
    const bool ok = Check(der, with_mldsa);
    if (mldsa != 1 && !ok) __builtin_trap();  // genuine: must pass
    if (mldsa == 1 && ok) __builtin_trap();   // a signature from the input: must not
    return 0;
  }
  der[pos % der.size()] ^= flip;
  (void)Check(der, with_mldsa);
  return 0;
}
