/*
 * Converts DNS messages between wire bytes and the Message structures. Parse and ParseAnswer walk
 * the bytes front to back with a Reader, which expands compressed names, also inside the data of
 * known record types, so a record no longer depends on the message it came from. Pack does the
 * reverse through a Writer, which compresses names again using offsets from the message start.
 * Names are held as escaped text with a final dot when read, and NameToWire and NameFromWire
 * translate them. EDNS settings live as an OPT record among the additionals, which also carries
 * the upper bits of the response code. BuildQuery makes a Message ready for Pack.
 */
#include "core/app/dns/message.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

namespace kh::app::dns {

namespace {

constexpr std::string_view kCaller = "app/dns";

Error Fail(std::string_view what) { return Error::New(kCaller, what); }

// How the record data of a type holds names: a list of fields, each a name or a fixed number of
// bytes. Types not listed are opaque.
struct Field {
  bool name;
  size_t bytes;
};
// Reader and Writer both follow this table, so a type added here is expanded and checked on
// reading and rewritten on packing. The arrays are static because the returned span only points at
// them. An empty span means the data is copied as it is.
std::span<const Field> Layout(uint16_t type) {
  static constexpr Field kName[] = {{true, 0}};
  static constexpr Field kMX[] = {{false, 2}, {true, 0}};
  static constexpr Field kSOA[] = {{true, 0}, {true, 0}, {false, 20}};
  static constexpr Field kSRV[] = {{false, 6}, {true, 0}};
  switch (type) {
    case kTypeCNAME:
    case kTypeNS:
    case kTypePTR:
      return kName;
    case kTypeMX:
      return kMX;
    case kTypeSOA:
      return kSOA;
    case kTypeSRV:
      return kSRV;
    default:
      return {};
  }
}
// SRV names are never compressed on write (RFC 2782).
bool CompressesData(uint16_t type) { return type != kTypeSRV; }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// Does no bounds check: the caller must know that `at + 1` lies inside the span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) << 16 | Get16(b, at + 2);
}

// Handles ASCII letters only and ignores the locale; other bytes pass through unchanged.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes names with compression: every suffix written at an offset below 0x4000 is remembered
// under its exact wire form (letter case is kept, so a written name reads back as it was given).
class Writer {
 public:
  // Must hold the message from its first header byte, because the remembered suffix offsets are
  // positions in this buffer and are written out as compression pointers.
  std::vector<uint8_t> out;

  Result<void> Name(std::string_view text, bool compress) {
    auto wire = NameToWire(text);
    if (!wire.ok()) return wire.error();
    return WireName(*wire, compress);
  }

  // `wire`: an uncompressed wire name.
  Result<void> WireName(std::span<const uint8_t> wire, bool compress) {
    // For example, with "a.example.com." written at offset 12, its suffix "example.com." is
    // remembered at 14. Writing "b.example.com." then gives the label "b" followed by the pointer
    // 0xC00E.
    size_t pos = 0;
    while (pos < wire.size() && wire[pos] != 0) {
      std::string key(reinterpret_cast<const char*>(wire.data() + pos), wire.size() - pos);
      if (compress) {
        if (auto it = suffixes_.find(key); it != suffixes_.end()) {
          Put16(out, static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
      }
      // Runs for uncompressed names too, so later names may point into them. The offset must be
      // taken before the label is appended, and it has to fit the 14 bits of a pointer. A suffix
      // seen before keeps its first offset.
      if (out.size() < 0x4000) suffixes_.emplace(std::move(key), static_cast<uint16_t>(out.size()));
      size_t len = wire[pos];
      out.insert(out.end(), wire.begin() + pos, wire.begin() + pos + 1 + len);
      pos += 1 + len;
    }
    // Reached when no suffix matched, and for the root name, which is this single zero byte.
    out.push_back(0);
    return {};
  }

 private:
  std::map<std::string, uint16_t> suffixes_;
};

Result<void> WriteRecord(Writer& w, const Resource& r) {
  KH_TRY(w.Name(r.Name, true));
  Put16(w.out, r.Type);
  Put16(w.out, r.Class);
  Put32(w.out, r.TTL);
  // The data length is unknown until names are compressed, so two zero bytes hold its place and
  // are filled in at the end. An index is kept rather than a pointer, since the buffer may
  // reallocate as it grows.
  size_t len_at = w.out.size();
  Put16(w.out, 0);
  std::span<const Field> layout = Layout(r.Type);
  std::span<const uint8_t> data = r.Data;
  if (layout.empty()) {
    w.out.insert(w.out.end(), data.begin(), data.end());
  } else {
    // Re-write the names of known types (compressed where allowed).
    size_t pos = 0;
    for (const Field& f : layout) {
      if (f.name) {
        size_t end = pos;
        // Names in record data must be uncompressed here. A pointer byte is 0xC0 or more, so it
        // fails the label length check instead of being copied with an offset that belongs to
        // another message.
        while (end < data.size() && data[end] != 0) {
          if (data[end] > kMaxLabel) return Fail("malformed name in record data");
          end += 1 + data[end];
        }
        // `end` stands on the closing zero byte, which counts towards the name length, hence the +
        // 1. Reaching the end of the data means that zero is absent.
        if (end >= data.size() || end - pos + 1 > kMaxNameWire) return Fail("malformed name in record data");
        KH_TRY(w.WireName(data.subspan(pos, end + 1 - pos), CompressesData(r.Type)));
        pos = end + 1;
      } else {
        if (data.size() - pos < f.bytes) return Fail("record data shorter than its type needs");
        w.out.insert(w.out.end(), data.begin() + pos, data.begin() + pos + f.bytes);
        pos += f.bytes;
      }
    }
    if (pos != data.size()) return Fail("record data longer than its type needs");
  }
  size_t len = w.out.size() - len_at - 2;
  if (len > 0xFFFF) return Fail("record data too long");
  w.out[len_at] = static_cast<uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<uint8_t>(len);
  return {};
}

// Reads from a whole message.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos = 0;

  // Subtracts instead of adding, so a large `n` cannot overflow. This needs `pos` to stay within
  // the message, which the read methods keep true by checking before they advance.
  bool Has(size_t n) const { return b_.size() - pos >= n; }

  // A possibly compressed name at `pos`, appended to `wire` in uncompressed form.
  Result<void> WireName(std::vector<uint8_t>& wire) {
    size_t at = pos;
    // Each jump must land before the start of the name, and then before the previous target.
    // Targets therefore strictly decrease, and a pointer loop cannot keep the reader going.
    size_t limit = at;  // a pointer must point before this
    bool jumped = false;
    size_t start = wire.size();
    for (;;) {
      if (at >= b_.size()) return Fail("name runs past the message");
      uint8_t c = b_[at];
      if ((c & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) return Fail("name runs past the message");
        size_t target = static_cast<size_t>(c & 0x3F) << 8 | b_[at + 1];
        if (target >= limit) return Fail("compression pointer does not point backwards");
        // Reading resumes after the first pointer, wherever the chain leads. A name at 40 that is
        // only a pointer to 12 leaves `pos` at 42.
        if (!jumped) pos = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      // The top bits are now 01 or 10, which are neither a plain length nor a pointer. Past this
      // check `c` is at most 63.
      if (c & 0xC0) return Fail("unsupported label type");
      if (c == 0) {
        wire.push_back(0);
        if (!jumped) pos = at + 1;
        if (wire.size() - start > kMaxNameWire) return Fail("name too long");
        return {};
      }
      if (at + 1 + c > b_.size()) return Fail("label runs past the message");
      wire.insert(wire.end(), b_.begin() + at, b_.begin() + at + 1 + c);
      // Checked after each label, so a chain of pointers cannot build up a long name before it is
      // refused. On failure `wire` may hold part of the name, and the callers drop it.
      if (wire.size() - start > kMaxNameWire) return Fail("name too long");
      at += 1 + c;
    }
  }

  Result<std::string> Name() {
    std::vector<uint8_t> wire;
    KH_TRY(WireName(wire));
    return NameFromWire(wire);
  }

  Result<Question> ReadQuestion() {
    Question q;
    auto n = Name();
    if (!n.ok()) return n.error();
    if (!Has(4)) return Fail("question runs past the message");
    q.Name = std::move(*n);
    q.Type = Get16(b_, pos);
    q.Class = Get16(b_, pos + 2);
    pos += 4;
    return q;
  }

  Result<Resource> ReadRecord() {
    Resource r;
    auto n = Name();
    if (!n.ok()) return n.error();
    r.Name = std::move(*n);
    if (!Has(10)) return Fail("record runs past the message");
    r.Type = Get16(b_, pos);
    r.Class = Get16(b_, pos + 2);
    r.TTL = Get32(b_, pos + 4);
    // This is the length on the wire. Data may end up longer, since a two-byte pointer is replaced
    // by the full name.
    size_t len = Get16(b_, pos + 8);
    pos += 10;
    if (!Has(len)) return Fail("record data runs past the message");
    size_t end = pos + len;
    std::span<const Field> layout = Layout(r.Type);
    if (layout.empty()) {
      r.Data.assign(b_.begin() + pos, b_.begin() + end);
      pos = end;
      return r;
    }
    // Expand the names; the pointers inside may refer to anywhere earlier in the message. Data
    // that does not follow the type's layout is refused: kept raw, its pointers would point
    // elsewhere once the record is written into another message.
    for (const Field& f : layout) {
      if (f.name) {
        KH_TRY(WireName(r.Data));
        // WireName checks only against the end of the message, so a name can run on into the next
        // record. This test catches that, and it also keeps `end - pos` below from wrapping
        // around.
        if (pos > end) return Fail("record data runs past its length");
      } else {
        if (end - pos < f.bytes) return Fail("record data shorter than its type needs");
        r.Data.insert(r.Data.end(), b_.begin() + pos, b_.begin() + pos + f.bytes);
        pos += f.bytes;
      }
    }
    if (pos != end) return Fail("record data longer than its type needs");
    return r;
  }

  // Reads at fixed offsets from the start of the message and leaves `pos` at 12, so it must come
  // before the questions and records. RCode gets only its low 4 bits here; Parse adds the rest
  // from the OPT record.
  Result<Header> ReadHeader(uint16_t counts[4]) {
    if (!Has(12)) return Fail("message shorter than its header");
    Header h;
    h.ID = Get16(b_, 0);
    uint16_t flags = Get16(b_, 2);
    h.Response = flags & 0x8000;
    h.OpCode = (flags >> 11) & 0xF;
    h.Authoritative = flags & 0x0400;
    h.Truncated = flags & 0x0200;
    h.RecursionDesired = flags & 0x0100;
    h.RecursionAvailable = flags & 0x0080;
    h.AuthenticData = flags & 0x0020;
    h.CheckingDisabled = flags & 0x0010;
    h.RCode = flags & 0xF;
    for (int i = 0; i < 4; ++i) counts[i] = Get16(b_, 4 + 2 * i);
    pos = 12;
    return h;
  }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace

// The final dot is optional: "a.test" and "a.test." give the same bytes. A leading dot or two dots
// in a row fail as an empty label, and only "." alone stands for the root.
Result<std::vector<uint8_t>> NameToWire(std::string_view text) {
  std::vector<uint8_t> out;
  if (text == ".") {
    out.push_back(0);
    return out;
  }
  if (text.empty()) return Fail("empty name");
  std::vector<uint8_t> label;
  auto finish = [&]() -> Result<void> {
    if (label.empty()) return Fail("empty label");
    if (label.size() > kMaxLabel) return Fail("label longer than 63 bytes");
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return {};
  };
  size_t i = 0;
  bool ended_with_dot = false;
  while (i < text.size()) {
    char c = text[i];
    // Cleared for each character, so an escaped dot at the end does not count as a separator. The
    // text "a\." is one label of two bytes, which still has to be finished after the loop.
    ended_with_dot = false;
    if (c == '.') {
      KH_TRY(finish());
      ended_with_dot = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail("bad escape in name");
      char d = text[i + 1];
      if (d >= '0' && d <= '9') {
        // Needs three digits after the backslash, so "\046" puts byte 46, a dot, inside the label.
        // Values above 255 do not fit a byte and are refused.
        if (i + 3 >= text.size()) return Fail("bad escape in name");
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char e = text[i + k];
          if (e < '0' || e > '9') return Fail("bad escape in name");
          v = v * 10 + (e - '0');
        }
        if (v > 255) return Fail("bad escape in name");
        label.push_back(static_cast<uint8_t>(v));
        i += 4;
      } else {
        label.push_back(static_cast<uint8_t>(d));
        i += 2;
      }
      continue;
    }
    label.push_back(static_cast<uint8_t>(c));
    ++i;
  }
  if (!ended_with_dot) KH_TRY(finish());
  out.push_back(0);
  if (out.size() > kMaxNameWire) return Fail("name longer than 255 bytes");
  return out;
}

// Expects an uncompressed name. Dots and backslashes inside a label are escaped, and other bytes
// outside printable ASCII become three digits, such as "\032" for a space, so NameToWire can
// restore the same bytes.
std::string NameFromWire(std::span<const uint8_t> wire) {
  std::string out;
  size_t pos = 0;
  while (pos < wire.size() && wire[pos] != 0) {
    size_t len = wire[pos];
    for (size_t k = 1; k <= len && pos + k < wire.size(); ++k) {
      uint8_t c = wire[pos + k];
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c <= 0x20 || c >= 0x7F) {
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + c / 10 % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    pos += 1 + len;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string LowerName(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = LowerChar(c);
  return s;
}

// Compares the text as it stands apart from ASCII case, so "a.test" and "a.test." differ. The size
// test comes first because std::equal reads as many characters from `b` as `a` has.
bool NamesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerChar(x) == LowerChar(y);
         });
}

std::optional<EDNS> Message::GetEDNS() const {
  for (const Resource& r : Additionals) {
    if (r.Type != kTypeOPT) continue;
    EDNS e;
    // An OPT record reuses the class field for the UDP size and splits the TTL into extended
    // response code (8 bits), version (8), the DNSSEC flag (1) and the remaining flags (15).
    e.UDPSize = r.Class;
    e.ExtendedRCode = static_cast<uint8_t>(r.TTL >> 24);
    e.Version = static_cast<uint8_t>(r.TTL >> 16);
    e.DNSSECOK = r.TTL & 0x8000;
    e.Z = r.TTL & 0x7FFF;
    std::span<const uint8_t> d = r.Data;
    size_t pos = 0;
    while (d.size() - pos >= 4) {
      EDNSOption o;
      o.Code = Get16(d, pos);
      size_t len = Get16(d, pos + 2);
      pos += 4;
      // An option that claims more bytes than are left ends the list; the options read before it
      // are kept.
      if (d.size() - pos < len) break;
      o.Data.assign(d.begin() + pos, d.begin() + pos + len);
      pos += len;
      e.Options.push_back(std::move(o));
    }
    return e;
  }
  return std::nullopt;
}

void Message::SetEDNS(const EDNS& e) {
  Resource r;
  r.Name = ".";
  r.Type = kTypeOPT;
  r.Class = e.UDPSize;
  r.TTL = static_cast<uint32_t>(e.ExtendedRCode) << 24 | static_cast<uint32_t>(e.Version) << 16 |
          (e.DNSSECOK ? 0x8000u : 0u) | (e.Z & 0x7FFFu);
  for (const EDNSOption& o : e.Options) {
    Put16(r.Data, o.Code);
    Put16(r.Data, static_cast<uint16_t>(o.Data.size()));
    r.Data.insert(r.Data.end(), o.Data.begin(), o.Data.end());
  }
  // Replaces the first OPT record in place, so that setting EDNS twice does not add a second one,
  // which Parse would refuse.
  for (Resource& old : Additionals) {
    if (old.Type == kTypeOPT) {
      old = std::move(r);
      return;
    }
  }
  Additionals.push_back(std::move(r));
}

Result<std::vector<uint8_t>> Pack(const Message& m) {
  const Header& h = m.Head;
  const Resource* opt = nullptr;
  for (const Resource& r : m.Additionals) {
    if (r.Type == kTypeOPT) {
      opt = &r;
      break;
    }
  }
  // The code has 12 bits, 4 in the header and 8 in the OPT record, so anything above 15 cannot be
  // sent without that record.
  if (h.RCode > 0xFFF) return Fail("response code above 4095");
  if (h.RCode > 0xF && !opt) return Fail("response code above 15 needs an OPT record");
  if (m.Questions.size() > 0xFFFF || m.Answers.size() > 0xFFFF || m.Authorities.size() > 0xFFFF ||
      m.Additionals.size() > 0xFFFF)
    return Fail("too many records");

  Writer w;
  Put16(w.out, h.ID);
  // Only the low 4 bits of the response code go into the flags; the rest is the OPT record's.
  uint16_t flags = static_cast<uint16_t>((h.Response ? 0x8000 : 0) | (h.OpCode & 0xF) << 11 |
                                         (h.Authoritative ? 0x0400 : 0) | (h.Truncated ? 0x0200 : 0) |
                                         (h.RecursionDesired ? 0x0100 : 0) | (h.RecursionAvailable ? 0x0080 : 0) |
                                         (h.AuthenticData ? 0x0020 : 0) | (h.CheckingDisabled ? 0x0010 : 0) |
                                         (h.RCode & 0xF));
  Put16(w.out, flags);
  Put16(w.out, static_cast<uint16_t>(m.Questions.size()));
  Put16(w.out, static_cast<uint16_t>(m.Answers.size()));
  Put16(w.out, static_cast<uint16_t>(m.Authorities.size()));
  Put16(w.out, static_cast<uint16_t>(m.Additionals.size()));
  for (const Question& q : m.Questions) {
    KH_TRY(w.Name(q.Name, true));
    Put16(w.out, q.Type);
    Put16(w.out, q.Class);
  }
  for (const auto* section : {&m.Answers, &m.Authorities}) {
    for (const Resource& r : *section) KH_TRY(WriteRecord(w, r));
  }
  for (const Resource& r : m.Additionals) {
    if (&r == opt) {
      Resource copy = r;
      // Response code 16 goes out as 0 in the header and 16 >> 4 = 1 in the top TTL byte; Parse
      // joins them as 1 << 4 | 0. For codes up to 15 the top byte stays as the record has it. The
      // change is made on a copy because the message is const.
      if (h.RCode > 0xF) copy.TTL = (copy.TTL & 0x00FFFFFF) | static_cast<uint32_t>(h.RCode >> 4) << 24;
      KH_TRY(WriteRecord(w, copy));
    } else {
      KH_TRY(WriteRecord(w, r));
    }
  }
  if (w.out.size() > 0xFFFF) return Fail("message longer than 65535 bytes");
  // `out` is a member of a local object, so it would be copied without the explicit move.
  return std::move(w.out);
}

// Fails as a whole on the first malformed question or record. Bytes after the last counted record
// are ignored.
Result<Message> Parse(std::span<const uint8_t> wire) {
  Reader rd(wire);
  uint16_t counts[4];
  auto h = rd.ReadHeader(counts);
  if (!h.ok()) return h.error();
  Message m;
  m.Head = *h;
  for (uint16_t i = 0; i < counts[0]; ++i) {
    auto q = rd.ReadQuestion();
    if (!q.ok()) return q.error();
    m.Questions.push_back(std::move(*q));
  }
  // In wire order, so that section `s` goes with `counts[s + 1]`; `counts[0]` is the number of
  // questions.
  std::vector<Resource>* sections[] = {&m.Answers, &m.Authorities, &m.Additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto r = rd.ReadRecord();
      if (!r.ok()) return r.error();
      sections[s]->push_back(std::move(*r));
    }
  }
  int opts = 0;
  for (const Resource& r : m.Additionals) {
    if (r.Type != kTypeOPT) continue;
    if (++opts > 1) return Fail("more than one OPT record");
    if (r.Name != ".") return Fail("OPT record not owned by the root");
    m.Head.RCode = static_cast<uint16_t>((r.TTL >> 24) << 4 | m.Head.RCode);
  }
  return m;
}

// More lenient than Parse: the header and questions must be intact, but a broken answer only ends
// the list and clears `answers_complete`, keeping the records before it. Later sections are not
// read, so Head.RCode holds just the 4 header bits.
Result<PartialAnswer> ParseAnswer(std::span<const uint8_t> wire) {
  Reader rd(wire);
  uint16_t counts[4];
  auto h = rd.ReadHeader(counts);
  if (!h.ok()) return h.error();
  PartialAnswer a;
  a.Head = *h;
  for (uint16_t i = 0; i < counts[0]; ++i) {
    auto q = rd.ReadQuestion();
    if (!q.ok()) return Fail("failed to skip questions in DNS response").Base(q.error());
    a.Questions.push_back(std::move(*q));
  }
  for (uint16_t i = 0; i < counts[1]; ++i) {
    auto r = rd.ReadRecord();
    if (!r.ok()) {
      a.answers_complete = false;
      break;
    }
    a.Answers.push_back(std::move(*r));
  }
  return a;
}

// `name` needs its final dot, since parsed questions have one. The message ID and the response
// flag are not looked at here.
bool AnswersQuestion(const PartialAnswer& a, std::string_view name, uint16_t type) {
  return a.Questions.size() == 1 && NamesEqual(a.Questions[0].Name, name) && a.Questions[0].Type == type &&
         a.Questions[0].Class == kClassINET;
}

std::vector<uint8_t> ClientSubnetOption(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::vector<uint8_t> addr(ip.begin(), ip.end());
  // An IPv4 address in its IPv6-mapped form is cut down to its last 4 bytes, so it is sent as
  // IPv4.
  if (addr.size() == 16 && std::equal(addr.begin(), addr.begin() + 12, kMapped)) addr.erase(addr.begin(), addr.begin() + 12);
  bool v4 = addr.size() == 4;
  uint8_t prefix = v4 ? 24 : 96;
  size_t keep = prefix / 8;
  if (addr.size() > keep) addr.resize(keep);
  std::vector<uint8_t> out;
  Put16(out, v4 ? 1 : 2);
  out.push_back(prefix);
  out.push_back(0);
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

Result<Message> BuildQuery(uint16_t id, std::string_view name, uint16_t type, const QueryOptions& opt) {
  std::string fqdn(name);
  if (fqdn.empty() || fqdn.back() != '.') fqdn.push_back('.');
  if (fqdn.size() >= 256) return Fail("domain name too long: ").Base(Fail(fqdn));
  // The bytes are thrown away; the call makes a bad name fail here rather than later in Pack. The
  // size test above counts text characters, while this one also limits the wire form.
  KH_TRY(NameToWire(fqdn));
  Message m;
  m.Head.ID = id;
  m.Head.RecursionDesired = true;
  m.Questions.push_back({fqdn, type, kClassINET});
  // Without any of these options the query carries no OPT record. A client address that is neither
  // 4 nor 16 bytes long still adds the record, but no subnet option.
  if (!opt.client_ip.empty() || opt.padding > 0 || opt.force_opt) {
    EDNS e;
    e.UDPSize = 1350;
    e.ExtendedRCode = 0xE0;
    e.DNSSECOK = true;
    if (opt.client_ip.size() == 4 || opt.client_ip.size() == 16)
      e.Options.push_back({kOptionClientSubnet, ClientSubnetOption(opt.client_ip)});
    if (opt.padding > 0) e.Options.push_back({kOptionPadding, std::vector<uint8_t>(opt.padding, 0)});
    m.SetEDNS(e);
  }
  return m;
}

uint16_t NewQueryID() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // Used when the random generator fails. The counter is set from the clock once, and the atomic
    // add gives concurrent callers different IDs until it wraps after 65536 calls.
    static std::atomic<uint16_t> fallback{
        static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    id = fallback.fetch_add(1);
  }
  return id;
}

}  // namespace kh::app::dns
