/*
 * Runs a shell script once per process to make test certificates and hands them out by name from a
 * static object.
 */
#include "core/transport/internet/tls/testing/pki.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/transport/internet/tls/verify.h"

namespace kh::tls::testing {

namespace fs = std::filesystem;

ScriptPki::ScriptPki() {
  // The process id keeps test programs running at the same time out of each other's directory.
  dir_ = (fs::temp_directory_path() / ("kh_tls_pki_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir_);
  const char* src = std::getenv("KH_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/core/transport/internet/tls/testdata/make_test_pki.sh";
  std::string cmd = "sh '" + script + "' '" + dir_ + "'";
  // A failing script does not throw, so callers check ok() before loading certificates.
  ok_ = std::system(cmd.c_str()) == 0;
}

ScriptPki::~ScriptPki() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  fs::remove_all(dir_, ec);
}

const ScriptPki& ScriptPki::Get() {
  static ScriptPki p;
  return p;
}

std::string ScriptPki::Path(const std::string& file) const { return dir_ + "/" + file; }

TestCert ScriptPki::Cert(const std::string& name) const { return LoadCert(Path(name + ".pem"), Path(name + ".key")); }

std::string ScriptPki::Sha256Hex(const std::string& name) const {
  auto h = Sha256(Cert(name).der());
  std::string out;
  for (uint8_t b : h) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kh::tls::testing
