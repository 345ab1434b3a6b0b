// Test helper: the PKI of testdata/make_test_pki.sh (made by the openssl command line) in a
// temporary directory, created on first use and removed at exit.
#pragma once

#include <string>

#include "core/transport/internet/tls/testing/test_server.h"

namespace kh::tls::testing {

class ScriptPki {
 public:
  static const ScriptPki& Get();
  bool ok() const { return ok_; }
  std::string Path(const std::string& file) const;
  TestCert Cert(const std::string& name) const;  // name.pem with name.key
  std::string Sha256Hex(const std::string& name) const;
  ~ScriptPki();

 private:
  ScriptPki();
  std::string dir_;
  bool ok_ = false;
};

}  // namespace kh::tls::testing
