// The DNS message codec: queries and answers in the wire form of RFC 1035, with EDNS0 (RFC 6891)
// and its client-subnet (RFC 7871) and padding (RFC 7830) options.
//
// Names are held in presentation form, fully qualified, with a trailing dot ("example.com.",
// the root is "."). A byte of a label that is a dot, a backslash or outside printable ASCII is
// written as "\." / "\\" / "\DDD", so every wire name has exactly one text form.
//
// Writing compresses owner names, question names and the names inside the record data of CNAME,
// NS, PTR, MX and SOA records. Reading follows compression pointers only backwards (a pointer
// must point before the place it was read from), so a crafted message cannot loop; a name longer
// than 255 bytes, a label type other than 0 or a pointer past the end fails. Record data that
// holds names (CNAME, NS, PTR, MX, SOA, SRV) is stored with those names expanded, so a parsed
// record can be written again on its own; such data that does not follow its type's layout
// fails both reading and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/result.h"

namespace kh::app::dns {

// A random query ID (from the system's random source; a counter should that ever fail).
uint16_t NewQueryID();

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassINET = 1;

inline constexpr uint16_t kRCodeSuccess = 0;
inline constexpr uint16_t kRCodeServerFailure = 2;
inline constexpr uint16_t kRCodeNameError = 3;

inline constexpr uint16_t kOptionClientSubnet = 8;
inline constexpr uint16_t kOptionPadding = 12;

// The largest name in wire form (RFC 1035 2.3.4) and the largest label.
inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;  // 4 bits
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  // The response code. Values above 15 need an OPT record, which carries the upper 8 bits; a
  // parsed message gives the combined 12-bit value.
  uint16_t RCode = 0;
};

struct Question {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = kClassINET;
};

struct Resource {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = kClassINET;
  uint32_t TTL = 0;
  std::vector<uint8_t> Data;  // record data; names inside are uncompressed
};

struct EDNSOption {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const EDNSOption&, const EDNSOption&) = default;
};

// The EDNS0 pseudo-record of a message (the OPT record of its additional section).
struct EDNS {
  uint16_t UDPSize = 512;     // the OPT record's class
  uint8_t ExtendedRCode = 0;  // upper 8 bits of the response code
  uint8_t Version = 0;
  bool DNSSECOK = false;
  uint16_t Z = 0;  // the 15 other flag bits
  std::vector<EDNSOption> Options;
};

struct Message {
  Header Head;
  std::vector<Question> Questions;
  std::vector<Resource> Answers;
  std::vector<Resource> Authorities;
  // Additional records; the OPT record lives here as an ordinary record of type 41 and is read
  // and written through GetEDNS / SetEDNS.
  std::vector<Resource> Additionals;

  // The EDNS0 data of the first OPT record, or nothing.
  std::optional<EDNS> GetEDNS() const;
  // Replaces the OPT record (adds one when missing).
  void SetEDNS(const EDNS& edns);
};

// Presentation text <-> wire form of a name. ToWire accepts a name with or without the trailing
// dot; it fails on an empty label, a label above 63 bytes, a bad escape, or more than 255 bytes.
Result<std::vector<uint8_t>> NameToWire(std::string_view text);
std::string NameFromWire(std::span<const uint8_t> wire);  // uncompressed, as NameToWire gives
// ASCII lower case of a name text, for comparing names without regard to letter case.
std::string LowerName(std::string_view name);
// Whether two name texts are equal without regard to ASCII letter case.
bool NamesEqual(std::string_view a, std::string_view b);

// Writes a message. Fails on a bad name, a response code above 15 without an OPT record (the
// header has 4 bits for it) or above 4095, or a message above 65535 bytes. Only the low 4 bits of
// the response code enter the header flags; when it is above 15 its upper 8 bits replace the
// OPT record's extended-code byte, otherwise that byte is written as the OPT record holds it.
Result<std::vector<uint8_t>> Pack(const Message& m);

// Reads a whole message; every section must be complete. Bytes after the last record are
// ignored.
Result<Message> Parse(std::span<const uint8_t> wire);

// Reads what an answer needs: the header, the questions (failing when they cannot be read) and
// then as many answer records as can be read. `answers_complete` is false when a record of the
// answer section could not be read; reading stops there. The OPT record is not looked for, so
// Head.RCode holds only the header's 4 bits.
struct PartialAnswer {
  Header Head;
  std::vector<Question> Questions;
  std::vector<Resource> Answers;
  bool answers_complete = true;
};
Result<PartialAnswer> ParseAnswer(std::span<const uint8_t> wire);

// Whether the answer carries exactly one question and it is `name` (letter case aside), `type`,
// class IN: the check that an answer belongs to the query it is taken for, so that a server that
// mixes answers up cannot put one name's addresses under another. The header (response bit, ID)
// is left to the caller, whose transport decides what ties an answer to its query.
bool AnswersQuestion(const PartialAnswer& a, std::string_view name, uint16_t type);

// Client-subnet option data for `ip` (4 or 16 bytes; an IPv4-mapped IPv6 address counts as
// IPv4): family 1 with source prefix 24 or family 2 with prefix 96, scope 0, and the address
// masked to the prefix and cut to its whole bytes.
std::vector<uint8_t> ClientSubnetOption(std::span<const uint8_t> ip);

// A query with one question and recursion desired. `client_ip` (empty for none) adds a
// client-subnet option and `padding` (0 for none) a padding option of that many zero bytes;
// either makes an OPT record with UDP size 1350 and flags 0xE0008000 (extended-code byte 0xE0,
// DNSSEC-OK bit). `force_opt` adds the OPT
// record even without options.
struct QueryOptions {
  std::span<const uint8_t> client_ip;
  size_t padding = 0;
  bool force_opt = false;
};
Result<Message> BuildQuery(uint16_t id, std::string_view name, uint16_t type, const QueryOptions& opt);

}  // namespace kh::app::dns
