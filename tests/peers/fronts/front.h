// Test peers for the HTTP-based transports: Debian's nginx as a TLS front on loopback, and the
// Python peers under tests/peers/ started as child processes. Each object owns its process and
// its scratch directory and removes both when it goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/common/errors/result.h"
#include "core/transport/internet/tls/testing/process.h"

namespace kh::transport::internet {
struct MemoryStreamConfig;
}

namespace kh::testing {

// nginx listening on 127.0.0.1 with TLS (the test PKI's leaf.test certificate and chain) and one
// server block holding `locations` (nginx directives). `http2` adds "http2" to the listener.
class NginxFront {
 public:
  NginxFront(std::string name, std::string locations, bool http2 = false);
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;
  // False when nginx is missing or did not start listening.
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string log() const;

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<tls::testing::Process> server_;
};

// A Python peer of the repository (path below the source tree) run with /usr/bin/python3, given
// a free port as its first argument and a log file as its second; ready once it printed "READY".
class PythonPeer {
 public:
  // `port` 0 takes a free one.
  PythonPeer(std::string script, std::vector<std::string> extra_args = {}, uint16_t port = 0);
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The log file's lines so far.
  std::vector<std::string> LogLines() const;
  std::string output() { return server_->output(); }

 private:
  std::filesystem::path log_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<tls::testing::Process> server_;
};

// A "streamSettings" document built the way the configuration loader builds it (the stream
// settings record and the builders of the registered transports and security layers).
Result<std::shared_ptr<const transport::internet::MemoryStreamConfig>> BuildStreamSettings(const boost::json::value& doc);
// "tlsSettings" for leaf.test trusting the test PKI's root (given inline).
boost::json::object LeafTlsSettings();

// Whether /usr/bin/python3 can import `module`.
bool HavePythonModule(const std::string& module);
// Waits until a TCP connection to 127.0.0.1:`port` succeeds (at most ~10 s).
bool WaitForPort(uint16_t port);
// The source tree (KH_SOURCE_DIR, as CTest sets it; else the working directory).
std::string SourceDir();

}  // namespace kh::testing
