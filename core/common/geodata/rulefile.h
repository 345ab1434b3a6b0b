// The rule files "geosite.dat" and "geoip.dat": their messages, the streaming search of one code,
// and loading one entry.
//
// A site file holds one GeoSiteList (entry [1] repeated GeoSite), an IP file one GeoIPList (entry
// [1] repeated GeoIP). Each entry is stored as the tag byte 0x0A, a varint length and the entry's
// bytes, and every entry begins with its code field, so a code is found by reading the first few
// bytes of each entry and skipping the rest: only the wanted entry is ever held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/geodata/strmatcher/strmatcher.h"

namespace kh::geodata {

// Attribute of a site domain: `key` [1], one of `bool_value` [2] or `int_value` [3]. The values
// are carried, never tested.
struct Attribute {
  std::string key;
  std::variant<std::monostate, bool, int64_t> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// Domain: `type` [1], `value` [2], `attribute` [3] repeated.
struct Domain {
  strmatcher::Type type = strmatcher::Type::Substr;
  std::string value;
  std::vector<Attribute> attribute;
  friend bool operator==(const Domain&, const Domain&) = default;
};

// GeoSite: `code` [1], `domain` [2] repeated.
struct GeoSite {
  std::string code;
  std::vector<Domain> domain;
};

// CIDR: `ip` [1] (4 or 16 bytes in a sound file), `prefix` [2].
struct CIDR {
  std::vector<uint8_t> ip;
  uint32_t prefix = 0;
  friend bool operator==(const CIDR&, const CIDR&) = default;
};

// GeoIP: `code` [1], `cidr` [2] repeated, `reverse_match` [3] (ignored when loading).
struct GeoIP {
  std::string code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

// Decode one entry's bytes. Unknown fields are skipped; a malformed field is an error.
Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> bytes);
Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> bytes);

// A sequential byte source for the code search.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  // Skips n bytes (possibly past the end, which the next read then reports).
  virtual Result<void> Skip(uint64_t n) = 0;
  // Bytes left from the current position, when known.
  virtual std::optional<uint64_t> Remaining() const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<void> Skip(uint64_t n) override;
  std::optional<uint64_t> Remaining() const override { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

// An open rule file; closes its descriptor when destroyed.
class FileSource final : public ByteSource {
 public:
  // "failed to open " + name, wrapping the lookup or open error.
  static Result<std::unique_ptr<FileSource>> OpenAsset(std::string_view name);
  static Result<std::unique_ptr<FileSource>> OpenPath(const std::string& path);
  ~FileSource() override;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<void> Skip(uint64_t n) override;
  std::optional<uint64_t> Remaining() const override;

 private:
  FileSource(int fd, std::optional<uint64_t> size) : fd_(fd), size_(size) {}
  int fd_;
  std::optional<uint64_t> size_;
  uint64_t offset_ = 0;
};

// Searches the source for the entry of `code` through a 64 KiB buffer. With `want_body` the whole
// entry is returned, otherwise an empty vector once the entry is found (its body is skipped,
// never read). Errors: "empty code"; the read error at the end of the file ("EOF") when no entry
// has the code; "varint overflow"; "invalid body length: " + length for a length of 0 or less; an
// entry longer than the rest of the file.
Result<std::vector<uint8_t>> FindCode(ByteSource& source, std::string_view code, bool want_body);

// Opens `file` through the asset lookup and loads the entry of `code`.
// Errors: "failed to open " + file; "failed to load code " + code + " from " + file;
// "error unmarshal Site in " + file + ":" + code (or "error unmarshal IP in ...").
Result<GeoSite> LoadSite(std::string_view file, std::string_view code);
Result<GeoIP> LoadIP(std::string_view file, std::string_view code);

// Checks that `file` holds `code` without reading the entry's body.
// Errors: "failed to open " + file; "failed to check code " + code + " from " + file.
Result<void> CheckCode(std::string_view file, std::string_view code);

}  // namespace kh::geodata
