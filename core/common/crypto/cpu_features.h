// Processor features that decide which cipher a protocol prefers.
#pragma once

namespace kh::crypto {

// True when the processor has AES and carry-less multiplication instructions (x86-64 AES-NI and
// PCLMULQDQ, ARMv8 AES and PMULL), so that AES-GCM runs in hardware and beats ChaCha20-Poly1305.
// Read once, then cached.
bool HasAesGcmHardware();

}  // namespace kh::crypto
