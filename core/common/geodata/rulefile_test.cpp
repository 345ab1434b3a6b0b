/*
 * Exercises the rule file search, the wire decoding beneath it and the asset lookup that turns a
 * name into a path. The RuleFiles tests go through real files in a temporary directory, first
 * sound ones and then damaged ones built byte by byte. The Wire tests feed hand-written bytes
 * straight to the varint reader, the decoder and FindCode. Many expected errors are compared as
 * whole message chains, outer message first, so changing a wording or adding a wrapping layer
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/common/geodata/asset.h"
#include "core/common/geodata/rulefile.h"
#include "core/common/geodata/test_util.h"
#include "core/common/geodata/wire.h"

namespace kh::geodata {
namespace {

using strmatcher::Type;
using testing::Messages;

class RuleFiles : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteStandardFiles(dir_.path()); }
  std::string Bytes(const std::string& name) {
    auto src = FileSource::OpenPath(dir_.File(name));
    EXPECT_TRUE(src.ok());
    std::string out(1 << 16, '\0');
    // A single read into a 64 KiB buffer, so this helper suits only files that fit in it.
    auto n = (*src)->Read({reinterpret_cast<uint8_t*>(out.data()), out.size()});
    out.resize(*n);
    return out;
  }

  testing::TempDir dir_;
  // Must stay below dir_: members are initialized in declaration order, and this one needs the
  // directory's path.
  testing::ScopedAssetDir asset_{dir_.path()};
};

TEST_F(RuleFiles, LoadsSiteEntryWrittenByProtoc) {
  auto site = LoadSite("geosite.dat", "ADS");
  ASSERT_TRUE(site.ok()) << site.error().String();
  EXPECT_EQ(site->code, "ADS");
  ASSERT_EQ(site->domain.size(), 4u);
  EXPECT_EQ(site->domain[0], (Domain{Type::Domain, "ads.example", {Attribute{"ads", true}}}));
  EXPECT_EQ(site->domain[1],
            (Domain{Type::Domain, "track.example", {Attribute{"ads", true}, Attribute{"cn", int64_t{7}}}}));
  EXPECT_EQ(site->domain[2], (Domain{Type::Domain, "plain.example", {}}));
  EXPECT_EQ(site->domain[3].type, Type::Regex);

  auto cn = LoadSite("geosite.dat", "CN");
  ASSERT_TRUE(cn.ok());
  ASSERT_EQ(cn->domain.size(), 4u);
  EXPECT_EQ(cn->domain[1], (Domain{Type::Full, "www.Baidu.com", {}}));
  EXPECT_EQ(cn->domain[2], (Domain{Type::Substr, "taobao", {}}));
  EXPECT_EQ(cn->domain[3], (Domain{Type::Regex, "^cn[0-9]+\\.test$", {}}));

  // A code longer than 127 bytes has a two-byte length in front of it.
  auto long_code = LoadSite("geosite.dat", testing::LongCode());
  ASSERT_TRUE(long_code.ok()) << long_code.error().String();
  EXPECT_EQ(long_code->domain.at(0).value, "long.example");
}

TEST_F(RuleFiles, LoadsIPEntryWrittenByProtoc) {
  auto ip = LoadIP("geoip.dat", "PRIVATE");
  ASSERT_TRUE(ip.ok()) << ip.error().String();
  ASSERT_EQ(ip->cidr.size(), 5u);
  EXPECT_EQ(ip->cidr[0], (CIDR{{10, 0, 0, 0}, 8}));
  EXPECT_EQ(ip->cidr[2].ip.size(), 16u);
  // A three-byte address is no valid IP, yet it is expected back unchanged: judging addresses is
  // not the decoder's job.
  EXPECT_EQ(ip->cidr[3], (CIDR{{1, 2, 3}, 8}));
}

// The search compares the length byte along with the text, so "PRIV" (length 4) already differs
// from "PRIVATE" (length 7) before any letter is looked at. A code that matches nowhere ends in
// "EOF", because the search runs through the whole file.
TEST_F(RuleFiles, CodesAreComparedExactly) {
  EXPECT_TRUE(CheckCode("geoip.dat", "CN").ok());
  auto lower = CheckCode("geoip.dat", "cn");
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(Messages(lower.error()), "failed to check code cn from geoip.dat > EOF");
  // A prefix of a code is not the code.
  EXPECT_FALSE(CheckCode("geoip.dat", "PRIV").ok());
  auto missing = LoadSite("geosite.dat", "NONE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Messages(missing.error()), "failed to load code NONE from geosite.dat > EOF");
  // There is no "failed to load code" layer here, since opening fails before the search starts.
  auto nofile = LoadIP("nothere.dat", "CN");
  ASSERT_FALSE(nofile.ok());
  EXPECT_EQ(Messages(nofile.error()), "failed to open nothere.dat > No such file or directory");
  // The file is opened first, so the complaint about the code comes from FindCode and is wrapped
  // with the file name.
  auto empty = LoadIP("geoip.dat", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(Messages(empty.error()), "failed to load code  from geoip.dat > empty code");
}

TEST_F(RuleFiles, DamagedFiles) {
  const std::string good = Bytes("geosite.dat");
  // A sound first entry for "AA" (empty body apart from the code), then the damage.
  const std::string aa = std::string("\x0a\x04\x0a\x02" "AA", 6);
  // Each row follows the sound "AA" entry, so the search has to step over one entry before it
  // meets the damage. Nine FF bytes and 01 decode to 2^64 - 1, which is -1 when signed; FF FF FF
  // FF 0F is 4294967295 with four bytes left. The last three rows match "ZZ" and fail only in the
  // decoder, hence their "error unmarshal" prefix. Strings containing a zero byte are given an
  // explicit length, as a plain literal would end there.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // of LoadSite(file, "ZZ")
  } cases[] = {
      {"zero length", aa + std::string("\x0a\x00", 2), "failed to load code ZZ from f.dat > invalid body length: 0"},
      {"negative length", aa + "\x0a" + std::string(9, '\xff') + "\x01",
       "failed to load code ZZ from f.dat > invalid body length: -1"},
      {"eleven-byte varint", aa + "\x0a" + std::string(10, '\x80') + "\x01",
       "failed to load code ZZ from f.dat > varint overflow"},
      {"tenth byte too big", aa + "\x0a" + std::string(9, '\x80') + "\x02",
       "failed to load code ZZ from f.dat > varint overflow"},
      {"length past the end", aa + "\x0a\xff\xff\xff\xff\x0f" "\x0a\x02ZZ",
       "failed to load code ZZ from f.dat > entry of 4294967295 bytes runs past the end of the file (4 bytes left)"},
      {"cut inside the length", aa + "\x0a\x80", "failed to load code ZZ from f.dat > unexpected EOF"},
      {"cut after the tag", aa + "\x0a", "failed to load code ZZ from f.dat > EOF"},
      {"body that does not decode", aa + "\x0a\x06\x0a\x02ZZ\x12\x09",
       "error unmarshal Site in f.dat:ZZ > field 2 of 9 bytes runs past the 0 bytes left"},
      {"group wire type", aa + "\x0a\x05\x0a\x02ZZ\x13", "error unmarshal Site in f.dat:ZZ > unsupported wire type 3 of field 2"},
      {"domain with a bad type wire", aa + std::string("\x0a\x08\x0a\x02ZZ\x12\x02\x0a\x00", 10),
       "error unmarshal Site in f.dat:ZZ > field 1 has wire type 2, want 0"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(dir_.File("f.dat"), c.bytes);
    auto got = LoadSite("f.dat", "ZZ");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(Messages(got.error()), c.want) << c.name;
  }
  // Every cut of a sound file fails cleanly (or still finds an entry that ends before the cut).
  for (size_t cut = 0; cut < good.size(); ++cut) {
    testing::WriteFile(dir_.File("f.dat"), good.substr(0, cut));
    auto got = LoadSite("f.dat", "ADS");
    // Success is possible once the cut lies behind the ADS entry. It must then have all four
    // domains: FindCode checks an entry's length against the bytes left, so a shortened one is
    // never returned.
    if (got.ok()) {
      EXPECT_EQ(got->domain.size(), 4u);
    }
  }
}

// In 80 01 the first byte gives 0 and the second 1 << 7, hence 128. Unlike the scanner's reader,
// which reports "EOF" when nothing is left, this one calls empty input "unexpected EOF".
TEST(Wire, Varints) {
  struct Case {
    std::string bytes;
    uint64_t want;
    std::string error;
  } cases[] = {
      {std::string("\x00", 1), 0, ""},
      {"\x7f", 127, ""},
      {"\x80\x01", 128, ""},
      {std::string(9, '\xff') + "\x01", UINT64_MAX, ""},
      {std::string(9, '\xff') + "\x02", 0, "varint overflow"},
      {std::string(10, '\x80') + "\x00", 0, "varint overflow"},
      {"\x80", 0, "unexpected EOF"},
      {"", 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    auto got = wire::ReadVarint(data);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
      // The reader advances the span it is given, so nothing may remain after a complete varint.
      EXPECT_TRUE(data.empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Wire, SkipsUnknownFieldsOfEveryType) {
  // Unknown fields 9 (varint), 10 (fixed64), 11 (bytes), 12 (fixed32) around a code.
  std::string bytes = std::string("\x48\x96\x01", 3) + "\x51" + std::string(8, '\x01') + "\x5a\x02xy" + "\x65" +
                      std::string(4, '\x02') + "\x0a\x02" "CN";
  // A tag is the field number times 8 plus the wire type: 48 is field 9 type 0, 51 field 10 type
  // 1, 5A field 11 type 2 and 65 field 12 type 5. Skipping any of them by the wrong size would
  // misplace the code that follows.
  auto ip = DecodeGeoIP({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(ip.ok()) << ip.error().String();
  EXPECT_EQ(ip->code, "CN");
}

TEST(Wire, FindCodeInMemoryNeverReadsTheBodyForACheck) {
  // The body of the entry is garbage; a check only reads the code.
  std::string file = std::string("\x0a\x08\x0a\x02" "CN\xff\xff\xff\xff", 10);
  MemorySource src({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  auto found = FindCode(src, "CN", false);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  // The first search has consumed src, so the second one needs a new source over the same bytes.
  MemorySource again({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  auto entry = FindCode(again, "CN", true);
  ASSERT_TRUE(entry.ok());
  // The entry without its outer tag and length: four bytes of code field and four of garbage. The
  // garbage bytes all have the continuation bit set, so no tag can be completed from them and
  // decoding fails.
  EXPECT_EQ(entry->size(), 8u);
  EXPECT_FALSE(DecodeGeoSite(*entry).ok());
}

}  // namespace
}  // namespace kh::geodata

namespace kh::geodata {
namespace {

TEST(AssetLookup, StaysInItsDirectoryAndFindsRegularFiles) {
  testing::TempDir dir;
  testing::ScopedAssetDir asset(dir.path());
  testing::WriteFile(dir.File("rules.dat"), "x");
  // A directory with a file-like name, used both as a step inside a path and as a target that is
  // not a regular file.
  std::filesystem::create_directory(dir.File("sub.dat"));

  auto found = DefaultAssetLocation("rules.dat");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, dir.File("rules.dat"));
  auto nested = DefaultAssetLocation("sub.dat/../rules.dat");
  EXPECT_TRUE(nested.ok());
  // What counts is where the path ends up, not whether it contains "..": "sub.dat/../rules.dat"
  // above goes one level down and one up and is accepted, while "sub.dat/../../rules.dat" climbs
  // one level too far.
  for (std::string name : {"", ".", "/etc/hostname", "../rules.dat", "sub.dat/../../rules.dat"}) {
    auto got = DefaultAssetLocation(name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().message(), "asset path must stay in asset directory") << name;
  }
  auto not_file = DefaultAssetLocation("sub.dat");
  ASSERT_FALSE(not_file.ok());
  EXPECT_EQ(not_file.error().message(), "asset is not a regular file");

  // The second name of the setting serves when the first is unset.
  ::unsetenv("vela.location.asset");
  ::setenv("VELA_LOCATION_ASSET", dir.path().c_str(), 1);
  auto second = DefaultAssetLocation("rules.dat");
  ::unsetenv("VELA_LOCATION_ASSET");
  // The variable is removed before this check because a failing ASSERT leaves the test at once and
  // would otherwise keep it set for later tests.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, dir.File("rules.dat"));
}

}  // namespace
}  // namespace kh::geodata
