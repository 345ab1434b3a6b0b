#include "core/common/crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <sstream>

#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mlkem768_internal.h"
#include "core/common/crypto/testing/vectors.h"

namespace kh::crypto {
namespace {

using testing::Hex;
using testing::HexField;
using testing::ToHex;

template <std::size_t N>
std::span<const uint8_t, N> Fixed(const std::vector<uint8_t>& v) {
  EXPECT_EQ(v.size(), N);
  return std::span<const uint8_t, N>(v.data(), N);
}

// Wycheproof key generation from seeds: every case.
TEST(MlKem768, WycheproofKeyGenFromSeed) {
  const auto doc = testing::LoadJson("wycheproof/mlkem_768_keygen_seed_test.json");
  int n = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    for (const auto& t : group.at("tests").as_array()) {
      const auto& o = t.as_object();
      ASSERT_EQ(o.at("result").as_string(), "valid");
      auto kp = MlKem768KeyGen(HexField(o, "seed"));
      ASSERT_TRUE(kp.ok()) << o.at("tcId").as_int64();
      EXPECT_EQ(ToHex(kp->encapsulation_key), ToHex(HexField(o, "ek"))) << o.at("tcId").as_int64();
      EXPECT_EQ(ToHex(kp->decapsulation_key), ToHex(HexField(o, "dk"))) << o.at("tcId").as_int64();
      ++n;
    }
  }
  EXPECT_EQ(n, 100);
}

// Wycheproof decapsulation: key pairs from seeds, genuine, random and bit-flipped ciphertexts
// (the latter two take the implicit-rejection path, as does the strcmp case), and seeds and
// ciphertexts of wrong lengths, which must be refused.
TEST(MlKem768, WycheproofDecapsulation) {
  const auto doc = testing::LoadJson("wycheproof/mlkem_768_test.json");
  int n = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    for (const auto& t : group.at("tests").as_array()) {
      const auto& o = t.as_object();
      const auto id = o.at("tcId").as_int64();
      const bool valid = o.at("result").as_string() == "valid";
      ++n;
      auto kp = MlKem768KeyGen(HexField(o, "seed"));
      if (!kp.ok()) {
        EXPECT_FALSE(valid) << id;
        continue;
      }
      EXPECT_EQ(ToHex(kp->encapsulation_key), ToHex(HexField(o, "ek"))) << id;
      auto k = MlKem768Decapsulate(kp->decapsulation_key, HexField(o, "c"));
      ASSERT_EQ(k.ok(), valid) << id;
      if (valid) {
        EXPECT_EQ(ToHex(*k), ToHex(HexField(o, "K"))) << id;
      }
    }
  }
  EXPECT_EQ(n, 193);
}

// One run with every intermediate value published (C2SP CCTV). The file predates the key
// generation domain byte (it expands rho and sigma as G(d) rather than G(d || 3)), so key
// generation is checked from (rho, sigma) on; encapsulation and decapsulation are unchanged.
TEST(MlKem768, CctvIntermediateValues) {
  std::map<std::string, std::vector<std::string>> values;
  std::istringstream in(
      testing::ReadFile(testing::VectorsDir() / "cctv-mlkem/ML-KEM-768-intermediate.txt"));
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(" = "), last = line.rfind(" = ");
    if (first == std::string::npos) continue;
    values[line.substr(0, first)].push_back(line.substr(last + 3));
  }
  auto v = [&](const std::string& name, std::size_t i = 0) { return Hex(values.at(name).at(i)); };

  const auto d = v("d"), rho = v("ρ"), sigma = v("σ"), z = v("z");
  std::vector<uint8_t> rho_sigma = rho;
  rho_sigma.insert(rho_sigma.end(), sigma.begin(), sigma.end());
  EXPECT_EQ(ToHex(Sha3_512(d)), ToHex(rho_sigma));

  EXPECT_EQ(ToHex(mlkem768_internal::EncodedMatrix(Fixed<32>(rho))), ToHex(v("A")));
  EXPECT_EQ(ToHex(mlkem768_internal::EncodedNoiseVector(Fixed<32>(sigma), 0, false)),
            ToHex(v("s")));
  EXPECT_EQ(ToHex(mlkem768_internal::EncodedNoiseVector(Fixed<32>(sigma), 0, true)),
            ToHex(v("dkPKE")));
  EXPECT_EQ(ToHex(mlkem768_internal::EncodedNoiseVector(Fixed<32>(sigma), 3, false)),
            ToHex(v("e")));
  EXPECT_EQ(ToHex(mlkem768_internal::EncodedNoiseVector(Fixed<32>(sigma), 3, true)),
            ToHex(v("NTT(e)")));

  const auto kp =
      mlkem768_internal::KeyGenFromRhoSigma(Fixed<32>(rho), Fixed<32>(sigma), Fixed<32>(z));
  EXPECT_EQ(ToHex(std::span(kp.encapsulation_key).first(1152)), ToHex(v("t")));
  EXPECT_EQ(ToHex(kp.encapsulation_key), ToHex(v("ek")));
  EXPECT_EQ(ToHex(Sha3_256(kp.encapsulation_key)), ToHex(v("H(ek)")));
  EXPECT_EQ(ToHex(kp.decapsulation_key), ToHex(v("dk")));

  // Encryption randomness r and its noise vectors.
  const auto r = v("r", 0);
  EXPECT_EQ(ToHex(mlkem768_internal::EncodedNoiseVector(Fixed<32>(r), 0, false)), ToHex(v("r", 1)));
  EXPECT_EQ(ToHex(mlkem768_internal::EncodedNoiseVector(Fixed<32>(r), 0, true)),
            ToHex(v("NTT(r)")));
  EXPECT_EQ(ToHex(mlkem768_internal::EncodedNoiseVector(Fixed<32>(r), 3, false)), ToHex(v("e1")));

  auto enc = MlKem768EncapsulateDeterministic(kp.encapsulation_key, v("m"));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(ToHex(std::span(enc->ciphertext).first(960)), ToHex(v("c1")));
  EXPECT_EQ(ToHex(std::span(enc->ciphertext).subspan(960)), ToHex(v("c2")));
  EXPECT_EQ(ToHex(enc->ciphertext), ToHex(v("c")));
  EXPECT_EQ(ToHex(enc->shared_secret), ToHex(v("K")));

  auto k = MlKem768Decapsulate(kp.decapsulation_key, v("c"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(ToHex(*k), ToHex(v("K")));
}

// The CCTV accumulated test: 10 000 key pairs, encapsulations and decapsulations (genuine and
// random ciphertexts) driven by a SHAKE128 stream, all outputs hashed into one SHAKE128 value
// that must equal the published one. Key generation expands G(d) without the domain byte, as
// the reference the hash was taken from did.
TEST(MlKem768, CctvAccumulatedTenThousand) {
  Shake128 rng, acc;
  for (int i = 0; i < 10000; ++i) {
    uint8_t d[32], z[32], m[32], ct[kMlKem768CiphertextSize];
    rng.Squeeze(d);
    rng.Squeeze(z);
    rng.Squeeze(m);
    rng.Squeeze(ct);
    const auto rho_sigma = Sha3_512(d);
    const auto kp = mlkem768_internal::KeyGenFromRhoSigma(std::span(rho_sigma).first<32>(),
                                                          std::span(rho_sigma).last<32>(), z);
    acc.Absorb(kp.encapsulation_key);
    acc.Absorb(kp.decapsulation_key);
    auto enc = MlKem768EncapsulateDeterministic(kp.encapsulation_key, m);
    ASSERT_TRUE(enc.ok());
    acc.Absorb(enc->ciphertext);
    acc.Absorb(enc->shared_secret);
    auto k = MlKem768Decapsulate(kp.decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(k.ok());
    ASSERT_EQ(ToHex(*k), ToHex(enc->shared_secret)) << i;
    auto rejected = MlKem768Decapsulate(kp.decapsulation_key, ct);
    ASSERT_TRUE(rejected.ok());
    acc.Absorb(*rejected);
  }
  std::array<uint8_t, 32> got;
  acc.Squeeze(got);
  EXPECT_EQ(ToHex(got), "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

TEST(MlKem768, RoundTripAndImplicitRejection) {
  auto kp = MlKem768GenerateKey();
  ASSERT_TRUE(kp.ok());
  auto enc = MlKem768Encapsulate(kp->encapsulation_key);
  ASSERT_TRUE(enc.ok());
  auto k = MlKem768Decapsulate(kp->decapsulation_key, enc->ciphertext);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, enc->shared_secret);

  // A tampered ciphertext gives J(z || c'), not an error and not the genuine secret.
  auto tampered = enc->ciphertext;
  tampered[500] ^= 0x10;
  auto rejected = MlKem768Decapsulate(kp->decapsulation_key, tampered);
  ASSERT_TRUE(rejected.ok());
  EXPECT_NE(*rejected, enc->shared_secret);
  Shake256 j;
  j.Absorb(std::span(kp->decapsulation_key).last(32));
  j.Absorb(tampered);
  std::array<uint8_t, 32> want;
  j.Squeeze(want);
  EXPECT_EQ(ToHex(*rejected), ToHex(want));
}

// The encapsulation-key check: every 12-bit value at or above q is refused, wherever it sits
// (low or high half of a byte triple, first, middle and last coefficient); q - 1 passes.
TEST(MlKem768, EncapsulationKeyCheck) {
  const auto kp = MlKem768KeyGen(std::vector<uint8_t>(64, 1)).value();
  ASSERT_TRUE(MlKem768CheckEncapsulationKey(kp.encapsulation_key).ok());
  auto set_coefficient = [&](std::size_t index, uint16_t value) {
    auto ek = kp.encapsulation_key;
    uint8_t* p = ek.data() + 3 * (index / 2);
    if (index % 2 == 0) {
      p[0] = uint8_t(value);
      p[1] = uint8_t((p[1] & 0xF0) | (value >> 8));
    } else {
      p[1] = uint8_t((p[1] & 0x0F) | ((value & 0x0F) << 4));
      p[2] = uint8_t(value >> 4);
    }
    return ek;
  };
  for (std::size_t index : {0, 1, 256, 257, 400, 767}) {
    for (uint16_t value : {3329, 3330, 4000, 4095}) {
      const auto ek = set_coefficient(index, value);
      EXPECT_FALSE(MlKem768CheckEncapsulationKey(ek).ok()) << index << "=" << value;
      EXPECT_FALSE(MlKem768Encapsulate(ek).ok()) << index << "=" << value;
    }
    EXPECT_TRUE(MlKem768Encapsulate(set_coefficient(index, 3328)).ok()) << index;
  }
  EXPECT_FALSE(MlKem768Encapsulate(std::span(kp.encapsulation_key).first(1183)).ok());
  std::vector<uint8_t> longer(kp.encapsulation_key.begin(), kp.encapsulation_key.end());
  longer.push_back(0);
  EXPECT_FALSE(MlKem768Encapsulate(longer).ok());
}

TEST(MlKem768, RefusesBadInputs) {
  auto kp = MlKem768KeyGen(std::vector<uint8_t>(64, 2)).value();
  auto enc = MlKem768Encapsulate(kp.encapsulation_key).value();
  EXPECT_FALSE(MlKem768KeyGen(std::vector<uint8_t>(63)).ok());
  EXPECT_FALSE(
      MlKem768EncapsulateDeterministic(kp.encapsulation_key, std::vector<uint8_t>(31)).ok());
  EXPECT_FALSE(
      MlKem768Decapsulate(std::span(kp.decapsulation_key).first(2399), enc.ciphertext).ok());
  // A decapsulation key whose stored H(ek) does not match its ek is corrupt.
  auto corrupt = kp.decapsulation_key;
  corrupt[2340] ^= 1;
  auto r = MlKem768Decapsulate(corrupt, enc.ciphertext);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ML-KEM-768: decapsulation key is corrupt (hash check)");
}

}  // namespace
}  // namespace kh::crypto
