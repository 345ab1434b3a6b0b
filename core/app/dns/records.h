// One query for records of any type, sent straight to a name server given by its URL (DNS over
// HTTPS or plain UDP) on a socket of its own with the given socket settings. The DNS client
// answers core::dns::Client::QueryRecords with it; the TLS layer asks it for HTTPS records.
#pragma once

#include <memory>

#include "core/common/session/context.h"
#include "core/common/task/task.h"
#include "core/core/features/dns.h"

namespace kh::tls {
class TrustStore;
}

namespace kh::app::dns {

// How long one record query may take in all (dial, handshake, answer).
inline constexpr auto kRecordQueryTimeout = std::chrono::seconds(10);

// The answer records of `q`'s type. Fails when the server cannot be reached or answers with an
// error code, with an answer to another question, or not at all within kRecordQueryTimeout (or
// before `ctx` is cancelled). `roots`: what a DNS-over-HTTPS server's certificate must chain to
// (nullptr: the system roots).
Task<Result<core::dns::RecordAnswer>> QueryRecordsAt(Context ctx, core::dns::RecordQuery q,
                                                     std::shared_ptr<const tls::TrustStore> roots);

}  // namespace kh::app::dns
