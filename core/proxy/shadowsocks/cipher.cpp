/*
 * Derives Shadowsocks keys and seals or opens messages with the chosen AEAD cipher. A password
 * becomes the long-lived key, that key and a salt become a subkey, and Aead::New builds the cipher
 * object for that subkey. Two implementations share the base class's nonce counter: one drives
 * OpenSSL, the other wraps the XChaCha20 class. Sealer and opener must start from the same subkey
 * and handle messages in the same order, since the counter is not sent along by this code.
 */
#include "core/proxy/shadowsocks/cipher.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "core/common/crypto/secret.h"
#include "core/common/crypto/xchacha20poly1305.h"

namespace kh::shadowsocks {

namespace {

constexpr std::string_view kComponent = "proxy/shadowsocks";

// AES-GCM and IETF ChaCha20-Poly1305 through OpenSSL, 12-byte nonces.
class EvpAead final : public Aead {
 public:
  // Copies the subkey, so the caller's bytes need not outlive the object. Init must succeed before
  // the first seal or open.
  EvpAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : cipher_(cipher), key_(key.begin(), key.end()) {}
  // Freeing a null context is a no-op in OpenSSL, so an object whose Init failed can be destroyed
  // too.
  ~EvpAead() override {
    crypto::SecureWipe(key_.data(), key_.size());
    EVP_CIPHER_CTX_free(ctx_);
  }
  bool Init() { return (ctx_ = EVP_CIPHER_CTX_new()) != nullptr; }

  Result<size_t> SealAt(std::span<const uint8_t> nonce, std::span<uint8_t> out, std::span<const uint8_t> plain) override {
    if (out.size() < plain.size() + kTagSize || nonce.size() != 12) return Error::New(kComponent, "short output");
    int n = 0;
    // Key and nonce are set again for every message, so one context serves them all. The tag
    // exists only after the final step and is put right behind the ciphertext: 5 plain bytes give
    // 5 + 16 = 21.
    if (EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx_, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) != 1)
      return Error::New(kComponent, "failed to seal");
    return plain.size() + kTagSize;
  }
  Result<size_t> OpenAt(std::span<const uint8_t> nonce, std::span<uint8_t> out, std::span<const uint8_t> sealed) override {
    // Also keeps the subtraction below from wrapping around for input shorter than a tag.
    if (sealed.size() < kTagSize) return Error::New(kComponent, "message authentication failed");
    const size_t len = sealed.size() - kTagSize;
    if (out.size() < len || nonce.size() != 12) return Error::New(kComponent, "short output");
    std::array<uint8_t, kTagSize> tag{};
    std::copy(sealed.begin() + len, sealed.end(), tag.begin());
    int n = 0;
    if (EVP_DecryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx_, out.data(), &n, sealed.data(), static_cast<int>(len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx_, out.data() + n, &n) != 1) {
      // OpenSSL writes plaintext before the final step has compared the tag, so a failed open must
      // erase what it already put in out.
      crypto::SecureWipe(out.data(), len);
      return Error::New(kComponent, "message authentication failed");
    }
    return len;
  }

 private:
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

class XChaChaAead final : public Aead {
 public:
  // Seal and Open cut the counter array to nonceSize_, so it has to be 24 here for the whole array
  // to be passed.
  explicit XChaChaAead(crypto::XChaCha20Poly1305 a) : a_(std::move(a)) { nonceSize_ = 24; }
  Result<size_t> SealAt(std::span<const uint8_t> nonce, std::span<uint8_t> out, std::span<const uint8_t> plain) override {
    return a_.SealInto(out, nonce, plain);
  }
  Result<size_t> OpenAt(std::span<const uint8_t> nonce, std::span<uint8_t> out, std::span<const uint8_t> sealed) override {
    return a_.OpenInto(out, nonce, sealed);
  }

 private:
  crypto::XChaCha20Poly1305 a_;
};

}  // namespace

size_t KeySize(CipherType t) {
  switch (t) {
    case CipherType::AES_128_GCM: return 16;
    case CipherType::AES_256_GCM:
    case CipherType::CHACHA20_POLY1305:
    case CipherType::XCHACHA20_POLY1305: return 32;
    // Covers NONE and Unknown alike; Aead::New treats a size of 0 as a refusal.
    default: return 0;
  }
}

size_t NonceSize(CipherType t) {
  switch (t) {
    case CipherType::NONE:
    case CipherType::Unknown: return 0;
    case CipherType::XCHACHA20_POLY1305: return 24;
    default: return 12;
  }
}

// Each round adds the 16 bytes of one MD5, so size 16 takes one round and size 32 takes two. Size
// 0 takes none and gives an empty key, as for NONE.
std::vector<uint8_t> PasswordKey(std::string_view password, size_t size) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> prev;
  while (out.size() < size) {
    std::vector<uint8_t> input = prev;
    input.insert(input.end(), password.begin(), password.end());
    std::array<uint8_t, 16> d{};
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), d.data(), &n, EVP_md5(), nullptr);
    prev.assign(d.begin(), d.end());
    out.insert(out.end(), d.begin(), d.end());
    crypto::SecureWipe(input.data(), input.size());
  }
  out.resize(size);
  crypto::SecureWipe(prev.data(), prev.size());
  return out;
}

// Gives an empty vector when any OpenSSL step fails; Aead::New then refuses it, because its size
// does not match the cipher.
std::vector<uint8_t> Subkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(key.size());
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static constexpr std::string_view kInfo = "ss-subkey";
  size_t len = out.size();
  bool ok = pctx && EVP_PKEY_derive_init(pctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                                        static_cast<int>(kInfo.size())) == 1 &&
            EVP_PKEY_derive(pctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) out.clear();
  return out;
}

// Hands out the value before the increment, so the first nonce is all zeros. A byte that wraps to
// 0 carries into the next: ff 00 becomes 00 01.
std::array<uint8_t, 24> Aead::NextNonce() {
  std::array<uint8_t, 24> current = nonce_;
  for (size_t i = 0; i < nonceSize_; ++i) {
    if (++nonce_[i] != 0) break;
  }
  return current;
}

Result<std::unique_ptr<Aead>> Aead::New(CipherType t, std::span<const uint8_t> subkey) {
  // The test for 0 is needed as well as the comparison: for NONE an empty subkey would match the
  // size.
  if (KeySize(t) == 0 || subkey.size() != KeySize(t)) return Error::New(kComponent, "invalid key for the cipher");
  if (t == CipherType::XCHACHA20_POLY1305) {
    auto a = crypto::XChaCha20Poly1305::Create(subkey);
    if (!a) return a.error();
    return std::unique_ptr<Aead>(new XChaChaAead(std::move(*a)));
  }
  // Only three types get this far, so the last branch can only be ChaCha20-Poly1305.
  const EVP_CIPHER* c = t == CipherType::AES_128_GCM   ? EVP_aes_128_gcm()
                        : t == CipherType::AES_256_GCM ? EVP_aes_256_gcm()
                                                       : EVP_chacha20_poly1305();
  auto a = std::make_unique<EvpAead>(c, subkey);
  if (!a->Init()) return Error::New(kComponent, "failed to create cipher context");
  return std::unique_ptr<Aead>(std::move(a));
}

}  // namespace kh::shadowsocks
