/*
 * Finds the entry of one code in a rule file and decodes it into a GeoSite or GeoIP. LoadSite and
 * LoadIP open a FileSource, let FindCode walk its entries through a buffering Scanner, then pass
 * the matching entry's bytes to the decoder; CheckCode stops after the search. The decoders share
 * one loop: the reader yields a field, its wire type is checked before its value is used, and a
 * nested message is decoded from its own byte range. Sources only move forward, so each search
 * needs a freshly opened one.
 */
#include "core/common/geodata/rulefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/common/geodata/asset.h"
#include "core/common/geodata/log.h"
#include "core/common/geodata/wire.h"

namespace kh::geodata {

namespace {

using wire::WireType;

Error SystemError(int err) { return FromSystem(std::error_code(err, std::generic_category())); }

// Fields 2 and 3 write the same variant, so if both are present the later one in the input wins.
// The cast in field 3 selects the integer alternative, the comparison in field 2 the bool one.
Result<Attribute> DecodeAttribute(std::span<const uint8_t> bytes) {
  Attribute a;
  wire::Reader r(bytes);
  wire::Field f;
  for (;;) {
    auto more = r.Next(f);
    if (!more.ok()) return more.error();
    if (!*more) return a;
    switch (f.number) {
      case 1: KH_TRY(wire::Expect(f, WireType::Len)); a.key = f.text(); break;
      case 2: KH_TRY(wire::Expect(f, WireType::Varint)); a.value = f.varint != 0; break;
      case 3: KH_TRY(wire::Expect(f, WireType::Varint)); a.value = static_cast<int64_t>(f.varint); break;
      default: break;
    }
  }
}

Result<Domain> DecodeDomain(std::span<const uint8_t> bytes) {
  Domain d;
  wire::Reader r(bytes);
  wire::Field f;
  for (;;) {
    auto more = r.Next(f);
    if (!more.ok()) return more.error();
    if (!*more) return d;
    switch (f.number) {
      case 1:
        KH_TRY(wire::Expect(f, WireType::Varint));
        // Keeps the low 32 bits, so a negative number written as a ten-byte varint comes back as
        // the same int32.
        d.type = static_cast<strmatcher::Type>(static_cast<int32_t>(f.varint));
        break;
      case 2: KH_TRY(wire::Expect(f, WireType::Len)); d.value = f.text(); break;
      case 3: {
        KH_TRY(wire::Expect(f, WireType::Len));
        auto a = DecodeAttribute(f.bytes);
        if (!a.ok()) return a.error();
        d.attribute.push_back(std::move(*a));
        break;
      }
      default: break;
    }
  }
}

// The address length is not checked here: a three-byte ip decodes without error and reaches the
// caller as it is.
Result<CIDR> DecodeCIDR(std::span<const uint8_t> bytes) {
  CIDR c;
  wire::Reader r(bytes);
  wire::Field f;
  for (;;) {
    auto more = r.Next(f);
    if (!more.ok()) return more.error();
    if (!*more) return c;
    switch (f.number) {
      case 1: KH_TRY(wire::Expect(f, WireType::Len)); c.ip.assign(f.bytes.begin(), f.bytes.end()); break;
      case 2: KH_TRY(wire::Expect(f, WireType::Varint)); c.prefix = static_cast<uint32_t>(f.varint); break;
      default: break;
    }
  }
}

// Buffered reading of a source, 64 KiB at a time.
class Scanner {
 public:
  explicit Scanner(ByteSource& source) : source_(source), buf_(64 * 1024) {}

  // False at the end of the source.
  Result<bool> ReadByte(uint8_t& b) {
    // pos_ == end_ means the buffer is used up. Both change only after a successful, non-empty
    // read, so an error or the end of the source leaves the scanner empty and consistent.
    if (pos_ == end_) {
      auto n = source_.Read(buf_);
      if (!n.ok()) return n.error();
      if (*n == 0) return false;
      pos_ = 0;
      end_ = *n;
    }
    b = buf_[pos_++];
    return true;
  }

  // Appends exactly n bytes to `out`. Storage grows with the bytes actually read, so a length
  // taken from the file never becomes an allocation on its own.
  Result<void> ReadInto(std::vector<uint8_t>& out, uint64_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        auto got = source_.Read(buf_);
        if (!got.ok()) return got.error();
        if (*got == 0) return Error::New(kCaller, "unexpected EOF");
        pos_ = 0;
        end_ = *got;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
      out.insert(out.end(), buf_.begin() + pos_, buf_.begin() + pos_ + take);
      pos_ += take;
      n -= take;
    }
    return Ok();
  }

  // The source already stands behind the buffered bytes, so only the part beyond them is passed
  // on. With 100 bytes buffered, skipping 250 empties the buffer and moves the source by 150.
  Result<void> Skip(uint64_t n) {
    size_t buffered = end_ - pos_;
    if (n <= buffered) {
      pos_ += n;
      return Ok();
    }
    pos_ = end_ = 0;
    return source_.Skip(n - buffered);
  }

  // Buffered bytes have left the source but not the scanner, so they are added back; otherwise
  // FindCode would reject entries that are already in the buffer.
  std::optional<uint64_t> Remaining() const {
    auto rest = source_.Remaining();
    if (!rest) return std::nullopt;
    return *rest + (end_ - pos_);
  }

 private:
  ByteSource& source_;
  std::vector<uint8_t> buf_;
  // buf_[pos_, end_) holds the bytes fetched but not yet consumed, with pos_ <= end_.
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Reads a varint byte by byte; the end of the source before its first byte is "EOF".
Result<uint64_t> ReadVarint(Scanner& s) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = 0;
    auto got = s.ReadByte(b);
    if (!got.ok()) return got.error();
    if (!*got) return i == 0 ? ErrEOF() : Error::New(kCaller, "unexpected EOF");
    // Nine bytes supply 63 bits, so the tenth may add only the top bit: any value above 1,
    // including one with the continuation bit set, does not fit in 64 bits.
    if (i == 9 && b > 1) return Error::New(kCaller, "varint overflow");
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  return Error::New(kCaller, "varint overflow");
}

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. 300 becomes
// AC 02: its low seven bits are 2C, plus 80, and 300 >> 7 is 2.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> bytes) {
  GeoSite site;
  wire::Reader r(bytes);
  wire::Field f;
  for (;;) {
    auto more = r.Next(f);
    if (!more.ok()) return more.error();
    if (!*more) return site;
    switch (f.number) {
      case 1: KH_TRY(wire::Expect(f, WireType::Len)); site.code = f.text(); break;
      case 2: {
        KH_TRY(wire::Expect(f, WireType::Len));
        auto d = DecodeDomain(f.bytes);
        if (!d.ok()) return d.error();
        site.domain.push_back(std::move(*d));
        break;
      }
      default: break;
    }
  }
}

Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> bytes) {
  GeoIP ip;
  wire::Reader r(bytes);
  wire::Field f;
  for (;;) {
    auto more = r.Next(f);
    if (!more.ok()) return more.error();
    if (!*more) return ip;
    switch (f.number) {
      case 1: KH_TRY(wire::Expect(f, WireType::Len)); ip.code = f.text(); break;
      case 2: {
        KH_TRY(wire::Expect(f, WireType::Len));
        auto c = DecodeCIDR(f.bytes);
        if (!c.ok()) return c.error();
        ip.cidr.push_back(std::move(*c));
        break;
      }
      case 3: KH_TRY(wire::Expect(f, WireType::Varint)); ip.reverse_match = f.varint != 0; break;
      default: break;
    }
  }
}

Result<size_t> MemorySource::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size());
  std::memcpy(out.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Result<void> MemorySource::Skip(uint64_t n) {
  // Clamped because subspan must not start beyond the end; skipping too far leaves an empty span,
  // which Read reports as 0.
  data_ = data_.subspan(static_cast<size_t>(std::min<uint64_t>(n, data_.size())));
  return Ok();
}

Result<std::unique_ptr<FileSource>> FileSource::OpenPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  struct stat st;
  std::optional<uint64_t> size;
  // Only a regular file has a meaningful st_size. For anything else, or if fstat fails, the size
  // stays unknown and FindCode goes without its length check.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return std::unique_ptr<FileSource>(new FileSource(fd, size));
}

Result<std::unique_ptr<FileSource>> FileSource::OpenAsset(std::string_view name) {
  auto path = LocateAsset(name);
  if (!path.ok()) return Error::New(kCaller, "failed to open ", name).Base(path.error());
  auto source = OpenPath(*path);
  if (!source.ok()) return Error::New(kCaller, "failed to open ", name).Base(source.error());
  return source;
}

FileSource::~FileSource() { ::close(fd_); }

Result<size_t> FileSource::Read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) {
      offset_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    // A read interrupted by a signal before any data arrived is simply repeated; other errors end
    // the call with offset_ unchanged.
    if (errno != EINTR) return SystemError(errno);
  }
}

Result<void> FileSource::Skip(uint64_t n) {
  // Keeps the new position within int64_t, so the cast to off_t below cannot turn n negative and
  // seek backwards.
  if (n > static_cast<uint64_t>(INT64_MAX - static_cast<int64_t>(offset_))) {
    return Error::New(kCaller, "skip of ", n, " bytes out of range");
  }
  if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return SystemError(errno);
  offset_ += n;
  return Ok();
}

std::optional<uint64_t> FileSource::Remaining() const {
  if (!size_) return std::nullopt;
  // Skip may seek beyond the end, and the unsigned subtraction would then wrap to a huge count.
  return offset_ >= *size_ ? 0 : *size_ - offset_;
}

Result<std::vector<uint8_t>> FindCode(ByteSource& source, std::string_view code, bool want_body) {
  if (code.empty()) return Error::New(kCaller, "empty code");
  // The bytes an entry of this code begins with, after its first (tag) byte.
  std::vector<uint8_t> wanted;
  AppendVarint(wanted, code.size());
  wanted.insert(wanted.end(), code.begin(), code.end());
  // The inner tag, the code's length and the code itself. For "CN", wanted is 02 43 4E and
  // head_len is 4.
  const uint64_t head_len = 1 + wanted.size();

  Scanner s(source);
  std::vector<uint8_t> head;
  for (;;) {
    uint8_t tag = 0;
    auto got = s.ReadByte(tag);
    if (!got.ok()) return got.error();
    if (!*got) return ErrEOF();
    auto length = ReadVarint(s);
    if (!length.ok()) return length.error();
    // The signed view turns lengths of 2^63 and above into negative numbers, so one test rejects
    // them together with zero.
    const auto signed_length = static_cast<int64_t>(*length);
    if (signed_length <= 0) return Error::New(kCaller, "invalid body length: ", signed_length);
    if (auto rest = s.Remaining(); rest && *length > *rest) {
      return Error::New(kCaller, "entry of ", *length, " bytes runs past the end of the file (", *rest,
                        " bytes left)");
    }
    head.clear();
    KH_TRY(s.ReadInto(head, std::min(*length, head_len)));
    // The size test comes first because a shorter entry leaves fewer than head_len bytes in head,
    // and the comparison would run off its end. Since wanted starts with the length, a code that
    // is only a prefix of another differs at the first compared byte.
    bool match = *length >= head_len && std::equal(wanted.begin(), wanted.end(), head.begin() + 1);
    if (!match) {
      // head already consumed part of the entry; skipping just the remainder puts the scanner on
      // the next entry's tag.
      KH_TRY(s.Skip(*length - head.size()));
      continue;
    }
    if (!want_body) {
      KH_TRY(s.Skip(*length - head.size()));
      return std::vector<uint8_t>();
    }
    std::vector<uint8_t> entry = std::move(head);
    KH_TRY(s.ReadInto(entry, *length - entry.size()));
    return entry;
  }
}

// An open error is returned unchanged because OpenAsset has already put the file name in it.
// Search and decode errors get their own outer message, so a caller can tell a code that was not
// found from an entry that was found but is malformed.
Result<GeoSite> LoadSite(std::string_view file, std::string_view code) {
  auto source = FileSource::OpenAsset(file);
  if (!source.ok()) return source.error();
  auto entry = FindCode(**source, code, true);
  if (!entry.ok()) return Error::New(kCaller, "failed to load code ", code, " from ", file).Base(entry.error());
  auto site = DecodeGeoSite(*entry);
  if (!site.ok()) return Error::New(kCaller, "error unmarshal Site in ", file, ":", code).Base(site.error());
  return site;
}

Result<GeoIP> LoadIP(std::string_view file, std::string_view code) {
  auto source = FileSource::OpenAsset(file);
  if (!source.ok()) return source.error();
  auto entry = FindCode(**source, code, true);
  if (!entry.ok()) return Error::New(kCaller, "failed to load code ", code, " from ", file).Base(entry.error());
  auto ip = DecodeGeoIP(*entry);
  if (!ip.ok()) return Error::New(kCaller, "error unmarshal IP in ", file, ":", code).Base(ip.error());
  return ip;
}

// Success means the entry's head matched and its length was acceptable. The body is not decoded,
// so a code can pass here and still fail in LoadSite or LoadIP.
Result<void> CheckCode(std::string_view file, std::string_view code) {
  auto source = FileSource::OpenAsset(file);
  if (!source.ok()) return source.error();
  auto found = FindCode(**source, code, false);
  if (!found.ok()) return Error::New(kCaller, "failed to check code ", code, " from ", file).Base(found.error());
  return Ok();
}

}  // namespace kh::geodata
