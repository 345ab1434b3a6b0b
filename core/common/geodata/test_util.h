// Helpers shared by the rule-file and matcher tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"

namespace kh::geodata::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points the asset lookup ("vela.location.asset") at a directory while alive.
class ScopedAssetDir {
 public:
  explicit ScopedAssetDir(const std::string& dir);
  ~ScopedAssetDir();
};

// Encodes a text-format message of `type` ("GeoSiteList" or "GeoIPList") with protoc into `path`.
// Writes through a temporary file and a rename, so that readers never see half a file.
void EncodeWithProtoc(const std::string& type, const std::string& text, const std::string& path);

// Writes raw bytes to `path` (through a rename as well).
void WriteFile(const std::string& path, const std::string& bytes);

// The messages of an error chain joined by " > ", without the component paths.
std::string Messages(const Error& e);

// Captures the module's log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();  // "Severity: message"
  bool Has(const std::string& line);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kh::geodata::testing

namespace kh::geodata::testing {

// Small rule files written with protoc into `dir`:
// geosite.dat: "CN" (domain example.cn, full www.Baidu.com, keyword taobao, regexp ^cn[0-9]+\.test$),
//   "ADS" (ads.example [ads], track.example [ads, cn], plain.example [], an expression that does
//   not compile [ads]), "LONG" (a code of 130 characters, see LongCode()).
// geoip.dat: "CN" (1.2.0.0/16, 58.0.0.0/8), "PRIVATE" (10.0.0.0/8, 192.168.0.0/16, fd00::/8, three
//   address bytes, 1.2.3.4/40), "V6" (2001:db8::/32).
void WriteStandardFiles(const std::string& dir);
std::string LongCode();

}  // namespace kh::geodata::testing
