/*
 * Compares the checksums and name-based UUIDs with fixed known values, and the processor check
 * with what Linux reports. The tests are independent of one another.
 */
#include "core/common/crypto/checksum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/common/crypto/cpu_features.h"
#include "core/common/crypto/testing/vectors.h"
#include "core/common/crypto/uuid.h"

namespace kh::crypto {
namespace {

using testing::Bytes;
using testing::ToHex;

// Check values from the CRC catalogue ("123456789") and widely published examples.
TEST(Checksum, Crc32KnownValues) {
  // With no data the two inversions cancel, so the starting value 0 comes back.
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Checksum, Crc64IsoKnownValues) {
  EXPECT_EQ(Crc64Iso({}), 0u);
  EXPECT_EQ(Crc64Iso(Bytes("123456789")), 0xB90956C775A41001ull);
}

TEST(Checksum, CrcsContinueAcrossPieces) {
  const auto all = Bytes("The quick brown fox jumps over the lazy dog");
  // Cuts at 0 and at the full length make one piece empty, which must pass the running CRC through
  // unchanged.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{20}, all.size()}) {
    EXPECT_EQ(Crc32(all.subspan(cut), Crc32(all.first(cut))), Crc32(all)) << cut;
    EXPECT_EQ(Crc64Iso(all.subspan(cut), Crc64Iso(all.first(cut))), Crc64Iso(all)) << cut;
  }
}

TEST(Checksum, Fnv1a32KnownValues) {
  // Empty input returns the FNV offset basis untouched.
  EXPECT_EQ(Fnv1a32({}), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32(Bytes("a")), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32(Bytes("foobar")), 0xBF9CF968u);
}

// Expected values from Python's uuid.uuid5(uuid.UUID(int=0), name).
TEST(Uuid, V5InZeroNamespace) {
  struct Case {
    const char* name;
    const char* want;
  };
  // In each expected value the 13th hex digit is the version, 5, and the 17th is 8 to b, the
  // variant bits. The last name checks that non-ASCII text is hashed as its bytes.
  const Case cases[] = {
      {"a", "35b65f33a6795e76af3c273ea349ede4"},
      {"example", "feb54431301b52bba6dde1e93e81bb9e"},
      {"keelhaven", "6d93c788c6c85851a47ba9c449820ea8"},
      {"0123456789abcdefghijklmnopqrst", "cefbbd0ecb135f1cb322c72d45cb5ba1"},
      {"пример", "9ed806b6a09f548089d2d516398376d0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToHex(UuidV5Zero(std::string_view(c.name))), c.want) << c.name;
}

// On Linux the kernel's view of the processor flags is the reference.
TEST(CpuFeatures, AesGcmHardwareMatchesCpuinfo) {
#if defined(__x86_64__)
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // Both stay false if no flags line is found.
  bool aes = false, pclmul = false;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    // The leading space keeps the search from matching inside a longer flag such as vaes.
    aes = line.find(" aes") != std::string::npos;
    pclmul = line.find(" pclmulqdq") != std::string::npos;
    // Only the first processor's flags are read.
    break;
  }
  EXPECT_EQ(HasAesGcmHardware(), aes && pclmul);
#else
  GTEST_SKIP() << "only checked on x86-64";
#endif
}

}  // namespace
}  // namespace kh::crypto
