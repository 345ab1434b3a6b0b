/*
 * Sets up what the rule-file tests need: scratch directories, the asset variable, encoded rule
 * files and captured log lines. WriteStandardFiles passes text-format messages to
 * EncodeWithProtoc, which runs protoc through the shell. Both file writers fill a temporary
 * sibling and rename it over the target. LogCapture installs a handler that collects lines under a
 * mutex until it is destroyed.
 */
#include "core/common/geodata/test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/common/geodata/log.h"

namespace kh::geodata::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kh-geodata-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; path_ takes
  // its own copy before tmpl goes away.
  path_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedAssetDir::ScopedAssetDir(const std::string& dir) {
  ::setenv("vela.location.asset", dir.c_str(), 1);
  ::unsetenv("VELA_LOCATION_ASSET");
}

ScopedAssetDir::~ScopedAssetDir() { ::unsetenv("vela.location.asset"); }

namespace {
std::string TempSibling(const std::string& path) {
  static std::atomic<int> counter{0};
  // The name stays in the target's directory, so the later rename does not cross file systems. The
  // counter keeps names distinct within the process, for example "geoip.dat.tmp0" and then
  // "geoip.dat.tmp1".
  return path + ".tmp" + std::to_string(counter++);
}
}  // namespace

void EncodeWithProtoc(const std::string& type, const std::string& text, const std::string& path) {
  ASSERT_STRNE(KH_PROTOC, "") << "protoc is missing (package protobuf-compiler)";
  std::string input = TempSibling(path) + ".txt";
  std::string output = TempSibling(path);
  {
    // The inner block closes the stream, so the text is flushed before protoc reads it.
    std::ofstream f(input);
    f << text;
  }
  std::string cmd = std::string("'") + KH_PROTOC + "' --encode=kh.test." + type + " -I '" KH_GEODATA_TESTDATA
                    "' geodata_test.proto < '" + input + "' > '" + output + "'";
  int rc = std::system(cmd.c_str());
  // Removed before the check, because a failing ASSERT returns at once and would leave the input
  // behind.
  std::remove(input.c_str());
  ASSERT_EQ(rc, 0) << cmd;
  std::filesystem::rename(output, path);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::string tmp = TempSibling(path);
  {
    std::ofstream f(tmp, std::ios::binary);
    f << bytes;
  }
  std::filesystem::rename(tmp, path);
}

std::string Messages(const Error& e) {
  std::string out;
  for (Error cur = e; cur; cur = cur.Unwrap()) {
    if (!out.empty()) out += " > ";
    out += cur.message();
  }
  return out;
}

LogCapture::LogCapture() {
  // The handler captures this, so the destructor must unset it before mu_ and lines_ are
  // destroyed.
  SetLogHandler([this](const Error& e) {
    std::lock_guard lock(mu_);
    std::string line = std::string(SeverityName(e.severity())) + ": " + e.message();
    if (e.Unwrap()) line += " > " + Messages(e.Unwrap());
    lines_.push_back(std::move(line));
  });
}

LogCapture::~LogCapture() { SetLogHandler(nullptr); }

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Has(const std::string& line) {
  std::lock_guard lock(mu_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

}  // namespace kh::geodata::testing

namespace kh::geodata::testing {

// A length of 130 is past 127, so it takes two varint bytes in the encoded file: 0x82 0x01.
std::string LongCode() { return std::string(130, 'L'); }

void WriteStandardFiles(const std::string& dir) {
  EncodeWithProtoc("GeoSiteList", R"(
entry {
  code: "CN"
  domain { type: Domain value: "example.cn" }
  domain { type: Full value: "www.Baidu.com" }
  domain { type: Substr value: "taobao" }
  domain { type: Regex value: "^cn[0-9]+\\.test$" }
}
entry {
  code: "ADS"
  domain { type: Domain value: "ads.example" attribute { key: "ads" bool_value: true } }
  domain { type: Domain value: "track.example" attribute { key: "ads" bool_value: true } attribute { key: "cn" int_value: 7 } }
  domain { type: Domain value: "plain.example" }
  domain { type: Regex value: "(bad" attribute { key: "ads" bool_value: true } }
}
entry {
  code: ")" + LongCode() + R"("
  domain { type: Full value: "long.example" }
}
)", dir + "/geosite.dat");
  // In a raw string the octal escapes reach protoc untouched, and protoc turns them into bytes:
  // \072 is 58. The last two PRIVATE entries are malformed, with three address bytes and with a
  // prefix of 40 on four bytes.
  EncodeWithProtoc("GeoIPList", R"(
entry {
  code: "CN"
  cidr { ip: "\001\002\000\000" prefix: 16 }
  cidr { ip: "\072\000\000\000" prefix: 8 }
}
entry {
  code: "PRIVATE"
  cidr { ip: "\012\000\000\000" prefix: 8 }
  cidr { ip: "\300\250\000\000" prefix: 16 }
  cidr { ip: "\375\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000" prefix: 8 }
  cidr { ip: "\001\002\003" prefix: 8 }
  cidr { ip: "\001\002\003\004" prefix: 40 }
}
entry {
  code: "V6"
  cidr { ip: "\040\001\015\270\000\000\000\000\000\000\000\000\000\000\000\000" prefix: 32 }
}
)", dir + "/geoip.dat");
}

}  // namespace kh::geodata::testing
