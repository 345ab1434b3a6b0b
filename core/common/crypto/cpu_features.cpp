/*
 * Asks the processor through CPUID on x86, or the kernel on ARM Linux, for AES and carry-less
 * multiplication; other platforms report false.
 */
#include "core/common/crypto/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace kh::crypto {

namespace {

bool DetectAesGcmHardware() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Fails when the processor does not offer leaf 1.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool aes = ecx & (1u << 25);
  const bool pclmulqdq = ecx & (1u << 1);
  return aes && pclmulqdq;
#elif defined(__aarch64__) && defined(__linux__)
  const unsigned long hwcap = getauxval(AT_HWCAP);
  return (hwcap & HWCAP_AES) && (hwcap & HWCAP_PMULL);
#else
  return false;
#endif
}

}  // namespace

bool HasAesGcmHardware() {
  // Initialised once, even when several threads make the first call together.
  static const bool has = DetectAesGcmHardware();
  return has;
}

}  // namespace kh::crypto
