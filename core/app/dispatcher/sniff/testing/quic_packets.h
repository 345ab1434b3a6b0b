// Test helpers shared by the sniffer and dispatcher tests: QUIC Initial packets protected the way
// a client protects them, including the client Initial of RFC 9001 Appendix A.2.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/app/dispatcher/sniff/quic_initial.h"

namespace kh::sniff::testing {

inline std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 9001 Appendix A: destination connection ID and the client's keys.
inline const std::vector<uint8_t> kDCID = Hex("8394c8f03e515708");

// RFC 9001 Appendix A.2: the CRYPTO frame of the client Initial (a ClientHello for example.com).
inline const std::vector<uint8_t> kCryptoFrame = Hex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff");

// Protects an Initial packet the way a client does: AES-128-GCM over `frames` padded with zero
// bytes (PADDING frames) to `payload_len`, then header protection. Packet number length 4.
inline std::vector<uint8_t> SealInitial(uint32_t version, const std::vector<uint8_t>& dcid, uint32_t pn,
                                 std::vector<uint8_t> frames, size_t payload_len) {
  frames.resize(std::max(payload_len, frames.size()), 0);
  auto k = quic::ClientInitialKeys(version, dcid);
  EXPECT_TRUE(k);
  std::vector<uint8_t> pkt = {0xc3};
  for (int s = 24; s >= 0; s -= 8) pkt.push_back(static_cast<uint8_t>(version >> s));
  pkt.push_back(static_cast<uint8_t>(dcid.size()));
  pkt.insert(pkt.end(), dcid.begin(), dcid.end());
  pkt.push_back(0);  // source connection ID length
  pkt.push_back(0);  // token length
  const size_t length = 4 + frames.size() + 16;
  pkt.push_back(static_cast<uint8_t>(0x40 | length >> 8));
  pkt.push_back(static_cast<uint8_t>(length));
  const size_t pn_offset = pkt.size();
  for (int s = 24; s >= 0; s -= 8) pkt.push_back(static_cast<uint8_t>(pn >> s));
  auto nonce = k->iv;
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> ct(frames.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k->key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, pkt.data(), static_cast<int>(pkt.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &len, frames.data(), static_cast<int>(frames.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, ct.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + frames.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  pkt.insert(pkt.end(), ct.begin(), ct.end());

  auto mask = quic::HeaderProtectionMask(
      k->hp, std::span<const uint8_t, 16>(pkt.data() + pn_offset + 4, 16));
  EXPECT_TRUE(mask);
  pkt[0] ^= (*mask)[0] & 0x0f;
  for (int i = 0; i < 4; ++i) pkt[pn_offset + i] ^= (*mask)[1 + i];
  return pkt;
}

// The client Initial of RFC 9001 Appendix A.2: 1162 bytes of payload, packet number 2.
inline std::vector<uint8_t> RFCClientInitial() {
  return SealInitial(quic::kVersion1, kDCID, 2, kCryptoFrame, 1162);
}

}  // namespace kh::sniff::testing
