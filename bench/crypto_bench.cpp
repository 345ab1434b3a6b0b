// Speed of the project's own crypto, each figure beside an OpenSSL baseline measured in the same
// run: ML-KEM-768 against X25519 (its partner in the hybrid key shares), ML-DSA-65 verification
// against Ed25519 verification, BLAKE3 and streaming SHAKE128 throughput against SHA-256 and
// OpenSSL's fixed-length SHAKE128 on the same input, XChaCha20-Poly1305 against plain
// ChaCha20-Poly1305. Reports only; asserts nothing.
//
// Usage: crypto_bench [seconds per case, default 0.5]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/common/crypto/blake3.h"
#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mldsa65.h"
#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/xchacha20poly1305.h"

namespace {

using namespace kh::crypto;
using Clock = std::chrono::steady_clock;

// Time budget for one case, which Rate splits evenly over its three rounds: with 0.5, each round
// runs until about 0.167 s have passed. It has to be positive, since Rate would otherwise run no
// batch at all, and main sees to that before the first case.
double g_seconds = 0.5;
// The timed operations store a byte of their result here. Volatile writes have to be carried out,
// so the optimizer cannot treat the result as unused.
volatile uint8_t g_sink;

// Calls `op` in growing batches for g_seconds / 3, three times, and returns the best rate in
// calls per second: the machine is shared, and the best round is the least disturbed one.
double Rate(const std::function<void()>& op) {
  op();  // warm up
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    uint64_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // Doubling batches (1, 2, 4, ...) mean the clock is read once per batch, so its cost fades for
    // operations that take nanoseconds. The last batch holds more than half of the calls, so a
    // round can overrun its share considerably.
    for (uint64_t batch = 1; elapsed < g_seconds / 3; batch *= 2) {
      for (uint64_t i = 0; i < batch; ++i) op();
      calls += batch;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Dividing by the time really spent, not by the nominal share, keeps the overrun of the last
    // batch out of the rate.
    best = std::max(best, double(calls) / elapsed);
  }
  return best;
}

// Ends the process at once, which is why the failing paths of the callers free nothing.
void Die(const char* what) {
  std::fprintf(stderr, "crypto_bench: %s\n", what);
  std::exit(1);
}

// The last column is value / baseline, so both must be in the same unit and a figure above 1 means
// faster: 500 against 250 prints 2.00x. An empty name sets a second comparison under the row
// before it.
void Row(const std::string& name, double value, const char* unit, double baseline,
         const std::string& baseline_name) {
  std::printf("  %-44s %12.1f %-5s  %6.2fx %s\n", name.c_str(), value, unit, value / baseline,
              baseline_name.c_str());
}

// ---- OpenSSL baselines ----

EVP_PKEY* GenerateKey(int type) {
  // Starts as null so that EVP_PKEY_keygen allocates the key. The caller owns the result and
  // releases it with EVP_PKEY_free.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) Die("keygen");
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void X25519Derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  // A fresh context for each call, so its allocation and setup count towards the X25519 figure.
  // The order is fixed by OpenSSL: init, then peer, then derive.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  uint8_t secret[32];
  // Passed in as the capacity of the buffer and overwritten with the number of bytes produced, 32
  // for X25519.
  size_t len = sizeof(secret);
  if (!ctx || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
      EVP_PKEY_derive(ctx, secret, &len) != 1)
    Die("x25519 derive");
  EVP_PKEY_CTX_free(ctx);
  g_sink = secret[0];
}

void Digest(const EVP_MD* md, std::span<const uint8_t> in, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned n = 0;
  // The chain stops at the first failing step. Extendable-output digests such as SHAKE128 need the
  // XOF finish, which fills exactly out.size() bytes; the ordinary finish writes the digest's own
  // length, so for SHA-256 out must have room for 32 bytes.
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, in.data(), in.size()) == 1 &&
            ((EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
                 ? EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1
                 : EVP_DigestFinal_ex(ctx, out.data(), &n) == 1);
  if (!ok) Die("digest");
  EVP_MD_CTX_free(ctx);
  g_sink = out[0];
}

void ChaChaPolySeal(std::span<const uint8_t> key, std::span<const uint8_t> in,
                    std::span<uint8_t> out) {
  // Allocated on the first call and kept for the whole run, so only the first message pays for it.
  // Each init sets key and nonce again and so restarts the cipher for the next message.
  static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t nonce[12] = {};
  int len = 0;
  uint8_t tag[16];
  // The ciphertext goes to out, which needs at least in.size() bytes. The final step of this
  // cipher emits no further data, so tag merely serves as its output pointer before the control
  // call fills it with the 16-byte tag.
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, tag, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
    Die("chacha20-poly1305");
  g_sink = tag[0];
}

void KeyExchange() {
  std::printf("Key exchange (operations per second; baseline OpenSSL X25519)\n");
  EVP_PKEY* a = GenerateKey(EVP_PKEY_X25519);
  EVP_PKEY* b = GenerateKey(EVP_PKEY_X25519);
  // Each generated key is freed inside the timed call; without that the loop would pile up keys
  // for as long as it runs.
  const double x_keygen = Rate([] { EVP_PKEY_free(GenerateKey(EVP_PKEY_X25519)); });
  const double x_derive = Rate([&] { X25519Derive(a, b); });
  std::printf("  %-44s %12.1f op/s\n", "X25519 key generation (OpenSSL)", x_keygen);
  std::printf("  %-44s %12.1f op/s\n", "X25519 shared secret (OpenSSL)", x_derive);

  // The key pair and one ciphertext are made once, outside the timed calls. Encapsulation then
  // always targets the same key, and decapsulation always opens a ciphertext that belongs to its
  // key.
  const auto kp = MlKem768GenerateKey().value();
  const auto enc = MlKem768Encapsulate(kp.encapsulation_key).value();
  const double keygen = Rate([] { g_sink = MlKem768GenerateKey().value().encapsulation_key[0]; });
  const double encaps =
      Rate([&] { g_sink = MlKem768Encapsulate(kp.encapsulation_key).value().ciphertext[0]; });
  const double decaps =
      Rate([&] { g_sink = MlKem768Decapsulate(kp.decapsulation_key, enc.ciphertext).value()[0]; });
  Row("ML-KEM-768 key generation", keygen, "op/s", x_keygen, "of X25519 key generation");
  Row("ML-KEM-768 encapsulation", encaps, "op/s", x_derive, "of X25519 shared secret");
  Row("ML-KEM-768 decapsulation", decaps, "op/s", x_derive, "of X25519 shared secret");
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

// ML-DSA-65 verifies a well-formed signature that is rejected only by the final hash comparison,
// so every step of verification runs (the bench needs no key pair or vector files).
void Signatures() {
  std::printf("\nSignature verification (operations per second; baseline OpenSSL Ed25519)\n");
  EVP_PKEY* ed = GenerateKey(EVP_PKEY_ED25519);
  const uint8_t msg[64] = {1, 2, 3};
  uint8_t sig[64];
  // In: the capacity of sig; out: the real signature length, which the verification below passes
  // on.
  size_t sig_len = sizeof(sig);
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest argument, and OpenSSL offers it only
  // through the one-shot sign and verify calls.
  if (EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, ed) != 1 ||
      EVP_DigestSign(sctx, sig, &sig_len, msg, sizeof(msg)) != 1)
    Die("ed25519 sign");
  EVP_MD_CTX_free(sctx);
  // A rejected signature ends the program, so this rate covers successful verifications only,
  // context setup included.
  const double ed_verify = Rate([&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, ed) != 1 ||
        EVP_DigestVerify(ctx, sig, sig_len, msg, sizeof(msg)) != 1)
      Die("ed25519 verify");
    EVP_MD_CTX_free(ctx);
  });
  std::printf("  %-44s %12.1f op/s\n", "Ed25519 verification (OpenSSL)", ed_verify);

  // z coefficients all zero (raw value gamma1 in every 20-bit field), no hints.
  std::vector<uint8_t> pk(kMlDsa65PublicKeySize), mldsa_sig(kMlDsa65SignatureSize, 0);
  for (size_t i = 0; i < pk.size(); ++i) pk[i] = uint8_t(i * 131 + 7);
  // Layout of the signature: a 48-byte challenge hash, five z polynomials of 640 bytes (48 + 5 *
  // 640 = 3248), then the hint bytes, which stay zero.
  for (size_t i = 0; i < 48; ++i) mldsa_sig[i] = uint8_t(i);
  for (size_t p = 0; p < 5; ++p) {
    uint8_t* z = mldsa_sig.data() + 48 + p * 640;
    for (size_t i = 0; i < 640; i += 5) {  // two 20-bit values 2^19 per 5 bytes
      // The fields are packed little-endian. The first takes bytes 0, 1 and the low half of byte
      // 2, so 0x08 there gives 0x08 << 16 = 2^19; the second starts in the high half of byte 2, so
      // 0x80 in byte 4 gives 0x80 << 12 = 2^19.
      z[i + 2] = 0x08;
      z[i + 4] = 0x80;
    }
  }
  // The outcome is only stored, not checked, because this signature is expected to be refused.
  const double verify = Rate([&] { g_sink = MlDsa65Verify(pk, msg, mldsa_sig).ok(); });
  Row("ML-DSA-65 verification", verify, "op/s", ed_verify, "of Ed25519 verification");
  EVP_PKEY_free(ed);
}

void Hashing(size_t size) {
  std::printf("\nHashing %zu-byte inputs (MB/s; baseline OpenSSL SHA-256 on the same input)\n",
              size);
  std::vector<uint8_t> in(size);
  for (size_t i = 0; i < size; ++i) in[i] = uint8_t(i * 31);
  // As large as the input, because the output cases below fill all of it; the absorbing cases use
  // just the first 32 bytes.
  std::vector<uint8_t> out(size);
  // Calls per second times bytes per call, in decimal megabytes: 1000 calls per second on 1 MiB
  // print as 1048.6 MB/s.
  auto mbps = [&](const std::function<void()>& op) { return Rate(op) * double(size) / 1e6; };
  const double sha256 = mbps([&] { Digest(EVP_sha256(), in, std::span(out).first(32)); });
  std::printf("  %-44s %12.1f MB/s\n", "SHA-256 (OpenSSL)", sha256);
  const double shake_ossl = mbps([&] { Digest(EVP_shake128(), in, std::span(out).first(32)); });
  Row("SHAKE128 absorb, fixed length (OpenSSL)", shake_ossl, "MB/s", sha256, "of SHA-256");
  const double shake = mbps([&] {
    Shake128 s;
    s.Absorb(in);
    s.Squeeze(std::span(out).first(32));
    g_sink = out[0];
  });
  Row("SHAKE128 absorb, streaming (own)", shake, "MB/s", sha256, "of SHA-256");
  Row("", shake, "MB/s", shake_ossl, "of OpenSSL SHAKE128");
  // Here the roles are swapped: 32 bytes go in and size bytes come out, so the megabytes count
  // output.
  const double squeeze_ossl = mbps([&] { Digest(EVP_shake128(), std::span(in).first(32), out); });
  Row("SHAKE128 output, fixed length (OpenSSL)", squeeze_ossl, "MB/s", sha256, "of SHA-256");
  const double squeeze = mbps([&] {
    Shake128 s;
    s.Absorb(std::span(in).first(32));
    // The last step is cut to what is left. A size of 1 MiB takes 256 steps, a size of 1024 a
    // single one of 1024 bytes.
    for (size_t off = 0; off < size; off += 4096)
      s.Squeeze(std::span(out).subspan(off, std::min<size_t>(4096, size - off)));
    g_sink = out[0];
  });
  Row("SHAKE128 output, 4 KiB steps (own)", squeeze, "MB/s", sha256, "of SHA-256");
  Row("", squeeze, "MB/s", squeeze_ossl, "of OpenSSL SHAKE128");
  const double blake3 = mbps([&] { g_sink = Blake3Hash(in)[0]; });
  Row("BLAKE3 (own)", blake3, "MB/s", sha256, "of SHA-256");
}

void Aead(size_t size) {
  std::printf("\nAEAD sealing %zu-byte messages (MB/s; baseline OpenSSL ChaCha20-Poly1305)\n",
              size);
  // The output has 16 bytes more than the message, for the Poly1305 tag; XChaCha20 takes a 24-byte
  // nonce, against 12 in the baseline.
  std::vector<uint8_t> key(32, 9), in(size, 1), out(size + 16), nonce(24, 3);
  auto mbps = [&](const std::function<void()>& op) { return Rate(op) * double(size) / 1e6; };
  const double chacha = mbps([&] { ChaChaPolySeal(key, in, out); });
  std::printf("  %-44s %12.1f MB/s\n", "ChaCha20-Poly1305 (OpenSSL)", chacha);
  // Created once, outside the timed call, whereas the baseline hands its key to OpenSSL again for
  // every message.
  auto aead = XChaCha20Poly1305::Create(key).value();
  const double xchacha = mbps([&] { g_sink = uint8_t(aead.SealInto(out, nonce, in).value()); });
  Row("XChaCha20-Poly1305 (own HChaCha20 + OpenSSL)", xchacha, "MB/s", chacha,
      "of ChaCha20-Poly1305");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  // Catches zero and negative arguments as well as text: atof turns "abc" into 0, which becomes
  // 0.5 here.
  if (g_seconds <= 0) g_seconds = 0.5;
  KeyExchange();
  Signatures();
  // The large input shows bulk throughput; at 1024 bytes the fixed cost of each call weighs much
  // more.
  Hashing(1 << 20);
  Hashing(1024);
  Aead(1024);
  Aead(16384);
  return 0;
}
