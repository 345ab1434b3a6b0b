// The C interface of libVela.so. Texts are NUL-terminated UTF-8; every argument text is standard
// Base64 and every result is the Base64 of an envelope {"success", "data", "error"} in memory from
// malloc, which the caller releases with free. All four may be called from any thread, also at
// the same time. The rules are written down in libvela/README.md.
#pragma once

#define KH_VELA_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Share links (one per line) to {"outbounds": [...]}.
KH_VELA_EXPORT char* CGoConvertShareLinksToVelaJson(char* base64Text);
// A latency measurement; "data" is milliseconds, or -1 with the reason in "error".
KH_VELA_EXPORT char* CGoPing(char* base64Request);
// {"ports": [...]}: `count` (1 to 64) distinct free TCP ports of 127.0.0.1.
KH_VELA_EXPORT char* CGoGetFreePorts(long long count);
// The core's version text.
KH_VELA_EXPORT char* CGoVelaVersion(void);

#ifdef __cplusplus
}
#endif
