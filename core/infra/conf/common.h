// Value forms shared by many sections of the configuration document.
//
// Their errors are decoding errors of their own (not type mismatches): the loader reports them
// without a position.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/net/address.h"
#include "core/infra/conf/json.h"

namespace kh::conf {

// Address: a JSON text; "env:NAME" is replaced by the environment setting NAME (two-name rule;
// unset gives ""). The text is parsed with ParseAddress. Anything but a text fails with
// "invalid address: " + the raw value.
Result<net::Address> DecodeAddress(const json::value& v);

// Port list: a number (one port; 0 adds nothing) or a text of comma-separated items, each
// trimmed; empty items are skipped. An item holding "-" or "env:" is a range ("env:" prefix
// replaced by the setting's value, then split at the first "-"; one number is a one-port range),
// any other item a single port. Errors: "invalid port range: " + item or "invalid port: " + item
// (wrapping the cause), "invalid port range: " + number above 65535, "invalid port: " + raw value
// for anything else.
Result<net::PortList> DecodePortList(const json::value& v);

// Port range: a number, or a text "a-b" (or one number). "invalid port range A -> B" when B < A.
Result<net::PortRange> DecodePortRange(const json::value& v);

// String list: an array of texts, or one text split at every comma (no trimming). Anything else
// fails with "unknown format of a string list: " + the raw value.
Result<std::vector<std::string>> DecodeStringList(const json::value& v);

// Network list: a string list whose names, without regard to case, are "tcp", "udp" or "unix";
// any other name is network Unknown. Callers treat an absent list as TCP only.
Result<std::vector<net::Network>> DecodeNetworkList(const json::value& v);

// Duration: a text of one or more decimal numbers, each with its unit ("ns", "us" or "µs", "ms",
// "s", "m", "h"), optionally signed ("1h30m", "1.5s", "-2s"); "0" alone is zero. Anything else
// fails with "invalid duration: " + the raw value.
Result<std::chrono::nanoseconds> DecodeDuration(const json::value& v);

// One server of an outbound's server list as written: {"address", "port", "users"}; the users
// stay as written for the protocol to decode while building.
struct ServerEntry {
  std::optional<net::Address> address;
  net::Port port = 0;
  json::value users;
};

// A server list: an array (a mismatch names `field`) of server objects (each named `what`).
Result<std::vector<ServerEntry>> DecodeServerList(Decoder& d, const json::value& v, std::string_view field,
                                                  std::string_view what);

// The value of environment setting `name` by the two-name rule, "" when unset.
std::string EnvValue(std::string_view name);

}  // namespace kh::conf
