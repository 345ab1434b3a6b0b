// Rewriting of a dial's destination from DNS records ("sockopt"."addressPortStrategy"): an SRV
// record gives the port and/or the host, a TXT record "host:port" gives them likewise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"
#include "core/transport/internet/dns_records.h"
#include "core/transport/internet/sockopt.h"

namespace kh::transport::internet {

// The resolver of SRV and TXT records. The default is the operating system's resolver
// (libresolv, run off the I/O threads); tests install a scripted one.
class RecordResolver {
 public:
  virtual ~RecordResolver() = default;
  // Records of "_service._proto.name" (just `name` when both are empty), lowest priority first
  // and, within a priority, highest weight first. No record is an error.
  virtual Task<Result<std::vector<SrvRecord>>> LookupSRV(std::string service, std::string proto, std::string name) = 0;
  // The TXT records of `name`, each the concatenation of its character strings. No record is an
  // error.
  virtual Task<Result<std::vector<std::string>>> LookupTXT(std::string name) = 0;
};

RecordResolver& EffectiveRecordResolver();
// Replaces the record resolver (tests); nullptr restores the system's.
void UseRecordResolver(std::shared_ptr<RecordResolver> resolver);

// The destination rewritten by `strategy`, or nothing when it stays as it is (an IP
// destination, a strategy of None, or TXT records none of which carries a port). SRV strategies
// take a name "_service._proto.rest" apart at its first two dots ("invalid address format" for
// fewer parts or an empty one) and use the first record; TXT strategies use the first record
// whose port part is a port number.
Task<Result<std::optional<net::Destination>>> CheckAddressPortStrategy(Context ctx, net::Destination dest,
                                                                      AddressPortStrategy strategy);

}  // namespace kh::transport::internet
